// The handle table (see handle_table.h).
#include "handle_table.h"

namespace qkbt {

namespace {

using IndexMap = std::map<int32_t, std::shared_ptr<OpenIndex>>;

struct HandleTable {
  Mutex mutex;
  IndexMap indexes GUARDED_BY(mutex);
  // The highest number given out or reserved by an open.
  int32_t last_handle GUARDED_BY(mutex) = 0;
};

HandleTable& Handles() {
  static HandleTable* table = new HandleTable;  // outlives every static destructor
  return *table;
}

// This thread's share of recent_index's index, which keeps it alive.
thread_local std::shared_ptr<OpenIndex> recent_share;

}  // namespace

constinit thread_local RecentIndex recent_index{0, nullptr, 0};

[[gnu::noinline]] OpenIndex* FindIndexInTable(int32_t handle) {
  RecentIndex& last = recent_index;
  // The closed flag is read through recent_share, so the share is dropped only afterwards. This
  // runs even if the lookup below fails, so a stale share does not keep a closed index's memory.
  if (last.index != nullptr && last.index->closed.load(std::memory_order_acquire)) {
    last = RecentIndex{0, nullptr, last.thread_slot};
    recent_share.reset();
  }
  std::shared_ptr<OpenIndex> index;
  {
    HandleTable& table = Handles();
    MutexLock lock(table.mutex);
    auto it = table.indexes.find(handle);
    if (it == table.indexes.end()) return nullptr;
    index = it->second;
  }
  // Takes the raw pointer before the move below empties index. The previous share is replaced with
  // the table already unlocked.
  last = RecentIndex{handle, index.get(), ThisThreadSlot()};
  recent_share = std::move(index);
  return last.index;
}

IndexEntry NewIndexEntry() {
  IndexMap one;
  // Key 0 is a placeholder that EnterIndex overwrites; extracting the node lets it outlive this
  // map.
  one.emplace(0, std::make_shared<OpenIndex>());
  return one.extract(one.begin());
}

int32_t ReserveHandle() {
  HandleTable& table = Handles();
  MutexLock lock(table.mutex);
  // Stops before the increment would overflow. Numbers start at 1, so 0 can mean failure.
  if (table.last_handle == INT32_MAX) return 0;
  return ++table.last_handle;
}

void ReleaseHandle(int32_t handle) {
  HandleTable& table = Handles();
  MutexLock lock(table.mutex);
  // With 5 reserved last, releasing 5 goes back to 4; had 6 been reserved meanwhile, 5 stays
  // unused.
  if (table.last_handle == handle) --table.last_handle;
}

void EnterIndex(int32_t handle, IndexEntry entry) {
  entry.key() = handle;
  HandleTable& table = Handles();
  MutexLock lock(table.mutex);
  // Links the existing node, so nothing is allocated here.
  table.indexes.insert(std::move(entry));
}

std::shared_ptr<OpenIndex> RemoveIndex(int32_t handle) {
  HandleTable& table = Handles();
  MutexLock lock(table.mutex);
  auto it = table.indexes.find(handle);
  if (it == table.indexes.end()) return nullptr;
  // Keeps the index alive past the erase, for the caller to close.
  std::shared_ptr<OpenIndex> index = std::move(it->second);
  index->closed.store(true, std::memory_order_release);
  table.indexes.erase(it);
  return index;
}

}  // namespace qkbt
