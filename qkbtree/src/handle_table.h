// The process's open indexes by handle number, and how the calls on each
// hold its lock.
//
// The table's mutex is held only to look a handle up, to enter one or to
// remove one, and a thread that calls on the handle it used last does not
// take it at all. Each open index has a lock of its own (IndexLock), held
// for the whole of a call on it: calls on different handles run in
// parallel; on one handle, searches and traversals share the lock and run
// at once, and every other call holds it alone. Nothing that can wait (an
// open, a read, a write, a sync) runs while the table is locked.
#ifndef QKBTREE_HANDLE_TABLE_H
#define QKBTREE_HANDLE_TABLE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

#include "index_lock.h"
#include "mutex.h"
#include "thread_annotations.h"
#include "tree.h"

namespace qkbt {

// One open index and the lock around the calls on it. The table
// and every call under way share it, so a call that found the handle just
// before another thread closed it still holds valid memory: it takes the
// lock, finds the index closed and reports a bad handle.
struct OpenIndex {
  IndexLock mutex;
  // The index, read and called on with the lock held; null once the close
  // has released it.
  std::unique_ptr<Tree> tree GUARDED_BY(mutex) PT_GUARDED_BY(mutex);
  // Set when a close takes the index out of the table, before it waits for
  // the calls under way: from then on no call starts on it, neither one
  // that finds it through a thread's recent handle nor one that found it
  // before and waited for the lock. Read without the lock.
  std::atomic<bool> closed{false};
};

// A table entry made before its index is opened, so that entering the
// opened index cannot fail.
using IndexEntry = std::map<int32_t, std::shared_ptr<OpenIndex>>::node_type;

// An empty entry. Throws std::bad_alloc.
IndexEntry NewIndexEntry();
// A number for an index being opened, or 0 when none is left. Numbers are
// never reused within a process, so a stale handle is refused instead of
// reaching another index.
int32_t ReserveHandle();
// The open failed: its number goes back when no later open took one, so
// that failed opens in a row do not use numbers up. It was never given out.
void ReleaseHandle(int32_t handle);
// Enters an opened index under its reserved number.
void EnterIndex(int32_t handle, IndexEntry entry);
// Takes handle's index out of the table and marks it closed, so that no
// thread that fails to find it there can still start a call on it through
// its recent handle; null when it is not open.
std::shared_ptr<OpenIndex> RemoveIndex(int32_t handle);

// The handle this thread looked up last, and its index: a traversal or a
// load makes call after call on one handle, and threads that each work on a
// handle of their own would otherwise take turns on the table's mutex for
// every call. Dropped at the next lookup once a close of its index has
// begun; a call that meets the close in between finds it closed under the
// index's lock.
// Plain data, so that reading it costs no check for a first use; the
// thread's share of the index, which keeps it alive, is held apart (in
// handle_table.cpp) and touched only when the recent handle changes.
// It also keeps the thread's slot (ThisThreadSlot), which every read asks
// for, so that a read finds both with one look-up of thread-local data.
struct RecentIndex {
  int32_t handle;
  OpenIndex* index;
  unsigned thread_slot;  // set with the first handle looked up
};
// Within the library (hidden), and in the block of thread data the threads
// get when the program loads (initial-exec): every call then reaches its
// thread's copy by one load at a fixed offset from the thread's pointer,
// instead of calling the loader for it. The 24 bytes fit in the room the
// loader keeps for libraries opened later (dlopen) too.
#if defined(__ELF__)
[[gnu::visibility("hidden"), gnu::tls_model("initial-exec")]]
#endif
extern constinit thread_local RecentIndex recent_index;

// FindIndex when handle is not this thread's recent one, or that one closed.
OpenIndex* FindIndexInTable(int32_t handle);

// The open index of handle, or null. It stays valid until this thread's
// next lookup, since the thread's share holds it. When it is found, it is
// this thread's recent index, and recent_index.thread_slot the thread's
// slot.
inline OpenIndex* FindIndex(int32_t handle) {
  const RecentIndex& last = recent_index;
  if (last.handle == handle && last.index != nullptr &&
      !last.index->closed.load(std::memory_order_acquire)) {
    return last.index;
  }
  return FindIndexInTable(handle);
}

// Opens an index with open(&tree) and enters it under a new handle, given in
// *handle. The table is locked only to reserve a number and to enter the
// opened index, never while the file is opened and read.
template <typename OpenOp>
Status AddIndex(OpenOp open, int32_t* handle) {
  IndexEntry entry;
  try {
    entry = NewIndexEntry();
  } catch (const std::bad_alloc&) {
    return Status::kNoMemory;
  }
  const int32_t number = ReserveHandle();
  if (number == 0) return Status::kTooManyOpen;
  std::unique_ptr<Tree> tree;
  Status s;
  try {
    s = open(&tree);
  } catch (const std::bad_alloc&) {
    s = Status::kNoMemory;
  }
  if (s != Status::kOk) {
    ReleaseHandle(number);
    return s;
  }
  // Calls on the index hold its lock; a durable change lets go of it while
  // it syncs (group commit).
  OpenIndex& index = *entry.mapped();
  tree->SetCallLock(&index.mutex);
  {
    // Free: no other thread reaches the index before it is entered.
    LockGuard<IndexLock> lock(index.mutex);
    index.tree = std::move(tree);
  }
  EnterIndex(number, std::move(entry));
  *handle = number;
  return Status::kOk;
}

// Runs op(tree): its status, kNoMemory when it ran out of memory. On
// kIoError, *os_error gets the system's code of the cause.
template <typename Op>
Status RunOnTree(Tree& tree, int* os_error, Op op) {
  Status s;
  try {
    s = op(tree);
  } catch (const std::bad_alloc&) {
    s = Status::kNoMemory;
  }
  if (s == Status::kIoError) *os_error = tree.last_cause().os_error;
  return s;
}

// Runs op(tree) on the open index named by handle, with that index's lock
// held alone: its status, kBadHandle when there is no such index, kNoMemory when op ran
// out of memory. On kIoError, *os_error gets the system's code of the cause.
template <typename Op>
Status CallOnIndex(int32_t handle, int* os_error, Op op) {
  OpenIndex* const index = FindIndex(handle);
  if (index == nullptr) return Status::kBadHandle;
  LockGuard<IndexLock> lock(index->mutex);
  // A close began meanwhile: this call did not start before it, and must
  // not join the calls the close waits for.
  if (index->closed.load(std::memory_order_relaxed)) return Status::kBadHandle;
  return RunOnTree(*index->tree, os_error, op);
}

// How a read runs (ReadOnIndex).
struct ReadCall {
  // The index lock is held alone and the handle must first move to the
  // newest state (Tree::BeforeRead); false: the lock is shared, and the
  // handle is on the newest state.
  bool refresh;
  unsigned slot;      // the calling thread's slot (ThisThreadSlot)
  bool slot_is_mine;  // the call may use its slot's cursor (IndexLock::ReadsAloneInSlot)
};

// Runs a read (a search or a traversal's step) on the open index named by
// handle: read(tree, call), with the index's lock shared with other reads
// when the handle is on the newest state (Tree::OnNewestState), which it
// then reads as it is; otherwise with the lock held alone, to move the
// handle to the newest state first (ReadCall::refresh). So every read
// starts on the newest state, and a reader's handle changes its state only
// while no other call runs on it. Statuses as CallOnIndex.
// ReadOnIndex's way when the handle must first move to the newest state:
// with the lock held alone. Out of line, so that the shared way, taken by
// nearly every read, holds the read inline.
template <typename Read>
[[gnu::noinline]] Status ReadRefreshing(OpenIndex* index, unsigned slot, int* os_error, Read read) {
  LockGuard<IndexLock> lock(index->mutex);
  if (index->closed.load(std::memory_order_relaxed)) return Status::kBadHandle;
  const ReadCall call{true, slot, true};
  return RunOnTree(*index->tree, os_error, [&read, &call](Tree& t) { return read(t, call); });
}

template <typename Read>
Status ReadOnIndex(int32_t handle, int* os_error, Read read) {
  OpenIndex* const index = FindIndex(handle);
  if (index == nullptr) return Status::kBadHandle;
  const unsigned slot = recent_index.thread_slot;
  {
    SharedIndexLock lock(index->mutex, slot);
    if (index->closed.load(std::memory_order_relaxed)) return Status::kBadHandle;
    Tree& tree = *index->tree;
    if (tree.OnNewestState()) [[likely]] {
      const ReadCall call{false, slot, lock.alone_in_slot()};
      return RunOnTree(tree, os_error, [&read, &call](Tree& t) { return read(t, call); });
    }
  }
  return ReadRefreshing(index, slot, os_error, read);
}

// Takes *handle's index out of the table, marked closed, and sets *handle
// to 0, then runs close(tree), which waits for the calls under way on it to
// finish (Tree::Close), and releases the tree. kOk, *handle unchanged, when
// it is not open. A call that starts once the index is marked closed gives
// kBadHandle, also through a thread's recent handle or after waiting for the
// lock, so the calls the close waits for are the ones already under way,
// and a stream of calls from other threads cannot hold it up. On kIoError,
// *os_error gets the system's code of the cause.
template <typename CloseOp>
Status RemoveAndClose(int32_t* handle, int* os_error, CloseOp close) {
  const std::shared_ptr<OpenIndex> index = RemoveIndex(*handle);
  if (index == nullptr) return Status::kOk;
  *handle = 0;
  LockGuard<IndexLock> lock(index->mutex);
  const Status s = RunOnTree(*index->tree, os_error, close);
  index->tree.reset();
  return s;
}

}  // namespace qkbt

#endif  // QKBTREE_HANDLE_TABLE_H
