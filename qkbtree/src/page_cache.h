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
#include <unordered_map>
#include <vector>

#include "page.h"

namespace qkbt {

struct PageImage {
  alignas(8) uint8_t data[kPageSize];
};
using PageRef = std::shared_ptr<const PageImage>;

class PageCache {
 public:
  explicit PageCache(size_t capacity) : capacity_(capacity) {}

  // The cached image of page, or null.
  PageRef Get(PageNo page);
  // Caches image as page's current content; may evict another entry.
  void Put(PageNo page, PageRef image);
  size_t Size() const { return frames_.size(); }
  // Changes the bound (at least 1), letting entries go when it shrinks.
  void SetCapacity(size_t capacity);

 private:
  struct Frame {
    PageNo page;
    PageRef image;
    bool referenced;
  };
  size_t capacity_;
  std::vector<Frame> frames_;
  std::unordered_map<PageNo, size_t> index_;  // page -> its frame
  size_t hand_ = 0;                           // the next frame to consider
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_PAGE_CACHE_H
