#include "mapped_pages.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qkbt {

namespace {

// A writer's view reaches this far past the file (or twice its size, when
// that is more), so that the file grows into it for a while without a new
// mapping. Only address space: nothing past the file is touched.
constexpr uint64_t kGrowthReserve = uint64_t{64} << 20;

void ForgetPages(std::vector<uint64_t>* checked_txn, uint64_t from, uint64_t to) {
  to = std::min<uint64_t>(to, checked_txn->size());
  if (from < to) {
    std::fill(checked_txn->begin() + static_cast<std::ptrdiff_t>(from),
              checked_txn->begin() + static_cast<std::ptrdiff_t>(to), 0);
  }
}

// Whether reads, and the change log's writes, may go through a mapping in
// this run: positioned reads and writes stay a choice at run time
// (QKBTREE_MAPPED_READS=0) as well as at build time, for a program that must
// never see a SIGBUS from a file that another program cuts short.
bool MappingWanted() {
#ifdef QKBTREE_NO_MAPPED_READS
  return false;  // the build's switch; the file layers themselves can map
#else
  static const bool wanted = [] {
    const char* setting = std::getenv("QKBTREE_MAPPED_READS");
    return setting == nullptr || std::strcmp(setting, "0") != 0;
  }();
  return wanted;
#endif
}

}  // namespace

void MappedPages::Start(File* file, uint64_t size, bool grows) {
  file_ = file;
  map_ = MappingWanted();
  grows_ = grows;
  file_pages_at_least_ = size / kPageSize;
  UpdateReadable();
}

const uint8_t* MappedPages::Unchecked(PageNo page) {
  if (!map_ || page >= limit_) return nullptr;
  if (page >= file_pages_at_least_) {
    // Not known to be in the file: look again (a writer's file grows by
    // its own writes, which Extended counts, so this is rare).
    uint64_t size = 0;
    if (file_->Size(&size) != Status::kOk) return nullptr;
    file_pages_at_least_ = std::max(file_pages_at_least_, size / kPageSize);
    UpdateReadable();
    if (page >= file_pages_at_least_) return nullptr;
  }
  if (page >= view_pages_ && !Remap(file_pages_at_least_)) return nullptr;
  return base_ + uint64_t{page} * kPageSize;
}

bool MappedPages::Remap(uint64_t pages) {
  const uint64_t size = pages * kPageSize;
  const uint64_t reserve = grows_ ? std::max(2 * size, size + kGrowthReserve) : size;
  std::unique_ptr<FileView> view = file_->Map(size, reserve);
  if (view == nullptr || view->size() < size) return false;
  const uint64_t view_pages = view->size() / kPageSize;
  const size_t words = static_cast<size_t>(view_pages / 64 + 1);
  try {
    if (checked_txn_.size() < view_pages + 1) {
      checked_txn_.resize(static_cast<size_t>(view_pages + 1), 0);
      packed_.resize(words, 0);
    }
    view_ = std::shared_ptr<const FileView>(std::move(view));
  } catch (const std::bad_alloc&) {
    return false;  // reads go through ReadAt; the bits kept their meaning
  }
  base_ = view_->data();
  view_pages_ = view_pages;
  UpdateReadable();
  return true;
}

void MappedPages::MarkChecked(PageNo page, uint64_t txn, bool packed) {
  const uint64_t bit = uint64_t{1} << (page & 63);
  checked_txn_[page] = txn;
  if (packed) {
    packed_[page >> 6] |= bit;
  } else {
    packed_[page >> 6] &= ~bit;
  }
}

const uint8_t* MappedPages::Bytes(uint64_t offset, size_t n) {
  if (!map_) return nullptr;
  const uint64_t end_page = (offset + n + kPageSize - 1) / kPageSize;
  if (end_page > file_pages_at_least_ || end_page > limit_) return nullptr;
  if (end_page > view_pages_ && !Remap(file_pages_at_least_)) return nullptr;
  return base_ + offset;
}

const uint8_t* MappedPages::BytesKnownInFile(uint64_t offset, size_t n, uint64_t file_pages) {
  if (!map_) return nullptr;
  const uint64_t end_page = (offset + n + kPageSize - 1) / kPageSize;
  if (end_page > file_pages) return nullptr;
  if (end_page > view_pages_ && !Remap(file_pages)) return nullptr;
  return base_ + offset;
}

void MappedPages::LimitTo(uint64_t pages) {
  limit_ = pages;
  file_pages_at_least_ = pages;
  UpdateReadable();
}

void MappedPages::ForgetChecks() { std::fill(checked_txn_.begin(), checked_txn_.end(), 0); }

void MappedPages::Writing(uint64_t offset, uint64_t n) {
  if (n == 0) return;
  ForgetPages(&checked_txn_, offset / kPageSize, (offset + n + kPageSize - 1) / kPageSize);
}

void MappedPages::Truncated(uint64_t size) {
  file_pages_at_least_ = std::min(file_pages_at_least_, size / kPageSize);
  ForgetPages(&checked_txn_, file_pages_at_least_, checked_txn_.size());
  UpdateReadable();
}

void MappedPages::Release() {
  view_.reset();
  base_ = nullptr;
  view_pages_ = 0;
  UpdateReadable();
}

Status MappedPages::CheckLength(bool* whole) {
  *whole = true;
  if (file_ == nullptr) return Status::kOk;
  uint64_t size = 0;
  if (Status s = file_->Size(&size); s != Status::kOk) return s;
  if (size / kPageSize < file_pages_at_least_) {
    *whole = false;
    Truncated(size);
  }
  return Status::kOk;
}

Status WatchedFile::RefuseIfCut() {
  bool whole = true;
  if (Status s = pages_->CheckLength(&whole); s != Status::kOk) return Pass(s);
  if (whole) return Status::kOk;
  // Pages this handle wrote or read are gone: no commit may name them.
  SetCause(Cause{"find the pages of", 0});
  return Status::kIoError;
}

Status WatchedFile::Truncate(uint64_t size) {
  pages_->Truncated(size);
  Status s = FileWrapper::Truncate(size);
  if (s != Status::kOk && pages_->view() != nullptr) {
    // Where a mapped file cannot be cut short (Windows), let go of the
    // views and try once more.
    pages_->Release();
    if (on_release_) on_release_();
    s = FileWrapper::Truncate(size);
  }
  return s;
}

}  // namespace qkbt
