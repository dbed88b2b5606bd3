// Which pages a commit may write.
//
// A page that a commit stops using cannot always be reused at once: a crash
// or power cut can bring back the last synced state, so its pages must stay
// untouched until the next sync; and a kill can bring back the state of the
// last commit, so a page released by the commit in progress waits until that
// commit's meta is written. Pages written after the last sync and released
// later belong to no state that can come back, and are reusable after the
// commit that released them.
//
// Readers in other handles read published (synced) states, each announced
// by a lock on its commit number (File::HoldSnapshot). A page written by
// commit b ("born") and released by commit f belongs to the states b to
// f - 1, so once a sync has made it free for crashes it still waits until
// no reader holds a state in [b, f - 1] (Unpin), and only for those: a
// reader stalled on one state keeps only that state's pages, never a page
// written after it nor one released before it.
//
// A probe is a system call, so the free list does not probe per page.
// Once a state newer than f - 1 is published, no reader can come to hold
// a state in [b, f - 1] any more (a reader takes the newest published
// state, and holds it before it reads): the readers of such old states
// only go. So the free list finds, once, which old states are held (spans
// of commit numbers, a few probes each), and files each released page
// under the held spans its interval meets; each Unpin probes each span
// again, and a page is reusable once no span its interval met is held.
// While at most kMaxHeldSpans old states are held, each one a span of its
// own, a page waits exactly for the readers that can read it; past that,
// the closest spans are joined, and a page may also wait for a reader of
// a state between two held ones. A look that runs out of probes (a writer
// opening beside readers of many old states) leaves the rest as one
// unsettled span, which the next commits' probes narrow down; a page that
// meets it waits, unfiled, until then.
//
// The free list holds what is settled; a commit stages its changes in a
// FreeListChanges (Take, Release) and then either applies them (Prepare,
// then Apply) or gives them back.
//
// Free pages are kept as runs of neighbouring pages, so the memory they
// cost follows how scattered they are, not how many: a file with a large
// free tail costs one run.
#ifndef QKBTREE_SRC_FREELIST_H
#define QKBTREE_SRC_FREELIST_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "page.h"

namespace qkbt {

// A set of pages, as runs of neighbours.
class PageRuns {
 public:
  struct Run {
    PageNo first;
    uint32_t count;
  };

  // Replaces the set: runs in descending order of page, none touching.
  void Assign(std::vector<Run> runs);
  // Takes the lowest page (low pages first keep the file compact); false
  // when the set is empty.
  bool TakeLowest(PageNo* page);
  // Gives back the page TakeLowest gave last; pages given back in the
  // reverse order of taking restore the set as it was, without allocating.
  void PutBack(PageNo page);
  // Makes room for Add or AddAll to take up to extra pages or runs without
  // allocating. May throw std::bad_alloc.
  void Reserve(size_t extra);
  // Adds pages that are not in the set (sorts *pages). Reserve first.
  void Add(std::vector<PageNo>* pages) noexcept;
  // Adds every page of other, none of which is in the set. Reserve first.
  void AddAll(const PageRuns& other) noexcept;
  // Adds n runs, in descending order of page, none in the set (neighbours
  // are joined). Reserve first.
  void AddRuns(const Run* runs, size_t n) noexcept;
  // Removes the highest run when it ends at end (the pages below end all
  // belong to the set down to its first page); *run gets it. Puts it back
  // with PutBackTop, without allocating.
  bool TakeTopRunEndingAt(PageNo end, Run* run) noexcept;
  void PutBackTop(Run run) noexcept;
  // Takes the lowest count pages of the lowest run that has count pages and
  // starts below below; *first gets the first.
  bool TakeRun(uint32_t count, PageNo below, PageNo* first) noexcept;
  void Clear() noexcept;

  size_t Pages() const { return pages_; }
  size_t RunCount() const { return runs_.size(); }
  const std::vector<Run>& runs() const { return runs_; }

 private:
  // Merges runs_ with the descending runs next(i) for i < n into spare_,
  // joining neighbours, and makes the result runs_.
  template <typename NextRun>
  void MergeIn(size_t n, NextRun next) noexcept;

  std::vector<Run> runs_;   // descending, none touching: the lowest page is at the back
  std::vector<Run> spare_;  // the target of the next merge, with room reserved
  size_t pages_ = 0;
};

class FreeList {
 public:
  // Starts from the pages that no state in the file uses.
  void Reset(std::vector<PageRuns::Run> free);
  // At a writer's open: the free pages may still be read by readers of
  // states before released_by (the state open found): they wait for Unpin.
  void PinReusable(uint64_t released_by);

  // Everything committed so far is on stable storage: the pages waiting for
  // a sync wait now only for readers (or for the next sync, when memory is
  // short).
  void Synced();

  // Whether a reader holds a snapshot of a commit in [first, last]; true
  // when the system cannot tell (the pages then wait, which is safe).
  using SnapshotProbe = std::function<bool(uint64_t first, uint64_t last)>;
  // Makes reusable the pages that no reader's snapshot can read, as held
  // says. Call it only once a state newer than every waiting page's
  // releasing commit is published (readers adopt published states only).
  // Probes at most 1 + kMaxHeldSpans + kMaxFindProbes times.
  void Unpin(const SnapshotProbe& held);

  // Pages that no state which can come back will use once the next meta is
  // synced, with nothing written before that (a clean meta's log): reusable
  // now, so that the meta can cut them off the end. May throw
  // std::bad_alloc (nothing added).
  void AddReusable(PageNo first, uint32_t count);

  size_t ReusableCount() const { return reusable_.Pages(); }
  // The page count of a file of page_count pages once the reusable pages
  // at its end are cut off; they leave the list.
  uint32_t CutTail(uint32_t page_count) noexcept;
  // Pages free in the newest state that wait, for a sync or for readers.
  size_t WaitingCount() const { return AfterSyncCount() + PinnedCount(); }
  // Of those, the ones the last synced state uses: they wait for a sync.
  size_t AfterSyncCount() const;
  // The ones waiting for readers only.
  size_t PinnedCount() const;
  // The runs the sets keep: what the free list's memory follows.
  size_t RunCount() const;
  // The spans of old states found held, and the groups of pages waiting
  // for them: at most kMaxHeldSpans, and one group per pair of spans.
  size_t HeldSpanCount() const { return held_.size(); }
  size_t GroupCount() const { return for_readers_.size(); }

  // Held old states are kept apart up to this many spans; beyond, the
  // closest are joined.
  static constexpr size_t kMaxHeldSpans = 16;
  // The probes one Unpin may spend finding which newly old states are held
  // (about 2 log2 of the commits since the last Unpin, per held state).
  static constexpr int kMaxFindProbes = 64;

  // Pages first to first + count - 1, written by commit born.
  struct Freed {
    PageNo first;
    uint32_t count;
    uint64_t born;
  };
  // Pages released by commit released_by: a page born b may be read by
  // the states b to released_by - 1.
  struct Batch {
    uint64_t released_by = 0;
    std::vector<Freed> runs;
  };
  // Released pages that wait while a reader holds a state in [first, last]
  // (the ends of held spans).
  struct Group {
    uint64_t first = 0;
    uint64_t last = 0;
    PageRuns pages;
  };
  // Commits [first, last], some of which a reader may hold. Settled: each
  // held state found alone (or such spans joined); else a range a look had
  // no probes left for.
  struct Span {
    uint64_t first;
    uint64_t last;
    bool settled;
  };

 private:
  friend class FreeListChanges;
  // Finds the held states in [known_below_, below - 1] (they are old now)
  // as spans, and narrows spans left wide, with at most *budget probes.
  // May throw std::bad_alloc (known_below_ then stays when it was below).
  void FindHeld(uint64_t below, const SnapshotProbe& held, int* budget);
  // Appends the spans held in [first, last] to *found, halving.
  void FindHeldIn(uint64_t first, uint64_t last, const SnapshotProbe& held, int* budget,
                  std::vector<Span>* found);
  // Drops the spans no reader holds any more, and joins the closest while
  // there are too many. Without held, only joins.
  void RefreshHeld(const SnapshotProbe* held);
  // The group a page of [first, last] waits in: the ends of the first and
  // the last span it meets; false when it meets none (reusable). *settled
  // (when asked) tells whether all of those spans are.
  bool GroupFor(uint64_t first, uint64_t last, uint64_t* group_first, uint64_t* group_last,
                bool* settled) const;
  // Files batch's pages in their groups, or makes them reusable, leaving
  // in it those that meet an unsettled span; false when memory is short
  // (nothing moved).
  bool Sort(Batch* batch);
  // Files each group again under the spans now held, joining groups that
  // wait for the same; groups that wait for nobody become reusable.
  void Regroup() noexcept;

  PageRuns reusable_;               // reusable now
  std::vector<Batch> after_sync_;   // used by the last synced state
  std::vector<Batch> to_sort_;      // free for crashes, not yet filed under the readers
  std::vector<Group> for_readers_;  // free for crashes; readers may read them
  // The states below known_below_ that readers may hold, in spans in
  // ascending order, apart: a state in none of them is held by nobody and
  // never will be.
  std::vector<Span> held_;
  uint64_t known_below_ = 0;
};

// The free-list changes of one commit in progress. Not applied, they are
// given back when the object goes.
class FreeListChanges {
 public:
  // synced_txn: the last commit known durable.
  FreeListChanges(FreeList* list, uint64_t synced_commit)
      : list_(list), synced_commit_(synced_commit) {}
  ~FreeListChanges() { GiveBack(); }
  FreeListChanges(const FreeListChanges&) = delete;
  FreeListChanges& operator=(const FreeListChanges&) = delete;

  // Takes a reusable page for the commit; false when none.
  bool Take(PageNo* page);
  // Takes a run of count reusable pages starting below below (the lowest
  // such run); false when none. May throw std::bad_alloc (nothing taken).
  bool TakeRun(uint32_t count, PageNo below, PageNo* first);
  // FreeList::CutTail, for the commit.
  uint32_t CutTail(uint32_t page_count) noexcept;
  size_t ReusableCount() const { return list_->ReusableCount(); }
  // The commit no longer uses page, which commit page_txn wrote.
  void Release(PageNo page, uint64_t page_txn);
  // Makes room for what Apply moves, so that Apply cannot fail. Call it
  // once the releases are staged and before the commit's meta is written.
  void Prepare();
  // The commit's meta, of commit txn, is written: the commit happened.
  void Apply(uint64_t txn) noexcept;

 private:
  void GiveBack() noexcept;

  FreeList* list_;
  uint64_t synced_commit_;
  std::vector<PageNo> taken_;                  // taken by the commit, in order
  std::vector<PageNo> taken_run_;              // taken by TakeRun
  PageRuns::Run cut_{0, 0};                    // the free pages at the end, cut off
  std::vector<FreeList::Freed> released_old_;  // used by the last synced state, a page each
  FreeList::Batch prepared_;                   // released_old_'s batch, with room made
  std::vector<PageNo> released_new_;           // written since the last sync
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_FREELIST_H
