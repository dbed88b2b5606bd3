// Traversals of a handle inside a writer's transaction: the transaction's
// changes (writer_session.h) above the log's pending operations and the
// tree (tree_traversal.cpp), the nearer of the two in the direction of
// travel delivered, a key the transaction deletes passed over.
#include <iterator>

#include "tree.h"

namespace qkbt {

Status Tree::ChooseInTransaction(Status base_status, TxnIt txn, bool forward, Entry* entry,
                                 Cursor& cursor) {
  const TxnOps& ops = txn_->ops();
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
  const TxnIt txn = txn_->ops().upper_bound(after);
  return ChooseInTransaction(NextCommitted(after, entry, cursor), txn, true, entry, cursor);
}

Status Tree::PrevInTransaction(KeyView before, Entry* entry, Cursor& cursor) {
  const TxnOps& ops = txn_->ops();
  TxnIt txn = ops.lower_bound(before);
  txn = txn == ops.begin() ? ops.end() : std::prev(txn);
  return ChooseInTransaction(PrevCommitted(before, entry, cursor), txn, false, entry, cursor);
}

}  // namespace qkbt
