// The relocation, for compaction: every page of the next state at or above
// the boundary moves to a free page below it, and the branches on the path
// to each are copied to name the moved pages (like every page this fold
// builds, the copies take the lowest free pages, in the order of a walk
// that places children before their parent). It runs after the merge, over
// the tree the merge made: its pages are the tree's own and those the
// merge built. Every branch is read; a leaf only when it moves.
#include "fold.h"

namespace qkbt {

Status Fold::Relocate() {
  if (next_.root.page == 0) return Status::kOk;
  built_.clear();
  for (size_t i = 0; i < staged_.size(); ++i) built_.emplace(staged_[i].first, i);
  for (const size_t i : spare_) built_.erase(staged_[i].first);
  Piece root = InNextState(next_.root);
  bool moved = false;
  const Status s = RelocateSubtree(1, &root, &moved);
  built_.clear();
  if (s != Status::kOk) return s;
  if (moved) next_.root = root.ref;
  return Status::kOk;
}

Status Fold::RelocateSubtree(size_t level, Piece* piece, bool* moved) {
  *moved = false;
  const PageType type = TypeAtLevel(level, next_.depth);
  if (type == PageType::kLeaf && !Moves(piece->ref.page)) return Status::kOk;
  PageRef page;
  Status s = PageOf(*piece, type, &page);
  if (s != Status::kOk) return s;
  const PageView view(page->data);
  std::shared_ptr<PageImage> image;
  if (type == PageType::kLeaf) {
    image = std::make_shared_for_overwrite<PageImage>();
    PageBuilder builder(image->data, PageType::kLeaf, next_.txn);
    builder.AddCells(view, 0, view.Count(), page->packed);
    builder.Finish();
  } else {
    // The children first; the branch is copied when one of them moved or
    // it moves itself.
    std::vector<BranchCell> cells;
    AppendBranchCells(view, &cells);
    bool child_moved = false;
    for (BranchCell& cell : cells) {
      Piece child = InNextState(cell.child);
      bool moved_here = false;
      s = RelocateSubtree(level + 1, &child, &moved_here);
      if (s != Status::kOk) return s;
      if (moved_here) cell = {cell.key, child.ref, nullptr};
      child_moved = child_moved || moved_here;
    }
    if (!child_moved && !Moves(piece->ref.page)) return Status::kOk;
    image = std::make_shared_for_overwrite<PageImage>();
    BuildBranch(cells, 0, cells.size(), next_.txn, image->data);
  }
  GiveUp(*piece);
  s = StagePage(image, piece);
  if (s != Status::kOk) return s;
  *moved = true;
  return Status::kOk;
}

Fold::Piece Fold::InNextState(const ChildRef& ref) const {
  Piece piece;
  piece.ref = ref;
  if (built_.empty()) return piece;
  const auto it = built_.find(ref.page);
  if (it != built_.end()) {
    piece.image = staged_[it->second].second;
    piece.staged = it->second;
  }
  return piece;
}

}  // namespace qkbt
