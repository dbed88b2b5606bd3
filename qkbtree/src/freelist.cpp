/*
 * Tracks which pages of the file may be written again, and when. Free pages lie in runs sorted
 * from highest to lowest, so the lowest page comes cheaply off the back. A page released with a
 * txn above synced_txn_ becomes reusable when its commit is applied; an older one waits in
 * after_sync_ until Synced, then in for_readers_ until Unpin finds no snapshot in its group's
 * range. A commit works through FreeListChanges: it takes and releases pages, calls Prepare to get
 * memory, then Apply; GiveBack undoes the takes instead.
 */
#include "freelist.h"

#include <algorithm>
#include <functional>
#include <new>
#include <utility>

namespace qkbt {

// The runs must arrive in descending order without overlap: nothing here sorts them, and the other
// methods rely on it.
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

// Undoes TakeLowest, so pages must come back in the reverse of the order they were taken: page has
// to lie below every free page. With a lowest run of {8, 2}, putting back 7 makes it {7, 3}, while
// putting back 5 adds a run {5, 1}.
void PageRuns::PutBack(PageNo page) {
  if (!runs_.empty() && runs_.back().first == page + 1) {
    --runs_.back().first;
    ++runs_.back().count;
  } else {
    runs_.push_back({page, 1});  // a run TakeLowest emptied: its room is still there
  }
  ++pages_;
}

// Makes the room in spare_, not in runs_. MergeIn swaps the two buffers, so each merge needs its
// own call beforehand.
void PageRuns::Reserve(size_t extra) {
  const size_t needed = runs_.size() + extra;
  // Geometric growth, so that reserving before every commit stays amortized
  // constant per page.
  if (needed > spare_.capacity()) spare_.reserve(std::max(needed, 2 * spare_.capacity()));
}

// Merges n runs, given in descending order by next, into runs_. Runs {20, 2} and {10, 3} with
// pages 19 and 13 added become {19, 3} and {10, 4}. The two sides must not overlap, since a
// duplicate would be kept and counted twice.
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
    // The runs still to be looked at start higher yet, so none can qualify.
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
  after_sync_.clear();
  for_readers_.clear();
}

// Makes all reusable pages wait for readers. Runs carry no txn for their pages, so first_txn is 0
// and every snapshot older than released_by holds the group back.
void FreeList::PinReusable(uint64_t released_by) {
  if (reusable_.Pages() == 0 || released_by == 0) return;
  for_readers_.reserve(for_readers_.size() + 1);  // may throw: nothing moved
  Group group;
  group.first_txn = 0;
  group.released_by = released_by;
  group.pages = std::move(reusable_);
  reusable_ = PageRuns();
  for_readers_.push_back(std::move(group));
}

void FreeList::Synced() {
  try {
    // Reserving first means the moves below cannot fail halfway and leave the groups split between
    // the two lists.
    for_readers_.reserve(for_readers_.size() + after_sync_.size());
  } catch (const std::bad_alloc&) {
    return;  // the pages wait for the next sync; nothing is lost
  }
  for (Group& group : after_sync_) for_readers_.push_back(std::move(group));
  after_sync_.clear();
  Bound(&for_readers_);
}

void FreeList::Unpin(const SnapshotProbe& held) {
  if (for_readers_.empty()) return;
  // One probe of every snapshot byte answers for all groups when no reader
  // is there, the common case.
  const bool any = held(0, UINT64_MAX);
  size_t kept = 0;
  for (size_t i = 0; i < for_readers_.size(); ++i) {
    Group& group = for_readers_[i];
    // Pages written by txn 5 and released by txn 9 can be in use by snapshots 5 to 8, hence the -
    // 1. The test for 0 comes first because the subtraction would wrap.
    bool free = !any || group.released_by == 0 || !held(group.first_txn, group.released_by - 1);
    if (free) {
      try {
        reusable_.Reserve(group.pages.RunCount());
        reusable_.AddAll(group.pages);
      } catch (const std::bad_alloc&) {
        free = false;  // it waits for the next call
      }
    }
    if (!free) {
      if (kept != i) for_readers_[kept] = std::move(group);
      ++kept;
    }
  }
  for_readers_.resize(kept);
}

void FreeList::Bound(std::vector<Group>* groups) noexcept {
  // Each join keeps the larger group and adds the smaller one's pages into
  // it; a join that cannot get memory leaves the groups as they are.
  constexpr size_t kMaxGroups = 32;
  while (groups->size() > kMaxGroups) {
    Group& a = (*groups)[0];
    Group& b = (*groups)[1];
    try {
      Group& into = a.pages.RunCount() >= b.pages.RunCount() ? a : b;
      Group& from = &into == &a ? b : a;
      into.pages.Reserve(from.pages.RunCount());
      into.pages.AddAll(from.pages);
      // The joined range covers both groups, so pages may wait longer but are not freed early: 3
      // to 10 and 5 to 12 become 3 to 12, and a snapshot at 11 now holds back both.
      into.first_txn = std::min(a.first_txn, b.first_txn);
      into.released_by = std::max(a.released_by, b.released_by);
      // Index 1 is erased below, so the joined group has to stand at index 0.
      if (&into == &b) std::swap(a, b);
    } catch (const std::bad_alloc&) {
      return;
    }
    groups->erase(groups->begin() + 1);
  }
}

size_t FreeList::AfterSyncCount() const {
  size_t pages = 0;
  for (const Group& group : after_sync_) pages += group.pages.Pages();
  return pages;
}

size_t FreeList::PinnedCount() const {
  size_t pages = 0;
  for (const Group& group : for_readers_) pages += group.pages.Pages();
  return pages;
}

size_t FreeList::RunCount() const {
  size_t runs = reusable_.RunCount();
  for (const Group& group : after_sync_) runs += group.pages.RunCount();
  for (const Group& group : for_readers_) runs += group.pages.RunCount();
  return runs;
}

void FreeList::AddReusable(PageNo first, uint32_t count) {
  std::vector<PageNo> pages(count);
  for (uint32_t i = 0; i < count; ++i) pages[i] = first + i;
  reusable_.Reserve(count);
  reusable_.Add(&pages);
}

// Returns the page count left once a free run at the end is dropped: 100 pages with a top run {90,
// 10} give 90. When the last page is not free, page_count comes back unchanged.
uint32_t FreeList::CutTail(uint32_t page_count) noexcept {
  PageRuns::Run run{0, 0};
  return reusable_.TakeTopRunEndingAt(page_count, &run) ? run.first : page_count;
}

uint32_t FreeListChanges::CutTail(uint32_t page_count) noexcept {
  // The run is kept in cut_ for GiveBack. There is room for just one, so a second cut before Apply
  // or GiveBack changes nothing.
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

// Only records the page; the list itself is untouched until Apply, so GiveBack can simply forget
// it.
void FreeListChanges::Release(PageNo page, uint64_t page_txn) {
  if (page_txn <= synced_txn_) {
    released_old_.push_back(page);
    released_old_first_txn_ = std::min(released_old_first_txn_, page_txn);
  } else {
    released_new_.push_back(page);
  }
}

// Gets the memory that Apply, being noexcept, must not run short of. It belongs after the last
// Release, since a later one could outgrow the room.
void FreeListChanges::Prepare() {
  list_->reusable_.Reserve(released_new_.size());
  if (released_old_.empty()) return;
  list_->after_sync_.reserve(list_->after_sync_.size() + 1);
  prepared_.pages.Reserve(released_old_.size());
}

void FreeListChanges::Apply(uint64_t txn) noexcept {
  if (!released_old_.empty()) {
    prepared_.first_txn = released_old_first_txn_;
    prepared_.released_by = txn;
    prepared_.pages.Add(&released_old_);
    list_->after_sync_.push_back(std::move(prepared_));  // room made by Prepare
    prepared_ = FreeList::Group();
  }
  list_->reusable_.Add(&released_new_);
  taken_.clear();
  taken_run_.clear();
  cut_ = {0, 0};
  released_old_.clear();
  released_old_first_txn_ = UINT64_MAX;
  released_new_.clear();
}

void FreeListChanges::GiveBack() noexcept {
  for (auto it = taken_.rbegin(); it != taken_.rend(); ++it) list_->reusable_.PutBack(*it);
  taken_.clear();
  // This comes after the single pages. Had the run 5 to 7 been taken before page 8, adding it
  // first would make PutBack place 8 behind the lower run and break the descending order.
  if (!taken_run_.empty()) list_->reusable_.Add(&taken_run_);
  taken_run_.clear();
  if (cut_.count != 0) list_->reusable_.PutBackTop(cut_);
  cut_ = {0, 0};
  released_old_.clear();
  released_old_first_txn_ = UINT64_MAX;
  prepared_ = FreeList::Group();
  released_new_.clear();
}

}  // namespace qkbt
