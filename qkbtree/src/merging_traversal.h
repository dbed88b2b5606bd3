// One traversal of the index as a handle sees it: the tree, the change
// log's pending operations over it, and a writer's open transaction (when
// there is one) over both. Each layer is an overlay of changes over the layers below: a step
// delivers whichever of the overlay's next key and the layers below's comes
// first in the direction of travel, passes over a key the overlay deletes,
// and delivers a key both hold with the overlay's record. Every traversal
// of a handle (First, Last, Next, Prev; writer or reader, in a transaction
// or not) goes through here.
//
// The traversal holds no position of its own: each step starts from the
// key it is given (the cursor steps along its path when that is the key it
// delivered last), so it is made anew for each call, over the cursor the
// call claimed. With nothing pending and no transaction a step is the
// cursor's alone, inline.
#ifndef QKBTREE_SRC_MERGING_TRAVERSAL_H
#define QKBTREE_SRC_MERGING_TRAVERSAL_H

#include "cursor.h"
#include "page.h"
#include "pending_overlay.h"
#include "status.h"
#include "transaction.h"

namespace qkbt {

class MergingTraversal {
 public:
  // The transaction's layer of a traversal without one: always empty.
  static const TxnOps kNoChanges;

  // The layers from the bottom up: the tree that cursor walks, the log's
  // pending operations, and a transaction's changes (by default none: the
  // read core's traversal, a reader's). The overlays must not change while
  // the traversal is in use (a change holds the index lock alone).
  MergingTraversal(Cursor& cursor, const PendingOps& log, const TxnOps& txn = kNoChanges)
      : cursor_(cursor), log_(log), txn_(txn) {}

  // kOk with the entry, kNotFound when there is none, or the cursor's
  // failure. The delivered key points into a page the cursor holds or into
  // an overlay's key: valid until the next step on the cursor, or a change.
  Status First(Entry* entry);
  Status Last(Entry* entry);
  // The smallest key > after / the largest key < before. after and before
  // may point into the entry the last step delivered.
  Status Next(KeyView after, Entry* entry) {
    if (log_.empty() && txn_.empty()) [[likely]] {
      return cursor_.Next(after, entry);
    }
    return NextThrough(cursor_, after, log_, entry, txn_);
  }
  Status Prev(KeyView before, Entry* entry) {
    if (log_.empty() && txn_.empty()) [[likely]] {
      return cursor_.Prev(before, entry);
    }
    return PrevThrough(cursor_, before, log_, entry, txn_);
  }

 private:
  // Next and Prev through the layers, out of line. Static, with the layers
  // in registers, and the cursor, key and entry in those of the cursor's
  // own step (Cursor::StepFrom's): the inline part then builds nothing in
  // memory and moves nothing, and costs what the cursor's step alone does.
  static Status NextThrough(Cursor& cursor, KeyView after, const PendingOps& log, Entry* entry,
                            const TxnOps& txn);
  static Status PrevThrough(Cursor& cursor, KeyView before, const PendingOps& log, Entry* entry,
                            const TxnOps& txn);

  Cursor& cursor_;
  const PendingOps& log_;
  const TxnOps& txn_;
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_MERGING_TRAVERSAL_H
