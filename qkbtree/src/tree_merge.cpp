// Folding: the pending inserts, in key order, go into copies of the leaves
// whose ranges hold them and of every branch above those, in one commit.
// A page is copied once per fold however many inserts it takes; pages that
// overflow split, and a leaf that overflows first shares its cells with an
// untouched neighbour when the two fit in two pages with room to spare.
#include <algorithm>
#include <memory>
#include <type_traits>

#include "tree.h"

namespace qkbt {

// A cell of a page being rebuilt. A cell carried over unchanged keeps
// pointing at its bytes in the old page (raw), which are copied whole; a new
// or changed cell (raw null) is encoded from its fields.
struct Tree::LeafCell {
  KeyView key;
  uint32_t record;
  const uint8_t* raw;
  size_t Size() const { return PageBuilder::LeafCellSize(key); }
};

struct Tree::BranchCell {
  KeyView key;
  ChildRef child;
  const uint8_t* raw;
  size_t Size() const { return PageBuilder::BranchCellSize(key); }
};

// One page that replaces part of the tree: its lowest key (for a branch,
// the separator its parent gets) and where it lives.
struct Tree::Piece {
  KeyView first_key;
  ChildRef ref;
};

namespace {

template <typename Cell>
size_t TotalSize(const std::vector<Cell>& cells) {
  size_t total = 0;
  for (const Cell& c : cells) total += c.Size();
  return total;
}

}  // namespace

Status Tree::MergePending(Meta* next) {
  std::vector<Piece> pieces;
  Status s = Status::kOk;
  if (meta_.root.page == 0) {
    // An empty tree: the pending inserts, in order, make up its leaves.
    std::vector<LeafCell> cells;
    cells.reserve(pending_.size());
    for (const auto& [key, record] : pending_) cells.push_back({key, record, nullptr});
    s = Rebuild(cells, true, next, &pieces);
    next->depth = 1;
  } else if (meta_.depth == 1) {
    std::vector<LeafCell> cells;
    bool append = false;
    s = MergeLeaf(meta_.root, pending_.begin(), pending_.end(), true, next, &pieces, &cells,
                  &append);
    if (s == Status::kOk && pieces.empty()) s = Rebuild(cells, append, next, &pieces);
  } else {
    s = MergeBranch(meta_.root, 1, pending_.begin(), pending_.end(), true, next, &pieces);
  }
  if (s != Status::kOk) return s;
  // A root that split: the tree grows a level (or more, when a large fold
  // meets a small tree).
  while (pieces.size() > 1) {
    std::vector<BranchCell> cells;
    cells.reserve(pieces.size());
    for (const Piece& piece : pieces) cells.push_back({piece.first_key, piece.ref, nullptr});
    std::vector<Piece> above;
    s = Rebuild(cells, false, next, &above);
    if (s != Status::kOk) return s;
    pieces = std::move(above);
    ++next->depth;
  }
  next->root = pieces[0].ref;
  return Status::kOk;
}

Status Tree::MergeLeaf(const ChildRef& ref, PendingIt begin, PendingIt end, bool rightmost,
                       Meta* next, std::vector<Piece>* pieces, std::vector<LeafCell>* cells,
                       bool* append) {
  PageRef page;
  Status s = ReadSource(ref, PageType::kLeaf, &page);
  if (s != Status::kOk) return s;
  PageView view(page->data);
  const int count = view.Count();
  pieces->clear();
  cells->clear();
  // Keys that all come after the last key of the rightmost leaf fill whole
  // pages, so ascending loads leave full pages behind.
  *append = rightmost && KeyView(begin->first) > view.Key(count - 1);
  size_t size = view.UsedBytes();
  for (PendingIt it = begin; it != end && size <= PageBuilder::kCapacity; ++it) {
    size += PageBuilder::LeafCellSize(it->first);
  }
  if (size <= PageBuilder::kCapacity) {
    // The common case: the leaf takes its new cells without splitting, and
    // the runs of old cells between them are copied whole.
    auto image = std::make_shared_for_overwrite<PageImage>();
    PageBuilder builder(image->data, PageType::kLeaf, next->txn);
    int copied = 0;
    for (PendingIt it = begin; it != end; ++it) {
      const int at = view.LowerBound(it->first);
      builder.AddCells(view, copied, at, page->packed);
      builder.AddLeaf(it->first, it->second);
      copied = at;
    }
    builder.AddCells(view, copied, count, page->packed);
    builder.Finish();
    Piece piece{std::min(view.Key(0), KeyView(begin->first)), {}};
    s = StagePage(image, next, &piece.ref);
    if (s != Status::kOk) return s;
    pieces->push_back(piece);
    free_list_.Release(ref.page, ref.txn, synced_txn_);
    return Status::kOk;
  }
  cells->reserve(static_cast<size_t>(count) + static_cast<size_t>(std::distance(begin, end)));
  int i = 0;
  for (PendingIt it = begin; it != end; ++it) {
    for (; i < count && view.Key(i) < KeyView(it->first); ++i) {
      cells->push_back({view.Key(i), 0, view.CellData(i)});
    }
    cells->push_back({it->first, it->second, nullptr});
  }
  for (; i < count; ++i) cells->push_back({view.Key(i), 0, view.CellData(i)});
  free_list_.Release(ref.page, ref.txn, synced_txn_);
  return Status::kOk;
}

Status Tree::MergeBranch(const ChildRef& ref, size_t level, PendingIt begin, PendingIt end,
                         bool rightmost, Meta* next, std::vector<Piece>* pieces) {
  PageRef page;
  Status s = ReadSource(ref, PageType::kBranch, &page);
  if (s != Status::kOk) return s;
  PageView view(page->data);
  const int count = view.Count();
  const bool children_are_leaves = level + 1 == meta_.depth;

  // Child i takes the pending inserts [bounds[i], bounds[i + 1]).
  std::vector<PendingIt> bounds(static_cast<size_t>(count) + 1, end);
  bounds[0] = begin;
  for (int i = 1; i < count; ++i) {
    PendingIt it = bounds[i - 1];
    while (it != end && KeyView(it->first) < view.Key(i)) ++it;
    bounds[i] = it;
  }
  auto untouched = [&](int i) { return bounds[i] == bounds[i + 1]; };
  // Only the last child changes: new cells go after all the old ones.
  const bool append = rightmost && bounds[count - 1] == begin;

  std::vector<BranchCell> cells;
  cells.reserve(static_cast<size_t>(count) + 8);
  bool last_is_untouched_leaf = false;  // cells.back() is child i - 1, unchanged
  for (int i = 0; i < count; ++i) {
    if (untouched(i)) {
      cells.push_back({view.Key(i), {}, view.CellData(i)});
      last_is_untouched_leaf = children_are_leaves;
      continue;
    }
    const bool child_rightmost = rightmost && i == count - 1;
    KeyView separator = view.Key(i);
    std::vector<Piece> child_pieces;
    int skip = 0;
    if (!children_are_leaves) {
      s = MergeBranch(view.Child(i), level + 1, bounds[i], bounds[i + 1], child_rightmost, next,
                      &child_pieces);
      if (s != Status::kOk) return s;
    } else {
      std::vector<LeafCell> leaf_cells;
      bool leaf_append = false;
      s = MergeLeaf(view.Child(i), bounds[i], bounds[i + 1], child_rightmost, next, &child_pieces,
                    &leaf_cells, &leaf_append);
      if (s != Status::kOk) return s;
      if (child_pieces.empty()) {
        // It overflows: it shares with a neighbour that takes no inserts of
        // its own in this fold (the left one only while its cell is the last
        // one here), or splits.
        int other = -1;
        if (!leaf_append && TotalSize(leaf_cells) <= 2 * PageBuilder::kCapacity) {
          const bool right_free = i + 1 < count && untouched(i + 1);
          const bool left_free = i > 0 && untouched(i - 1) && last_is_untouched_leaf;
          s = ShareWithNeighbour(view, i, right_free, left_free, &leaf_cells, &other);
          if (s != Status::kOk) return s;
        }
        if (other > i) {
          skip = 1;
        } else if (other >= 0) {
          separator = cells.back().key;
          cells.pop_back();
        }
        s = Rebuild(leaf_cells, leaf_append, next, &child_pieces);
        if (s != Status::kOk) return s;
      }
    }
    cells.push_back({separator, child_pieces[0].ref, nullptr});
    for (size_t j = 1; j < child_pieces.size(); ++j) {
      cells.push_back({child_pieces[j].first_key, child_pieces[j].ref, nullptr});
    }
    last_is_untouched_leaf = false;
    i += skip;
  }
  free_list_.Release(ref.page, ref.txn, synced_txn_);
  return Rebuild(cells, append, next, pieces);
}

Status Tree::ReadSource(const ChildRef& ref, PageType type, PageRef* page) {
  Status s = ReadPage(ref, type, page);
  if (s == Status::kOk) merge_sources_.push_back(*page);
  return s;
}

Status Tree::ShareWithNeighbour(const PageView& parent, int index, bool right_free,
                                bool left_free, std::vector<LeafCell>* cells, int* other) {
  *other = -1;
  const size_t own = TotalSize(*cells);
  const size_t largest = PageBuilder::LeafCellSize(KeyView()) + key_width_;
  for (int candidate : {index + 1, index - 1}) {
    if (!(candidate > index ? right_free : left_free)) continue;
    PageRef neighbour;
    Status s = ReadPage(parent.Child(candidate), PageType::kLeaf, &neighbour);
    if (s != Status::kOk) return s;
    PageView theirs(neighbour->data);
    std::vector<LeafCell> their_cells;
    their_cells.reserve(static_cast<size_t>(theirs.Count()));
    for (int j = 0; j < theirs.Count(); ++j) {
      their_cells.push_back({theirs.Key(j), 0, theirs.CellData(j)});
    }
    // Rebuild cuts the pair evenly, so each half holds at most half the
    // bytes plus one cell: both must fit with room for a few cells to
    // spare, or the pair would only split again soon.
    if (own + TotalSize(their_cells) + 4 * largest > 2 * PageBuilder::kCapacity) continue;
    merge_sources_.push_back(neighbour);  // the cells point into it
    const ChildRef gone = parent.Child(candidate);
    free_list_.Release(gone.page, gone.txn, synced_txn_);
    cells->insert(candidate > index ? cells->end() : cells->begin(), their_cells.begin(),
                  their_cells.end());
    *other = candidate;
    return Status::kOk;
  }
  return Status::kOk;
}

template <typename Cell>
Status Tree::Rebuild(const std::vector<Cell>& cells, bool append, Meta* next,
                     std::vector<Piece>* pieces) {
  constexpr bool kLeaf = std::is_same_v<Cell, LeafCell>;
  // A branch has at least two children.
  constexpr size_t kMinCells = kLeaf ? 1 : 2;
  constexpr size_t kCapacity = PageBuilder::kCapacity;
  const size_t n = cells.size();
  size_t remaining = TotalSize(cells);
  pieces->clear();
  for (size_t begin = 0; begin < n;) {
    size_t end = n;
    if (remaining > kCapacity) {
      // Appended cells fill each page (nothing will come between them);
      // otherwise each page takes an even share of what is left.
      const size_t pages = (remaining + kCapacity - 1) / kCapacity;
      const size_t target = append ? kCapacity : remaining / pages;
      size_t bytes = 0;
      end = begin;
      while (end < n && bytes < target && bytes + cells[end].Size() <= kCapacity) {
        bytes += cells[end++].Size();
      }
      while (n - end < kMinCells && end - begin > kMinCells) --end;
    }
    auto image = std::make_shared_for_overwrite<PageImage>();
    PageBuilder builder(image->data, kLeaf ? PageType::kLeaf : PageType::kBranch, next->txn);
    for (size_t i = begin; i < end; ++i) {
      const Cell& cell = cells[i];
      remaining -= cell.Size();
      if constexpr (kLeaf) {
        if (cell.raw != nullptr) {
          builder.AddRaw(cell.raw, kLeafCellOverhead + cell.key.size());
        } else {
          builder.AddLeaf(cell.key, cell.record);
        }
      } else if (i == begin) {
        // A branch's first cell stands for everything below its second key.
        builder.AddBranch(KeyView(), cell.raw != nullptr ? BranchCellChild(cell.raw) : cell.child);
      } else if (cell.raw != nullptr) {
        builder.AddRaw(cell.raw, kBranchCellOverhead + cell.key.size());
      } else {
        builder.AddBranch(cell.key, cell.child);
      }
    }
    builder.Finish();
    Piece piece{cells[begin].key, {}};
    Status s = StagePage(image, next, &piece.ref);
    if (s != Status::kOk) return s;
    pieces->push_back(piece);
    begin = end;
  }
  return Status::kOk;
}

Status Tree::StagePage(const std::shared_ptr<PageImage>& image, Meta* next, ChildRef* ref) {
  PageNo page = 0;
  staged_.reserve(staged_.size() + 1);
  if (!free_list_.Take(&page)) {
    if (next->page_count >= kMaxPageCount) return Status::kFull;
    page = next->page_count++;
  }
  image->packed = true;  // built by PageBuilder
  staged_.emplace_back(page, image);
  cache_.Put(page, image);
  PageView view(image->data);
  *ref = ChildRef{page, view.Crc(), view.Txn()};
  return Status::kOk;
}

}  // namespace qkbt
