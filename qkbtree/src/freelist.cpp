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

void PageRuns::AddRuns(const Run* runs, size_t n) noexcept {
  MergeIn(n, [runs](size_t j) { return runs[j]; });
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
  to_sort_.clear();
  for_readers_.clear();
  held_.clear();
  known_below_ = 0;
}

void FreeList::PinReusable(uint64_t released_by) {
  if (reusable_.Pages() == 0 || released_by == 0) return;
  // May throw: nothing moved.
  to_sort_.reserve(to_sort_.size() + 1);
  Batch batch;
  batch.released_by = released_by;
  batch.runs.reserve(reusable_.RunCount());
  for (const PageRuns::Run& run : reusable_.runs()) batch.runs.push_back({run.first, run.count, 0});
  reusable_.Clear();
  to_sort_.push_back(std::move(batch));
}

void FreeList::Synced() {
  try {
    to_sort_.reserve(to_sort_.size() + after_sync_.size());
  } catch (const std::bad_alloc&) {
    return;  // the pages wait for the next sync; nothing is lost
  }
  for (Batch& batch : after_sync_) to_sort_.push_back(std::move(batch));
  after_sync_.clear();
}

void FreeList::FindHeldIn(uint64_t first, uint64_t last, const SnapshotProbe& held, int* budget,
                          std::vector<Span>* found) {
  const bool unknown = *budget <= 0;
  if (unknown) {
    // No probes left to narrow it down: the whole of it may be held, in
    // one span with the rest left unlooked at (a later Unpin narrows it,
    // or drops it when nobody holds any of it).
    if (!found->empty() && !found->back().settled) {
      found->back().last = last;
    } else {
      found->push_back({first, last, false});  // room reserved by the caller
    }
    return;
  }
  --*budget;
  if (!held(first, last)) return;
  if (first == last) {
    // Apart from its neighbour even when touching it: each state held
    // alone lets go of its pages alone.
    found->push_back({first, last, true});  // room reserved by the caller
    return;
  }
  // The lower half first: the spans are found in ascending order.
  const uint64_t middle = first + (last - first) / 2;
  FindHeldIn(first, middle, held, budget, found);
  FindHeldIn(middle + 1, last, held, budget, found);
}

void FreeList::FindHeld(uint64_t below, const SnapshotProbe& held, int* budget) {
  // Each probe adds a span at most, and running out of probes one more.
  const size_t room = static_cast<size_t>(*budget) + 1;
  if (below > known_below_) {
    held_.reserve(held_.size() + room);  // may throw: nothing found
    FindHeldIn(known_below_, below - 1, held, budget, &held_);
    known_below_ = below;
  }
  // Spans left unlooked at when an earlier look ran out of probes,
  // narrowed with the probes left (not those joined for being too many:
  // they would only be joined again).
  bool unsettled = false;
  for (const Span& span : held_) unsettled = unsettled || !span.settled;
  if (*budget <= 0 || !unsettled) return;
  std::vector<Span> narrowed;
  narrowed.reserve(held_.size() + room);  // may throw: the spans stay as they are
  for (const Span& span : held_) {
    if (span.settled || *budget <= 0) {
      narrowed.push_back(span);
    } else {
      FindHeldIn(span.first, span.last, held, budget, &narrowed);
    }
  }
  held_.swap(narrowed);
}

void FreeList::RefreshHeld(const SnapshotProbe* held) {
  if (held != nullptr) {
    size_t kept = 0;
    for (const Span& span : held_) {
      if ((*held)(span.first, span.last)) held_[kept++] = span;
    }
    held_.resize(kept);
  }
  // Too many: join the two neighbours with the fewest states between them
  // (a page of a state between them then waits for both).
  while (held_.size() > kMaxHeldSpans) {
    size_t closest = 0;
    for (size_t i = 1; i + 1 < held_.size(); ++i) {
      if (held_[i + 1].first - held_[i].last < held_[closest + 1].first - held_[closest].last) {
        closest = i;
      }
    }
    held_[closest].last = held_[closest + 1].last;
    held_[closest].settled = held_[closest].settled && held_[closest + 1].settled;
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(closest) + 1);
  }
}

bool FreeList::GroupFor(uint64_t first, uint64_t last, uint64_t* group_first, uint64_t* group_last,
                        bool* settled) const {
  // The first span that ends at first or later.
  const auto from =
      std::lower_bound(held_.begin(), held_.end(), first,
                       [](const Span& span, uint64_t txn) { return span.last < txn; });
  if (from == held_.end() || from->first > last) return false;
  // Past the last span that starts at last or earlier.
  const auto to = std::upper_bound(from, held_.end(), last,
                                   [](uint64_t txn, const Span& span) { return txn < span.first; });
  *group_first = from->first;
  *group_last = std::prev(to)->last;
  if (settled != nullptr) {
    *settled = std::all_of(from, to, [](const Span& span) { return span.settled; });
  }
  return true;
}

bool FreeList::Sort(Batch* batch) {
  // Each run with the group it waits in (none: reusable), sorted by group
  // and then by descending page, so that each group's runs come in the
  // order AddRuns takes. A run that meets a span no look has narrowed down
  // yet stays in the batch: filed under it, it would wait for the whole
  // span even once the span is narrowed.
  struct Filed {
    bool waits;
    uint64_t first, last;
    PageRuns::Run run;
    bool SameGroup(const Filed& other) const {
      return waits == other.waits && first == other.first && last == other.last;
    }
  };
  try {
    std::vector<Filed> filed;
    std::vector<Freed> rest;
    filed.reserve(batch->runs.size());
    for (const Freed& run : batch->runs) {
      Filed f{false, 0, 0, {run.first, run.count}};
      // States born to released_by - 1 read it (none when the page was
      // written by the releasing commit itself).
      bool settled = true;
      if (run.born < batch->released_by) {
        f.waits = GroupFor(run.born, batch->released_by - 1, &f.first, &f.last, &settled);
      }
      if (settled) {
        filed.push_back(f);
      } else {
        rest.push_back(run);
      }
    }
    std::sort(filed.begin(), filed.end(), [](const Filed& a, const Filed& b) {
      if (a.waits != b.waits) return a.waits < b.waits;
      if (a.first != b.first) return a.first < b.first;
      if (a.last != b.last) return a.last < b.last;
      return a.run.first > b.run.first;
    });
    std::vector<PageRuns::Run> runs;
    runs.reserve(filed.size());
    for (const Filed& f : filed) runs.push_back(f.run);
    // Room first, in every set the runs go to, so that the moves cannot
    // fail half done. A group made here and left empty by a later failure
    // goes at the next Regroup.
    std::vector<size_t> target(filed.size(), SIZE_MAX);  // SIZE_MAX: reusable_
    for (size_t i = 0, j = 0; i < filed.size(); i = j) {
      for (j = i + 1; j < filed.size() && filed[j].SameGroup(filed[i]);) ++j;
      if (!filed[i].waits) continue;
      size_t g = 0;
      while (g < for_readers_.size() &&
             (for_readers_[g].first != filed[i].first || for_readers_[g].last != filed[i].last)) {
        ++g;
      }
      if (g == for_readers_.size()) {
        Group group;
        group.first = filed[i].first;
        group.last = filed[i].last;
        for_readers_.push_back(std::move(group));
      }
      target[i] = g;
    }
    std::vector<PageRuns*> into(filed.size(), nullptr);
    for (size_t i = 0, j = 0; i < filed.size(); i = j) {
      for (j = i + 1; j < filed.size() && filed[j].SameGroup(filed[i]);) ++j;
      into[i] = target[i] == SIZE_MAX ? &reusable_ : &for_readers_[target[i]].pages;
      into[i]->Reserve(j - i);
    }
    for (size_t i = 0, j = 0; i < filed.size(); i = j) {
      for (j = i + 1; j < filed.size() && filed[j].SameGroup(filed[i]);) ++j;
      into[i]->AddRuns(runs.data() + i, j - i);
    }
    batch->runs.swap(rest);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void FreeList::Regroup() noexcept {
  for (Group& group : for_readers_) {
    uint64_t first = 0, last = 0;
    if (GroupFor(group.first, group.last, &first, &last, nullptr)) {
      group.first = first;
      group.last = last;
    } else {
      group.first = group.last = UINT64_MAX;  // waits for nobody: reusable below
    }
  }
  std::sort(for_readers_.begin(), for_readers_.end(), [](const Group& a, const Group& b) {
    return a.first != b.first ? a.first < b.first : a.last < b.last;
  });
  size_t kept = 0;
  for (size_t i = 0; i < for_readers_.size(); ++i) {
    Group& group = for_readers_[i];
    bool gone = group.pages.Pages() == 0;
    try {
      if (!gone && group.first == UINT64_MAX) {
        reusable_.Reserve(group.pages.RunCount());
        reusable_.AddAll(group.pages);
        gone = true;
      } else if (!gone && kept > 0 && for_readers_[kept - 1].first == group.first &&
                 for_readers_[kept - 1].last == group.last) {
        // Waiting for the same readers as the group before: one group.
        PageRuns& same = for_readers_[kept - 1].pages;
        same.Reserve(group.pages.RunCount());
        same.AddAll(group.pages);
        gone = true;
      }
    } catch (const std::bad_alloc&) {
      // It waits as it is, in a group of its own, until a later call.
    }
    if (!gone) {
      if (kept != i) for_readers_[kept] = std::move(group);
      ++kept;
    }
  }
  for_readers_.resize(kept);
}

void FreeList::Unpin(const SnapshotProbe& held) {
  if (to_sort_.empty() && for_readers_.empty()) return;
  uint64_t below = known_below_;
  for (const Batch& batch : to_sort_) below = std::max(below, batch.released_by);
  if (!held(0, UINT64_MAX)) {
    // One probe of every snapshot byte answers for all pages when no
    // reader is there, the common case; and no state below the batches'
    // releasing commits can be held later.
    held_.clear();
    known_below_ = below;
  } else {
    // The spans known held, probed again; then the states that became old
    // since (those the new batches' pages may be read by) looked for.
    RefreshHeld(&held);
    int budget = kMaxFindProbes;
    try {
      FindHeld(below, held, &budget);
    } catch (const std::bad_alloc&) {
      if (below > known_below_) {
        Regroup();
        return;  // the new batches wait for the next call
      }
    }
    RefreshHeld(nullptr);
  }
  Regroup();
  size_t kept = 0;
  for (size_t i = 0; i < to_sort_.size(); ++i) {
    if (!Sort(&to_sort_[i]) || !to_sort_[i].runs.empty()) {
      if (kept != i) to_sort_[kept] = std::move(to_sort_[i]);
      ++kept;
    }
  }
  to_sort_.resize(kept);
}

size_t FreeList::AfterSyncCount() const {
  size_t pages = 0;
  for (const Batch& batch : after_sync_) {
    for (const Freed& run : batch.runs) pages += run.count;
  }
  return pages;
}

size_t FreeList::PinnedCount() const {
  size_t pages = 0;
  for (const Batch& batch : to_sort_) {
    for (const Freed& run : batch.runs) pages += run.count;
  }
  for (const Group& group : for_readers_) pages += group.pages.Pages();
  return pages;
}

size_t FreeList::RunCount() const {
  size_t runs = reusable_.RunCount();
  for (const Batch& batch : after_sync_) runs += batch.runs.size();
  for (const Batch& batch : to_sort_) runs += batch.runs.size();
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

void FreeListChanges::Release(PageNo page, uint64_t page_txn) {
  if (page_txn <= synced_commit_) {
    released_old_.push_back({page, 1, page_txn});
  } else {
    released_new_.push_back(page);
  }
}

void FreeListChanges::Prepare() {
  list_->reusable_.Reserve(released_new_.size());
  if (released_old_.empty()) return;
  list_->after_sync_.reserve(list_->after_sync_.size() + 1);
  prepared_.runs.reserve(released_old_.size());
}

void FreeListChanges::Apply(uint64_t txn) noexcept {
  if (!released_old_.empty()) {
    // Neighbouring pages written by the same commit make one run: the
    // pages a fold writes mostly lie together.
    std::sort(released_old_.begin(), released_old_.end(),
              [](const FreeList::Freed& a, const FreeList::Freed& b) {
                return a.born != b.born ? a.born < b.born : a.first < b.first;
              });
    prepared_.released_by = txn;
    for (const FreeList::Freed& page : released_old_) {
      FreeList::Freed* last = prepared_.runs.empty() ? nullptr : &prepared_.runs.back();
      if (last != nullptr && last->born == page.born && last->first + last->count == page.first) {
        ++last->count;
      } else {
        prepared_.runs.push_back(page);  // room made by Prepare
      }
    }
    list_->after_sync_.push_back(std::move(prepared_));  // room made by Prepare
    prepared_ = FreeList::Batch();
  }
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
  prepared_ = FreeList::Batch();
  released_new_.clear();
}

}  // namespace qkbt
