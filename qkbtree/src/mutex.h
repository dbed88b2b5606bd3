// A mutex and a scoped guard that clang's thread-safety analysis follows
// (thread_annotations.h): std::mutex and std::lock_guard carry no
// attributes in libstdc++, so a member GUARDED_BY a std::mutex could not be
// checked. Both cost what std::mutex and std::lock_guard cost: the calls
// are inline forwards.
#ifndef QKBTREE_SRC_MUTEX_H
#define QKBTREE_SRC_MUTEX_H

#include <mutex>

#include "thread_annotations.h"

namespace qkbt {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds lock from its construction to its destruction; Lock is any
// CAPABILITY class with lock() and unlock() (Mutex, IndexLock).
template <typename Lock>
class SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(Lock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~LockGuard() RELEASE() { lock_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Lock& lock_;
};

using MutexLock = LockGuard<Mutex>;

}  // namespace qkbt

#endif  // QKBTREE_SRC_MUTEX_H
