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

uint64_t MappedPages::ViewPages() const { return mapping_ != nullptr ? mapping_->view_pages : 0; }

void MappedPages::UpdateReadable() {
  readable_.store(std::min({ViewPages(), file_pages_at_least_, limit_}), std::memory_order_release);
}

const std::shared_ptr<const FileView>& MappedPages::view() const {
  static const std::shared_ptr<const FileView> none;
  const Mapping* m = current_.load(std::memory_order_acquire);
  return m != nullptr ? m->view : none;
}

const uint8_t* MappedPages::Unchecked(PageNo page, const Mapping** in) {
  if (!map_) return nullptr;
  if (page < readable_.load(std::memory_order_acquire)) {
    const Mapping* m = current_.load(std::memory_order_acquire);
    if (in != nullptr) *in = m;
    return m->base + uint64_t{page} * kPageSize;
  }
  std::lock_guard<std::mutex> lock(grow_mutex_);
  if (page >= limit_) return nullptr;
  if (page >= file_pages_at_least_) {
    // Not known to be in the file: look again (a writer's file grows by
    // its own writes, which Extended counts, so this is rare).
    uint64_t size = 0;
    if (file_->Size(&size) != Status::kOk) return nullptr;
    file_pages_at_least_ = std::max(file_pages_at_least_, size / kPageSize);
    UpdateReadable();
    if (page >= file_pages_at_least_) return nullptr;
  }
  if (page >= ViewPages() && !Remap(file_pages_at_least_)) return nullptr;
  if (in != nullptr) *in = mapping_.get();
  return mapping_->base + uint64_t{page} * kPageSize;
}

bool MappedPages::Remap(uint64_t pages) {
  const uint64_t size = pages * kPageSize;
  const uint64_t reserve = grows_ ? std::max(2 * size, size + kGrowthReserve) : size;
  std::unique_ptr<FileView> view = file_->Map(size, reserve);
  if (view == nullptr || view->size() < size) return false;
  const uint64_t view_pages = view->size() / kPageSize;
  try {
    auto next = std::make_unique<Mapping>();
    if (mapping_ != nullptr && mapping_->checks_pages >= view_pages + 1) {
      next->checks_pages = mapping_->checks_pages;
      next->checked_txn = mapping_->checked_txn;
      next->packed = mapping_->packed;
    } else {
      // Larger arrays, the checks made so far copied into them.
      const size_t pages_held = static_cast<size_t>(view_pages + 1);
      const size_t words = pages_held / 64 + 1;
      next->checks_pages = pages_held;
      next->checked_txn.reset(new std::atomic<uint64_t>[pages_held]());
      next->packed.reset(new std::atomic<uint64_t>[words]());
      if (mapping_ != nullptr) {
        for (uint64_t p = 0; p < mapping_->checks_pages; ++p) {
          next->checked_txn[p].store(mapping_->checked_txn[p].load(std::memory_order_relaxed),
                                     std::memory_order_relaxed);
        }
        for (uint64_t w = 0; w < mapping_->checks_pages / 64 + 1; ++w) {
          next->packed[w].store(mapping_->packed[w].load(std::memory_order_relaxed),
                                std::memory_order_relaxed);
        }
      }
    }
    next->view = std::shared_ptr<const FileView>(std::move(view));
    next->base = next->view->data();
    next->view_pages = view_pages;
    replaced_.reserve(replaced_.size() + 1);
    Publish(std::move(next));
  } catch (const std::bad_alloc&) {
    return false;  // reads go through ReadAt; the checks kept their meaning
  }
  UpdateReadable();
  return true;
}

void MappedPages::Publish(std::unique_ptr<Mapping> next) {
  current_.store(next.get(), std::memory_order_release);
  if (mapping_ != nullptr) replaced_.push_back(std::move(mapping_));
  mapping_ = std::move(next);
}

void MappedPages::MarkChecked(PageNo page, uint64_t txn, bool packed) {
  const Mapping* m = current_.load(std::memory_order_acquire);
  const uint64_t bit = uint64_t{1} << (page & 63);
  if (packed) {
    m->packed[page >> 6].fetch_or(bit, std::memory_order_relaxed);
  } else {
    m->packed[page >> 6].fetch_and(~bit, std::memory_order_relaxed);
  }
  // After the layout's bit: a read that finds the check finds the bit.
  m->checked_txn[page].store(txn, std::memory_order_release);
}

const uint8_t* MappedPages::Bytes(uint64_t offset, size_t n) {
  if (!map_) return nullptr;
  const uint64_t end_page = (offset + n + kPageSize - 1) / kPageSize;
  if (end_page <= readable_.load(std::memory_order_acquire)) {
    return current_.load(std::memory_order_acquire)->base + offset;
  }
  std::lock_guard<std::mutex> lock(grow_mutex_);
  if (end_page > file_pages_at_least_ || end_page > limit_) return nullptr;
  if (end_page > ViewPages() && !Remap(file_pages_at_least_)) return nullptr;
  return mapping_->base + offset;
}

const uint8_t* MappedPages::BytesKnownInFile(uint64_t offset, size_t n, uint64_t file_pages) {
  if (!map_) return nullptr;
  const uint64_t end_page = (offset + n + kPageSize - 1) / kPageSize;
  if (end_page > file_pages) return nullptr;
  if (const Mapping* m = current_.load(std::memory_order_acquire);
      m != nullptr && end_page <= m->view_pages) {
    return m->base + offset;
  }
  std::lock_guard<std::mutex> lock(grow_mutex_);
  if (end_page > ViewPages() && !Remap(file_pages)) return nullptr;
  return mapping_->base + offset;
}

void MappedPages::LimitTo(uint64_t pages) {
  DropReplaced();
  limit_ = pages;
  file_pages_at_least_ = pages;
  UpdateReadable();
}

void MappedPages::ForgetPages(uint64_t from, uint64_t to) {
  if (mapping_ == nullptr) return;
  to = std::min<uint64_t>(to, mapping_->checks_pages);
  for (uint64_t p = from; p < to; ++p) mapping_->checked_txn[p].store(0, std::memory_order_relaxed);
}

void MappedPages::ForgetChecks() {
  DropReplaced();
  ForgetPages(0, UINT64_MAX);
}

void MappedPages::Writing(uint64_t offset, uint64_t n) {
  DropReplaced();
  if (n == 0) return;
  ForgetPages(offset / kPageSize, (offset + n + kPageSize - 1) / kPageSize);
}

void MappedPages::Truncated(uint64_t size) {
  DropReplaced();
  file_pages_at_least_ = std::min(file_pages_at_least_, size / kPageSize);
  ForgetPages(file_pages_at_least_, UINT64_MAX);
  UpdateReadable();
}

void MappedPages::Release() {
  // With the index lock held alone, so the Mapping may change in place:
  // the view goes, the checks stay.
  DropReplaced();
  readable_.store(0, std::memory_order_release);
  if (mapping_ == nullptr) return;
  mapping_->view.reset();
  mapping_->base = nullptr;
  mapping_->view_pages = 0;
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
