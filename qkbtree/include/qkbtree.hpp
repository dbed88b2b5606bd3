// qkbtree.hpp - the C++ interface of QKBTREE, built on qkbtree.h alone.
//
// Header-only; needs C++17 or later (the library itself is C++20). It calls
// only the C functions of qkbtree.h and the byte-string allocator of bstr.h,
// so it links against libqkbtree exactly as a C program does. Every promise
// of qkbtree.h holds through it unchanged: read that header for what each
// call does and which statuses it gives.
//
// What it adds:
//   - qkbt::Index, an owning, move-only handle, closed by its destructor;
//   - keys as std::string_view, record numbers as uint32_t (the C calls'
//     int32_t, bit for bit);
//   - Search giving an optional record number;
//   - ordered iteration both ways from any key, in a range-for;
//   - qkbt::Transaction, a scoped transaction (a snapshot on a read-only
//     handle) that aborts unless committed.
//
// Statuses. Nothing here throws. Every status of the C calls reaches the
// caller as a value: a std::error_code of qkbt::category() whose value() is
// the QKBT_* code and whose message() is QKBTSTATUSTEXT's text (QKBT_OK is
// the empty error_code, false in a test), or a qkbt::Result<T>, which holds
// either a T or such an error_code. Compare with the qkbt::Errc names:
//   if (auto error = index.Insert("fig", 3); error == qkbt::Errc::duplicate) ...
// A byte string the wrapper cannot allocate gives QKBT_NO_MEMORY, as the C
// calls do when memory runs out.
//
// Threads: an Index may be used from several threads as the C handle may
// (calls run one at a time); a Range or a Transaction object belongs to one
// thread at a time.
#ifndef QKBTREE_HPP
#define QKBTREE_HPP

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "qkbtree.h"

namespace qkbt {

// The failure statuses of qkbtree.h, as error_code enumerators.
enum class Errc : int32_t {
  not_found = QKBT_NOT_FOUND,
  bad_handle = QKBT_BAD_HANDLE,
  bad_argument = QKBT_BAD_ARGUMENT,
  bad_key = QKBT_BAD_KEY,
  duplicate = QKBT_DUPLICATE,
  io_error = QKBT_IO_ERROR,
  not_an_index = QKBT_NOT_AN_INDEX,
  corrupt = QKBT_CORRUPT,
  in_use = QKBT_IN_USE,
  no_memory = QKBT_NO_MEMORY,
  bad_key_width = QKBT_BAD_KEY_WIDTH,
  width_mismatch = QKBT_WIDTH_MISMATCH,
  bad_version = QKBT_BAD_VERSION,
  full = QKBT_FULL,
  too_many_open = QKBT_TOO_MANY_OPEN,
  read_only = QKBT_READ_ONLY,
  out_of_turn = QKBT_OUT_OF_TURN,
};

namespace detail {
class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "qkbtree"; }
  std::string message(int status) const override { return QKBTSTATUSTEXT(status); }
};
}  // namespace detail

// The category of every error_code this header gives.
inline const std::error_category& category() noexcept {
  static const detail::Category the_category;
  return the_category;
}

inline std::error_code make_error_code(Errc status) noexcept {
  return {static_cast<int>(status), category()};
}

// A C status as an error_code (QKBT_OK: the empty one).
inline std::error_code ToError(int32_t status) noexcept {
  return status == QKBT_OK ? std::error_code() : std::error_code(status, category());
}

}  // namespace qkbt

namespace std {
template <>
struct is_error_code_enum<qkbt::Errc> : true_type {};
}  // namespace std

namespace qkbt {

// Either a T or the error_code of a failure. value() on a failure is a
// programming error: it ends the process (std::abort) rather than hand out a
// T that is not there, as nothing here throws.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  // A Result is ok only with a value: one made from the empty error_code
  // holds bad_argument, so a failure is never taken for a success.
  Result(std::error_code error) : error_(error) {  // NOLINT: implicit on purpose
    if (!error_) error_ = make_error_code(Errc::bad_argument);
  }
  Result(Errc error) : Result(make_error_code(error)) {}  // NOLINT: implicit on purpose

  bool ok() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  // The empty error_code when ok().
  std::error_code error() const noexcept { return error_; }

  T& value() & { return Checked(); }
  const T& value() const& { return Checked(); }
  T&& value() && { return std::move(Checked()); }
  T& operator*() & { return Checked(); }
  const T& operator*() const& { return Checked(); }
  T&& operator*() && { return std::move(Checked()); }
  T* operator->() { return &Checked(); }
  const T* operator->() const { return &Checked(); }

 private:
  T& Checked() {
    if (!value_) std::abort();
    return *value_;
  }
  const T& Checked() const {
    if (!value_) std::abort();
    return *value_;
  }

  std::optional<T> value_;
  std::error_code error_;
};

namespace detail {

// A byte string owned here, released at the end of its scope; the C calls
// take its address for a key passed by reference.
class Text {
 public:
  Text() = default;
  ~Text() { SysFreeString(text_); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  Text(Text&& other) noexcept : text_(std::exchange(other.text_, nullptr)) {}
  Text& operator=(Text&& other) noexcept {
    std::swap(text_, other.text_);
    return *this;
  }

  // Holds a copy of bytes; false when it could not be allocated (nothing
  // changed then). An empty view gives an allocated empty string, which the
  // calls tell from no key at all only by its length, as they do for null.
  bool Set(std::string_view bytes) {
    // The allocator refuses lengths of 2^31 and more.
    if (bytes.size() >= 0x80000000u) return false;
    BSTR fresh = SysAllocStringByteLen(bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (fresh == nullptr) return false;
    SysFreeString(text_);
    text_ = fresh;
    return true;
  }
  BSTR* ref() noexcept { return &text_; }
  // Hands the string over (to a call that takes a text by value).
  BSTR release() noexcept { return std::exchange(text_, nullptr); }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(text_), SysStringByteLen(text_)};
  }

 private:
  BSTR text_ = nullptr;
};

// A key for a call that looks for it exactly (insert, search, delete,
// update). A key longer than QKBT_MAX_KEY_WIDTH fits no index, and the call
// gives QKBT_BAD_KEY for it whatever its length, so only its first
// QKBT_MAX_KEY_WIDTH + 1 bytes are copied: the outcome is the same, and a
// huge view costs no huge allocation.
inline bool SetExactKey(Text& text, std::string_view key) {
  return text.Set(key.substr(0, QKBT_MAX_KEY_WIDTH + 1));
}

}  // namespace detail

enum class SyncMode : int32_t {
  each_change = QKBT_SYNC_EACH_CHANGE,  // the default
  deferred = QKBT_SYNC_DEFERRED,
};

// One entry delivered by an iteration. The key's bytes belong to the range
// and stay valid until its next step (or its end).
struct Entry {
  std::string_view key;
  uint32_t record;
};

// An ordered walk over an index, both ways, from either end or from a key,
// for a range-for:
//   auto entries = index.From("m");
//   for (const qkbt::Entry& entry : entries) { ... }
//   if (entries.status()) { /* the walk failed; it did not reach the end */ }
// A walk that reaches the end leaves status() empty; one that meets any
// other status stops there and keeps it in status(). Each step delivers what
// the index holds when it is made (see Traversal in qkbtree.h); each begin()
// starts the walk anew. The range holds the index's handle number, not the
// Index: it must not outlive the Index's close, after which a step gives
// QKBT_BAD_HANDLE. Move-only: it owns the current key's bytes.
class Range {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;

    iterator() = default;
    reference operator*() const { return range_->entry_; }
    pointer operator->() const { return &range_->entry_; }
    iterator& operator++() {
      range_->Step();
      if (range_->done_) range_ = nullptr;
      return *this;
    }
    // An input iterator: the copy taken before the step sees the entry after.
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& a, const iterator& b) { return a.range_ == b.range_; }
    friend bool operator!=(const iterator& a, const iterator& b) { return a.range_ != b.range_; }

   private:
    friend class Range;
    explicit iterator(Range* range) : range_(range) {}
    Range* range_ = nullptr;
  };

  Range(Range&&) noexcept = default;
  Range& operator=(Range&&) noexcept = default;
  Range(const Range&) = delete;
  Range& operator=(const Range&) = delete;

  iterator begin() {
    Start();
    return done_ ? iterator() : iterator(this);
  }
  iterator end() { return iterator(); }

  // Empty when the walk reached the end (or has not begun); otherwise the
  // status that stopped it.
  [[nodiscard]] std::error_code status() const noexcept { return status_; }

 private:
  friend class Index;
  enum class Direction { ascending, descending };
  Range(int32_t handle, Direction direction, std::optional<std::string_view> from)
      : handle_(handle), direction_(direction), has_from_(from.has_value()) {
    if (from) from_ok_ = from_.Set(*from);
  }

  // The first step: the end the walk starts at, or the start key itself when
  // the index holds it, else its neighbour on the walk's side.
  void Start() {
    status_ = {};
    done_ = false;
    bool ascending = direction_ == Direction::ascending;
    if (!has_from_) {
      Deliver(ascending ? QKBTFIRST(handle_, key_.ref(), &record_, nullptr)
                        : QKBTLAST(handle_, key_.ref(), &record_, nullptr));
      return;
    }
    if (!from_ok_ || !key_.Set(from_.view())) {
      Finish(QKBT_NO_MEMORY);
      return;
    }
    int32_t status = QKBT_BAD_KEY;
    // The empty text is lower than every key and no key itself.
    if (!from_.view().empty()) status = QKBTSEARCH(handle_, key_.ref(), &record_, nullptr);
    if (status == QKBT_OK) {
      Deliver(QKBT_OK);
      return;
    }
    // Absent, or a key no index of this width can hold (empty or too
    // long): the walk starts at its neighbour.
    if (status != QKBT_NOT_FOUND && status != QKBT_BAD_KEY) {
      Finish(status);
      return;
    }
    Step();
  }

  void Step() {
    Deliver(direction_ == Direction::ascending ? QKBTNEXT(handle_, key_.ref(), &record_, nullptr)
                                               : QKBTPREV(handle_, key_.ref(), &record_, nullptr));
  }

  void Deliver(int32_t status) {
    if (status != QKBT_OK) {
      Finish(status);
      return;
    }
    entry_ = {key_.view(), static_cast<uint32_t>(record_)};
  }

  // QKBT_NOT_FOUND past either end is the walk's normal end.
  void Finish(int32_t status) {
    done_ = true;
    entry_ = {};
    status_ = status == QKBT_NOT_FOUND ? std::error_code() : ToError(status);
  }

  int32_t handle_ = 0;
  Direction direction_ = Direction::ascending;
  bool has_from_ = false;
  bool from_ok_ = true;
  detail::Text from_;
  detail::Text key_;
  int32_t record_ = 0;
  Entry entry_{};
  bool done_ = true;
  std::error_code status_;
};

// A transaction on an index (QKBTBEGIN), or on a read-only handle a snapshot
// of the state it began with. Ends with Commit() or Abort(); one still open
// when the object goes is aborted, so changes are kept only when Commit()
// returned ok. Holds the handle number: it must not outlive the Index
// (whose close aborts a transaction still open anyway).
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept
      : handle_(std::exchange(other.handle_, 0)), open_(std::exchange(other.open_, false)) {}
  Transaction& operator=(Transaction&& other) noexcept {
    if (this != &other) {
      (void)Abort();
      handle_ = std::exchange(other.handle_, 0);
      open_ = std::exchange(other.open_, false);
    }
    return *this;
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // The abort's status is lost here; call Abort() to see it.
  ~Transaction() { (void)Abort(); }

  // True until Commit or Abort ends it.
  bool is_open() const noexcept { return open_; }

  // QKBTCOMMIT. On ok, and on io_error (the transaction has ended all the
  // same, see QKBTCOMMIT), the object is done; after any other failure the
  // transaction is still open and may be committed again or aborted. On an
  // object that is done: out_of_turn, and no call is made (the handle may
  // have begun another transaction since).
  [[nodiscard]] std::error_code Commit() noexcept {
    if (!open_) return Errc::out_of_turn;
    int32_t status = QKBTCOMMIT(handle_, nullptr);
    if (status == QKBT_OK || status == QKBT_IO_ERROR || status == QKBT_OUT_OF_TURN ||
        status == QKBT_BAD_HANDLE) {
      open_ = false;
    }
    return ToError(status);
  }

  // QKBTABORT: discards the changes (ends the snapshot). On an object that is
  // done: out_of_turn, and no call is made.
  std::error_code Abort() noexcept {
    if (!open_) return Errc::out_of_turn;
    open_ = false;
    return ToError(QKBTABORT(handle_, nullptr));
  }

 private:
  friend class Index;
  explicit Transaction(int32_t handle) noexcept : handle_(handle), open_(true) {}
  int32_t handle_ = 0;
  bool open_ = false;
};

// A reader's snapshot is a transaction on a read-only handle.
using Snapshot = Transaction;

// An open index: owns a handle from QKBTOPEN or QKBTOPENREAD and closes it
// when it goes (or on Close). Move-only; a moved-from Index is closed, and
// its calls give bad_handle as the C calls do for handle 0.
class Index {
 public:
  Index() noexcept = default;
  Index(Index&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}
  Index& operator=(Index&& other) noexcept {
    if (this != &other) {
      (void)Close();
      handle_ = std::exchange(other.handle_, 0);
    }
    return *this;
  }
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  // Closing's status is lost here; call Close() to see it.
  ~Index() { (void)Close(); }

  // QKBTOPEN: opens, or creates with keys of up to key_width bytes.
  static Result<Index> Open(std::string_view path, int32_t key_width) {
    return OpenWith(QKBTOPEN, path, key_width);
  }
  // QKBTOPENREAD: opens an existing index for reading only.
  static Result<Index> OpenRead(std::string_view path, int32_t key_width = 0) {
    return OpenWith(QKBTOPENREAD, path, key_width);
  }
  // QKEXIST: whether a file of that name exists.
  static bool Exists(std::string_view path) {
    detail::Text name;
    return name.Set(path) && QKEXIST(name.release()) != 0;
  }

  bool is_open() const noexcept { return handle_ != 0; }
  // The C handle, for calls of qkbtree.h; still owned by this object.
  int32_t handle() const noexcept { return handle_; }

  // QKBTCLOSE: makes the changes durable and releases the handle; the Index
  // is closed whatever the status. Ok on an Index that is not open.
  std::error_code Close() noexcept {
    if (handle_ == 0) return {};
    return ToError(QKBTCLOSE(&handle_));
  }

  std::error_code Insert(std::string_view key, uint32_t record) {
    return Change(QKBTINSERT, key, record);
  }
  std::error_code Update(std::string_view key, uint32_t record) {
    return Change(QKBTUPDATE, key, record);
  }
  // QKBTDELETE. When record is given it receives the number the key had
  // whenever the C call stores it: on ok, and on an io_error whose removal
  // reached the file.
  std::error_code Delete(std::string_view key, uint32_t* record = nullptr) {
    detail::Text text;
    if (!detail::SetExactKey(text, key)) return Errc::no_memory;
    // The C call writes the number only when it stores one, so it is given
    // the caller's own value to leave alone otherwise.
    int32_t had = record != nullptr ? static_cast<int32_t>(*record) : 0;
    int32_t status = QKBTDELETE(handle_, text.ref(), &had, nullptr);
    if (record != nullptr) *record = static_cast<uint32_t>(had);
    return ToError(status);
  }

  // QKBTSEARCH: the key's record number; an empty optional when it is absent
  // (QKBT_NOT_FOUND); any other status as the error.
  Result<std::optional<uint32_t>> Search(std::string_view key) {
    detail::Text text;
    if (!detail::SetExactKey(text, key)) return Errc::no_memory;
    int32_t record = 0;
    int32_t status = QKBTSEARCH(handle_, text.ref(), &record, nullptr);
    if (status == QKBT_OK) return std::optional<uint32_t>(static_cast<uint32_t>(record));
    if (status == QKBT_NOT_FOUND) return std::optional<uint32_t>();
    return ToError(status);
  }

  // Every entry, lowest key first.
  Range Entries() const { return Range(handle_, Range::Direction::ascending, std::nullopt); }
  // The entries from key (included when present) upwards; key may have any
  // length and need not be in the index. The first step is two calls (a
  // search for key, then a step from it when absent), each seeing the index
  // as it is when made, like every later step.
  Range From(std::string_view key) const {
    return Range(handle_, Range::Direction::ascending, key);
  }
  // Every entry, highest key first.
  Range Reverse() const { return Range(handle_, Range::Direction::descending, std::nullopt); }
  // The entries from key (included when present) downwards.
  Range ReverseFrom(std::string_view key) const {
    return Range(handle_, Range::Direction::descending, key);
  }

  // QKBTBEGIN: a transaction, or on a read-only handle a snapshot.
  Result<Transaction> Begin() {
    int32_t status = QKBTBEGIN(handle_, nullptr);
    if (status != QKBT_OK) return ToError(status);
    return Transaction(handle_);
  }

  std::error_code SetSyncMode(SyncMode mode) {
    return ToError(QKBTSYNCMODE(handle_, static_cast<int32_t>(mode), nullptr));
  }
  std::error_code Sync() { return ToError(QKBTSYNC(handle_, nullptr)); }
  std::error_code SetCacheSize(int32_t pages) {
    return ToError(QKBTCACHESIZE(handle_, pages, nullptr));
  }

 private:
  explicit Index(int32_t handle) noexcept : handle_(handle) {}

  using OpenCall = int32_t(QKBT_CALL*)(BSTR, int32_t, int32_t*, int32_t*);
  static Result<Index> OpenWith(OpenCall open, std::string_view path, int32_t key_width) {
    detail::Text name;
    if (!name.Set(path)) return Errc::no_memory;
    int32_t handle = 0;
    // The call takes the name over and releases it, whatever the outcome.
    int32_t status = open(name.release(), key_width, &handle, nullptr);
    if (status != QKBT_OK) return ToError(status);
    return Index(handle);
  }

  using ChangeCall = int32_t(QKBT_CALL*)(int32_t, BSTR*, int32_t*, int32_t*);
  std::error_code Change(ChangeCall change, std::string_view key, uint32_t record) {
    detail::Text text;
    if (!detail::SetExactKey(text, key)) return Errc::no_memory;
    auto number = static_cast<int32_t>(record);
    return ToError(change(handle_, text.ref(), &number, nullptr));
  }

  int32_t handle_ = 0;
};

}  // namespace qkbt

#endif  // QKBTREE_HPP
