// Transactions. A writer's transaction holds its changes in memory
// (Transaction) and commits them as one unit of log records, written in one
// piece and, in the default mode, made durable by one sync: replay takes a
// unit whole or not at all. A unit too large for the log is committed with
// the tree instead: one commit of the pending operations and the unit, a
// single meta write. A reader's transaction is a snapshot: the state
// published at its Begin, held until it ends (reader_session.h).
#include <new>

#include "tree.h"

namespace qkbt {

Status Tree::Begin() {
  // A reader's transaction is a snapshot: the newest published state, held
  // until it ends.
  if (reader_ != nullptr) return reader_->BeginSnapshot();
  if (in_transaction_) return Status::kOutOfTurn;
  if (broken_) return Status::kIoError;
  in_transaction_ = true;
  txn_sync_each_change_ = sync_each_change_;
  return Status::kOk;
}

Status Tree::Abort() {
  if (reader_ != nullptr) return reader_->EndSnapshot();
  if (!in_transaction_) return Status::kOutOfTurn;
  txn_.Clear();
  in_transaction_ = false;
  return Status::kOk;
}

Status Tree::Commit() {
  if (reader_ != nullptr) return reader_->EndSnapshot();  // a snapshot has nothing to write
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
      if (s == Status::kOk && log_.AppendUnit(meta(), unit) != Status::kOk) s = StopCommits();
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

Status Tree::CommitLargeUnit(const std::vector<UnitChange>& unit) {
  // The log's pending operations with the unit's on top, as one commit
  // takes them: a copy, so that a commit that is not written leaves the
  // log's as they were.
  PendingOps ops = log_.pending();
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
  log_.AdoptOps(std::move(ops));
  return s;
}

Status Tree::ChooseInTransaction(Status base_status, TxnIt txn, bool forward, Entry* entry,
                                 Cursor& cursor) {
  const TxnOps& ops = txn_.ops();
  auto advance = [&ops, forward](TxnIt it) {
    if (forward) return std::next(it);
    return it == ops.begin() ? ops.end() : std::prev(it);
  };
  for (;;) {
    if (base_status != Status::kOk && base_status != Status::kNotFound) return base_status;
    if (txn == ops.end()) return base_status;
    int order = forward ? -1 : 1;  // the transaction's key comes first when the base has none
    if (base_status == Status::kOk) order = KeyView(txn->first).compare(entry->key);
    if (order == 0) {
      if (txn->second.present) {
        entry->record = txn->second.record;
        return Status::kOk;
      }
      // Deleted in the transaction: step past it.
      txn = advance(txn);
      base_status = forward ? NextCommitted(entry->key, entry, cursor)
                            : PrevCommitted(entry->key, entry, cursor);
      continue;
    }
    if (forward ? order > 0 : order < 0) return Status::kOk;  // the base's entry comes first
    if (txn->second.present) {
      entry->key = txn->first;
      entry->record = txn->second.record;
      return Status::kOk;
    }
    txn = advance(txn);
  }
}

Status Tree::NextInTransaction(KeyView after, Entry* entry, Cursor& cursor) {
  // Found before the base moves: after may point into the entry it holds.
  const TxnIt txn = txn_.ops().upper_bound(after);
  return ChooseInTransaction(NextCommitted(after, entry, cursor), txn, true, entry, cursor);
}

Status Tree::PrevInTransaction(KeyView before, Entry* entry, Cursor& cursor) {
  const TxnOps& ops = txn_.ops();
  TxnIt txn = ops.lower_bound(before);
  txn = txn == ops.begin() ? ops.end() : std::prev(txn);
  return ChooseInTransaction(PrevCommitted(before, entry, cursor), txn, false, entry, cursor);
}

}  // namespace qkbt
