// The C interface: handles, BSTR ownership and statuses around Tree.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "qkbtree.h"
#include "tree.h"

namespace qkbt {
namespace {

// Open indexes by handle. Handle numbers are never reused within a process,
// so a stale handle is refused instead of reaching another index.
struct HandleTable {
  std::mutex mutex;
  std::map<int32_t, std::unique_ptr<Tree>> trees;
  int32_t last_handle = 0;
  // The handle looked up last, and its tree: a traversal or a load makes
  // call after call on one handle. Cleared when that handle closes.
  int32_t recent_handle = 0;
  Tree* recent_tree = nullptr;
};

HandleTable& Handles() {
  static HandleTable* table = new HandleTable;  // outlives every static destructor
  return *table;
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

// Runs op on the open index named by handle, under the table's lock, and
// reports its status (kBadHandle when there is no such index).
template <typename Op>
int32_t OnTree(int32_t handle, int32_t* error_code, Op op) {
  HandleTable& table = Handles();
  std::lock_guard<std::mutex> lock(table.mutex);
  Tree* tree = table.recent_tree;
  if (tree == nullptr || handle != table.recent_handle) {
    auto it = table.trees.find(handle);
    if (it == table.trees.end()) return Report(Status::kBadHandle, error_code);
    tree = it->second.get();
    table.recent_handle = handle;
    table.recent_tree = tree;
  }
  Status s;
  try {
    s = op(*tree);
  } catch (const std::bad_alloc&) {
    s = Status::kNoMemory;
  }
  if (s == Status::kIoError) SetLastOsError(tree->last_cause().os_error);
  return Report(s, error_code);
}

// QKBTOPEN and QKBTOPENREAD: opens name with open (one of Tree's opens) and
// gives the new handle; an I/O failure's cause in *cause.
template <typename OpenOp>
Status OpenHandle(const AdoptedText& name, int32_t* index_handle, Cause* cause, OpenOp open) {
  if (!UsableFileName(name.View())) return Status::kBadArgument;
  HandleTable& table = Handles();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (table.last_handle == INT32_MAX) return Status::kTooManyOpen;
  try {
    std::unique_ptr<Tree> tree;
    const Status s = open(std::string(name.View()), &tree, cause);
    if (s != Status::kOk) return s;
    const int32_t handle = table.last_handle + 1;
    table.trees.emplace(handle, std::move(tree));
    table.last_handle = handle;
    *index_handle = handle;
    return Status::kOk;
  } catch (const std::bad_alloc&) {
    return Status::kNoMemory;
  }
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

enum class KeyCall { kInsert, kSearch, kFirst, kNext, kLast, kPrev };

int32_t KeyCallOn(KeyCall call, int32_t index_handle, BSTR* key_text, int32_t* record_number,
                  int32_t* error_code) {
  if (key_text == nullptr || record_number == nullptr || error_code == nullptr) {
    return Report(Status::kBadArgument, error_code);
  }
  return OnTree(index_handle, error_code, [&](Tree& tree) {
    const KeyView key = TextOf(*key_text);
    Entry entry;
    Status s = Status::kOk;
    switch (call) {
      case KeyCall::kInsert:
        return tree.Insert(key, static_cast<uint32_t>(*record_number));
      case KeyCall::kSearch: {
        uint32_t record = 0;
        s = tree.Search(key, &record);
        if (s == Status::kOk) *record_number = static_cast<int32_t>(record);
        return s;
      }
      case KeyCall::kFirst:
        s = tree.First(&entry);
        break;
      case KeyCall::kNext:
        s = tree.Next(key, &entry);
        break;
      case KeyCall::kLast:
        s = tree.Last(&entry);
        break;
      case KeyCall::kPrev:
        s = tree.Prev(key, &entry);
        break;
    }
    return s == Status::kOk ? DeliverKey(entry, key_text, record_number) : s;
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
  return KeyCallOn(KeyCall::kInsert, index_handle, key_text, record_number, error_code);
}

extern "C" QKBT_API int32_t QKBT_CALL QKBTSEARCH(int32_t index_handle, BSTR* key_text,
                                                 int32_t* record_number, int32_t* error_code) {
  return KeyCallOn(KeyCall::kSearch, index_handle, key_text, record_number, error_code);
}

extern "C" QKBT_API int32_t QKBT_CALL QKBTFIRST(int32_t index_handle, BSTR* key_text,
                                                int32_t* record_number, int32_t* error_code) {
  return KeyCallOn(KeyCall::kFirst, index_handle, key_text, record_number, error_code);
}

extern "C" QKBT_API int32_t QKBT_CALL QKBTNEXT(int32_t index_handle, BSTR* key_text,
                                               int32_t* record_number, int32_t* error_code) {
  return KeyCallOn(KeyCall::kNext, index_handle, key_text, record_number, error_code);
}

extern "C" QKBT_API int32_t QKBT_CALL QKBTLAST(int32_t index_handle, BSTR* key_text,
                                               int32_t* record_number, int32_t* error_code) {
  return KeyCallOn(KeyCall::kLast, index_handle, key_text, record_number, error_code);
}

extern "C" QKBT_API int32_t QKBT_CALL QKBTPREV(int32_t index_handle, BSTR* key_text,
                                               int32_t* record_number, int32_t* error_code) {
  return KeyCallOn(KeyCall::kPrev, index_handle, key_text, record_number, error_code);
}

extern "C" QKBT_API int32_t QKBT_CALL QKBTCLOSE(int32_t* index_handle) {
  if (index_handle == nullptr) return Code(Status::kOk);
  HandleTable& table = Handles();
  std::unique_ptr<Tree> tree;
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.trees.find(*index_handle);
    if (it == table.trees.end()) return Code(Status::kOk);
    tree = std::move(it->second);
    table.trees.erase(it);
    if (table.recent_handle == *index_handle) table.recent_tree = nullptr;
  }
  *index_handle = 0;
  const Status s = tree->Close();
  if (s == Status::kIoError) SetLastOsError(tree->last_cause().os_error);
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
    if (s == Status::kOk) tree.SetSyncEachInsert(mode == QKBT_SYNC_EACH_INSERT);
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
