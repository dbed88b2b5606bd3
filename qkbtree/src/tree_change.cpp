// Changes: inserts, deletes and updates. Outside a transaction each is a
// record in the change log and a pending operation; in the default mode it
// returns once a sync has made the record durable (group_commit.h), with no
// tree page written for it. A commit takes the pending operations into the
// tree many at a time (tree_commit.cpp). Inside a transaction a change is
// held by the transaction until its commit (tree_txn.cpp).
#include <new>

#include "tree.h"

namespace qkbt {

Status Tree::CheckChange(KeyView key) {
  if (read_only()) return Status::kReadOnly;
  if (key.empty() || key.size() > key_width_) return Status::kBadKey;
  // Any wait that lets go of the call lock comes before the key is looked
  // up: another thread may change the same key meanwhile, and a record
  // built on a look-up made before the wait would contradict it (two
  // inserts of a key in a row, which the fold refuses as corrupt). From
  // the look-up to the record's write the lock is held.
  WaitForRoom(kLogRecordOverhead + key.size());
  if (broken_) return Status::kIoError;
  return Status::kOk;
}

Status Tree::Insert(KeyView key, uint32_t record) {
  if (Status s = CheckChange(key); s != Status::kOk) return s;
  uint32_t existing = 0;
  Status s = Find(key, &existing);
  if (s == Status::kOk) return Status::kDuplicate;
  if (s != Status::kNotFound) return s;
  return Apply(ChangeKind::kInsert, key, record, 0);
}

Status Tree::Delete(KeyView key, uint32_t* record) {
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

Status Tree::Update(KeyView key, uint32_t record) {
  if (Status s = CheckChange(key); s != Status::kOk) return s;
  uint32_t existing = 0;
  Status s = Find(key, &existing);
  if (s != Status::kOk) return s;
  return Apply(ChangeKind::kUpdate, key, record, existing);
}

Status Tree::Apply(ChangeKind kind, KeyView key, uint32_t record, uint32_t was_record) {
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
  if (log_.Append(meta(), kind, key, record) != Status::kOk) return StopCommits();
  const uint64_t end = group_.UnitAppended();
  return sync_each_change_ ? SyncLog(end) : Status::kOk;
}

bool Tree::LogHasRoom(size_t bytes) const {
  return log_.HasRoomFor(meta(), bytes) && log_.size() < FoldLimit();
}

void Tree::WaitForRoom(size_t bytes) {
  // A change that needs a commit first would wait in it for the sync in
  // flight (a commit writes a meta); it waits here instead, before its
  // look-up. Inside a transaction a change writes nothing, and a
  // transaction begun by another thread meanwhile takes the change.
  while (group_.sync_in_flight() && !in_transaction_ && !LogHasRoom(bytes)) {
    group_.WaitWhileSyncInFlight();
  }
}

Status Tree::MakeRoom(size_t bytes) {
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
    return log_.HasRoomFor(meta(), bytes) ? Status::kOk : Status::kFull;
  }
}

}  // namespace qkbt
