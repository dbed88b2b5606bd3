// The fold's passes in order (see fold.h), the root of the next state, and
// the place of the log.
#include "fold.h"

#include <iterator>

namespace qkbt {

Fold::Fold(PageReader* reader, PageCache* cache, FreeList* free_list, const Meta& base,
           uint64_t synced_txn)
    : reader_(reader),
      cache_(cache),
      base_(base),
      next_(base),
      free_changes_(free_list, synced_txn) {
  next_.txn = base.txn + 1;
  next_.version = kFormatVersion;  // every meta is written in today's version
  next_.synced_txn = synced_txn;
  // Free pages at the end of the file that no state which can come back
  // uses are no longer counted: the file shrinks once a synced meta says so.
  next_.page_count = free_changes_.CutTail(base.page_count);
}

Status Fold::MergeOps(PendingIt begin, PendingIt end) {
  if (begin != end) {
    std::vector<Piece> pieces;
    Status s = MergeTree(begin, end, &pieces);
    if (s != Status::kOk) return s;
    uint64_t inserts = 0, deletes = 0;
    for (PendingIt it = begin; it != end; ++it) {
      if (it->second.kind == ChangeKind::kInsert) ++inserts;
      if (it->second.kind == ChangeKind::kDelete) ++deletes;
    }
    s = SetRoot(std::move(pieces));
    if (s != Status::kOk) return s;
    // Only a walk of every leaf (the check's) confirms the meta's count. A
    // count that cannot be this tree's (fewer entries than the deletes
    // take, none left beside a root, some left without one) came with a
    // forged or damaged meta; a meta written with it would be refused by
    // the next open, and acknowledged changes lost with it. The change
    // fails instead, writing nothing.
    if (deletes > next_.entries + inserts) return Status::kCorrupt;
    next_.entries = next_.entries + inserts - deletes;
    if ((next_.root.page == 0) != (next_.entries == 0)) return Status::kCorrupt;
  }
  return relocate_from_ != 0 ? Relocate() : Status::kOk;
}

Status Fold::MergeTree(PendingIt begin, PendingIt end, std::vector<Piece>* pieces) {
  if (base_.root.page == 0) {
    // An empty tree: the inserts, in order, make up its leaves.
    std::vector<LeafCell> cells;
    cells.reserve(static_cast<size_t>(std::distance(begin, end)));
    for (PendingIt it = begin; it != end; ++it) {
      if (it->second.kind != ChangeKind::kInsert) return Status::kCorrupt;
      cells.push_back({it->first, it->second.record, nullptr});
    }
    next_.depth = 1;
    return Split(cells, true, pieces);
  }
  if (base_.depth == 1) {
    LeafMerge merge;
    Status s = MergeLeaf(base_.root, begin, end, true, &merge);
    if (s != Status::kOk) return s;
    *pieces = std::move(merge.pieces);
    return pieces->empty() ? Split(merge.cells, merge.append, pieces) : Status::kOk;
  }
  return MergeBranch(base_.root, 1, begin, end, true, pieces);
}

Status Fold::SetRoot(std::vector<Piece> pieces) {
  if (pieces.empty()) {
    // Every key is gone: the tree is empty again.
    next_.root = ChildRef{};
    next_.depth = 0;
    return Status::kOk;
  }
  // A root that split: the tree grows a level (or more, when a large fold
  // meets a small tree).
  while (pieces.size() > 1) {
    std::vector<BranchCell> cells;
    cells.reserve(pieces.size());
    for (const Piece& piece : pieces) cells.push_back({piece.first_key, piece.ref, nullptr});
    std::vector<Piece> above;
    Status s = Split(cells, false, &above);
    if (s != Status::kOk) return s;
    pieces = std::move(above);
    ++next_.depth;
  }
  CollapseRoot(&pieces[0]);
  next_.root = pieces[0].ref;
  return Status::kOk;
}

bool Fold::PlaceLog(uint32_t wanted, bool move) {
  const bool grow = wanted > next_.log_pages;
  const bool shrink = next_.log_pages != 0 && next_.log_pages > 2 * wanted;
  const bool lower = next_.log_pages != 0 &&
                     (free_changes_.ReusableCount() >= size_t{next_.page_count} / 4 ||
                      (relocate_from_ != 0 && next_.log_page + next_.log_pages > relocate_from_));
  move = move && next_.log_pages != 0;
  if (!grow && !shrink && !lower && !move) return next_.log_pages != 0;
  const uint32_t pages = grow || shrink ? wanted : next_.log_pages;
  // A run of free pages below the log (anywhere, when it changes size or
  // must move).
  const PageNo below = grow || shrink || move ? next_.page_count : next_.log_page;
  PageNo first = 0;
  if (!free_changes_.TakeRun(pages, below, &first)) {
    if (!grow && !move) return true;
    if (uint64_t{next_.page_count} + pages > kMaxPageCount) return next_.log_pages != 0;
    first = next_.page_count;
    next_.page_count += pages;
  }
  for (uint32_t i = 0; i < next_.log_pages; ++i) {
    free_changes_.Release(next_.log_page + i, log_run_commit_);
  }
  next_.log_page = first;
  next_.log_pages = pages;
  return true;
}

}  // namespace qkbt
