#include "log_writer.h"

#include <cstring>
#include <new>
#include <set>

#include "assertion.h"

namespace qkbt {
namespace {

// Whether the changes name distinct keys (what AppendUnit takes). Used in
// checks only.
bool DistinctKeys(const std::vector<UnitChange>& changes) {
  std::set<KeyView, KeyLess> keys;
  for (const UnitChange& c : changes) {
    if (!keys.insert(c.key).second) return false;
  }
  return true;
}

}  // namespace

bool LogWriter::HasRoomFor(const Meta& meta, size_t bytes) const {
  return began_ && meta.version >= kFormatVersion && used_ + bytes <= LogRecordsCapacity(meta);
}

Status LogWriter::Store(const Meta& meta, const uint8_t* bytes, size_t size, bool* whole) {
  // Callers asked HasRoomFor first: the bytes lie inside meta's log, which
  // this handle began, and inside the view when there is one.
  QKBT_ASSERT(HasRoomFor(meta, size));
  *whole = true;
  if (view_ == nullptr) Map(meta);
  if (view_ != nullptr) {
    QKBT_ASSERT(used_ + size <= view_->size());
    // A store into the page cache: no system call, and a kill of the
    // process loses it no more than a pwrite's bytes.
    std::memcpy(view_->data() + used_, bytes, size);
    return Status::kOk;
  }
  const uint64_t offset = LogRecordsOffset(meta) + used_;
  if (file_->WriteAt(offset, bytes, size) == Status::kOk) return Status::kOk;
  // A failed write may still have put the whole of it in the file, where a
  // reopen replays it: the caller then makes it pending all the same.
  // Either way the log takes no more records (the tree refuses every change
  // once a write failed).
  std::vector<uint8_t> held(size);
  size_t read = 0;
  *whole = file_->ReadAt(offset, held.data(), size, &read) == Status::kOk && read == size &&
           std::memcmp(held.data(), bytes, size) == 0;
  return Status::kIoError;
}

Status LogWriter::Append(const Meta& meta, ChangeKind kind, KeyView key, uint32_t record,
                         PendingOverlay* pending) {
  // What can run out of memory comes before the record is written: a call
  // that fails that way changes nothing.
  const PendingOverlay::Slot slot = pending->Reserve(key);
  uint8_t encoded[kMaxLogRecordSize];
  const size_t size = EncodeLogRecord(meta.log_salt, kind, key, record, encoded);
  bool whole = true;
  const Status s = Store(meta, encoded, size, &whole);
  if (s != Status::kOk && !whole) {
    pending->Release(slot);
    return s;
  }
  pending->Note(slot, kind, record);
  used_ += size;
  return s;
}

Status LogWriter::AppendUnit(const Meta& meta, const std::vector<UnitChange>& changes,
                             PendingOverlay* pending) {
  if (changes.size() == 1) {
    return Append(meta, changes[0].kind, changes[0].key, changes[0].record, pending);
  }
  QKBT_ASSERT(DistinctKeys(changes));
  // Slots for the keys, made before anything is written; taken back when
  // the unit does not reach the log.
  std::vector<PendingOverlay::Slot> slots;
  std::vector<uint8_t> encoded;
  auto release = [&]() noexcept {
    for (const PendingOverlay::Slot& slot : slots) pending->Release(slot);
  };
  try {
    slots.reserve(changes.size());
    encoded.resize(UnitSize(changes));
    for (const UnitChange& c : changes) slots.push_back(pending->Reserve(c.key));
  } catch (const std::bad_alloc&) {
    release();
    throw;
  }
  EncodeUnit(meta.log_salt, changes, encoded.data());
  bool whole = true;
  const Status s = Store(meta, encoded.data(), encoded.size(), &whole);
  if (s != Status::kOk && !whole) {
    release();
    return s;
  }
  for (size_t i = 0; i < changes.size(); ++i) {
    pending->Note(slots[i], changes[i].kind, changes[i].record);
  }
  used_ += encoded.size();
  return s;
}

void LogWriter::Restart(const Meta& meta) {
  used_ = 0;
  began_ = true;
  // The view stays while the log lies where it maps.
  if (view_page_ != meta.log_page || view_pages_ != meta.log_pages) {
    view_.reset();
    map_failed_ = false;
  }
}

void LogWriter::DropView() {
  view_.reset();
  map_failed_ = false;
}

// The log's records are stored through a shared writable mapping of its
// pages when the file layer gives one (see WritableFileView), with WriteAt
// otherwise. Either way a record is in the system's page cache when the call
// returns, which is what a kill of the process needs. A durable change's
// sync must cover it: POSIX's fdatasync covers the view's pages (they are
// the file's page cache); on Windows FlushFileBuffers does not reach a
// view's dirty pages, so FlushView hands them to the file first
// (FlushViewOfFile). A log whose records a crash would replay is never
// written over before a later state is durable (the fold gives the next
// log other pages: DurableState::synced_log_bytes).
//
// The view only ever covers bytes inside the file: a new log's pages are
// written (zeros) before the meta that names it, open checks that the file
// holds every page its meta counts, and the file is never cut below the
// newest meta's page count, which counts the log. A program that cuts the
// file short under the handle, ignoring the lock, makes a store fault
// (SIGBUS), as it does a read through the mapping (qkbtree/doc/design.md,
// "Mappings").
//
// Stores through the view pass WatchedFile by, so MappedPages forgets no
// check for them: sound, because no page is read as a tree page while it
// is in the log. A page becomes log through a commit that writes its zeros
// with WriteAt, and a tree page again through a commit that writes it with
// WriteAt, both of which forget its check; in between, no state the handle
// reads names it in its tree (a meta's tree never holds its own log, and
// the pages of a state that can come back are never given to a log).
void LogWriter::Map(const Meta& meta) {
  if (map_failed_ && view_page_ == meta.log_page && view_pages_ == meta.log_pages) return;
  view_page_ = meta.log_page;
  view_pages_ = meta.log_pages;
  view_ = file_->MapWritable(LogRecordsOffset(meta), LogRecordsCapacity(meta));
  map_failed_ = view_ == nullptr;
}

}  // namespace qkbt
