// A small number for each thread, fixed for its life, by which the threads
// that share a handle spread over per-thread slots (the index lock's reader
// counts, the cursors), so that each mostly writes cache lines of its own.
#ifndef QKBTREE_SRC_THREAD_NUMBER_H
#define QKBTREE_SRC_THREAD_NUMBER_H

namespace qkbt {

// Hidden and initial-exec, as recent_index (handle_table.h): one load at a
// fixed offset from the thread's pointer.
#if defined(__ELF__)
[[gnu::visibility("hidden"), gnu::tls_model("initial-exec")]]
#endif
extern constinit thread_local unsigned this_thread_number;

// Gives the calling thread its number (1, 2, ... in the order threads first
// ask); see ThisThreadNumber.
unsigned NumberThisThread();

// The calling thread's number: threads that ask one after another get
// consecutive numbers, so that up to n threads fall into n different slots
// of a table of n.
inline unsigned ThisThreadNumber() {
  const unsigned number = this_thread_number;
  return number != 0 ? number : NumberThisThread();
}

// How many slots the per-thread tables of one handle have (the index lock's
// reader counts and the cursors: the same thread has the same slot in both),
// and the calling thread's slot.
constexpr unsigned kThreadSlots = 16;
inline unsigned ThisThreadSlot() { return ThisThreadNumber() % kThreadSlots; }

}  // namespace qkbt

#endif  // QKBTREE_SRC_THREAD_NUMBER_H
