#include "freelist.h"

#include <algorithm>
#include <new>
#include <utility>

namespace qkbt {

void FreeList::Reset(std::vector<PageNo> free) {
  free_ = std::move(free);
  after_sync_.clear();
  taken_.clear();
  released_old_.clear();
  released_new_.clear();
}

bool FreeList::Take(PageNo* page) {
  if (free_.empty()) return false;
  taken_.push_back(free_.back());  // may throw; then nothing was taken
  *page = free_.back();
  free_.pop_back();
  return true;
}

void FreeList::Release(PageNo page, uint64_t page_txn, uint64_t synced_txn) {
  (page_txn <= synced_txn ? released_old_ : released_new_).push_back(page);
}

namespace {

// Grows capacity geometrically, so that reserving before every commit stays
// amortized O(1) per page.
void MakeRoom(std::vector<PageNo>& v, size_t extra) {
  size_t needed = v.size() + extra;
  if (needed > v.capacity()) v.reserve(std::max(needed, 2 * v.capacity()));
}

}  // namespace

void FreeList::Prepare() {
  MakeRoom(after_sync_, released_old_.size());
  MakeRoom(free_, released_new_.size());
}

void FreeList::Commit() {
  after_sync_.insert(after_sync_.end(), released_old_.begin(), released_old_.end());
  free_.insert(free_.end(), released_new_.begin(), released_new_.end());
  taken_.clear();
  released_old_.clear();
  released_new_.clear();
}

void FreeList::Abort() {
  // free_ had room for every taken page before they were taken.
  free_.insert(free_.end(), taken_.rbegin(), taken_.rend());
  taken_.clear();
  released_old_.clear();
  released_new_.clear();
}

void FreeList::Synced() {
  try {
    MakeRoom(free_, after_sync_.size());
  } catch (const std::bad_alloc&) {
    return;  // the pages wait for the next sync; nothing is lost
  }
  free_.insert(free_.end(), after_sync_.begin(), after_sync_.end());
  after_sync_.clear();
}

}  // namespace qkbt
