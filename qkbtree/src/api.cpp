// The C interface: handles, BSTR ownership and statuses around Tree.
//
// Threads. The handle table's lock is held only to look a handle up, to
// enter one or to remove one, and a thread that calls on the handle it used
// last does not take it at all. Each open index has a lock of its own, held
// for the whole of a call on it: calls on different handles run in parallel,
// calls on one handle one at a time, and nothing that can wait (an open, a
// read, a write, a sync) runs while the table is locked.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "engine_limits.h"
#include "qkbtree.h"
#include "tree.h"

namespace qkbt {

// The engine's statuses are the interface's codes.
static_assert(Code(Status::kOk) == QKBT_OK);
static_assert(Code(Status::kNotFound) == QKBT_NOT_FOUND);
static_assert(Code(Status::kBadHandle) == QKBT_BAD_HANDLE);
static_assert(Code(Status::kBadArgument) == QKBT_BAD_ARGUMENT);
static_assert(Code(Status::kBadKey) == QKBT_BAD_KEY);
static_assert(Code(Status::kDuplicate) == QKBT_DUPLICATE);
static_assert(Code(Status::kIoError) == QKBT_IO_ERROR);
static_assert(Code(Status::kNotAnIndex) == QKBT_NOT_AN_INDEX);
static_assert(Code(Status::kCorrupt) == QKBT_CORRUPT);
static_assert(Code(Status::kInUse) == QKBT_IN_USE);
static_assert(Code(Status::kNoMemory) == QKBT_NO_MEMORY);
static_assert(Code(Status::kBadKeyWidth) == QKBT_BAD_KEY_WIDTH);
static_assert(Code(Status::kWidthMismatch) == QKBT_WIDTH_MISMATCH);
static_assert(Code(Status::kBadVersion) == QKBT_BAD_VERSION);
static_assert(Code(Status::kFull) == QKBT_FULL);
static_assert(Code(Status::kTooManyOpen) == QKBT_TOO_MANY_OPEN);
static_assert(Code(Status::kReadOnly) == QKBT_READ_ONLY);
// The header's bounds are the engine's.
static_assert(QKBT_MAX_KEY_WIDTH == kMaxKeyWidth);
static_assert(QKBT_DEFAULT_CACHE_PAGES == kDefaultCachePages);
static_assert(QKBT_MAX_CACHE_PAGES == kMaxCachePages);

namespace {

// The lock that serialises the calls on one index. A traversal takes it
// once per step, so taking a free lock is one compare-and-swap inline, and
// giving it back one exchange. A thread that finds it taken marks it
// contended (2) and sleeps on a condition variable; the holder that gives
// back a contended lock wakes one sleeper, which takes it marked contended
// again in case others sleep too. A sleeper marks it while holding the
// sleepers' mutex, and the waker takes that mutex to wake it, so a wake-up
// cannot fall between the mark and the sleep.
class IndexLock {
 public:
  void lock() {
    int expected = 0;
    if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) LockContended();
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) WakeOne();
  }

 private:
  void LockContended() {
    std::unique_lock<std::mutex> guard(sleepers_mutex_);
    while (state_.exchange(2, std::memory_order_acquire) != 0) sleepers_.wait(guard);
  }
  void WakeOne() {
    std::lock_guard<std::mutex> guard(sleepers_mutex_);
    sleepers_.notify_one();
  }

  std::atomic<int> state_{0};  // 0 free, 1 held, 2 held and perhaps waited for
  std::mutex sleepers_mutex_;
  std::condition_variable sleepers_;
};

// One open index and the lock that serialises the calls on it. The table
// and every call under way share it, so a call that found the handle just
// before another thread closed it still holds valid memory: it waits for the
// close, then finds tree null and reports a bad handle.
struct OpenIndex {
  IndexLock mutex;
  std::unique_ptr<Tree> tree;       // null once closed
  std::atomic<bool> closed{false};  // set with tree going null; read without the lock
};

using IndexMap = std::map<int32_t, std::shared_ptr<OpenIndex>>;

// Open indexes by handle. Handle numbers are never reused within a process,
// so a stale handle is refused instead of reaching another index.
struct HandleTable {
  std::mutex mutex;
  IndexMap indexes;
  int32_t last_handle = 0;  // the highest number given out or reserved by an open
};

HandleTable& Handles() {
  static HandleTable* table = new HandleTable;  // outlives every static destructor
  return *table;
}

// The handle this thread looked up last, and its index: a traversal or a
// load makes call after call on one handle, and threads that each work on a
// handle of their own would otherwise take turns on the table's lock for
// every call. Dropped at the next lookup once its index has closed. A call
// that meets the close in between finds tree null under the index's lock.
// Plain data, so that reading it costs no check for a first use; the
// thread's share of the index, which keeps it alive, is held apart and
// touched only when the recent handle changes.
struct RecentIndex {
  int32_t handle;
  OpenIndex* index;
};
constinit thread_local RecentIndex recent{0, nullptr};
thread_local std::shared_ptr<OpenIndex> recent_share;

// FindIndex when handle is not this thread's recent one, or that one closed.
[[gnu::noinline]] OpenIndex* FindIndexInTable(int32_t handle) {
  RecentIndex& last = recent;
  if (last.index != nullptr && last.index->closed.load(std::memory_order_acquire)) {
    last = RecentIndex{0, nullptr};
    recent_share.reset();
  }
  std::shared_ptr<OpenIndex> index;
  {
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.indexes.find(handle);
    if (it == table.indexes.end()) return nullptr;
    index = it->second;
  }
  last = RecentIndex{handle, index.get()};
  recent_share = std::move(index);
  return last.index;
}

// The open index of handle, or null. It stays valid until this thread's
// next lookup, since the thread's share holds it.
inline OpenIndex* FindIndex(int32_t handle) {
  const RecentIndex& last = recent;
  if (last.handle == handle && last.index != nullptr &&
      !last.index->closed.load(std::memory_order_acquire)) {
    return last.index;
  }
  return FindIndexInTable(handle);
}

// A number for an index being opened, or 0 when none is left.
int32_t ReserveHandle() {
  HandleTable& table = Handles();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (table.last_handle == INT32_MAX) return 0;
  return ++table.last_handle;
}

// The open failed: its number goes back when no later open took one, so
// that failed opens in a row do not use numbers up. It was never given out.
void ReleaseHandle(int32_t handle) {
  HandleTable& table = Handles();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (table.last_handle == handle) --table.last_handle;
}

// Enters an opened index under its reserved number. The node was allocated
// before the open, so nothing can fail once the file is open.
void EnterIndex(IndexMap::node_type node) {
  HandleTable& table = Handles();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.indexes.insert(std::move(node));
}

// Takes handle's index out of the table; null when it is not open.
std::shared_ptr<OpenIndex> RemoveIndex(int32_t handle) {
  HandleTable& table = Handles();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.indexes.find(handle);
  if (it == table.indexes.end()) return nullptr;
  std::shared_ptr<OpenIndex> index = std::move(it->second);
  table.indexes.erase(it);
  return index;
}

KeyView TextOf(BSTR text) {
  return KeyView(text == nullptr ? "" : BstrBytes(text), SysStringByteLen(text));
}

// A BSTR passed by value (a file name), which the call takes over: released
// on scope exit, whatever the outcome.
class AdoptedText {
 public:
  explicit AdoptedText(BSTR text) : text_(text) {}
  ~AdoptedText() { SysFreeString(text_); }
  AdoptedText(const AdoptedText&) = delete;
  AdoptedText& operator=(const AdoptedText&) = delete;
  KeyView View() const { return TextOf(text_); }

 private:
  BSTR text_;
};

// A file name the operating system will read exactly as given: not empty,
// no NUL byte inside (which would silently cut the name short).
bool UsableFileName(KeyView name) { return !name.empty() && name.find('\0') == KeyView::npos; }

int32_t Report(Status s, int32_t* error_code) {
  if (error_code != nullptr) *error_code = Code(s);
  return Code(s);
}

// Stores a delivered key in the caller's text, releasing the one it replaces.
Status DeliverKey(const Entry& entry, BSTR* key_text, int32_t* record_number) {
  BSTR fresh = SysAllocStringByteLen(entry.key.data(), static_cast<uint32_t>(entry.key.size()));
  if (fresh == nullptr) return Status::kNoMemory;
  SysFreeString(*key_text);
  *key_text = fresh;
  *record_number = static_cast<int32_t>(entry.record);
  return Status::kOk;
}

// Runs op on the open index named by handle, under that index's lock, and
// reports its status (kBadHandle when there is no such index).
template <typename Op>
int32_t OnTree(int32_t handle, int32_t* error_code, Op op) {
  OpenIndex* const index = FindIndex(handle);
  if (index == nullptr) return Report(Status::kBadHandle, error_code);
  Status s;
  int os_error = 0;
  {
    std::lock_guard<IndexLock> lock(index->mutex);
    if (index->tree == nullptr) return Report(Status::kBadHandle, error_code);  // closed meanwhile
    try {
      s = op(*index->tree);
    } catch (const std::bad_alloc&) {
      s = Status::kNoMemory;
    }
    if (s == Status::kIoError) os_error = index->tree->last_cause().os_error;
  }
  if (s == Status::kIoError) SetLastOsError(os_error);
  return Report(s, error_code);
}

// QKBTOPEN and QKBTOPENREAD: opens name with open (one of Tree's opens) and
// gives the new handle; an I/O failure's cause in *cause. The table is locked
// only to reserve a number and to enter the opened index, never while the
// file is opened and read.
template <typename OpenOp>
Status OpenHandle(const AdoptedText& name, int32_t* index_handle, Cause* cause, OpenOp open) {
  if (!UsableFileName(name.View())) return Status::kBadArgument;
  std::string path;
  IndexMap::node_type node;
  try {
    path = std::string(name.View());
    IndexMap one;
    one.emplace(0, std::make_shared<OpenIndex>());
    node = one.extract(one.begin());
  } catch (const std::bad_alloc&) {
    return Status::kNoMemory;
  }
  const int32_t handle = ReserveHandle();
  if (handle == 0) return Status::kTooManyOpen;
  Status s;
  try {
    s = open(path, &node.mapped()->tree, cause);
  } catch (const std::bad_alloc&) {
    s = Status::kNoMemory;
  }
  if (s != Status::kOk) {
    ReleaseHandle(handle);
    return s;
  }
  node.key() = handle;
  EnterIndex(std::move(node));
  *index_handle = handle;
  return Status::kOk;
}

template <typename OpenOp>
int32_t OpenCall(BSTR file_name, int32_t* index_handle, int32_t* error_code, OpenOp open) {
  Cause cause;
  Status s;
  {
    AdoptedText name(file_name);
    if (index_handle == nullptr || error_code == nullptr) return Code(Status::kBadArgument);
    *index_handle = 0;
    s = OpenHandle(name, index_handle, &cause, open);
  }
  // Last, once the name is released, so that nothing changes errno after.
  if (s == Status::kIoError) SetLastOsError(cause.os_error);
  return Report(s, error_code);
}

enum class KeyCall { kInsert, kSearch, kDelete, kUpdate, kFirst, kNext, kLast, kPrev };

// One function per call, so that each is only its own work: a traversal
// step is the lookup, the lock, the step and the fresh string.
template <KeyCall call>
int32_t KeyCallOn(int32_t index_handle, BSTR* key_text, int32_t* record_number,
                  int32_t* error_code) {
  if (key_text == nullptr || record_number == nullptr || error_code == nullptr) {
    return Report(Status::kBadArgument, error_code);
  }
  return OnTree(index_handle, error_code, [&](Tree& tree) {
    const KeyView key = TextOf(*key_text);
    Entry entry;
    Status s = Status::kOk;
    if constexpr (call == KeyCall::kInsert) {
      return tree.Insert(key, static_cast<uint32_t>(*record_number));
    } else if constexpr (call == KeyCall::kUpdate) {
      return tree.Update(key, static_cast<uint32_t>(*record_number));
    } else if constexpr (call == KeyCall::kSearch || call == KeyCall::kDelete) {
      // The record number is written only once the call has succeeded, so a
      // refused or absent key leaves the caller's variable alone.
      uint32_t record = 0;
      s = call == KeyCall::kSearch ? tree.Search(key, &record) : tree.Delete(key, &record);
      if (s == Status::kOk) *record_number = static_cast<int32_t>(record);
      return s;
    } else {
      if constexpr (call == KeyCall::kFirst) s = tree.First(&entry);
      if constexpr (call == KeyCall::kNext) s = tree.Next(key, &entry);
      if constexpr (call == KeyCall::kLast) s = tree.Last(&entry);
      if constexpr (call == KeyCall::kPrev) s = tree.Prev(key, &entry);
      return s == Status::kOk ? DeliverKey(entry, key_text, record_number) : s;
    }
  });
}

}  // namespace
}  // namespace qkbt

using namespace qkbt;

extern "C" QKBT_API int32_t QKBT_CALL QKEXIST(BSTR file_name) {
  AdoptedText name(file_name);
  if (!UsableFileName(name.View())) return 0;
  try {
    return DefaultEnv()->Exists(std::string(name.View())) ? -1 : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

extern "C" QKBT_API int32_t QKBT_CALL QKBTOPEN(BSTR file_name, int32_t key_width,
                                               int32_t* index_handle, int32_t* error_code) {
  return OpenCall(file_name, index_handle, error_code,
                  [&](const std::string& path, std::unique_ptr<Tree>* tree, Cause* cause) {
                    return Tree::Open(DefaultEnv(), path, key_width, tree, cause);
                  });
}

extern "C" QKBT_API int32_t QKBT_CALL QKBTOPENREAD(BSTR file_name, int32_t key_width,
                                                   int32_t* index_handle, int32_t* error_code) {
  return OpenCall(file_name, index_handle, error_code,
                  [&](const std::string& path, std::unique_ptr<Tree>* tree, Cause* cause) {
                    return Tree::OpenRead(DefaultEnv(), path, key_width, tree, cause);
                  });
}

extern "C" QKBT_API int32_t QKBT_CALL QKBTINSERT(int32_t index_handle, BSTR* key_text,
                                                 int32_t* record_number, int32_t* error_code) {
  return KeyCallOn<KeyCall::kInsert>(index_handle, key_text, record_number, error_code);
}

extern "C" QKBT_API int32_t QKBT_CALL QKBTSEARCH(int32_t index_handle, BSTR* key_text,
                                                 int32_t* record_number, int32_t* error_code) {
  return KeyCallOn<KeyCall::kSearch>(index_handle, key_text, record_number, error_code);
}

extern "C" QKBT_API int32_t QKBT_CALL QKBTDELETE(int32_t index_handle, BSTR* key_text,
                                                 int32_t* record_number, int32_t* error_code) {
  return KeyCallOn<KeyCall::kDelete>(index_handle, key_text, record_number, error_code);
}

extern "C" QKBT_API int32_t QKBT_CALL QKBTUPDATE(int32_t index_handle, BSTR* key_text,
                                                 int32_t* record_number, int32_t* error_code) {
  return KeyCallOn<KeyCall::kUpdate>(index_handle, key_text, record_number, error_code);
}

extern "C" QKBT_API int32_t QKBT_CALL QKBTFIRST(int32_t index_handle, BSTR* key_text,
                                                int32_t* record_number, int32_t* error_code) {
  return KeyCallOn<KeyCall::kFirst>(index_handle, key_text, record_number, error_code);
}

extern "C" QKBT_API int32_t QKBT_CALL QKBTNEXT(int32_t index_handle, BSTR* key_text,
                                               int32_t* record_number, int32_t* error_code) {
  return KeyCallOn<KeyCall::kNext>(index_handle, key_text, record_number, error_code);
}

extern "C" QKBT_API int32_t QKBT_CALL QKBTLAST(int32_t index_handle, BSTR* key_text,
                                               int32_t* record_number, int32_t* error_code) {
  return KeyCallOn<KeyCall::kLast>(index_handle, key_text, record_number, error_code);
}

extern "C" QKBT_API int32_t QKBT_CALL QKBTPREV(int32_t index_handle, BSTR* key_text,
                                               int32_t* record_number, int32_t* error_code) {
  return KeyCallOn<KeyCall::kPrev>(index_handle, key_text, record_number, error_code);
}

extern "C" QKBT_API int32_t QKBT_CALL QKBTCLOSE(int32_t* index_handle) {
  if (index_handle == nullptr) return Code(Status::kOk);
  const std::shared_ptr<OpenIndex> index = RemoveIndex(*index_handle);
  if (index == nullptr) return Code(Status::kOk);
  *index_handle = 0;
  Status s;
  int os_error = 0;
  {
    // Waits for a call under way on the handle; calls that found it before
    // it left the table find tree null afterwards.
    std::lock_guard<IndexLock> lock(index->mutex);
    try {
      s = index->tree->Close();
    } catch (const std::bad_alloc&) {
      s = Status::kNoMemory;
    }
    if (s == Status::kIoError) os_error = index->tree->last_cause().os_error;
    index->tree.reset();
    index->closed.store(true, std::memory_order_release);
  }
  if (s == Status::kIoError) SetLastOsError(os_error);
  return Code(s);
}

extern "C" QKBT_API int32_t QKBT_CALL QKBTSYNCMODE(int32_t index_handle, int32_t mode,
                                                   int32_t* error_code) {
  if (mode != QKBT_SYNC_EACH_INSERT && mode != QKBT_SYNC_DEFERRED) {
    return Report(Status::kBadArgument, error_code);
  }
  return OnTree(index_handle, error_code, [&](Tree& tree) {
    if (tree.read_only()) return Status::kReadOnly;
    // Going back to syncing every insert first makes the deferred ones durable.
    Status s = mode == QKBT_SYNC_EACH_INSERT ? tree.Sync() : Status::kOk;
    if (s == Status::kOk) tree.SetSyncEachChange(mode == QKBT_SYNC_EACH_INSERT);
    return s;
  });
}

extern "C" QKBT_API int32_t QKBT_CALL QKBTSYNC(int32_t index_handle, int32_t* error_code) {
  return OnTree(index_handle, error_code, [](Tree& tree) { return tree.Sync(); });
}

extern "C" QKBT_API int32_t QKBT_CALL QKBTCACHESIZE(int32_t index_handle, int32_t pages,
                                                    int32_t* error_code) {
  if (pages < 1 || pages > QKBT_MAX_CACHE_PAGES) return Report(Status::kBadArgument, error_code);
  return OnTree(index_handle, error_code, [&](Tree& tree) {
    tree.SetCachePages(static_cast<size_t>(pages));
    return Status::kOk;
  });
}

extern "C" QKBT_API const char* QKBT_CALL QKBTSTATUSTEXT(int32_t status) {
  return StatusText(status);
}
