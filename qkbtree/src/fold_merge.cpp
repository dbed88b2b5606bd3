// The merge: sorted operations go into copies of the pages whose ranges
// hold them. A leaf that overflows first shares its cells with an untouched
// neighbour when the two fit in two pages with room to spare, and splits
// otherwise; a branch takes the pages that replace its children, has them
// rebalanced (fold_rebalance.cpp) and splits when they do not fit.
#include <algorithm>
#include <iterator>

#include "fold.h"

namespace qkbt {

namespace {

// Builds into data a copy of leaf (packed: its cells lie as PageBuilder lays
// them out) with the operations [begin, end) applied; the runs of old cells
// between them are copied whole. false when an operation does not fit the
// leaf (an insert of a key it holds, a delete or update of one it lacks):
// the tree is not the state the operations were made against.
bool CopyWithOps(const PageView& leaf, bool packed, PendingIt begin, PendingIt end, uint64_t txn,
                 uint8_t* data) {
  PageBuilder builder(data, PageType::kLeaf, txn);
  int copied = 0;
  for (PendingIt it = begin; it != end; ++it) {
    const int at = leaf.LowerBound(it->first);
    const bool held = at < leaf.Count() && leaf.Key(at) == KeyView(it->first);
    if (held != (it->second.kind != ChangeKind::kInsert)) return false;
    builder.AddCells(leaf, copied, at, packed);
    if (it->second.present()) builder.AddLeaf(it->first, it->second.record);
    // A delete or an update replaces the old cell.
    copied = held ? at + 1 : at;
  }
  builder.AddCells(leaf, copied, leaf.Count(), packed);
  builder.Finish();
  return true;
}

// The cells of leaf with the operations [begin, end) applied, in key order;
// false as for CopyWithOps.
bool MergedCells(const PageView& leaf, PendingIt begin, PendingIt end,
                 std::vector<LeafCell>* cells) {
  const int count = leaf.Count();
  cells->reserve(static_cast<size_t>(count) + static_cast<size_t>(std::distance(begin, end)));
  int i = 0;
  for (PendingIt it = begin; it != end; ++it) {
    for (; i < count && leaf.Key(i) < KeyView(it->first); ++i) {
      cells->push_back({leaf.Key(i), 0, leaf.CellData(i)});
    }
    const bool held = i < count && leaf.Key(i) == KeyView(it->first);
    if (held != (it->second.kind != ChangeKind::kInsert)) return false;
    if (held) ++i;
    if (it->second.present()) cells->push_back({it->first, it->second.record, nullptr});
  }
  for (; i < count; ++i) cells->push_back({leaf.Key(i), 0, leaf.CellData(i)});
  return true;
}

// What the operations [begin, end) make of leaf, if they fit it: the bytes
// its cells take and their count afterwards, and whether it loses keys.
void Measure(const PageView& leaf, PendingIt begin, PendingIt end, size_t* size, int* count,
             bool* removes) {
  *size = leaf.UsedBytes();
  *count = leaf.Count();
  *removes = false;
  for (PendingIt it = begin; it != end; ++it) {
    const size_t cell = PageBuilder::LeafCellSize(it->first);
    if (it->second.kind == ChangeKind::kInsert) {
      *size += cell;
      ++*count;
    } else if (it->second.kind == ChangeKind::kDelete) {
      *size -= std::min(*size, cell);
      --*count;
      *removes = true;
    }
  }
}

bool AnyDelete(PendingIt begin, PendingIt end) {
  return std::any_of(begin, end,
                     [](const auto& op) { return op.second.kind == ChangeKind::kDelete; });
}

}  // namespace

Status Fold::MergeLeaf(const ChildRef& ref, PendingIt begin, PendingIt end, bool rightmost,
                       LeafMerge* merge) {
  PageRef page;
  Status s = ReadSource(ref, PageType::kLeaf, &page);
  if (s != Status::kOk) return s;
  Release(ref);
  const PageView view(page->data);
  size_t size = 0;
  int count = 0;
  bool removes = false;
  Measure(view, begin, end, &size, &count, &removes);
  // Keys that all come after the last key of the rightmost leaf fill whole
  // pages, so ascending loads leave full pages behind.
  merge->append = rightmost && begin != end && KeyView(begin->first) > view.Key(view.Count() - 1);
  if (count <= 0 || size > PageBuilder::kCapacity) {
    // Emptied (it goes: no cells), or it overflows.
    if (!MergedCells(view, begin, end, &merge->cells)) return Status::kCorrupt;
    return Status::kOk;
  }
  // The common case: the leaf takes its operations without splitting.
  auto image = std::make_shared_for_overwrite<PageImage>();
  if (!CopyWithOps(view, page->packed, begin, end, next_.txn, image->data)) {
    return Status::kCorrupt;
  }
  Piece piece;
  s = StagePage(image, &piece);
  if (s != Status::kOk) return s;
  piece.first_key = PageView(image->data).Key(0);
  piece.lost_keys = removes;
  merge->pieces.push_back(std::move(piece));
  return Status::kOk;
}

Status Fold::MergeBranch(const ChildRef& ref, size_t level, PendingIt begin, PendingIt end,
                         bool rightmost, std::vector<Piece>* pieces) {
  PageRef page;
  Status s = ReadSource(ref, PageType::kBranch, &page);
  if (s != Status::kOk) return s;
  Release(ref);
  const PageView view(page->data);
  const int count = view.Count();

  // Child i takes the operations [ranges[i], ranges[i + 1]); those that
  // take any are replaced.
  std::vector<PendingIt> ranges(static_cast<size_t>(count) + 1, end);
  ranges[0] = begin;
  for (int i = 1; i < count; ++i) {
    PendingIt it = ranges[i - 1];
    while (it != end && KeyView(it->first) < view.Key(i)) ++it;
    ranges[i] = it;
  }
  std::vector<ChildOutcome> outcomes(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (ranges[i] != ranges[i + 1]) outcomes[i].kind = ChildOutcome::Kind::kReplaced;
  }
  if (level + 1 == base_.depth) {
    s = MergeLeafChildren(view, ranges, rightmost, &outcomes);
    if (s != Status::kOk) return s;
  } else {
    for (int i = 0; i < count; ++i) {
      if (outcomes[i].kind != ChildOutcome::Kind::kReplaced) continue;
      outcomes[i].separator = view.Key(i);
      s = MergeBranch(view.Child(i), level + 1, ranges[i], ranges[i + 1],
                      rightmost && i == count - 1, &outcomes[i].pieces);
      if (s != Status::kOk) return s;
    }
  }
  std::vector<Piece> children = ChildPieces(view, &outcomes);
  s = Rebalance(TypeAtLevel(level + 1, base_.depth), &children);
  if (s != Status::kOk) return s;
  std::vector<BranchCell> cells;
  cells.reserve(children.size());
  for (const Piece& child : children) cells.push_back({child.first_key, child.ref, child.cell});
  // Only the last child changed: the new cells all go after the old ones.
  const bool append = rightmost && ranges[count - 1] == begin;
  s = Split(cells, append, pieces);
  if (s != Status::kOk) return s;
  const bool removes = AnyDelete(begin, end);
  for (Piece& piece : *pieces) piece.lost_keys = removes;
  return Status::kOk;
}

Status Fold::MergeLeafChildren(const PageView& parent, const std::vector<PendingIt>& ranges,
                               bool rightmost, std::vector<ChildOutcome>* outcomes) {
  const int count = parent.Count();
  for (int i = 0; i < count; ++i) {
    ChildOutcome& outcome = (*outcomes)[i];
    if (outcome.kind != ChildOutcome::Kind::kReplaced) continue;
    outcome.separator = parent.Key(i);
    LeafMerge merge;
    Status s =
        MergeLeaf(parent.Child(i), ranges[i], ranges[i + 1], rightmost && i == count - 1, &merge);
    if (s != Status::kOk) return s;
    if (!merge.pieces.empty() || merge.cells.empty()) {
      outcome.pieces = std::move(merge.pieces);  // none when the leaf lost all its keys
      continue;
    }
    // It overflows: it shares with a neighbour that takes no operations of
    // its own in this fold, or splits.
    Side side = Side::kNone;
    if (!merge.append && TotalSize(merge.cells) <= 2 * PageBuilder::kCapacity) {
      s = ShareWithNeighbour(parent, i, *outcomes, &merge.cells, &side);
      if (s != Status::kOk) return s;
    }
    if (side == Side::kRight) (*outcomes)[i + 1].kind = ChildOutcome::Kind::kJoined;
    if (side == Side::kLeft) {
      (*outcomes)[i - 1].kind = ChildOutcome::Kind::kJoined;
      outcome.separator = parent.Key(i - 1);
    }
    s = Split(merge.cells, merge.append, &outcome.pieces);
    if (s != Status::kOk) return s;
  }
  return Status::kOk;
}

Status Fold::ShareWithNeighbour(const PageView& parent, int index,
                                const std::vector<ChildOutcome>& outcomes,
                                std::vector<LeafCell>* cells, Side* side) {
  *side = Side::kNone;
  const size_t own = TotalSize(*cells);
  for (const Side candidate : {Side::kRight, Side::kLeft}) {
    const int other = candidate == Side::kRight ? index + 1 : index - 1;
    if (other < 0 || other >= parent.Count() || outcomes[other].kind != ChildOutcome::Kind::kKept) {
      continue;
    }
    PageRef neighbour;
    Status s = reader_->ReadPage(parent.Child(other), PageType::kLeaf, &neighbour);
    if (s != Status::kOk) return s;
    std::vector<LeafCell> theirs;
    AppendLeafCells(PageView(neighbour->data), &theirs);
    if (!FitsWithNeighbour(own, TotalSize(theirs), base_.key_width)) continue;
    sources_.push_back(neighbour);  // the cells point into it
    Release(parent.Child(other));
    cells->insert(candidate == Side::kRight ? cells->end() : cells->begin(), theirs.begin(),
                  theirs.end());
    *side = candidate;
    return Status::kOk;
  }
  return Status::kOk;
}

std::vector<Fold::Piece> Fold::ChildPieces(const PageView& parent,
                                           std::vector<ChildOutcome>* outcomes) {
  std::vector<Piece> children;
  children.reserve(outcomes->size() + 8);
  for (int i = 0; i < parent.Count(); ++i) {
    ChildOutcome& outcome = (*outcomes)[i];
    switch (outcome.kind) {
      case ChildOutcome::Kind::kKept: {
        Piece kept;
        kept.first_key = parent.Key(i);
        kept.ref = parent.Child(i);
        kept.cell = parent.CellData(i);
        children.push_back(kept);
        break;
      }
      case ChildOutcome::Kind::kJoined:
        break;
      case ChildOutcome::Kind::kReplaced:
        for (size_t j = 0; j < outcome.pieces.size(); ++j) {
          children.push_back(std::move(outcome.pieces[j]));
          if (j == 0) children.back().first_key = outcome.separator;
        }
        break;
    }
  }
  return children;
}

}  // namespace qkbt
