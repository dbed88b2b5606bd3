// The cursors of one handle: one for each thread that traverses it at the
// same moment, so that threads sharing a handle each keep a path of their
// own, and a thread that steps again mostly finds its path where its last
// step left it.
//
// A call claims a cursor for its length, first the slot of its thread's
// number, else any free one, else a cursor of its own that lives for the
// call (and seeks at every step). Claiming writes only the slot's own cache
// line. The paths are dropped (ResetAll) only while no call holds a claim:
// under the index lock held alone.
#ifndef QKBTREE_SRC_CURSOR_SLOTS_H
#define QKBTREE_SRC_CURSOR_SLOTS_H

#include <atomic>
#include <optional>

#include "cursor.h"
#include "thread_number.h"

namespace qkbt {

class CursorSlots {
  static constexpr unsigned kSlots = 16;
  struct alignas(64) Slot {
    bool TryClaim() {
      return !claimed.load(std::memory_order_relaxed) &&
             !claimed.exchange(true, std::memory_order_acquire);
    }
    std::atomic<bool> claimed{false};
    Cursor cursor{nullptr};
  };

 public:
  explicit CursorSlots(PageSource* source) : source_(source) {
    for (Slot& slot : slots_) slot.cursor = Cursor(source);
  }

  // A cursor claimed for as long as this lives.
  class Claim {
   public:
    explicit Claim(CursorSlots& slots) {
      Slot& own = slots.slots_[ThisThreadNumber() % kSlots];
      slot_ = own.TryClaim() ? &own : slots.ClaimAnother();
      if (slot_ == nullptr) spare_.emplace(slots.source_);
    }
    ~Claim() {
      if (slot_ != nullptr) slot_->claimed.store(false, std::memory_order_release);
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    Cursor& operator*() { return slot_ != nullptr ? slot_->cursor : *spare_; }

   private:
    Slot* slot_ = nullptr;
    std::optional<Cursor> spare_;  // every slot was claimed
  };

  // Lets go of every path. Only while no cursor is claimed.
  void ResetAll();

 private:
  Slot* ClaimAnother();

  PageSource* source_;
  Slot slots_[kSlots];
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_CURSOR_SLOTS_H
