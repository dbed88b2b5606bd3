#include "rebuild.h"

namespace qkbt {

void AppendLeafCells(const PageView& leaf, std::vector<LeafCell>* cells) {
  cells->reserve(cells->size() + static_cast<size_t>(leaf.Count()));
  for (int i = 0; i < leaf.Count(); ++i) cells->push_back({leaf.Key(i), 0, leaf.CellData(i)});
}

void AppendBranchCells(const PageView& branch, std::vector<BranchCell>* cells) {
  cells->reserve(cells->size() + static_cast<size_t>(branch.Count()));
  for (int i = 0; i < branch.Count(); ++i) {
    cells->push_back({branch.Key(i), branch.Child(i), branch.CellData(i)});
  }
}

bool FitsWithNeighbour(size_t own, size_t theirs, uint32_t key_width) {
  // An even cut leaves each half at most half the bytes plus one cell.
  const size_t largest = PageBuilder::LeafCellSize(KeyView()) + key_width;
  return own + theirs + 4 * largest <= 2 * PageBuilder::kCapacity;
}

namespace {

// A page that lost keys and holds less than a quarter of a page is joined
// with a neighbour (as bbolt does); one that holds less than half only when
// the two take at most three quarters together.
constexpr size_t kFillThreshold = PageBuilder::kCapacity / 4;
constexpr size_t kJoinBelow = PageBuilder::kCapacity / 2;
constexpr size_t kJoinedAtMost = PageBuilder::kCapacity * 3 / 4;

}  // namespace

JoinNeed NeedsJoin(PageType type, bool lost_keys, int count, size_t used) {
  if (type == PageType::kBranch && count < 2) return JoinNeed::kJoin;
  if (!lost_keys) return JoinNeed::kNone;
  if (used < kFillThreshold) return JoinNeed::kJoin;
  if (used < kJoinBelow) return JoinNeed::kJoinIfPairSmall;
  return JoinNeed::kNone;
}

bool JoinsWithNeighbour(size_t used, size_t theirs) { return used + theirs <= kJoinedAtMost; }

uint32_t BuildLeaf(const std::vector<LeafCell>& cells, size_t begin, size_t end, uint64_t txn,
                   uint8_t* data) {
  PageBuilder builder(data, PageType::kLeaf, txn);
  for (size_t i = begin; i < end; ++i) {
    const LeafCell& cell = cells[i];
    if (cell.raw != nullptr) {
      builder.AddRaw(cell.raw, kLeafCellOverhead + cell.key.size());
    } else {
      builder.AddLeaf(cell.key, cell.record);
    }
  }
  return builder.Finish();
}

uint32_t BuildBranch(const std::vector<BranchCell>& cells, size_t begin, size_t end, uint64_t txn,
                     uint8_t* data) {
  PageBuilder builder(data, PageType::kBranch, txn);
  for (size_t i = begin; i < end; ++i) {
    const BranchCell& cell = cells[i];
    if (i == begin) {
      builder.AddBranch(KeyView(), cell.raw != nullptr ? BranchCellChild(cell.raw) : cell.child);
    } else if (cell.raw != nullptr) {
      builder.AddRaw(cell.raw, kBranchCellOverhead + cell.key.size());
    } else {
      builder.AddBranch(cell.key, cell.child);
    }
  }
  return builder.Finish();
}

}  // namespace qkbt
