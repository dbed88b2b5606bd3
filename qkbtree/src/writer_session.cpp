// A writer's session (see writer_session.h): its part of opening, its
// changes and its transactions.
//
// Outside a transaction each change is a record in the change log and a
// pending operation; in the default mode it returns once a sync has made
// the record durable (group_commit.h), with no tree page written for it. A
// commit takes the pending operations into the tree many at a time
// (writer_commit.cpp). Inside a transaction a change is held by the
// transaction (Transaction) until its commit, which writes them as one unit
// of log records, in one piece and, in the default mode, made durable by
// one sync: replay takes a unit whole or not at all. A unit too large for
// the log is committed with the tree instead: one commit of the pending
// operations and the unit, a single meta write.
#include "writer_session.h"

#include <chrono>
#include <new>
#include <random>
#include <string>

#include "meta.h"

namespace qkbt {

WriterSession::WriterSession(ReadCore* core, Transaction* txn) : core_(core), txn_(*txn) {
  std::random_device entropy;
  salt_state_ = (uint64_t{entropy()} << 32) ^ entropy() ^
                static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

Status WriterSession::Find(KeyView key, uint32_t* record) {
  return core_->FindBeneath(txn_, key, record);
}

Status WriterSession::Create(uint32_t key_width) {
  core_->set_key_width(key_width);
  const Meta meta = NewIndexMeta(key_width);
  creation_written_ = true;
  // One page: the meta in slot 0. Slot 1 lies past the end of the file
  // until the first commit writes it, and reads as empty.
  uint8_t image[kPageSize];
  EncodeMeta(meta, image);
  if (core_->file()->WriteAt(0, image, kPageSize) != Status::kOk ||
      core_->file()->Sync() != Status::kOk) {
    return Status::kIoError;
  }
  core_->free_pages().Reset({});
  core_->FreePagesKnown();
  StateChange change;
  change.meta = &meta;
  change.slot = 0;
  change.durability = DurableState::Durability::kSynced;
  change.other_slot_pages = 0;
  return core_->InstallState(change);
}

Status WriterSession::MakeOpenedStateDurable() {
  // The state, or its log, may come from writes that never reached the
  // disk: the last writer stopped without syncing, or was killed inside the
  // sync that was to make them durable (a clean meta with an empty log is
  // no proof: a close writes that meta, then syncs it). Make it durable
  // before anything is built on it: the next commit writes the other slot,
  // which may hold the only meta a completed sync made durable. This
  // writes no byte. A reader builds nothing on it and reads what the
  // system holds.
  if (core_->file()->Sync() != Status::kOk) return Status::kIoError;
  const bool clean = core_->durable().latest_clean() && core_->log().empty();
  // A writer writes in the log's pages (a durable mark below, records
  // later) without a commit: first every branch is walked, as the first
  // change would walk them for the free pages, so that a tree page among
  // the log's (which only a forged or damaged meta can name, and which the
  // check refuses) fails the open with QKBT_CORRUPT, and nothing is
  // written over it. A state without a log (a clean close leaves none) is
  // walked by its first change, which gives the log its pages.
  if (core_->meta().log_pages != 0) {
    if (Status s = core_->LoadFreeList(); s != Status::kOk) return s;
  }
  if (clean) return Status::kOk;
  // The log's records are durable now: the next commit gives its log other
  // pages, so that no record a crash would replay is overwritten. Readers
  // may take the state (its records included) from here on.
  StateChange change;
  change.durability = DurableState::Durability::kSynced;
  change.durable_log_bytes = core_->log().used();
  change.publisher = &publisher_;
  change.publish_bytes = core_->log().used();
  return core_->InstallState(change);
}

Status WriterSession::CheckChange(KeyView key) {
  if (key.empty() || key.size() > core_->key_width()) return Status::kBadKey;
  // Any wait that lets go of the call lock comes before the key is looked
  // up: another thread may change the same key meanwhile, and a record
  // built on a look-up made before the wait would contradict it (two
  // inserts of a key in a row, which the fold refuses as corrupt). From
  // the look-up to the record's write the lock is held.
  WaitForRoom(kLogRecordOverhead + key.size());
  if (broken_) return Status::kIoError;
  return Status::kOk;
}

Status WriterSession::Insert(KeyView key, uint32_t record) {
  if (Status s = CheckChange(key); s != Status::kOk) return s;
  uint32_t existing = 0;
  Status s = Find(key, &existing);
  if (s == Status::kOk) return Status::kDuplicate;
  if (s != Status::kNotFound) return s;
  return Apply(ChangeKind::kInsert, key, record, 0);
}

Status WriterSession::Delete(KeyView key, uint32_t* record) {
  if (Status s = CheckChange(key); s != Status::kOk) return s;
  uint32_t existing = 0;
  Status s = Find(key, &existing);
  if (s != Status::kOk) return s;
  // The log record keeps the record number the key had; replay does not
  // need it, but it makes each record say all of its change.
  s = Apply(ChangeKind::kDelete, key, existing, existing);
  // A delete whose write or sync failed may be in the file, and the
  // handle shows it made: the caller learns which record it removed.
  uint32_t ignored = 0;
  if (s == Status::kOk || (broken_ && Find(key, &ignored) == Status::kNotFound)) {
    *record = existing;
  }
  return s;
}

Status WriterSession::Update(KeyView key, uint32_t record) {
  if (Status s = CheckChange(key); s != Status::kOk) return s;
  uint32_t existing = 0;
  Status s = Find(key, &existing);
  if (s != Status::kOk) return s;
  return Apply(ChangeKind::kUpdate, key, record, existing);
}

Status WriterSession::Apply(ChangeKind kind, KeyView key, uint32_t record, uint32_t was_record) {
  if (in_transaction_) {
    txn_.Record(key, kind != ChangeKind::kDelete, record, kind != ChangeKind::kInsert, was_record);
    return Status::kOk;
  }
  if (Status s = MakeRoom(kLogRecordOverhead + key.size()); s != Status::kOk) return s;
  // Whatever can fail for want of memory comes before the record is
  // written: such a call changes nothing, and a record written is
  // acknowledged (once synced, in the default mode). A failed write leaves
  // the change in the handle's view exactly when the whole record reached
  // the file, as a reopen would find it.
  if (core_->log().Append(core_->meta(), kind, key, record) != Status::kOk) return StopCommits();
  const uint64_t end = group_.UnitAppended();
  return sync_each_change_ ? SyncLog(end) : Status::kOk;
}

bool WriterSession::LogHasRoom(size_t bytes) const {
  return core_->log().HasRoomFor(core_->meta(), bytes) && core_->log().size() < FoldLimit();
}

void WriterSession::WaitForRoom(size_t bytes) {
  // A change that needs a commit first would wait in it for the sync in
  // flight (a commit writes a meta); it waits here instead, before its
  // look-up. Inside a transaction a change writes nothing, and a
  // transaction begun by another thread meanwhile takes the change.
  while (group_.sync_in_flight() && !in_transaction_ && !LogHasRoom(bytes)) {
    group_.WaitWhileSyncInFlight();
  }
}

Status WriterSession::MakeRoom(size_t bytes) {
  for (;;) {
    if (LogHasRoom(bytes)) return Status::kOk;
    // A commit writes a meta, which waits for the sync in flight; another
    // thread may have committed meanwhile and made the room. (A change
    // waited before its look-up, in CheckChange, and a transaction's
    // commit before it took its unit: neither waits here.)
    if (group_.sync_in_flight()) {
      group_.WaitWhileSyncInFlight();
      continue;
    }
    if (broken_) return Status::kIoError;
    Status s = CommitPending(true, nullptr, bytes);
    if (s != Status::kOk) return s;
    return core_->log().HasRoomFor(core_->meta(), bytes) ? Status::kOk : Status::kFull;
  }
}

Status WriterSession::Begin() {
  if (in_transaction_) return Status::kOutOfTurn;
  if (broken_) return Status::kIoError;
  in_transaction_ = true;
  txn_sync_each_change_ = sync_each_change_;
  return Status::kOk;
}

Status WriterSession::Abort() {
  if (!in_transaction_) return Status::kOutOfTurn;
  txn_.Clear();
  in_transaction_ = false;
  return Status::kOk;
}

Status WriterSession::Commit() {
  if (!in_transaction_) return Status::kOutOfTurn;
  // Nothing below lets go of the call lock once no sync is in flight, so
  // no other thread's change can enter the transaction between the unit
  // taken from it and its end.
  group_.WaitWhileSyncInFlight();
  if (!in_transaction_) return Status::kOutOfTurn;  // another thread ended it meanwhile
  if (txn_.empty()) {
    in_transaction_ = false;
    return Status::kOk;
  }
  if (broken_) {
    // Nothing of it can be written any more.
    txn_.Clear();
    in_transaction_ = false;
    return Status::kIoError;
  }
  // What can fail for want of memory, for a full file or for a damaged
  // page comes before anything of the unit is written: the transaction is
  // then still open, as it was.
  const std::vector<UnitChange> unit = txn_.Unit();
  Status s = Status::kOk;
  if (!unit.empty()) {
    // A unit as large as a commit takes goes into the tree at once: its
    // records would only make the next change commit them, writing its
    // pages then and its records now.
    const size_t size = UnitSize(unit);
    if (unit.size() >= FoldLimit() || size > uint64_t{kMaxUnitLogPages - 1} * kPageSize) {
      s = CommitLargeUnit(unit);
    } else {
      s = MakeRoom(size);
      // A failed write leaves the unit in the handle's view exactly when it
      // reached the file whole.
      if (s == Status::kOk && core_->log().AppendUnit(core_->meta(), unit) != Status::kOk)
        s = StopCommits();
    }
    // Every failure but kIoError wrote nothing of the unit, and a commit
    // that is not written gives back the pages it took: the transaction
    // stays open, to be committed again or aborted. kIoError ends it, the
    // handle showing the unit exactly when it reached the file (a failed
    // read: not at all).
    if (s != Status::kOk && s != Status::kIoError) return s;
  }
  const bool sync = txn_sync_each_change_;
  txn_.Clear();
  in_transaction_ = false;
  if (s != Status::kOk) return s;
  const uint64_t end = group_.UnitAppended();
  return sync ? SyncLog(end) : Status::kOk;
}

Status WriterSession::CommitLargeUnit(const std::vector<UnitChange>& unit) {
  // The log's pending operations with the unit's on top, as one commit
  // takes them: a copy, so that a commit that is not written leaves the
  // log's as they were.
  PendingOps ops = core_->log().pending();
  for (const UnitChange& change : unit) {
    auto [it, fresh] = ops.try_emplace(std::string(change.key));
    if (!CombineOp(&it->second, fresh, change.kind, change.record)) ops.erase(it);
  }
  // With a log even when the state it builds on has none (the first change
  // after a clean close): readers beside the writer take a state once a
  // durable mark in its log's header says it is synced.
  bool in_file = false;
  Status s = CommitPending(true, &in_file, 0, &ops);
  if (s == Status::kOk || !in_file) return s;
  // Its meta reached the file though a write failed after it: the handle
  // shows what a reopen finds.
  core_->log().AdoptOps(std::move(ops));
  return s;
}

}  // namespace qkbt
