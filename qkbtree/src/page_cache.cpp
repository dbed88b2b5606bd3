#include "page_cache.h"

#include <algorithm>

namespace qkbt {

PageRef PageCache::Get(PageNo page) {
  auto it = index_.find(page);
  if (it == index_.end()) return nullptr;
  Frame& frame = frames_[it->second];
  frame.referenced = true;
  return frame.image;
}

void PageCache::Put(PageNo page, PageRef image) {
  auto it = index_.find(page);
  if (it != index_.end()) {
    Frame& frame = frames_[it->second];
    frame.image = std::move(image);
    frame.referenced = true;
    return;
  }
  if (frames_.size() < capacity_) {
    frames_.reserve(frames_.size() + 1);  // may throw; then nothing changed
    index_.emplace(page, frames_.size());
    frames_.push_back(Frame{page, std::move(image), true});
    return;
  }
  // Sweep: a referenced frame gets a second chance, the first one that was
  // not referenced since the last sweep goes.
  while (frames_[hand_].referenced) {
    frames_[hand_].referenced = false;
    hand_ = (hand_ + 1) % frames_.size();
  }
  Frame& victim = frames_[hand_];
  index_.emplace(page, hand_);  // may throw; then nothing changed
  index_.erase(victim.page);
  victim = Frame{page, std::move(image), true};
  hand_ = (hand_ + 1) % frames_.size();
}

void PageCache::SetCapacity(size_t capacity) {
  capacity_ = std::max<size_t>(capacity, 1);
  while (frames_.size() > capacity_) {
    index_.erase(frames_.back().page);
    frames_.pop_back();
  }
  if (hand_ >= frames_.size()) hand_ = 0;
}

}  // namespace qkbt
