// Group commit: how the durable changes of threads that share a handle
// share the syncs that cover their log records.
//
// Owns the count of units written to the log (appended_), how many of them
// a returned sync covered (durable_end_), whether a sync is in flight, the
// calls that wait for one, and the lock the handle's callers hold, which a
// sync lets go of while it runs. The writer owns what a sync covers (the
// log's view, the meta, the publication for readers) and calls in here
// around it.
//
// A call that needs its unit durable, finding no sync in flight, marks one
// in flight with the count S of units written so far, lets go of the call
// lock, syncs, takes the lock again, and records that the units up to S are
// durable. Calls made on the handle meanwhile write their units and find
// the sync in flight: they wait, and the first of them to wake whose unit
// is not covered issues the next sync, which covers every unit written
// while the last one ran. So each call returns once a sync issued after its
// unit was written has returned, and n threads share syncs instead of
// taking one each in turn.
//
// Before it issues a sync, a call may wait a moment for the threads the last
// sync covered to write their next units (GatherBeforeSync), so that one
// sync takes them all instead of every other one.
//
// While a sync is in flight no meta is written and the file's shape does
// not change (WaitWhileSyncInFlight): the sync is making the newest meta's
// log durable, and a commit in the slot that holds it could otherwise tear
// it. Writes of log records, and of a commit's pages (which go to pages no
// state that can come back uses), go on.
#ifndef QKBTREE_SRC_GROUP_COMMIT_H
#define QKBTREE_SRC_GROUP_COMMIT_H

#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "env.h"
#include "status.h"
#include "thread_annotations.h"

namespace qkbt {

// The lock that a caller holds around every call on a tree (the handle
// table's lock of the index). A durable change lets go of it while its sync
// runs, so that other threads' changes go into the file meanwhile and the
// next sync covers them all (group commit).
class CAPABILITY("mutex") CallLock {
 public:
  virtual void lock() ACQUIRE() = 0;
  virtual void unlock() RELEASE() = 0;

 protected:
  ~CallLock() = default;
};

// Every call is made with the call lock held (the handle table's caller
// holds it around the whole call on the tree), which the members below are
// guarded by; the analysis cannot follow the lock from the handle table to
// here, so each call states it (CallLockHeld).
class GroupCommit {
 public:
  // stopped: the writer's flag that a write or sync failed, after which no
  // commit is made; every wait here ends when it is set.
  explicit GroupCommit(const bool* stopped) : stopped_(stopped) {}
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // The lock every caller holds around its calls on the handle; null (the
  // default): calls come from one thread at a time and nothing is let go.
  void SetCallLock(CallLock* lock) { call_lock_ = lock; }
  bool sync_in_flight() const {
    CallLockHeld();
    return sync_in_flight_;
  }

  // A unit was appended to the log: its end (the count of units so far),
  // which SyncThrough takes. Wakes a call gathering units for its sync.
  uint64_t UnitAppended();
  // A sync made with the call lock held covered every unit so far.
  void AllDurable() {
    CallLockHeld();
    durable_end_ = appended_;
  }

  enum class Turn {
    kCovered,  // a sync that returned covers the units through end
    kFailed,   // the sync that was to cover them failed (the writer stopped)
    kIssue,    // this call issues the sync: none is in flight
  };
  // Waits, letting go of the call lock, until a returned sync covers the
  // units through end, or this call is to issue the next sync.
  Turn AwaitTurn(uint64_t end);
  // The units appended so far: what a sync issued now covers.
  uint64_t appended() const {
    CallLockHeld();
    return appended_;
  }
  // Syncs file for a call whose turn is kIssue, with the call lock let go
  // while the sync runs (a sync in flight meanwhile). Memory running out in
  // the file layer's sync is a failed sync (kIoError).
  Status SyncFile(File* file, uint64_t covers);
  // The sync returned: the units through covers are durable. Wakes the
  // calls that wait.
  void Covered(uint64_t covers);
  // The sync failed: wakes the calls that wait, which find the writer
  // stopped.
  void Failed() { sync_done_.notify_all(); }

  // Waits, letting go of the call lock, until no sync is in flight: a meta
  // is written, and the file's shape changes, only then.
  void WaitWhileSyncInFlight();
  // At close: waits until no sync is in flight and no call waits for one
  // (they touch the tree when they wake). The call lock's owner must let no
  // new call start meanwhile, or the wait may never end.
  void WaitForCallsInSync();

 private:
  // States that the caller holds the call lock (a precondition of every
  // call here, and what a condition's wait holds when it tests its
  // predicate). Checks nothing at run time; without a call lock there is
  // one thread.
  void CallLockHeld() const ASSERT_CAPABILITY(call_lock_) {}
  void LeaveWait() REQUIRES(call_lock_);
  // Before a sync: waits a moment for as many units as the last sync
  // covered, letting go of the call lock.
  void GatherBeforeSync() REQUIRES(call_lock_);

  const bool* stopped_;
  CallLock* call_lock_ = nullptr;  // set before the handle is shared
  std::condition_variable_any sync_done_;
  uint64_t appended_ GUARDED_BY(call_lock_) = 0;  // units appended to the log so far
  // Of those, the units a returned sync covered.
  uint64_t durable_end_ GUARDED_BY(call_lock_) = 0;
  bool sync_in_flight_ GUARDED_BY(call_lock_) = false;
  int sync_waiters_ GUARDED_BY(call_lock_) = 0;  // calls waiting for the sync in flight
  bool closing_ GUARDED_BY(call_lock_) = false;
  bool gathering_ GUARDED_BY(call_lock_) = false;  // a call waits for units before its sync
  // The units the last sync covered, and how long it took.
  uint64_t last_sync_units_ GUARDED_BY(call_lock_) = 0;
  std::chrono::microseconds last_sync_time_ GUARDED_BY(call_lock_){0};
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_GROUP_COMMIT_H
