// The lock around the calls on one index: reads share it, changes hold it
// alone.
//
// A read takes it shared by adding one to the reader count of its thread's
// slot (ThisThreadSlot) (threads spread over the slots by their numbers, and each slot has a
// cache line of its own) and then looking at the change's flag: readers on
// different threads write no cache line in common, so reads of one handle
// from many threads run at once without passing a line between them. A
// change sets the flag (one change at a time) and waits until every slot's
// count is zero; a reader that finds the flag set takes its count back and
// waits for the flag to clear, so a stream of reads cannot hold a change
// off. Whoever waits spins a little first (a change usually holds the lock
// for a few microseconds) and only then sleeps; the one who lets go wakes
// sleepers only when the count of sleepers says there are some, so calls
// that meet no sleeper make no system call.
//
// The count and the flag are each changed and then the other read, both in
// sequentially consistent order, so a reader and a change that come at once
// cannot both go on: one of them sees the other. The same holds for a
// sleeper's count against the state it waits on.
#ifndef QKBTREE_SRC_INDEX_LOCK_H
#define QKBTREE_SRC_INDEX_LOCK_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "thread_annotations.h"
#include "thread_number.h"
#include "tree.h"

namespace qkbt {

class CAPABILITY("mutex") IndexLock final : public CallLock {
 public:
  // Held alone: for changes, and for what else moves the handle's state.
  void lock() ACQUIRE() override {
    bool free = false;
    if (!change_.compare_exchange_strong(free, true)) WaitForChange();
    if (!NoReaders()) WaitForReaders();
  }
  void unlock() RELEASE() override {
    change_.store(false);
    if (sleepers_.load() != 0) WakeSleepers();
  }
  // Shared with other reads, counted in the calling thread's slot
  // (ThisThreadSlot; SharedIndexLock names it once for the call).
  void lock_shared() ACQUIRE_SHARED() { LockShared(ThisThreadSlot()); }
  void unlock_shared() RELEASE_SHARED() { UnlockShared(ThisThreadSlot()); }
  void LockShared(unsigned slot) ACQUIRE_SHARED() {
    std::atomic<uint32_t>& count = slots_[slot].count;
    count.fetch_add(1);
    if (change_.load()) StepBack(count);
  }
  void UnlockShared(unsigned slot) RELEASE_SHARED() {
    slots_[slot].count.fetch_sub(1);
    // The last reader a waiting change sleeps for wakes it.
    if (change_.load() && sleepers_.load() != 0) WakeSleepers();
  }
  // With the lock held shared by a thread of slot: whether it is the one
  // reader of its slot. A thread of the same slot that comes later finds
  // two, so what belongs to the slot (the slot's cursor) is this thread's
  // until it lets go of the lock; when two threads share a slot at once,
  // neither uses it.
  bool ReadsAloneInSlot(unsigned slot) const { return slots_[slot].count.load() == 1; }

 private:
  struct alignas(64) ReaderSlot {
    std::atomic<uint32_t> count{0};
  };

  std::atomic<uint32_t>& SlotOfThisThread() { return slots_[ThisThreadSlot()].count; }
  bool NoReaders() const;
  // lock(): another change holds the lock; waits until this one has it.
  void WaitForChange();
  // lock(): waits until the reads under way are done.
  void WaitForReaders();
  // lock_shared() met a change: takes count back, waits until the change is
  // done, and tries again.
  void StepBack(std::atomic<uint32_t>& count);
  // Spins a while for done(), then sleeps until it holds.
  template <typename Done>
  void Await(Done done);
  void WakeSleepers();

  ReaderSlot slots_[kThreadSlots];
  alignas(64) std::atomic<bool> change_{false};  // a change holds the lock, or waits for reads
  std::atomic<uint32_t> sleepers_{0};            // threads asleep in Await
  std::mutex sleep_mutex_;
  std::condition_variable woken_;
};

// The index lock held shared for as long as this lives, by the calling
// thread, whose slot (ThisThreadSlot) is slot.
class SCOPED_CAPABILITY SharedIndexLock {
 public:
  SharedIndexLock(IndexLock& lock, unsigned slot) ACQUIRE_SHARED(lock) : lock_(lock), slot_(slot) {
    lock_.LockShared(slot_);
  }
  ~SharedIndexLock() RELEASE() { lock_.UnlockShared(slot_); }
  SharedIndexLock(const SharedIndexLock&) = delete;
  SharedIndexLock& operator=(const SharedIndexLock&) = delete;

  unsigned slot() const { return slot_; }
  // See IndexLock::ReadsAloneInSlot.
  bool alone_in_slot() const { return lock_.ReadsAloneInSlot(slot_); }

 private:
  IndexLock& lock_;
  const unsigned slot_;
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_INDEX_LOCK_H
