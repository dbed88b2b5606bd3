#include "page_cache.h"

namespace qkbt {

PageRef PageCache::Get(PageNo page) {
  auto it = index_.find(page);
  if (it == index_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void PageCache::Put(PageNo page, PageRef image) {
  auto it = index_.find(page);
  if (it != index_.end()) {
    it->second->second = std::move(image);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.emplace_front(page, std::move(image));
  try {
    index_.emplace(page, order_.begin());
  } catch (...) {
    order_.pop_front();
    throw;
  }
  if (index_.size() > capacity_) EvictOldest();
}

void PageCache::SetCapacity(size_t capacity) {
  capacity_ = capacity;
  while (index_.size() > capacity_) EvictOldest();
}

void PageCache::EvictOldest() {
  index_.erase(order_.back().first);
  order_.pop_back();
}

}  // namespace qkbt
