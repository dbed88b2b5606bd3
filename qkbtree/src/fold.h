// One commit in the making: the pending operations (inserts, deletes,
// updates), in key order, go into copies of the leaves whose ranges hold
// them and of every branch above those (a page is copied once however many
// operations it takes), and the copies, the log's new pages and the next
// meta are written in one go.
//
// A fold runs in passes, each in a file of its own:
// - the merge (fold_merge.cpp) takes the operations into copies of the
//   pages whose ranges hold them; a leaf that overflows shares its cells
//   with an untouched neighbour or splits, and so does a branch above it;
// - the rebalance (fold_rebalance.cpp), run on the children of each branch
//   the merge rebuilds before that branch is built, keeps pages that lost
//   keys from running empty: a page under a quarter full (a branch with a
//   single child, whatever its fill) is joined with a neighbour under the
//   same parent and the two rebuilt as one page, or two when they do not
//   fit in one (under half full, it is joined when the two fit in three
//   quarters of a page); a subtree left without keys goes; a root branch
//   with one child gives way to it (the tree loses a level), and a tree
//   without keys is empty again (no root, depth 0);
// - the relocation (fold_relocation.cpp), for compaction only, walks the
//   tree the merge made and moves every page at or above a boundary below
//   it, with the branches on the path to each;
// - the write (fold_write.cpp) puts the staged pages and the meta on disk.
// The pages a fold builds, reads and gives up are kept in fold_pages.cpp.
//
// A Fold owns everything the commit stages: the next meta, the pages built
// for it, the pages read for it (cells of the staged pages point into them
// until they are built), the write buffer, and its changes to the free
// list. A fold that is not written gives back the pages it took when it
// goes; the tree it was made from does not change until Write succeeds.
#ifndef QKBTREE_SRC_FOLD_H
#define QKBTREE_SRC_FOLD_H

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "change_log.h"
#include "env.h"
#include "freelist.h"
#include "meta.h"
#include "page.h"
#include "page_cache.h"
#include "page_source.h"
#include "rebuild.h"

namespace qkbt {

class Fold {
 public:
  // A fold of the state base (the tree's newest), whose last durable commit
  // is synced_txn. Pages are read through reader and the pages built are
  // put in cache.
  Fold(PageReader* reader, PageCache* cache, FreeList* free_list, const Meta& base,
       uint64_t synced_txn);
  Fold(const Fold&) = delete;
  Fold& operator=(const Fold&) = delete;

  // Takes the operations [begin, end), in key order, into the next state:
  // an insert's key must be absent from the tree, a delete's or update's
  // present (kCorrupt otherwise). Then, after RelocateFrom, moves pages.
  Status MergeOps(PendingIt begin, PendingIt end);
  // Places the log: gives it a run of wanted pages when it has fewer or
  // more than twice as many, and moves it down to the lowest run of free
  // pages that holds it when free pages make up a quarter of the file (a
  // log above them would keep the file from shrinking). A new run is taken
  // from the free pages, or at the end of the file; the old one is free
  // after the next sync. move: the log must leave its run whatever its size
  // (the last synced state's log holds records that a crash would replay).
  // false when the log has no pages and gets none.
  bool PlaceLog(uint32_t wanted, bool move = false);
  // Makes this fold also move every page at or above boundary (tree pages
  // and the log) to free pages below it, so that the file can be cut there
  // (see WriterSession::Compact). Call before MergeOps, which then runs even with no
  // operations; branches are read throughout, and rewritten only on the
  // path to a page that moves.
  void RelocateFrom(PageNo boundary) { relocate_from_ = boundary; }
  // The commit that first named the base's log pages (0: unknown): the
  // states a reader may hold that read them begin there.
  void SetLogRunCommit(uint64_t commit) { log_run_commit_ = commit; }
  // Writes the staged pages, zeros over a log new in this fold, and the
  // next meta (with salt as its log salt) into slot; then syncs when sync.
  // kIoError when a write or sync fails (the file then holds some of it).
  // On success the free list takes the fold's changes.
  Status Write(File* file, int slot, uint64_t salt, bool sync);

  const Meta& next() const { return next_; }

 private:
  // One page of the next state under a branch being rebuilt: its lowest
  // key (the separator its parent gets) and where it lives.
  struct Piece {
    KeyView first_key;
    ChildRef ref;
    // A page this fold built, and its place in staged_; null for a page of
    // the tree kept as it is.
    std::shared_ptr<PageImage> image;
    size_t staged = 0;
    // A kept page's cell in its old parent, copied whole into the new one.
    const uint8_t* cell = nullptr;
    // Built from a range that lost keys: it may be under the fill threshold.
    bool lost_keys = false;
  };

  // ---- The merge (fold_merge.cpp) ----
  // A leaf with its operations: the page that replaces it when they fit
  // (pieces), otherwise its cells in order, for sharing or splitting; neither
  // when it has no cells left.
  struct LeafMerge {
    std::vector<Piece> pieces;
    std::vector<LeafCell> cells;
    bool append = false;  // every new cell comes after the tree's last key
  };
  // What becomes of each child of a branch in this fold.
  struct ChildOutcome {
    enum class Kind {
      kKept,      // unchanged: the parent keeps its cell
      kReplaced,  // pieces take its place, the first under separator
      kJoined,    // its cells went into a neighbour's pages
    };
    Kind kind = Kind::kKept;
    KeyView separator;
    std::vector<Piece> pieces;  // none: the child lost all its keys
  };
  // Which untouched neighbour of an overflowing leaf shares its cells.
  enum class Side { kNone, kRight, kLeft };

  // Merges the operations [begin, end), at least one, into the tree; *pieces
  // are the pages that take the root's place, in key order (none: the tree
  // lost every key).
  Status MergeTree(PendingIt begin, PendingIt end, std::vector<Piece>* pieces);
  // Merges the operations [begin, end), at least one, which all fall in the
  // range of the branch page ref names (at level), into a copy of that
  // subtree; *pieces are the pages that replace it, in key order.
  // rightmost: its range has no upper bound.
  Status MergeBranch(const ChildRef& ref, size_t level, PendingIt begin, PendingIt end,
                     bool rightmost, std::vector<Piece>* pieces);
  // For a branch whose children are leaves: merges each child that takes
  // operations (ranges[i] to ranges[i + 1]), sharing or splitting the ones
  // that overflow; fills *outcomes.
  Status MergeLeafChildren(const PageView& parent, const std::vector<PendingIt>& ranges,
                           bool rightmost, std::vector<ChildOutcome>* outcomes);
  // Merges the operations [begin, end) into the leaf ref names; see
  // LeafMerge.
  Status MergeLeaf(const ChildRef& ref, PendingIt begin, PendingIt end, bool rightmost,
                   LeafMerge* merge);
  // An overflowing leaf (child index of parent, its cells in *cells) takes
  // in the cells of a neighbour that outcomes show kept, the right one
  // first, when the two fit in two pages with room to spare (random loads
  // then fill their leaves to about four fifths rather than two thirds).
  // *side says which one did, if any.
  Status ShareWithNeighbour(const PageView& parent, int index,
                            const std::vector<ChildOutcome>& outcomes, std::vector<LeafCell>* cells,
                            Side* side);
  // The pages under a branch for what became of its children, in order
  // (the outcomes' pieces move there).
  static std::vector<Piece> ChildPieces(const PageView& parent,
                                        std::vector<ChildOutcome>* outcomes);
  // Makes pieces, the pages that take the root's place, the root of the
  // next state: a tree level above them while there are several, then
  // CollapseRoot.
  Status SetRoot(std::vector<Piece> pieces);

  // ---- The rebalance (fold_rebalance.cpp) ----
  // Joins each page of children (of type) that fell under the fill
  // threshold with a neighbour, until none is left or one page remains.
  Status Rebalance(PageType type, std::vector<Piece>* children);
  // Rebuilds two neighbouring pages as one, or two when they do not fit.
  template <typename Cell>
  Status Join(PageType type, const Piece& left, const Piece& right, std::vector<Piece>* joined);
  // The bytes the cells of the page piece names take.
  Status UsedBytes(const Piece& piece, PageType type, size_t* used);
  // A root branch with one child gives way to it.
  void CollapseRoot(Piece* root);

  // ---- The relocation (fold_relocation.cpp) ----
  // Moves every page of the next state at or above relocate_from_ below it.
  Status Relocate();
  // Moves the pages at or above relocate_from_ in the subtree *piece names
  // (at level); *moved: *piece now names a copy of its page.
  Status RelocateSubtree(size_t level, Piece* piece, bool* moved);
  // The piece that names ref in the next state: a page the merge built
  // there (found in built_), or the tree's own.
  Piece InNextState(const ChildRef& ref) const;
  bool Moves(PageNo page) const { return relocate_from_ != 0 && page >= relocate_from_; }

  // ---- The pages a fold builds, reads and gives up (fold_pages.cpp) ----
  // Builds cells, in order, into as many pages as they need (see
  // SplitPoints) and stages them; *pieces are those pages.
  template <typename Cell>
  Status Split(const std::vector<Cell>& cells, bool append, std::vector<Piece>* pieces);
  // Places a built page at a free page (or the end of the file) and stages
  // it for writing; sets piece's ref, image and staged.
  Status StagePage(const std::shared_ptr<PageImage>& image, Piece* piece);
  // The page a piece names: the fold's own image, or the tree's page.
  Status PageOf(const Piece& piece, PageType type, PageRef* page);
  // PageOf, for a page whose cells go into pages built in its place: the
  // next state no longer uses it.
  Status TakeApart(const Piece& piece, PageType type, PageRef* page);
  // The next state no longer uses the page piece names.
  void GiveUp(const Piece& piece);
  // A page this fold built that the next state does not use after all: its
  // place is staged again for the next page built, or freed at the commit.
  void Discard(const Piece& piece);
  // The piece that names ref: the fold's own page when it built one there.
  Piece PieceAt(const ChildRef& ref) const;
  // ReadPage, keeping the page alive until the fold is written.
  Status ReadSource(const ChildRef& ref, PageType type, PageRef* page);
  // The old page ref names is no longer used by the next state.
  void Release(const ChildRef& ref) { free_changes_.Release(ref.page, ref.txn); }

  // ---- The write (fold_write.cpp) ----
  Status WritePages(File* file);

  PageReader* reader_;
  PageCache* cache_;
  const Meta base_;
  Meta next_;
  FreeListChanges free_changes_;
  std::vector<std::pair<PageNo, std::shared_ptr<PageImage>>> staged_;
  std::vector<size_t> spare_;          // staged_ places of discarded pages
  std::vector<PageRef> sources_;       // pages read, and discarded images: cells point into them
  std::vector<uint8_t> write_buffer_;  // runs of staged pages, written at once
  PageNo relocate_from_ = 0;           // 0: no page moves for its own sake
  uint64_t log_run_commit_ = 0;        // see SetLogRunCommit
  // During the relocation: the staged_ places of the pages the merge built
  // (none in a fold that only relocates), by page.
  std::unordered_map<PageNo, size_t> built_;
};

// Writes meta into meta slot slot (0 or 1).
Status WriteMeta(File* file, int slot, const Meta& meta);

}  // namespace qkbt

#endif  // QKBTREE_SRC_FOLD_H
