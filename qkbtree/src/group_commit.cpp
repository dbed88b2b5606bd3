// Group commit (see group_commit.h).
#include "group_commit.h"

#include <algorithm>
#include <exception>
#include <new>

namespace qkbt {

void GroupCommit::WaitWhileSyncInFlight() {
  CallLockHeld();
  // Without a call lock there is one thread, which cannot find its own sync
  // in flight.
  if (call_lock_ == nullptr || !sync_in_flight_) return;
  ++sync_waiters_;
  sync_done_.wait(*call_lock_, [this] {
    CallLockHeld();
    return !sync_in_flight_;
  });
  LeaveWait();
}

void GroupCommit::LeaveWait() {
  // Close waits for the last waiter to go before the tree does.
  if (--sync_waiters_ == 0 && closing_) sync_done_.notify_all();
}

void GroupCommit::WaitForCallsInSync() {
  CallLockHeld();
  if (call_lock_ == nullptr) return;
  // The caller lets no new call start on the tree once its close has begun
  // (the handle table marks the index closed before it takes the call
  // lock), so this waits only for the calls under way, each of which
  // finishes after at most a sync or two: a stream of calls from other
  // threads cannot keep a sync in flight for ever.
  closing_ = true;
  sync_done_.wait(*call_lock_, [this] {
    CallLockHeld();
    return !sync_in_flight_ && sync_waiters_ == 0;
  });
}

void GroupCommit::GatherBeforeSync() {
  // The threads the last sync covered come back with their next changes
  // within moments of its return; a sync issued before they do covers only
  // the first of them, and the rest wait for the next one, so the threads
  // fall into groups that take turns. Waiting a little for as many units as
  // the last sync covered lets one sync take them all. The wait is bounded
  // by a quarter of the last sync's time, and is for speed only: a unit is
  // acknowledged by the sync that covers it, however long this takes.
  if (call_lock_ == nullptr || last_sync_units_ <= 1 ||
      appended_ - durable_end_ >= last_sync_units_) {
    return;
  }
  gathering_ = true;
  ++sync_waiters_;
  sync_done_.wait_for(*call_lock_, last_sync_time_ / 4, [this] {
    CallLockHeld();
    return appended_ - durable_end_ >= last_sync_units_ || *stopped_;
  });
  LeaveWait();
  gathering_ = false;
}

uint64_t GroupCommit::UnitAppended() {
  CallLockHeld();
  ++appended_;
  if (gathering_) sync_done_.notify_all();
  return appended_;
}

GroupCommit::Turn GroupCommit::AwaitTurn(uint64_t end) {
  CallLockHeld();
  for (;;) {
    if (durable_end_ >= end) return Turn::kCovered;
    if (*stopped_) return Turn::kFailed;
    if (!sync_in_flight_ && !gathering_) {
      GatherBeforeSync();
      if (!sync_in_flight_ && !*stopped_) return Turn::kIssue;
      continue;
    }
    ++sync_waiters_;
    sync_done_.wait(*call_lock_, [this, end] {
      CallLockHeld();
      return (!sync_in_flight_ && !gathering_) || durable_end_ >= end || *stopped_;
    });
    LeaveWait();
  }
}

namespace {

// Marks a sync in flight and lets go of the call lock for as long as it
// lives; takes the lock back and ends the mark on every way out, since the
// caller's guard (the handle table's) gives back the lock as its own when
// the call returns. On the way out of an exception it also wakes the calls
// that wait for the sync, which would otherwise wait for ever: they find
// no sync in flight and issue their own.
class SCOPED_CAPABILITY SyncOutsideLock {
 public:
  SyncOutsideLock(CallLock* lock, bool* in_flight, std::condition_variable_any* done) RELEASE(lock)
      : lock_(lock), in_flight_(in_flight), done_(done), exceptions_(std::uncaught_exceptions()) {
    *in_flight_ = true;
    lock_->unlock();
  }
  // To the analysis a scope's end undoes what its start did: the lock let
  // go of is held again.
  ~SyncOutsideLock() RELEASE() {
    lock_->lock();
    *in_flight_ = false;
    if (std::uncaught_exceptions() > exceptions_) done_->notify_all();
  }
  SyncOutsideLock(const SyncOutsideLock&) = delete;
  SyncOutsideLock& operator=(const SyncOutsideLock&) = delete;

 private:
  CallLock* lock_;
  bool* in_flight_;
  std::condition_variable_any* done_;
  int exceptions_;
};

// The file's sync. A file layer that runs out of memory in its sync leaves
// the records as a failed sync does: durable or not. The calls it was to
// cover fail as they do then, and the handle stops, instead of the change
// being reported as one that made no change.
Status SyncCatchingNoMemory(File* file) {
  try {
    return file->Sync();
  } catch (const std::bad_alloc&) {
    return Status::kIoError;
  }
}

}  // namespace

Status GroupCommit::SyncFile(File* file, uint64_t covers) {
  CallLockHeld();
  if (call_lock_ == nullptr) return SyncCatchingNoMemory(file);
  const auto start = std::chrono::steady_clock::now();
  Status s;
  {
    SyncOutsideLock outside(call_lock_, &sync_in_flight_, &sync_done_);
    s = SyncCatchingNoMemory(file);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  last_sync_time_ = std::chrono::duration_cast<std::chrono::microseconds>(took);
  last_sync_units_ = covers - durable_end_;
  return s;
}

void GroupCommit::Covered(uint64_t covers) {
  CallLockHeld();
  durable_end_ = std::max(durable_end_, covers);
  sync_done_.notify_all();
}

}  // namespace qkbt
