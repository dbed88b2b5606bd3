#include "freelist.h"

#include <algorithm>
#include <functional>
#include <new>
#include <utility>

namespace qkbt {

void PageRuns::Assign(std::vector<Run> runs) {
  runs_ = std::move(runs);
  pages_ = 0;
  for (const Run& run : runs_) pages_ += run.count;
}

bool PageRuns::TakeLowest(PageNo* page) {
  if (runs_.empty()) return false;
  Run& lowest = runs_.back();
  *page = lowest.first;
  ++lowest.first;
  if (--lowest.count == 0) runs_.pop_back();
  --pages_;
  return true;
}

void PageRuns::PutBack(PageNo page) {
  if (!runs_.empty() && runs_.back().first == page + 1) {
    --runs_.back().first;
    ++runs_.back().count;
  } else {
    runs_.push_back({page, 1});  // a run TakeLowest emptied: its room is still there
  }
  ++pages_;
}

void PageRuns::Reserve(size_t extra) {
  const size_t needed = runs_.size() + extra;
  // Geometric growth, so that reserving before every commit stays amortized
  // constant per page.
  if (needed > spare_.capacity()) spare_.reserve(std::max(needed, 2 * spare_.capacity()));
}

template <typename NextRun>
void PageRuns::MergeIn(size_t n, NextRun next) noexcept {
  spare_.clear();
  auto append = [this](Run run) {
    // Descending: run lies below the last one, and joins it when it ends
    // where that one begins.
    if (!spare_.empty() && run.first + run.count == spare_.back().first) {
      spare_.back().first = run.first;
      spare_.back().count += run.count;
    } else {
      spare_.push_back(run);  // within the reserved room
    }
  };
  size_t i = 0, j = 0;
  while (i < runs_.size() || j < n) {
    if (j == n || (i < runs_.size() && runs_[i].first > next(j).first)) {
      append(runs_[i++]);
    } else {
      const Run run = next(j++);
      pages_ += run.count;
      append(run);
    }
  }
  runs_.swap(spare_);
}

void PageRuns::Add(std::vector<PageNo>* pages) noexcept {
  std::sort(pages->begin(), pages->end(), std::greater<>());
  MergeIn(pages->size(), [pages](size_t j) { return Run{(*pages)[j], 1}; });
}

void PageRuns::AddAll(const PageRuns& other) noexcept {
  MergeIn(other.runs_.size(), [&other](size_t j) { return other.runs_[j]; });
}

bool PageRuns::TakeTopRunEndingAt(PageNo end, Run* run) noexcept {
  if (runs_.empty() || runs_.front().first + runs_.front().count != end) return false;
  *run = runs_.front();
  runs_.erase(runs_.begin());
  pages_ -= run->count;
  return true;
}

void PageRuns::PutBackTop(Run run) noexcept {
  runs_.insert(runs_.begin(), run);  // within the room the run took
  pages_ += run.count;
}

bool PageRuns::TakeRun(uint32_t count, PageNo below, PageNo* first) noexcept {
  // Descending order: the lowest runs are at the back.
  for (size_t i = runs_.size(); i-- > 0;) {
    Run& run = runs_[i];
    if (run.first >= below) return false;
    if (run.count < count) continue;
    *first = run.first;
    run.first += count;
    run.count -= count;
    if (run.count == 0) runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(i));
    pages_ -= count;
    return true;
  }
  return false;
}

void PageRuns::Clear() noexcept {
  runs_.clear();
  pages_ = 0;
}

void FreeList::Reset(std::vector<PageRuns::Run> free) {
  reusable_.Assign(std::move(free));
  after_sync_.Clear();
}

void FreeList::Synced() {
  try {
    reusable_.Reserve(after_sync_.RunCount());
  } catch (const std::bad_alloc&) {
    return;  // the pages wait for the next sync; nothing is lost
  }
  reusable_.AddAll(after_sync_);
  after_sync_.Clear();
}

void FreeList::AddReusable(PageNo first, uint32_t count) {
  std::vector<PageNo> pages(count);
  for (uint32_t i = 0; i < count; ++i) pages[i] = first + i;
  reusable_.Reserve(count);
  reusable_.Add(&pages);
}

uint32_t FreeList::CutTail(uint32_t page_count) noexcept {
  PageRuns::Run run{0, 0};
  return reusable_.TakeTopRunEndingAt(page_count, &run) ? run.first : page_count;
}

uint32_t FreeListChanges::CutTail(uint32_t page_count) noexcept {
  if (cut_.count != 0 || !list_->reusable_.TakeTopRunEndingAt(page_count, &cut_)) {
    return page_count;
  }
  return cut_.first;
}

bool FreeListChanges::TakeRun(uint32_t count, PageNo below, PageNo* first) {
  // Room to give the run back without allocating.
  taken_run_.reserve(taken_run_.size() + count);
  list_->reusable_.Reserve(count + 1);
  if (!list_->reusable_.TakeRun(count, below, first)) return false;
  for (uint32_t i = 0; i < count; ++i) taken_run_.push_back(*first + i);
  return true;
}

bool FreeListChanges::Take(PageNo* page) {
  if (taken_.size() == taken_.capacity()) {
    taken_.reserve(std::max<size_t>(16, 2 * taken_.capacity()));  // may throw: nothing taken
  }
  if (!list_->reusable_.TakeLowest(page)) return false;
  taken_.push_back(*page);
  return true;
}

void FreeListChanges::Release(PageNo page, uint64_t page_txn) {
  (page_txn <= synced_txn_ ? released_old_ : released_new_).push_back(page);
}

void FreeListChanges::Prepare() {
  list_->after_sync_.Reserve(released_old_.size());
  list_->reusable_.Reserve(released_new_.size());
}

void FreeListChanges::Apply() noexcept {
  list_->after_sync_.Add(&released_old_);
  list_->reusable_.Add(&released_new_);
  taken_.clear();
  taken_run_.clear();
  cut_ = {0, 0};
  released_old_.clear();
  released_new_.clear();
}

void FreeListChanges::GiveBack() noexcept {
  for (auto it = taken_.rbegin(); it != taken_.rend(); ++it) list_->reusable_.PutBack(*it);
  taken_.clear();
  if (!taken_run_.empty()) list_->reusable_.Add(&taken_run_);
  taken_run_.clear();
  if (cut_.count != 0) list_->reusable_.PutBackTop(cut_);
  cut_ = {0, 0};
  released_old_.clear();
  released_new_.clear();
}

}  // namespace qkbt
