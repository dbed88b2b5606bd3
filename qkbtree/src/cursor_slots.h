// The cursors of one handle: one for each slot of threads (ThisThreadSlot),
// so that threads sharing a handle each keep a path of their own, and a
// thread that steps again finds its path where its last step left it.
//
// A call uses its slot's cursor when it holds the index lock alone, or
// shared as the one reader of its slot (IndexLock::ReadsAloneInSlot): then
// no other call can use that cursor until it lets go of the lock, and
// nothing is written to claim it. A call that shares its slot with another
// reader uses a cursor of its own that lives for the call (and seeks at
// every step). The paths are dropped (ResetAll) only under the index lock
// held alone.
#ifndef QKBTREE_SRC_CURSOR_SLOTS_H
#define QKBTREE_SRC_CURSOR_SLOTS_H

#include <optional>

#include "cursor.h"
#include "thread_number.h"

namespace qkbt {

class CursorSlots {
  // Each on a cache line of its own: a step writes its cursor.
  struct alignas(64) Slot {
    Cursor cursor{nullptr};
  };

 public:
  explicit CursorSlots(PageSource* source) : source_(source) {
    for (Slot& slot : slots_) slot.cursor = Cursor(source);
  }

  // The cursor a call steps with, for as long as this lives: the calling
  // thread's slot's, for a call that holds the index lock alone (or calls
  // from one thread only); or, for slot_is_mine, slot's (the call holds the
  // lock shared as the one reader of its slot), else one of the call's own.
  class Claim {
   public:
    explicit Claim(CursorSlots& slots) : cursor_(&slots.slots_[ThisThreadSlot()].cursor) {}
    Claim(CursorSlots& slots, unsigned slot, bool slot_is_mine) {
      if (slot_is_mine) {
        cursor_ = &slots.slots_[slot].cursor;
      } else {
        cursor_ = &spare_.emplace(slots.source_);
      }
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    Cursor& operator*() { return *cursor_; }

   private:
    Cursor* cursor_;
    std::optional<Cursor> spare_;
  };

  // Lets go of every path. Only under the index lock held alone.
  void ResetAll() {
    for (Slot& slot : slots_) slot.cursor.Reset();
  }

 private:
  PageSource* source_;
  Slot slots_[kThreadSlots];
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_CURSOR_SLOTS_H
