// A lock for sections of a few dozen instructions (the page cache's lookups
// and insertions): taking a free one is one exchange and giving it back one
// store, and a thread that finds it taken spins, yielding its processor now
// and then in case the holder was preempted, instead of sleeping.
#ifndef QKBTREE_SRC_SPIN_LOCK_H
#define QKBTREE_SRC_SPIN_LOCK_H

#include <atomic>
#include <thread>

#include "thread_annotations.h"

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <immintrin.h>
#endif

namespace qkbt {

// Tells the processor that this thread waits in a loop.
inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

class CAPABILITY("mutex") SpinLock {
 public:
  SpinLock() = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void lock() ACQUIRE() {
    while (held_.exchange(true, std::memory_order_acquire)) {
      for (int spin = 1; held_.load(std::memory_order_relaxed); ++spin) {
        if (spin % 64 == 0) {
          std::this_thread::yield();
        } else {
          CpuPause();
        }
      }
    }
  }
  bool try_lock() TRY_ACQUIRE(true) {
    return !held_.load(std::memory_order_relaxed) &&
           !held_.exchange(true, std::memory_order_acquire);
  }
  void unlock() RELEASE() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_SPIN_LOCK_H
