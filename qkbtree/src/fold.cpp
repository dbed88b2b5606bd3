// Folding: merging sorted operations into copies of the pages whose ranges
// hold them. A page that overflows splits; a leaf that overflows first
// shares its cells with an untouched neighbour when the two fit in two
// pages with room to spare. Pages that lose keys are rebalanced (see
// fold_rebalance.cpp).
#include "fold.h"

#include <algorithm>
#include <iterator>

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

Fold::Fold(PageReader* reader, PageCache* cache, FreeList* free_list, const Meta& base,
           uint64_t synced_txn)
    : reader_(reader),
      cache_(cache),
      base_(base),
      next_(base),
      free_changes_(free_list, synced_txn) {
  next_.txn = base.txn + 1;
  next_.synced_txn = synced_txn;
  // Free pages at the end of the file that no state which can come back
  // uses are no longer counted: the file shrinks once a synced meta says so.
  next_.page_count = free_changes_.CutTail(base.page_count);
}

Status Fold::MergeOps(PendingIt begin, PendingIt end) {
  if (begin == end && (relocate_from_ == 0 || base_.root.page == 0)) return Status::kOk;
  std::vector<Piece> pieces;
  Status s = Status::kOk;
  if (base_.root.page == 0) {
    // An empty tree: the inserts, in order, make up its leaves.
    std::vector<LeafCell> cells;
    cells.reserve(static_cast<size_t>(std::distance(begin, end)));
    for (PendingIt it = begin; it != end; ++it) {
      if (it->second.kind != ChangeKind::kInsert) return Status::kCorrupt;
      cells.push_back({it->first, it->second.record, nullptr});
    }
    s = Split(cells, true, &pieces);
    next_.depth = 1;
  } else if (base_.depth == 1) {
    if (begin == end && base_.root.page < relocate_from_) return Status::kOk;
    LeafMerge merge;
    s = MergeLeaf(base_.root, begin, end, true, &merge);
    pieces = std::move(merge.pieces);
    if (s == Status::kOk && pieces.empty()) s = Split(merge.cells, merge.append, &pieces);
  } else {
    bool kept = false;
    s = MergeBranch(base_.root, 1, begin, end, true, &pieces, &kept);
    if (s == Status::kOk && kept) return Status::kOk;
  }
  if (s != Status::kOk) return s;
  for (PendingIt it = begin; it != end; ++it) {
    if (it->second.kind == ChangeKind::kInsert) ++next_.entries;
    if (it->second.kind == ChangeKind::kDelete) --next_.entries;
  }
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
    s = Split(cells, false, &above);
    if (s != Status::kOk) return s;
    pieces = std::move(above);
    ++next_.depth;
  }
  s = CollapseRoot(&pieces[0]);
  if (s != Status::kOk) return s;
  next_.root = pieces[0].ref;
  return Status::kOk;
}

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
  piece.shrunk = removes;
  merge->pieces.push_back(std::move(piece));
  return Status::kOk;
}

Status Fold::MergeBranch(const ChildRef& ref, size_t level, PendingIt begin, PendingIt end,
                         bool rightmost, std::vector<Piece>* pieces, bool* kept) {
  *kept = false;
  PageRef page;
  Status s = ReadSource(ref, PageType::kBranch, &page);
  if (s != Status::kOk) return s;
  const PageView view(page->data);
  const int count = view.Count();

  // Child i takes the operations [ranges[i], ranges[i + 1]).
  std::vector<PendingIt> ranges(static_cast<size_t>(count) + 1, end);
  ranges[0] = begin;
  for (int i = 1; i < count; ++i) {
    PendingIt it = ranges[i - 1];
    while (it != end && KeyView(it->first) < view.Key(i)) ++it;
    ranges[i] = it;
  }
  auto moves = [this](const ChildRef& r) {
    return relocate_from_ != 0 && r.page >= relocate_from_;
  };
  const bool leaf_children = level + 1 == base_.depth;
  std::vector<ChildOutcome> outcomes(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    // A branch child is looked into when pages move: a page below it may.
    if (ranges[i] != ranges[i + 1] || moves(view.Child(i)) ||
        (relocate_from_ != 0 && !leaf_children)) {
      outcomes[i].kind = ChildOutcome::Kind::kReplaced;
    }
  }
  if (leaf_children) {
    s = MergeLeafChildren(view, ranges, rightmost, &outcomes);
    if (s != Status::kOk) return s;
  } else {
    for (int i = 0; i < count; ++i) {
      if (outcomes[i].kind != ChildOutcome::Kind::kReplaced) continue;
      outcomes[i].separator = view.Key(i);
      bool child_kept = false;
      s = MergeBranch(view.Child(i), level + 1, ranges[i], ranges[i + 1],
                      rightmost && i == count - 1, &outcomes[i].pieces, &child_kept);
      if (s != Status::kOk) return s;
      if (child_kept) outcomes[i].kind = ChildOutcome::Kind::kKept;
    }
  }
  if (begin == end && !moves(ref) &&
      std::all_of(outcomes.begin(), outcomes.end(),
                  [](const ChildOutcome& o) { return o.kind == ChildOutcome::Kind::kKept; })) {
    *kept = true;
    return Status::kOk;
  }
  Release(ref);
  std::vector<Piece> children = ChildPieces(view, &outcomes);
  s = Rebalance(TypeAtLevel(level + 1, base_.depth), &children);
  if (s != Status::kOk) return s;
  std::vector<BranchCell> cells;
  cells.reserve(children.size());
  for (const Piece& child : children) cells.push_back({child.first_key, child.ref, child.raw});
  // Only the last child changed: the new cells all go after the old ones.
  const bool append = rightmost && ranges[count - 1] == begin;
  s = Split(cells, append, pieces);
  if (s != Status::kOk) return s;
  const bool removes = AnyDelete(begin, end);
  for (Piece& piece : *pieces) piece.shrunk = removes;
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
    // It overflows: it shares with a neighbour that takes no inserts of its
    // own in this fold, or splits.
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
        kept.raw = parent.CellData(i);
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

template <typename Cell>
Status Fold::Split(const std::vector<Cell>& cells, bool append, std::vector<Piece>* pieces) {
  pieces->clear();
  size_t begin = 0;
  for (const size_t end : SplitPoints(cells, append)) {
    auto image = std::make_shared_for_overwrite<PageImage>();
    if constexpr (std::is_same_v<Cell, LeafCell>) {
      BuildLeaf(cells, begin, end, next_.txn, image->data);
    } else {
      BuildBranch(cells, begin, end, next_.txn, image->data);
    }
    Piece piece;
    Status s = StagePage(image, &piece);
    if (s != Status::kOk) return s;
    piece.first_key = cells[begin].key;
    pieces->push_back(std::move(piece));
    begin = end;
  }
  return Status::kOk;
}

Status Fold::StagePage(const std::shared_ptr<PageImage>& image, Piece* piece) {
  image->packed = true;  // built by PageBuilder
  PageNo page = 0;
  size_t index = staged_.size();
  if (!spare_.empty()) {
    // The place of a page built and discarded in this fold.
    index = spare_.back();
    page = staged_[index].first;
    staged_[index].second = image;
    spare_.pop_back();
  } else {
    if (!free_changes_.Take(&page)) {
      if (next_.page_count >= kMaxPageCount) return Status::kFull;
      page = next_.page_count++;
    }
    staged_.emplace_back(page, image);
  }
  cache_->Put(page, image);
  const PageView view(image->data);
  piece->ref = ChildRef{page, view.Crc(), view.Txn()};
  piece->image = image;
  piece->staged = index;
  piece->raw = nullptr;
  return Status::kOk;
}

template Status Fold::Split(const std::vector<LeafCell>&, bool, std::vector<Piece>*);
template Status Fold::Split(const std::vector<BranchCell>&, bool, std::vector<Piece>*);

Status Fold::ReadSource(const ChildRef& ref, PageType type, PageRef* page) {
  Status s = reader_->ReadPage(ref, type, page);
  if (s == Status::kOk) sources_.push_back(*page);
  return s;
}

bool Fold::PlaceLog(uint32_t wanted) {
  const bool grow = wanted > next_.log_pages;
  const bool shrink = next_.log_pages != 0 && next_.log_pages > 2 * wanted;
  const bool lower = next_.log_pages != 0 &&
                     (free_changes_.ReusableCount() >= size_t{next_.page_count} / 4 ||
                      (relocate_from_ != 0 && next_.log_page + next_.log_pages > relocate_from_));
  if (!grow && !shrink && !lower) return next_.log_pages != 0;
  const uint32_t pages = grow || shrink ? wanted : next_.log_pages;
  // A run of free pages below the log (anywhere, when it changes size).
  const PageNo below = grow || shrink ? next_.page_count : next_.log_page;
  PageNo first = 0;
  if (!free_changes_.TakeRun(pages, below, &first)) {
    if (!grow) return true;
    if (uint64_t{next_.page_count} + pages > kMaxPageCount) return next_.log_pages != 0;
    first = next_.page_count;
    next_.page_count += pages;
  }
  for (uint32_t i = 0; i < next_.log_pages; ++i) free_changes_.Release(next_.log_page + i, 0);
  next_.log_page = first;
  next_.log_pages = pages;
  return true;
}

}  // namespace qkbt
