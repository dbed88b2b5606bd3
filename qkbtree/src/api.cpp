// The C interface: argument checks, BSTR ownership and statuses around
// Tree; the handles and their locks are the handle table's.
#include <memory>
#include <new>
#include <string>

#include "engine_limits.h"
#include "handle_table.h"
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
static_assert(Code(Status::kOutOfTurn) == QKBT_OUT_OF_TURN);
// The header's bounds are the engine's.
static_assert(QKBT_MAX_KEY_WIDTH == kMaxKeyWidth);
static_assert(QKBT_DEFAULT_CACHE_PAGES == kDefaultCachePages);
static_assert(QKBT_MAX_CACHE_PAGES == kMaxCachePages);

namespace {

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

// Runs op on the open index named by handle, with that index's lock held
// alone, and reports its status (kBadHandle when there is no such index).
template <typename Op>
int32_t OnTree(int32_t handle, int32_t* error_code, Op op) {
  int os_error = 0;
  const Status s = CallOnIndex(handle, &os_error, op);
  if (s == Status::kIoError) SetLastOsError(os_error);
  return Report(s, error_code);
}

// The same for a read, which shares the lock with other reads (ReadOnIndex).
template <typename Read>
int32_t ReadTree(int32_t handle, int32_t* error_code, Read read) {
  int os_error = 0;
  const Status s = ReadOnIndex(handle, &os_error, read);
  if (s == Status::kIoError) SetLastOsError(os_error);
  return Report(s, error_code);
}

// QKBTOPEN and QKBTOPENREAD: opens name with open (one of Tree's opens) and
// gives the new handle; an I/O failure's cause in *cause.
template <typename OpenOp>
Status OpenHandle(const AdoptedText& name, int32_t* index_handle, Cause* cause, OpenOp open) {
  if (!UsableFileName(name.View())) return Status::kBadArgument;
  std::string path;
  try {
    path = std::string(name.View());
  } catch (const std::bad_alloc&) {
    return Status::kNoMemory;
  }
  return AddIndex([&](std::unique_ptr<Tree>* tree) { return open(path, tree, cause); },
                  index_handle);
}

template <typename OpenOp>
int32_t OpenCall(BSTR file_name, int32_t* index_handle, int32_t* error_code, OpenOp open) {
  Cause cause;
  Status s;
  {
    AdoptedText name(file_name);
    if (index_handle == nullptr) return Report(Status::kBadArgument, error_code);
    *index_handle = 0;
    s = OpenHandle(name, index_handle, &cause, open);
  }
  // Last, once the name is released, so that nothing changes errno after.
  if (s == Status::kIoError) SetLastOsError(cause.os_error);
  return Report(s, error_code);
}

// A read's body, inlined into its call's function: the read lambdas are
// each run from two places (ReadOnIndex's shared way and ReadRefreshing),
// which left alone the compiler makes into a function of its own, called at
// every read. They take what they use by value, so that the shared way
// keeps it in registers and builds no closure in memory.
#define READ_INLINE __attribute__((always_inline))

enum class KeyCall { kInsert, kSearch, kDelete, kUpdate, kFirst, kNext, kLast, kPrev };

// One function per call, so that each is only its own work: a traversal
// step is the lookup, the lock, the step and the fresh string.
template <KeyCall call>
int32_t KeyCallOn(int32_t index_handle, BSTR* key_text, int32_t* record_number,
                  int32_t* error_code) {
  if (key_text == nullptr || record_number == nullptr) {
    return Report(Status::kBadArgument, error_code);
  }
  const KeyView key = TextOf(*key_text);
  if constexpr (call == KeyCall::kInsert || call == KeyCall::kUpdate || call == KeyCall::kDelete) {
    return OnTree(index_handle, error_code, [&](Tree& tree) {
      if constexpr (call == KeyCall::kInsert) {
        return tree.Insert(key, static_cast<uint32_t>(*record_number));
      } else if constexpr (call == KeyCall::kUpdate) {
        return tree.Update(key, static_cast<uint32_t>(*record_number));
      } else {
        // A found key's record number goes to the caller, also when the
        // delete's write or sync failed after the removal reached the file.
        // Starting from the caller's value leaves the variable alone
        // whenever the engine hands back none.
        uint32_t record = static_cast<uint32_t>(*record_number);
        const Status s = tree.Delete(key, &record);
        if (s == Status::kOk || s == Status::kIoError)
          *record_number = static_cast<int32_t>(record);
        return s;
      }
    });
  } else if constexpr (call == KeyCall::kSearch) {
    const auto search = [=](Tree& tree, const ReadCall& read) READ_INLINE {
      uint32_t record = static_cast<uint32_t>(*record_number);
      const Status s = read.refresh ? tree.Search(key, &record) : tree.SearchCurrent(key, &record);
      if (s == Status::kOk) *record_number = static_cast<int32_t>(record);
      return s;
    };
    return ReadTree(index_handle, error_code, search);
  } else {
    const auto step = [=](Tree& tree, const ReadCall& read) READ_INLINE {
      // The delivered key lies in a page that the cursor holds: it is
      // copied out while the cursor is still this call's.
      CursorSlots::Claim cursor(tree.cursors(), read.slot, read.slot_is_mine);
      Status s = read.refresh ? tree.BeforeRead() : Status::kOk;
      Entry entry;
      if (s == Status::kOk) {
        if constexpr (call == KeyCall::kFirst) s = tree.FirstCurrent(&entry, *cursor);
        if constexpr (call == KeyCall::kNext) s = tree.NextCurrent(key, &entry, *cursor);
        if constexpr (call == KeyCall::kLast) s = tree.LastCurrent(&entry, *cursor);
        if constexpr (call == KeyCall::kPrev) s = tree.PrevCurrent(key, &entry, *cursor);
      }
      return s == Status::kOk ? DeliverKey(entry, key_text, record_number) : s;
    };
    return ReadTree(index_handle, error_code, step);
  }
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
                    // Width 0: whatever width the existing index has; never creates one.
                    if (key_width == 0) return Tree::OpenExisting(DefaultEnv(), path, tree, cause);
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
  int os_error = 0;
  const Status s = RemoveAndClose(index_handle, &os_error, [](Tree& tree) { return tree.Close(); });
  if (s == Status::kIoError) SetLastOsError(os_error);
  return Code(s);
}

extern "C" QKBT_API int32_t QKBT_CALL QKBTSYNCMODE(int32_t index_handle, int32_t mode,
                                                   int32_t* error_code) {
  if (mode != QKBT_SYNC_EACH_CHANGE && mode != QKBT_SYNC_DEFERRED) {
    return Report(Status::kBadArgument, error_code);
  }
  return OnTree(index_handle, error_code, [&](Tree& tree) {
    if (tree.read_only()) return Status::kReadOnly;
    // A transaction's durability is fixed when it begins.
    if (tree.in_transaction()) return Status::kOutOfTurn;
    // Going back to syncing every change first makes the deferred ones durable.
    Status s = mode == QKBT_SYNC_EACH_CHANGE ? tree.Sync() : Status::kOk;
    if (s == Status::kOk) tree.SetSyncEachChange(mode == QKBT_SYNC_EACH_CHANGE);
    return s;
  });
}

extern "C" QKBT_API int32_t QKBT_CALL QKBTSYNC(int32_t index_handle, int32_t* error_code) {
  return OnTree(index_handle, error_code, [](Tree& tree) { return tree.Sync(); });
}

extern "C" QKBT_API int32_t QKBT_CALL QKBTBEGIN(int32_t index_handle, int32_t* error_code) {
  return OnTree(index_handle, error_code, [](Tree& tree) { return tree.Begin(); });
}

extern "C" QKBT_API int32_t QKBT_CALL QKBTCOMMIT(int32_t index_handle, int32_t* error_code) {
  return OnTree(index_handle, error_code, [](Tree& tree) { return tree.Commit(); });
}

extern "C" QKBT_API int32_t QKBT_CALL QKBTABORT(int32_t index_handle, int32_t* error_code) {
  return OnTree(index_handle, error_code, [](Tree& tree) { return tree.Abort(); });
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
