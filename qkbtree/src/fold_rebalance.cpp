// Rebalancing a fold: pages that lost keys and fell under a quarter full
// are joined with a neighbour under the same parent, and a root branch with
// one child gives way to it. Pages are only ever joined under one parent,
// so every leaf stays at the same depth.
#include <algorithm>

#include "fold.h"

namespace qkbt {

namespace {

// A page that lost keys and holds less than this is joined with a
// neighbour (a quarter, as bbolt does); one that holds less than kJoinBelow
// only when the two take at most kJoinedAtMost together, so that a join
// does not make a page that the next inserts split again.
constexpr size_t kFillThreshold = PageBuilder::kCapacity / 4;
constexpr size_t kJoinBelow = PageBuilder::kCapacity / 2;
constexpr size_t kJoinedAtMost = PageBuilder::kCapacity * 3 / 4;

// The cells of page as they are; for a branch page that follows another in
// the join (first_key: its separator in the parent), cell 0 takes that key,
// since its own is left out.
void AppendCells(const PageView& page, bool following, KeyView first_key,
                 std::vector<LeafCell>* cells) {
  (void)following;
  (void)first_key;
  AppendLeafCells(page, cells);
}

void AppendCells(const PageView& page, bool following, KeyView first_key,
                 std::vector<BranchCell>* cells) {
  for (int i = 0; i < page.Count(); ++i) {
    if (i == 0 && following) {
      cells->push_back({first_key, page.Child(0), nullptr});
    } else {
      cells->push_back({page.Key(i), page.Child(i), page.CellData(i)});
    }
  }
}

}  // namespace

Status Fold::Rebalance(PageType type, std::vector<Piece>* children) {
  for (size_t i = 0; i < children->size();) {
    const Piece& piece = (*children)[i];
    // Only pages this fold built can have fallen under (a kept page is as
    // it was), and only those that lost keys, or a branch with one child.
    bool join = false;
    if (children->size() >= 2 && piece.image != nullptr &&
        (piece.shrunk || type == PageType::kBranch)) {
      const PageView view(piece.image->data);
      const size_t used = piece.shrunk ? view.UsedBytes() : kJoinBelow;
      if (type == PageType::kBranch && view.Count() < 2) {
        join = true;
      } else if (used < kFillThreshold) {
        join = true;
      } else if (used < kJoinBelow) {
        // Half empty: joined when the two fit in one page with room to
        // spare, so that pages that lost most of their keys end up fuller
        // than a quarter without a join that would split again soon.
        const Piece& other = (*children)[i + 1 < children->size() ? i + 1 : i - 1];
        size_t other_used = 0;
        Status s = UsedBytes(other, type, &other_used);
        if (s != Status::kOk) return s;
        join = used + other_used <= kJoinedAtMost;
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
  if (piece.image != nullptr) {
    *used = PageView(piece.image->data).UsedBytes();
    return Status::kOk;
  }
  PageRef page;
  Status s = ReadSource(piece.ref, type, &page);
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
    AppendCells(PageView(page->data), piece == &right, right.first_key, &cells);
  }
  const KeyView separator = left.first_key;
  Status s = Split(cells, false, joined);
  if (s != Status::kOk) return s;
  for (Piece& piece : *joined) piece.shrunk = true;
  (*joined)[0].first_key = separator;
  return Status::kOk;
}

Status Fold::TakeApart(const Piece& piece, PageType type, PageRef* page) {
  if (piece.image != nullptr) {
    *page = piece.image;
    Discard(piece);
    return Status::kOk;
  }
  Status s = ReadSource(piece.ref, type, page);
  if (s == Status::kOk) Release(piece.ref);
  return s;
}

void Fold::Discard(const Piece& piece) {
  // Cells built from it may still point into the image.
  sources_.push_back(piece.image);
  spare_.push_back(piece.staged);
}

Status Fold::CollapseRoot(Piece* root) {
  while (next_.depth > 1 && root->image != nullptr && PageView(root->image->data).Count() == 1) {
    const ChildRef child = PageView(root->image->data).Child(0);
    Discard(*root);
    Piece next;
    next.ref = child;
    // The child is this fold's own page, or one the tree keeps.
    for (size_t i = 0; i < staged_.size(); ++i) {
      if (staged_[i].first == child.page &&
          std::find(spare_.begin(), spare_.end(), i) == spare_.end()) {
        next.image = staged_[i].second;
        next.staged = i;
      }
    }
    *root = next;
    --next_.depth;
  }
  return Status::kOk;
}

template Status Fold::Join<LeafCell>(PageType, const Piece&, const Piece&, std::vector<Piece>*);
template Status Fold::Join<BranchCell>(PageType, const Piece&, const Piece&, std::vector<Piece>*);

}  // namespace qkbt
