// The rebalance: pages that lost keys and fell under the fill threshold
// (NeedsJoin, JoinsWithNeighbour) are joined with a neighbour under the same
// parent, and a root branch with one child gives way to it. Pages are only
// ever joined under one parent, so every leaf stays at the same depth.
#include "fold.h"

namespace qkbt {

Status Fold::Rebalance(PageType type, std::vector<Piece>* children) {
  for (size_t i = 0; i < children->size();) {
    const Piece& piece = (*children)[i];
    // Only pages this fold built can have fallen under (a kept page is as
    // it was).
    bool join = false;
    if (children->size() >= 2 && piece.image != nullptr) {
      const PageView view(piece.image->data);
      const size_t used = piece.lost_keys ? view.UsedBytes() : 0;
      switch (NeedsJoin(type, piece.lost_keys, view.Count(), used)) {
        case JoinNeed::kNone:
          break;
        case JoinNeed::kJoin:
          join = true;
          break;
        case JoinNeed::kJoinIfPairSmall: {
          const Piece& other = (*children)[i + 1 < children->size() ? i + 1 : i - 1];
          size_t other_used = 0;
          Status s = UsedBytes(other, type, &other_used);
          if (s != Status::kOk) return s;
          join = JoinsWithNeighbour(used, other_used);
          break;
        }
      }
    }
    if (!join) {
      ++i;
      continue;
    }
    // With the right neighbour, or the left one for the last page.
    const size_t left = i + 1 < children->size() ? i : i - 1;
    std::vector<Piece> joined;
    const Piece& a = (*children)[left];
    const Piece& b = (*children)[left + 1];
    Status s = type == PageType::kLeaf ? Join<LeafCell>(type, a, b, &joined)
                                       : Join<BranchCell>(type, a, b, &joined);
    if (s != Status::kOk) return s;
    children->erase(children->begin() + static_cast<std::ptrdiff_t>(left),
                    children->begin() + static_cast<std::ptrdiff_t>(left) + 2);
    children->insert(children->begin() + static_cast<std::ptrdiff_t>(left), joined.begin(),
                     joined.end());
    // One page that is still small meets its next neighbour; two are each
    // about half full.
    i = left;
  }
  return Status::kOk;
}

Status Fold::UsedBytes(const Piece& piece, PageType type, size_t* used) {
  PageRef page;
  Status s = PageOf(piece, type, &page);
  if (s == Status::kOk) *used = PageView(page->data).UsedBytes();
  return s;
}

template <typename Cell>
Status Fold::Join(PageType type, const Piece& left, const Piece& right,
                  std::vector<Piece>* joined) {
  std::vector<Cell> cells;
  for (const Piece* piece : {&left, &right}) {
    PageRef page;
    Status s = TakeApart(*piece, type, &page);
    if (s != Status::kOk) return s;
    const PageView view(page->data);
    if constexpr (std::is_same_v<Cell, LeafCell>) {
      AppendLeafCells(view, &cells);
    } else {
      const size_t first = cells.size();
      AppendBranchCells(view, &cells);
      // The right page's first cell takes its separator in the parent: its
      // own key is left out, and it no longer comes first.
      if (piece == &right) cells[first] = {right.first_key, view.Child(0), nullptr};
    }
  }
  const KeyView separator = left.first_key;
  Status s = Split(cells, false, joined);
  if (s != Status::kOk) return s;
  for (Piece& piece : *joined) piece.lost_keys = true;
  (*joined)[0].first_key = separator;
  return Status::kOk;
}

void Fold::CollapseRoot(Piece* root) {
  while (next_.depth > 1 && root->image != nullptr && PageView(root->image->data).Count() == 1) {
    const ChildRef child = PageView(root->image->data).Child(0);
    Discard(*root);
    // The child is this fold's own page, or one the tree keeps.
    *root = PieceAt(child);
    --next_.depth;
  }
}

template Status Fold::Join<LeafCell>(PageType, const Piece&, const Piece&, std::vector<Piece>*);
template Status Fold::Join<BranchCell>(PageType, const Piece&, const Piece&, std::vector<Piece>*);

}  // namespace qkbt
