// A bounded cache of page images, least recently used out first.
//
// Pages are never changed in place (every commit writes new pages), so a
// cached image stays right for as long as its page number is not reused;
// whoever writes a page puts the new image here, replacing the old. Images
// are shared: a cursor may keep one alive after the cache has let it go, so
// the cache's bound is on what it holds, not on what is pinned elsewhere.
#ifndef QKBTREE_SRC_PAGE_CACHE_H
#define QKBTREE_SRC_PAGE_CACHE_H

#include <cstddef>
#include <list>
#include <memory>
#include <unordered_map>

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
  // Caches image as page's current content; may evict the oldest entry.
  void Put(PageNo page, PageRef image);
  size_t Size() const { return index_.size(); }
  // Changes the bound, letting the oldest entries go when it shrinks.
  void SetCapacity(size_t capacity);

 private:
  void EvictOldest();
  using Entry = std::pair<PageNo, PageRef>;
  size_t capacity_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<PageNo, std::list<Entry>::iterator> index_;
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_PAGE_CACHE_H
