// A bounded cache of page images, evicted in CLOCK order (an approximation
// of least recently used in which a hit only sets a flag, so lookups touch
// no shared list); and PageRef, the page a reader holds, from the cache or
// from a view of the mapped file.
//
// Reads from many threads at once share a cache: every call takes its lock
// (a SpinLock: each holds it for a lookup or an insertion only).
//
// Pages are never changed in place (every commit writes new pages), so a
// cached image stays right for as long as its page number is not reused;
// whoever writes a page puts the new image here, replacing the old. Images
// are shared: a cursor may keep one alive after the cache has let it go, so
// the cache's bound is on what it holds, not on what is pinned elsewhere.
#ifndef QKBTREE_SRC_PAGE_CACHE_H
#define QKBTREE_SRC_PAGE_CACHE_H

#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "mutex.h"
#include "page.h"
#include "spin_lock.h"
#include "thread_annotations.h"

namespace qkbt {

struct PageImage {
  alignas(8) uint8_t data[kPageSize];
  // The cells lie as PageBuilder lays them out (see ValidatePage): true for
  // every page this library builds, checked for pages read from the file.
  bool packed = false;
};
using ImageRef = std::shared_ptr<const PageImage>;

// A page being read: its bytes, whether its cells lie packed, and a share of
// what holds them (a cached image, or the view of the mapped file the bytes
// lie in), so that they stay readable as long as the PageRef lives.
// page->data and page->packed read as they would on an image.
class PageRef {
 public:
  struct Fields {
    const uint8_t* data = nullptr;
    bool packed = false;
  };
  PageRef() = default;
  PageRef(std::nullptr_t) {}  // NOLINT: a null PageRef, as a null pointer
  template <typename Image>
  requires std::is_same_v<std::remove_const_t<Image>, PageImage> PageRef(
      std::shared_ptr<Image> image)  // NOLINT: an image is a page to read
      : fields_{image ? image->data : nullptr, image && image->packed}, owner_(std::move(image)) {}
  PageRef(std::shared_ptr<const void> owner, const uint8_t* data, bool packed)
      : fields_{data, packed}, owner_(std::move(owner)) {}

  const Fields* operator->() const { return &fields_; }
  explicit operator bool() const { return fields_.data != nullptr; }
  bool operator==(std::nullptr_t) const { return fields_.data == nullptr; }

 private:
  Fields fields_;
  std::shared_ptr<const void> owner_;
};

class PageCache {
 public:
  explicit PageCache(size_t capacity) : capacity_(capacity) {}

  // The cached image of page, or null. *often (when given): the image was
  // looked up before since it was put, or another thread held the cache's
  // lock when this one came for it: a page that callers keep coming back to.
  ImageRef Get(PageNo page, bool* often = nullptr);
  // The same without taking a share: valid until the next Put or
  // SetCapacity, from any thread. For lookups that are done with the page
  // before then, where no other thread puts pages.
  const PageImage* Peek(PageNo page);
  // Caches image as page's current content; may evict another entry.
  void Put(PageNo page, ImageRef image);
  size_t Size() const {
    LockGuard<SpinLock> lock(mutex_);
    return frames_.size();
  }
  size_t Capacity() const {
    LockGuard<SpinLock> lock(mutex_);
    return capacity_;
  }
  // Changes the bound (at least 1), letting entries go when it shrinks.
  void SetCapacity(size_t capacity);

 private:
  struct Frame {
    PageNo page;
    ImageRef image;
    bool referenced;
    bool looked_up;  // by Get, since the image was put
  };
  static constexpr uint32_t kEmpty = UINT32_MAX;
  // The frame holding page, or kEmpty.
  uint32_t Find(PageNo page) const REQUIRES(mutex_);
  // The index slot where page's search starts.
  size_t Home(PageNo page) const REQUIRES(mutex_) {
    return (page * 0x9E3779B1u) >> (32 - index_bits_);
  }
  void IndexInsert(PageNo page, uint32_t frame) REQUIRES(mutex_);
  void IndexErase(PageNo page) REQUIRES(mutex_);
  // Sizes the index for capacity_ frames and fills it from frames_.
  void Reindex() REQUIRES(mutex_);

  mutable SpinLock mutex_;  // held by every public call
  size_t capacity_ GUARDED_BY(mutex_);
  std::vector<Frame> frames_ GUARDED_BY(mutex_);
  // page -> its frame: open addressing with linear probing, at most half
  // full, so a lookup is a multiply and a probe or two.
  std::vector<uint32_t> index_ GUARDED_BY(mutex_);
  unsigned index_bits_ GUARDED_BY(mutex_) = 0;
  size_t hand_ GUARDED_BY(mutex_) = 0;  // the next frame to consider
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_PAGE_CACHE_H
