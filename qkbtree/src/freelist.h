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
// A commit stages its changes (Take, Release) and then either applies them
// (Prepare, then Commit) or rolls them back (Abort).
#ifndef QKBTREE_SRC_FREELIST_H
#define QKBTREE_SRC_FREELIST_H

#include <cstdint>
#include <vector>

#include "page.h"

namespace qkbt {

class FreeList {
 public:
  // Starts from the pages that no state in the file uses.
  void Reset(std::vector<PageNo> free);

  // Takes a reusable page for the commit in progress; false when none.
  bool Take(PageNo* page);
  // The commit in progress no longer uses page, which commit page_txn wrote.
  void Release(PageNo page, uint64_t page_txn, uint64_t synced_txn);

  // Makes room for what Commit will move, so Commit cannot fail. Call it
  // once the commit's releases are staged and before its meta is written.
  void Prepare();
  // The commit's meta is written (the commit happened) or it was given up.
  void Commit();
  void Abort();
  // Everything committed so far is on stable storage.
  void Synced();

  size_t ReusableCount() const { return free_.size(); }
  size_t WaitingCount() const { return after_sync_.size(); }

 private:
  std::vector<PageNo> free_;          // reusable now
  std::vector<PageNo> after_sync_;    // used by the last synced state
  std::vector<PageNo> taken_;         // staged: taken by the commit in progress
  std::vector<PageNo> released_old_;  // staged: used by the last synced state
  std::vector<PageNo> released_new_;  // staged: written since the last sync
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_FREELIST_H
