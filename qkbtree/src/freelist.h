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
// commit w and released by commit c belongs to the states w to c - 1, so
// once a sync has made it free for crashes it still waits, in a group with
// the lowest w of its pages and c, until a probe finds no reader holding a
// state in [w, c - 1] (Unpin). A reader stalled on one state thus keeps
// only the pages of that state, never every page released after it.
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

  // Whether a reader holds a snapshot of a commit in [first, last].
  using SnapshotProbe = std::function<bool(uint64_t first, uint64_t last)>;
  // Makes reusable the groups of pages that no reader's snapshot can read,
  // as held says. Call it only once a state newer than every group's
  // releasing commit is published (readers adopt published states only).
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

  // Pages released by commit released_by, written by commits first_txn and
  // later: the states first_txn to released_by - 1 may read them.
  struct Group {
    uint64_t first_txn = 0;
    uint64_t released_by = 0;
    PageRuns pages;
  };

 private:
  friend class FreeListChanges;
  // Joins the oldest groups when there are many, so that a probe per
  // group stays cheap (the joined interval covers both: still safe).
  static void Bound(std::vector<Group>* groups) noexcept;

  PageRuns reusable_;               // reusable now
  std::vector<Group> after_sync_;   // used by the last synced state
  std::vector<Group> for_readers_;  // free for crashes; readers may read them
};

// The free-list changes of one commit in progress. Not applied, they are
// given back when the object goes.
class FreeListChanges {
 public:
  // synced_txn: the last commit known durable.
  FreeListChanges(FreeList* list, uint64_t synced_txn) : list_(list), synced_txn_(synced_txn) {}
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
  uint64_t synced_txn_;
  std::vector<PageNo> taken_;                     // taken by the commit, in order
  std::vector<PageNo> taken_run_;                 // taken by TakeRun
  PageRuns::Run cut_{0, 0};                       // the free pages at the end, cut off
  std::vector<PageNo> released_old_;              // used by the last synced state
  uint64_t released_old_first_txn_ = UINT64_MAX;  // the oldest commit that wrote one
  FreeList::Group prepared_;                      // released_old_'s group, with room made
  std::vector<PageNo> released_new_;              // written since the last sync
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_FREELIST_H
