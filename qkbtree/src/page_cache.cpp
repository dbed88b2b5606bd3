#include "page_cache.h"

#include <algorithm>

namespace qkbt {

uint32_t PageCache::Find(PageNo page) const {
  if (index_.empty()) return kEmpty;
  const size_t mask = index_.size() - 1;
  for (size_t at = Home(page);; at = (at + 1) & mask) {
    const uint32_t frame = index_[at];
    if (frame == kEmpty || frames_[frame].page == page) return frame;
  }
}

void PageCache::IndexInsert(PageNo page, uint32_t frame) {
  const size_t mask = index_.size() - 1;
  size_t at = Home(page);
  while (index_[at] != kEmpty) at = (at + 1) & mask;
  index_[at] = frame;
}

void PageCache::IndexErase(PageNo page) {
  // Backward-shift deletion: later entries of the probe run move up, so no
  // tombstones are needed and lookups stay short.
  const size_t mask = index_.size() - 1;
  size_t hole = Home(page);
  while (frames_[index_[hole]].page != page) hole = (hole + 1) & mask;
  for (size_t at = (hole + 1) & mask; index_[at] != kEmpty; at = (at + 1) & mask) {
    const size_t home = Home(frames_[index_[at]].page);
    // The entry may fill the hole when its home is not in (hole, at].
    if (((at - home) & mask) >= ((at - hole) & mask)) {
      index_[hole] = index_[at];
      hole = at;
    }
  }
  index_[hole] = kEmpty;
}

void PageCache::Reindex() {
  unsigned bits = 4;
  while ((size_t{1} << bits) < 2 * capacity_) ++bits;
  std::vector<uint32_t> fresh(size_t{1} << bits, kEmpty);  // may throw; then nothing changed
  index_.swap(fresh);
  index_bits_ = bits;
  for (size_t i = 0; i < frames_.size(); ++i)
    IndexInsert(frames_[i].page, static_cast<uint32_t>(i));
}

ImageRef PageCache::Get(PageNo page, bool* often) {
  bool contended = false;
  if (!mutex_.try_lock()) {
    contended = true;
    mutex_.lock();
  }
  ImageRef found;
  if (const uint32_t frame = Find(page); frame != kEmpty) {
    Frame& f = frames_[frame];
    if (often != nullptr) *often = contended || f.looked_up;
    f.referenced = true;
    f.looked_up = true;
    found = f.image;
  }
  mutex_.unlock();
  return found;
}

const PageImage* PageCache::Peek(PageNo page) {
  LockGuard<SpinLock> lock(mutex_);
  const uint32_t frame = Find(page);
  if (frame == kEmpty) return nullptr;
  frames_[frame].referenced = true;
  return frames_[frame].image.get();
}

void PageCache::Put(PageNo page, ImageRef image) {
  LockGuard<SpinLock> lock(mutex_);
  if (index_.empty()) Reindex();
  const uint32_t found = Find(page);
  if (found != kEmpty) {
    Frame& frame = frames_[found];
    frame.image = std::move(image);
    frame.referenced = true;
    frame.looked_up = false;
    return;
  }
  if (frames_.size() < capacity_) {
    // Room first (may throw; then nothing changed), growing geometrically:
    // reserving one more frame at a time moved every frame at each Put while
    // the cache filled (8192 by default: 0.8 GB of copying, a tenth of a
    // million deferred inserts' time).
    if (frames_.size() == frames_.capacity()) {
      frames_.reserve(std::min(capacity_, std::max<size_t>(16, 2 * frames_.size())));
    }
    IndexInsert(page, static_cast<uint32_t>(frames_.size()));
    frames_.push_back(Frame{page, std::move(image), true, false});
    return;
  }
  // Sweep: a referenced frame gets a second chance, the first one that was
  // not referenced since the last sweep goes.
  while (frames_[hand_].referenced) {
    frames_[hand_].referenced = false;
    hand_ = (hand_ + 1) % frames_.size();
  }
  Frame& victim = frames_[hand_];
  IndexErase(victim.page);
  IndexInsert(page, static_cast<uint32_t>(hand_));
  victim = Frame{page, std::move(image), true, false};
  hand_ = (hand_ + 1) % frames_.size();
}

void PageCache::SetCapacity(size_t capacity) {
  LockGuard<SpinLock> lock(mutex_);
  capacity = std::max<size_t>(capacity, 1);
  if (capacity > capacity_) {
    const size_t old = capacity_;
    capacity_ = capacity;
    try {
      Reindex();  // a larger index first; when that fails nothing changed
    } catch (...) {
      capacity_ = old;
      throw;
    }
    return;
  }
  // Shrinking: the index keeps its size (it stays less than half full) and
  // is refilled from the frames that remain; this allocates nothing.
  capacity_ = capacity;
  if (frames_.size() > capacity_) frames_.resize(capacity_);
  if (hand_ >= frames_.size()) hand_ = 0;
  std::fill(index_.begin(), index_.end(), kEmpty);
  for (size_t i = 0; i < frames_.size(); ++i)
    IndexInsert(frames_[i].page, static_cast<uint32_t>(i));
}

}  // namespace qkbt
