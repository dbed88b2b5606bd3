// The index lock (see index_lock.h) and the threads' numbers.
#include "index_lock.h"

#include "spin_lock.h"

namespace qkbt {

constinit thread_local unsigned this_thread_number = 0;

unsigned NumberThisThread() {
  static std::atomic<unsigned> threads_numbered{0};
  this_thread_number = threads_numbered.fetch_add(1, std::memory_order_relaxed) + 1;
  if (this_thread_number == 0) this_thread_number = threads_numbered.fetch_add(1) + 1;  // wrapped
  return this_thread_number;
}

namespace {

// About as long as a change holds the lock: waits shorter than this cost
// less spun than slept (a sleep and a wake are two system calls each way).
constexpr int kSpins = 4000;

}  // namespace

bool IndexLock::NoReaders() const {
  uint32_t readers = 0;
  for (const ReaderSlot& slot : slots_) readers |= slot.count.load();
  return readers == 0;
}

template <typename Done>
void IndexLock::Await(Done done) {
  for (int spin = 0; spin < kSpins; ++spin) {
    if (done()) return;
    CpuPause();
  }
  std::unique_lock<std::mutex> guard(sleep_mutex_);
  // Counted before the last look: whoever changes the state after that
  // look finds the count and wakes this thread, under the mutex, which it
  // holds until it sleeps.
  sleepers_.fetch_add(1);
  while (!done()) woken_.wait(guard);
  sleepers_.fetch_sub(1);
}

void IndexLock::WaitForChange() {
  Await([this] {
    bool free = false;
    return !change_.load(std::memory_order_relaxed) && change_.compare_exchange_strong(free, true);
  });
}

void IndexLock::WaitForReaders() {
  // One slot after another: with the flag set, a reader that comes to a
  // slot already seen empty steps back, so each needs to be seen empty only
  // once, and the wait reads one slot's line at a time instead of taking
  // every reader's line from it on each look.
  for (const ReaderSlot& slot : slots_) {
    if (slot.count.load() != 0) Await([&slot] { return slot.count.load() == 0; });
  }
}

void IndexLock::StepBack(std::atomic<uint32_t>& count) {
  for (;;) {
    count.fetch_sub(1);
    if (sleepers_.load() != 0) WakeSleepers();  // the change may sleep for this reader
    Await([this] { return !change_.load(); });
    count.fetch_add(1);
    if (!change_.load()) return;
  }
}

void IndexLock::WakeSleepers() {
  { std::lock_guard<std::mutex> guard(sleep_mutex_); }
  woken_.notify_all();
}

}  // namespace qkbt
