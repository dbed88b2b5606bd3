// Traversals: a cursor of the handle's claimed for the call, stepped by the
// merging traversal of the layers the handle sees: the user's transaction
// (Tree's: the writer's, or an empty one), the log's pending operations
// and the tree (the read core's, a reader's session's too); see
// merging_traversal.h. Next and Prev are inline (tree.h, read_core.h).
#include "read_core.h"
#include "tree.h"

namespace qkbt {

Status Tree::First(Entry* entry) {
  if (Status s = BeforeRead(); s != Status::kOk) return s;
  CursorSlots::Claim cursor(cursors());
  return FirstCurrent(entry, *cursor);
}

Status Tree::Last(Entry* entry) {
  if (Status s = BeforeRead(); s != Status::kOk) return s;
  CursorSlots::Claim cursor(cursors());
  return LastCurrent(entry, *cursor);
}

Status Tree::FirstCurrent(Entry* entry, Cursor& cursor) {
  return MergingTraversal(cursor, log().pending(), txn_.ops()).First(entry);
}

Status Tree::LastCurrent(Entry* entry, Cursor& cursor) {
  return MergingTraversal(cursor, log().pending(), txn_.ops()).Last(entry);
}

Status ReadCore::FirstCommitted(Entry* entry, Cursor& cursor) {
  return MergingTraversal(cursor, log_.pending()).First(entry);
}

Status ReadCore::LastCommitted(Entry* entry, Cursor& cursor) {
  return MergingTraversal(cursor, log_.pending()).Last(entry);
}

}  // namespace qkbt
