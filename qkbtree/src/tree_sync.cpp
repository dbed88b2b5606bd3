// Group commit: how a durable change (or a committed transaction) waits for
// the sync that covers its log records.
//
// Every unit written to the log is counted (appended_). A call that needs
// its unit durable, finding no sync in flight, marks one in flight with the
// count S of units written so far, lets go of the call lock, syncs, takes
// the lock again, and records that the units up to S are durable
// (durable_end_). Calls made on the handle meanwhile write their units and
// find the sync in flight: they wait, and the first of them to wake whose
// unit is not covered issues the next sync, which covers every unit
// written while the last one ran. So each call returns once a sync issued
// after its unit was written has returned, and n threads share syncs
// instead of taking one each in turn.
//
// Before it issues a sync, a call may wait a moment for the threads the
// last sync covered to write their next units (GatherBeforeSync), so that
// one sync takes them all instead of every other one.
//
// While a sync is in flight no meta is written and the file's shape does
// not change (WaitWhileSyncInFlight): the sync is making the newest meta's
// log durable, and a commit in the slot that holds it could otherwise tear
// it. Writes of log records, and of a commit's pages (which go to pages no
// state that can come back uses), go on.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <new>

#include "tree.h"

namespace qkbt {

void Tree::WaitWhileSyncInFlight() {
  // Without a call lock there is one thread, which cannot find its own sync
  // in flight.
  if (call_lock_ == nullptr || !sync_in_flight_) return;
  ++sync_waiters_;
  sync_done_.wait(*call_lock_, [this] { return !sync_in_flight_; });
  LeaveWait();
}

void Tree::LeaveWait() {
  // Close waits for the last waiter to go before the tree does.
  if (--sync_waiters_ == 0 && closing_) sync_done_.notify_all();
}

void Tree::WaitForCallsInSync() {
  if (call_lock_ == nullptr) return;
  // The caller lets no new call start on the tree once its close has begun
  // (the handle table marks the index closed before it takes the call
  // lock), so this waits only for the calls under way, each of which
  // finishes after at most a sync or two: a stream of calls from other
  // threads cannot keep a sync in flight for ever.
  closing_ = true;
  sync_done_.wait(*call_lock_, [this] { return !sync_in_flight_ && sync_waiters_ == 0; });
}

void Tree::GatherBeforeSync() {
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
  sync_done_.wait_for(*call_lock_, last_sync_time_ / 4,
                      [this] { return appended_ - durable_end_ >= last_sync_units_ || broken_; });
  LeaveWait();
  gathering_ = false;
}

void Tree::UnitAppended() {
  if (gathering_) sync_done_.notify_all();
}

namespace {

// Marks a sync in flight and lets go of the call lock for as long as it
// lives; takes the lock back and ends the mark on every way out, since the
// caller's guard (the handle table's) gives back the lock as its own when
// the call returns. On the way out of an exception it also wakes the calls
// that wait for the sync, which would otherwise wait for ever: they find
// no sync in flight and issue their own.
class SyncOutsideLock {
 public:
  SyncOutsideLock(CallLock* lock, bool* in_flight, std::condition_variable_any* done)
      : lock_(lock), in_flight_(in_flight), done_(done), exceptions_(std::uncaught_exceptions()) {
    *in_flight_ = true;
    lock_->unlock();
  }
  ~SyncOutsideLock() {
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

}  // namespace

Status Tree::SyncFile() {
  // A file layer that runs out of memory in its sync leaves the records as
  // a failed sync does: durable or not. The calls it was to cover fail as
  // they do then, and the handle stops, instead of the change being
  // reported as one that made no change.
  try {
    return file_->Sync();
  } catch (const std::bad_alloc&) {
    return Status::kIoError;
  }
}

Status Tree::SyncLog(uint64_t end) {
  for (;;) {
    if (durable_end_ >= end) return Status::kOk;
    if (broken_) return Status::kIoError;  // the sync that was to cover it failed
    if (!sync_in_flight_ && !gathering_) {
      GatherBeforeSync();
      if (!sync_in_flight_ && !broken_) break;
      continue;
    }
    ++sync_waiters_;
    sync_done_.wait(*call_lock_, [this, end] {
      return (!sync_in_flight_ && !gathering_) || durable_end_ >= end || broken_;
    });
    LeaveWait();
  }
  // The units written so far, in the newest meta's log (or taken into its
  // tree by the commits since the last sync, whose pages and meta this sync
  // covers too).
  const uint64_t covers = appended_;
  const uint64_t log_bytes = log_.used();
  Status s = log_.FlushView() ? Status::kOk : Status::kIoError;
  if (s == Status::kOk) {
    if (call_lock_ != nullptr) {
      const auto start = std::chrono::steady_clock::now();
      {
        SyncOutsideLock outside(call_lock_, &sync_in_flight_, &sync_done_);
        s = SyncFile();
      }
      const auto took = std::chrono::steady_clock::now() - start;
      last_sync_time_ = std::chrono::duration_cast<std::chrono::microseconds>(took);
      last_sync_units_ = covers - durable_end_;
    } else {
      s = SyncFile();
    }
  }
  if (s != Status::kOk) {
    // Every call this sync was to cover fails with it: their records may or
    // may not be durable.
    StopCommits();
    sync_done_.notify_all();
    return Status::kIoError;
  }
  durable_end_ = std::max(durable_end_, covers);
  durable_.Install(meta(), durable_.latest_slot(), DurableState::Durability::kSynced, log_bytes);
  // Readers see the records now, and not before: a sync has made them
  // durable. Nothing is written between the sync and the mark, so one slot
  // always holds a published state.
  s = Publish(log_bytes);
  sync_done_.notify_all();
  if (s != Status::kOk) return s;
  CutFileTail();
  return Status::kOk;
}

}  // namespace qkbt
