// A bounded cache of page images, evicted in CLOCK order (an approximation
// of least recently used in which a hit only sets a flag, so lookups touch
// no shared list).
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
#include <vector>

#include "page.h"

namespace qkbt {

struct PageImage {
  alignas(8) uint8_t data[kPageSize];
  // The cells lie as PageBuilder lays them out (see ValidatePage): true for
  // every page this library builds, checked for pages read from the file.
  bool packed = false;
};
using PageRef = std::shared_ptr<const PageImage>;

class PageCache {
 public:
  explicit PageCache(size_t capacity) : capacity_(capacity) {}

  // The cached image of page, or null.
  PageRef Get(PageNo page);
  // The same without taking a share: valid until the next Put or
  // SetCapacity. For lookups that are done with the page before then.
  const PageImage* Peek(PageNo page);
  // Caches image as page's current content; may evict another entry.
  void Put(PageNo page, PageRef image);
  size_t Size() const { return frames_.size(); }
  size_t Capacity() const { return capacity_; }
  // Changes the bound (at least 1), letting entries go when it shrinks.
  void SetCapacity(size_t capacity);

 private:
  struct Frame {
    PageNo page;
    PageRef image;
    bool referenced;
  };
  static constexpr uint32_t kEmpty = UINT32_MAX;
  // The frame holding page, or kEmpty.
  uint32_t Find(PageNo page) const;
  // The index slot where page's search starts.
  size_t Home(PageNo page) const { return (page * 0x9E3779B1u) >> (32 - index_bits_); }
  void IndexInsert(PageNo page, uint32_t frame);
  void IndexErase(PageNo page);
  // Sizes the index for capacity_ frames and fills it from frames_.
  void Reindex();

  size_t capacity_;
  std::vector<Frame> frames_;
  // page -> its frame: open addressing with linear probing, at most half
  // full, so a lookup is a multiply and a probe or two.
  std::vector<uint32_t> index_;
  unsigned index_bits_ = 0;
  size_t hand_ = 0;  // the next frame to consider
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_PAGE_CACHE_H
