// Traversals of the tree and the pending operations together: the cursor
// walks the tree, the log's pending operations say what changes of it, and
// the nearer of the two in the direction of travel is delivered. A key that
// the log deletes is passed over; a key both hold (an update) is delivered with the
// pending record. With nothing pending, Next and Prev are the cursor's
// alone (tree.h).
#include <iterator>

#include "read_core.h"
#include "tree.h"

namespace qkbt {

Status ReadCore::Choose(Status tree_status, PendingIt pending, bool forward, Entry* entry,
                        Cursor& cursor) {
  const PendingOps& ops = log_.pending();
  auto advance = [&ops, forward](PendingIt it) {
    if (forward) return std::next(it);
    return it == ops.begin() ? ops.end() : std::prev(it);
  };
  for (;;) {
    if (tree_status != Status::kOk && tree_status != Status::kNotFound) return tree_status;
    if (pending == ops.end()) return tree_status;
    int order = forward ? -1 : 1;  // the pending key comes first when the tree has none
    if (tree_status == Status::kOk) order = KeyView(pending->first).compare(entry->key);
    if (order == 0) {
      if (pending->second.present()) {
        entry->record = pending->second.record;
        return Status::kOk;
      }
      // Deleted: step past it. The cursor keeps the page the key lies in
      // alive for the step.
      pending = advance(pending);
      tree_status = forward ? cursor.Next(entry->key, entry) : cursor.Prev(entry->key, entry);
      continue;
    }
    if (forward ? order > 0 : order < 0) return Status::kOk;  // the tree's entry comes first
    if (pending->second.present()) {
      entry->key = pending->first;
      entry->record = pending->second.record;
      return Status::kOk;
    }
    // A delete names a key of the tree, which the cursor would have
    // delivered; passing over one that it did not is still right.
    pending = advance(pending);
  }
}

Status Tree::First(Entry* entry) {
  if (Status s = BeforeRead(); s != Status::kOk) return s;
  CursorSlots::Claim cursor(cursors_);
  return FirstCurrent(entry, *cursor);
}

Status Tree::Last(Entry* entry) {
  if (Status s = BeforeRead(); s != Status::kOk) return s;
  CursorSlots::Claim cursor(cursors_);
  return LastCurrent(entry, *cursor);
}

Status Tree::FirstCurrent(Entry* entry, Cursor& cursor) {
  const Status s = FirstCommitted(entry, cursor);
  return txn_->empty() ? s : ChooseInTransaction(s, txn_->ops().begin(), true, entry, cursor);
}

Status Tree::LastCurrent(Entry* entry, Cursor& cursor) {
  const Status s = LastCommitted(entry, cursor);
  return txn_->empty() ? s
                       : ChooseInTransaction(s, std::prev(txn_->ops().end()), false, entry, cursor);
}

Status ReadCore::FirstCommitted(Entry* entry, Cursor& cursor) {
  const Status s = cursor.First(entry);
  return log_.empty() ? s : Choose(s, log_.pending().begin(), true, entry, cursor);
}

Status ReadCore::LastCommitted(Entry* entry, Cursor& cursor) {
  const Status s = cursor.Last(entry);
  return log_.empty() ? s : Choose(s, std::prev(log_.pending().end()), false, entry, cursor);
}

Status ReadCore::NextWithPending(KeyView after, Entry* entry, Cursor& cursor) {
  // Found before the cursor moves: after may point into the entry it holds.
  const PendingIt pending = log_.pending().upper_bound(after);
  return Choose(cursor.Next(after, entry), pending, true, entry, cursor);
}

Status ReadCore::PrevWithPending(KeyView before, Entry* entry, Cursor& cursor) {
  const PendingOps& ops = log_.pending();
  PendingIt pending = ops.lower_bound(before);
  pending = pending == ops.begin() ? ops.end() : std::prev(pending);
  return Choose(cursor.Prev(before, entry), pending, false, entry, cursor);
}

}  // namespace qkbt
