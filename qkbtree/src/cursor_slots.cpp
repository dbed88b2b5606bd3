// The cursors of one handle (see cursor_slots.h).
#include "cursor_slots.h"

namespace qkbt {

CursorSlots::Slot* CursorSlots::ClaimAnother() {
  for (Slot& slot : slots_) {
    if (slot.TryClaim()) return &slot;
  }
  return nullptr;
}

void CursorSlots::ResetAll() {
  for (Slot& slot : slots_) slot.cursor.Reset();
}

}  // namespace qkbt
