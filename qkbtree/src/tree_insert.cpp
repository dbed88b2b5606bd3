// Inserting: the path from the root to the leaf is copied, with the new
// cell, into pages that no state which can come back after a crash uses,
// splitting pages that overflow; WriteCommit then makes it the new state.
#include <algorithm>
#include <memory>
#include <type_traits>

#include "tree.h"

namespace qkbt {

namespace {

// A cell of a page being rebuilt. A cell carried over unchanged keeps
// pointing at its bytes in the old page (raw), which are copied whole; a new
// or changed cell (raw null) is encoded from its fields.
struct BranchCell {
  KeyView key;
  ChildRef child;
  const uint8_t* raw;
  size_t Size() const { return PageBuilder::BranchCellSize(key); }
};

template <typename Cell>
size_t TotalSize(const std::vector<Cell>& cells) {
  size_t total = 0;
  for (const Cell& c : cells) total += c.Size();
  return total;
}

}  // namespace

struct Tree::LeafCell {
  KeyView key;
  uint32_t record;
  const uint8_t* raw;
  size_t Size() const { return PageBuilder::LeafCellSize(key); }
};

// One page that replaces a page of the path: its lowest key (for a branch,
// the separator its parent gets) and where it lives.
struct Tree::Piece {
  KeyView first_key;
  ChildRef ref;
};

Status Tree::Insert(KeyView key, uint32_t record) {
  if (read_only()) return Status::kReadOnly;
  if (key.empty() || key.size() > key_width_) return Status::kBadKey;
  if (broken_) return Status::kIoError;
  // However the insert ends (a status, or std::bad_alloc on its way to the
  // caller), an insert that did not commit gives back the pages it took.
  struct Unstage {
    Tree* tree;
    bool committed = false;
    ~Unstage() {
      if (!committed) tree->free_list_.Abort();
      tree->staged_.clear();
    }
  } unstage{this};
  Status s = InsertInto(key, record);
  unstage.committed = s == Status::kOk;
  return s;
}

Status Tree::InsertInto(KeyView key, uint32_t record) {
  Meta next = meta_;
  next.txn = meta_.txn + 1;
  next.synced_txn = synced_txn_;
  next.entries = meta_.entries + 1;

  // The pages of the path, from the root down, and where each sits. They
  // stay alive until the commit is built: the keys of the pieces point into
  // them, up to a new root's separator.
  struct Step {
    PageRef page;
    ChildRef ref;
    int index;
  };
  std::vector<Step> path;
  std::vector<Piece> pieces;
  if (meta_.root.page == 0) {
    Status s = Rebuild(std::vector<LeafCell>{{key, record, nullptr}}, false, &next, &pieces);
    if (s != Status::kOk) return s;
    next.depth = 1;
  } else {
    ChildRef ref = meta_.root;
    bool rightmost = true;
    for (size_t level = 1;; ++level) {
      PageRef page;
      Status s = ReadPage(ref, TypeAt(level), &page);
      if (s != Status::kOk) return s;
      PageView view(page->data);
      int index = view.IsLeaf() ? view.LowerBound(key) : view.ChildFor(key);
      rightmost = rightmost && index >= view.Count() - 1;
      path.push_back({page, ref, index});
      if (view.IsLeaf()) break;
      ref = view.Child(index);
    }

    // The leaf, with the new cell in place. A key added after the last key
    // of the rightmost leaf splits off alone, so ascending loads fill pages.
    const Step& leaf = path.back();
    PageView leaf_view(leaf.page->data);
    if (leaf.index < leaf_view.Count() && leaf_view.Key(leaf.index) == key) {
      return Status::kDuplicate;
    }
    bool append = rightmost && leaf.index == leaf_view.Count();
    std::vector<LeafCell> leaf_cells;
    leaf_cells.reserve(static_cast<size_t>(leaf_view.Count()) + 1);
    for (int i = 0; i < leaf_view.Count(); ++i) {
      if (i == leaf.index) leaf_cells.push_back({key, record, nullptr});
      leaf_cells.push_back({leaf_view.Key(i), 0, leaf_view.CellData(i)});
    }
    if (leaf.index == leaf_view.Count()) leaf_cells.push_back({key, record, nullptr});

    // A full leaf first shares its cells with a neighbour under the same
    // parent that has room, instead of splitting: random loads then fill
    // their pages to about four fifths rather than two thirds. The two
    // pages are rebuilt with the cells spread evenly, and the parent takes
    // the right one's new lowest key.
    PageRef neighbour;     // alive until the commit is built: keys point into it
    int shared_left = -1;  // the parent's index of the left page of the pair
    if (!append && path.size() >= 2 && TotalSize(leaf_cells) > PageBuilder::kCapacity) {
      Status s = ShareWithNeighbour(path[path.size() - 2].page, path[path.size() - 2].index,
                                    &leaf_cells, &neighbour, &shared_left);
      if (s != Status::kOk) return s;
    }
    Status s = Rebuild(leaf_cells, append, &next, &pieces);
    if (s != Status::kOk) return s;
    free_list_.Release(leaf.ref.page, leaf.ref.txn, synced_txn_);
    if (neighbour != nullptr) {
      const Step& parent = path[path.size() - 2];
      const int other = shared_left == parent.index ? shared_left + 1 : shared_left;
      const ChildRef gone = PageView(parent.page->data).Child(other);
      free_list_.Release(gone.page, gone.txn, synced_txn_);
    }

    // Each branch above takes its new child (and the split-off sibling).
    for (size_t level = path.size() - 1; level-- > 0;) {
      const Step& step = path[level];
      PageView view(step.page->data);
      std::vector<BranchCell> cells;
      cells.reserve(static_cast<size_t>(view.Count()) + 1);
      const bool shared_here = neighbour != nullptr && level == path.size() - 2;
      for (int i = 0; i < view.Count(); ++i) {
        if (shared_here && i == shared_left) {
          cells.push_back({view.Key(i), pieces[0].ref, nullptr});
        } else if (shared_here && i == shared_left + 1) {
          cells.push_back({pieces[1].first_key, pieces[1].ref, nullptr});
        } else if (!shared_here && i == step.index) {
          cells.push_back({view.Key(i), pieces[0].ref, nullptr});
          if (pieces.size() == 2) cells.push_back({pieces[1].first_key, pieces[1].ref, nullptr});
        } else {
          cells.push_back({view.Key(i), {}, view.CellData(i)});
        }
      }
      std::vector<Piece> above;
      s = Rebuild(cells, append && pieces.size() == 2, &next, &above);
      if (s != Status::kOk) return s;
      free_list_.Release(step.ref.page, step.ref.txn, synced_txn_);
      pieces = std::move(above);
    }
  }
  if (pieces.size() == 2) {
    // The root split: the tree grows a level.
    std::vector<BranchCell> cells{{KeyView(), pieces[0].ref, nullptr},
                                  {pieces[1].first_key, pieces[1].ref, nullptr}};
    std::vector<Piece> root;
    Status s = Rebuild(cells, false, &next, &root);
    if (s != Status::kOk) return s;
    pieces = std::move(root);
    ++next.depth;
  }
  next.root = pieces[0].ref;
  free_list_.Prepare();
  return WriteCommit(next);
}

Status Tree::ShareWithNeighbour(const PageRef& parent, int index, std::vector<LeafCell>* cells,
                                PageRef* neighbour, int* left) {
  PageView parent_view(parent->data);
  // Rebuild cuts at the middle byte, so each half holds at most half the
  // bytes plus one cell: both must fit, with room for a few cells to spare,
  // or the pair would only split again at once.
  const size_t largest = PageBuilder::LeafCellSize(KeyView()) + key_width_;
  const size_t own = TotalSize(*cells);
  // The right neighbour first, then the left.
  for (int other : {index + 1, index - 1}) {
    if (other < 0 || other >= parent_view.Count()) continue;
    PageRef page;
    Status s = ReadPage(parent_view.Child(other), PageType::kLeaf, &page);
    if (s != Status::kOk) return s;
    PageView view(page->data);
    std::vector<LeafCell> theirs;
    theirs.reserve(static_cast<size_t>(view.Count()));
    for (int i = 0; i < view.Count(); ++i) theirs.push_back({view.Key(i), 0, view.CellData(i)});
    if (own + TotalSize(theirs) + 4 * largest > 2 * PageBuilder::kCapacity) continue;
    if (other > index) {
      cells->insert(cells->end(), theirs.begin(), theirs.end());
    } else {
      cells->insert(cells->begin(), theirs.begin(), theirs.end());
    }
    *neighbour = std::move(page);
    *left = std::min(index, other);
    return Status::kOk;
  }
  return Status::kOk;
}

template <typename Cell>
Status Tree::Rebuild(const std::vector<Cell>& cells, bool append, Meta* next,
                     std::vector<Piece>* pieces) {
  constexpr bool kLeaf = std::is_same_v<Cell, LeafCell>;
  const size_t n = cells.size();
  const size_t total = TotalSize(cells);
  // Where the second page starts; n when everything fits in one.
  size_t split = n;
  if (total > PageBuilder::kCapacity) {
    if (append) {
      split = n - 1;
    } else {
      size_t acc = 0;
      for (split = 0; split < n && 2 * acc < total; ++split) acc += cells[split].Size();
    }
    split = std::clamp<size_t>(split, 1, n - 1);
  }
  pieces->clear();
  for (size_t begin = 0; begin < n; begin = split, split = n) {
    auto image = std::make_shared_for_overwrite<PageImage>();
    PageBuilder builder(image->data, kLeaf ? PageType::kLeaf : PageType::kBranch, next->txn);
    for (size_t i = begin; i < split; ++i) {
      const Cell& cell = cells[i];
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
  staged_.emplace_back(page, image);
  cache_.Put(page, image);
  PageView view(image->data);
  *ref = ChildRef{page, view.Crc(), view.Txn()};
  return Status::kOk;
}

}  // namespace qkbt
