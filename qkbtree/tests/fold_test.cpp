// The fold's pure parts (where a run of cells is cut into pages, when an
// overflowing leaf shares with a neighbour, when a page that lost keys is
// joined), and whole folds over a file in memory: compaction moves every
// page below its boundary, alone or with operations merged in the same
// commit, and the tree keeps its keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fold.h"

namespace qkbt {
namespace {

constexpr size_t kCapacity = PageBuilder::kCapacity;

// Cells with keys of the given sizes, in ascending order (the keys live in
// *keys).
template <typename Cell>
std::vector<Cell> CellsOfSizes(const std::vector<size_t>& sizes, std::deque<std::string>* keys) {
  std::vector<Cell> cells;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string key(sizes[i], 'k');
    // A fixed-width counter up front keeps the keys ascending.
    for (size_t j = 0; j < std::min<size_t>(4, key.size()); ++j) {
      key[j] = static_cast<char>('a' + (i >> (8 * (3 - j))) % 256 % 26);
    }
    keys->push_back(key);
    if constexpr (std::is_same_v<Cell, LeafCell>) {
      cells.push_back({keys->back(), static_cast<uint32_t>(i), nullptr});
    } else {
      cells.push_back({keys->back(), ChildRef{static_cast<PageNo>(i + 2), 0, 0}, nullptr});
    }
  }
  return cells;
}

template <typename Cell>
std::vector<size_t> PageBytes(const std::vector<Cell>& cells, const std::vector<size_t>& ends) {
  std::vector<size_t> bytes;
  size_t begin = 0;
  for (const size_t end : ends) {
    size_t b = 0;
    for (size_t i = begin; i < end; ++i) b += cells[i].Size();
    bytes.push_back(b);
    begin = end;
  }
  return bytes;
}

// What every cut must give: ranges in order that cover every cell, pages
// that fit, each with the least cells its type allows; even shares leave
// no page half empty by more than a cell (and take no more pages than the
// bytes need when cells are small), an append fills each page but the last
// to its last cell.
template <typename Cell>
void CheckCut(const std::vector<Cell>& cells, bool append) {
  constexpr size_t kMinCells = std::is_same_v<Cell, LeafCell> ? 1 : 2;
  const std::vector<size_t> ends = SplitPoints(cells, append);
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends.back(), cells.size());
  size_t begin = 0;
  size_t largest = 0;
  for (const Cell& c : cells) largest = std::max(largest, c.Size());
  for (const size_t end : ends) {
    EXPECT_GE(end - begin, std::min(kMinCells, cells.size())) << "a page at " << begin;
    begin = end;
  }
  const std::vector<size_t> bytes = PageBytes(cells, ends);
  const size_t total = TotalSize(cells);
  for (const size_t b : bytes) EXPECT_LE(b, kCapacity);
  if (total <= kCapacity) {
    EXPECT_EQ(ends.size(), 1u);
    return;
  }
  if (append) {
    // Each page but the last is as full as its next cell allows (or gave
    // cells up so that the last page keeps its least).
    for (size_t i = 0; i + 1 < bytes.size(); ++i) {
      EXPECT_GT(bytes[i] + kMinCells * largest, kCapacity) << "page " << i;
    }
  } else {
    for (size_t i = 0; i < bytes.size(); ++i) {
      EXPECT_GT(bytes[i] + largest, kCapacity / 2) << "page " << i;
    }
    if (16 * largest <= kCapacity) {
      EXPECT_EQ(ends.size(), (total + kCapacity - 1) / kCapacity);
    }
  }
}

TEST(SplitPointsTest, CutsFitAndAreEvenOrFullForAppends) {
  struct Case {
    const char* name;
    size_t count;
    size_t min_key, max_key;
  };
  const Case cases[] = {
      {"one cell", 1, 8, 8},
      {"exactly one page of small keys", kCapacity / PageBuilder::LeafCellSize(std::string(8, 'k')),
       8, 8},
      {"a little over one page", 300, 10, 10},
      {"many pages of small keys", 5000, 4, 4},
      {"mixed sizes", 900, 1, 255},
      {"largest keys", 100, 255, 255},
      {"two largest cells more than a page", 17, 255, 255},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> sizes(c.count);
    for (size_t& s : sizes) s = std::uniform_int_distribution<size_t>(c.min_key, c.max_key)(rng);
    std::deque<std::string> keys;
    for (const bool append : {false, true}) {
      SCOPED_TRACE(append ? "append" : "even");
      CheckCut(CellsOfSizes<LeafCell>(sizes, &keys), append);
      CheckCut(CellsOfSizes<BranchCell>(sizes, &keys), append);
    }
  }
}

// An append fills each page to the last cell it holds; when that would
// leave the last page with fewer cells than its type allows, the page
// before gives some up.
TEST(SplitPointsTest, TheLastPageOfAnAppendKeepsItsLeastCells) {
  std::deque<std::string> keys;
  const size_t per_page = kCapacity / PageBuilder::LeafCellSize(std::string(255, 'k'));
  const auto leaves = CellsOfSizes<LeafCell>(std::vector<size_t>(per_page + 1, 255), &keys);
  EXPECT_EQ(SplitPoints(leaves, true), (std::vector<size_t>{per_page, per_page + 1}));

  const size_t branch_per_page = kCapacity / PageBuilder::BranchCellSize(std::string(255, 'k'));
  const auto branches =
      CellsOfSizes<BranchCell>(std::vector<size_t>(branch_per_page + 1, 255), &keys);
  EXPECT_EQ(SplitPoints(branches, true),
            (std::vector<size_t>{branch_per_page - 1, branch_per_page + 1}));
}

TEST(SharingTest, AnOverflowingLeafSharesOnlyWithRoomForFourLargestCellsToSpare) {
  const uint32_t width = 20;
  const size_t largest = PageBuilder::LeafCellSize(KeyView()) + width;
  const size_t room = 2 * kCapacity - 4 * largest;
  EXPECT_TRUE(FitsWithNeighbour(kCapacity + 1, room - kCapacity - 1, width));
  EXPECT_FALSE(FitsWithNeighbour(kCapacity + 1, room - kCapacity, width));
  // Wider keys need more room.
  EXPECT_FALSE(FitsWithNeighbour(kCapacity + 1, room - kCapacity - 1, width + 1));
}

TEST(JoinTest, PagesThatLostKeysJoinUnderAQuarterAndUnderHalfWhenThePairIsSmall) {
  struct Case {
    PageType type;
    bool lost_keys;
    int count;
    size_t used;
    JoinNeed expect;
  };
  const Case cases[] = {
      // A page that only took inserts is never joined, however small.
      {PageType::kLeaf, false, 1, 10, JoinNeed::kNone},
      {PageType::kBranch, false, 2, 10, JoinNeed::kNone},
      // A branch with one child always is.
      {PageType::kBranch, false, 1, 10, JoinNeed::kJoin},
      {PageType::kBranch, true, 1, kCapacity, JoinNeed::kJoin},
      // Lost keys: under a quarter, under half, from half on.
      {PageType::kLeaf, true, 3, 0, JoinNeed::kJoin},
      {PageType::kLeaf, true, 3, kCapacity / 4 - 1, JoinNeed::kJoin},
      {PageType::kLeaf, true, 3, kCapacity / 4, JoinNeed::kJoinIfPairSmall},
      {PageType::kLeaf, true, 3, kCapacity / 2 - 1, JoinNeed::kJoinIfPairSmall},
      {PageType::kLeaf, true, 3, kCapacity / 2, JoinNeed::kNone},
      {PageType::kBranch, true, 3, kCapacity / 4 - 1, JoinNeed::kJoin},
      {PageType::kBranch, true, 3, kCapacity / 4, JoinNeed::kJoinIfPairSmall},
      {PageType::kBranch, true, 3, kCapacity / 2, JoinNeed::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NeedsJoin(c.type, c.lost_keys, c.count, c.used), c.expect)
        << (c.type == PageType::kLeaf ? "leaf" : "branch") << " lost_keys " << c.lost_keys
        << " count " << c.count << " used " << c.used;
  }
  // A half-empty page joins when the two take three quarters of a page.
  EXPECT_TRUE(JoinsWithNeighbour(kCapacity / 4, kCapacity * 3 / 4 - kCapacity / 4));
  EXPECT_FALSE(JoinsWithNeighbour(kCapacity / 4, kCapacity * 3 / 4 - kCapacity / 4 + 1));
}

// A file in memory.
class MemoryFile final : public File {
 public:
  Status ReadAt(uint64_t offset, uint8_t* buf, size_t n, size_t* read) override {
    *read = offset < bytes.size() ? std::min<size_t>(n, bytes.size() - offset) : 0;
    if (*read != 0) std::memcpy(buf, &bytes[offset], *read);
    return Status::kOk;
  }
  Status WriteAt(uint64_t offset, const uint8_t* buf, size_t n) override {
    if (bytes.size() < offset + n) bytes.resize(offset + n);
    std::memcpy(&bytes[offset], buf, n);
    return Status::kOk;
  }
  Status Sync() override { return Status::kOk; }
  Status Size(uint64_t* size) override {
    *size = bytes.size();
    return Status::kOk;
  }
  Status Truncate(uint64_t size) override {
    bytes.resize(size);
    return Status::kOk;
  }
  Status RemoveAndClose() override { return Status::kOk; }

  std::vector<uint8_t> bytes;
};

// A tree in a MemoryFile, committed fold by fold (each one synced), beside
// a model of its keys. Pages are read from the file only: a fold that read
// a page it had staged but not written would find nothing there.
class MemoryTree final : public PageReader {
 public:
  static constexpr uint32_t kKeyWidth = 16;

  Status ReadPage(const ChildRef& ref, PageType type, PageRef* page) override {
    if ((uint64_t{ref.page} + 1) * kPageSize > file_.bytes.size()) return Status::kCorrupt;
    auto image = std::make_shared<PageImage>();
    std::memcpy(image->data, &file_.bytes[size_t{ref.page} * kPageSize], kPageSize);
    const Status s = ValidatePage(image->data, type, ref.crc, ref.txn, kKeyWidth, &image->packed);
    *page = image;
    return s;
  }

  // One commit of ops, which also moves every page from boundary down when
  // boundary is not 0.
  void Commit(const PendingOps& ops, PageNo boundary = 0) {
    Fold fold(this, &cache_, &free_list_, meta_, meta_.txn);
    if (boundary != 0) fold.RelocateFrom(boundary);
    ASSERT_EQ(fold.MergeOps(ops.begin(), ops.end()), Status::kOk);
    ASSERT_EQ(fold.Write(&file_, static_cast<int>(meta_.txn % 2), 0, true), Status::kOk);
    meta_ = fold.next();
    free_list_.Synced();
    free_list_.Unpin([](uint64_t, uint64_t) { return false; });  // no reader
    for (const auto& [key, op] : ops) {
      if (op.present()) {
        model_[key] = op.record;
      } else {
        model_.erase(key);
      }
    }
  }

  // Walks the tree: its keys and records must be the model's, and its pages
  // lie below below.
  void Check(PageNo below) {
    std::map<std::string, uint32_t> found;
    if (meta_.root.page != 0) Walk(meta_.root, 1, below, &found);
    EXPECT_EQ(found, model_);
    EXPECT_EQ(meta_.entries, model_.size());
  }

  // The boundary compaction would choose: what the live pages need, and a
  // little room for the copies of the branches above the pages that move.
  PageNo Boundary() const {
    const uint32_t used = meta_.page_count - static_cast<uint32_t>(free_list_.ReusableCount());
    return used + used / 32 + 8;
  }

  const Meta& meta() const { return meta_; }
  const std::map<std::string, uint32_t>& model() const { return model_; }

 private:
  void Walk(const ChildRef& ref, size_t level, PageNo below,
            std::map<std::string, uint32_t>* found) {
    EXPECT_LT(ref.page, below) << "at level " << level;
    EXPECT_LT(ref.page, meta_.page_count);
    PageRef page;
    ASSERT_EQ(ReadPage(ref, TypeAtLevel(level, meta_.depth), &page), Status::kOk);
    const PageView view(page->data);
    for (int i = 0; i < view.Count(); ++i) {
      if (level == meta_.depth) {
        found->emplace(std::string(view.Key(i)), view.Record(i));
      } else {
        Walk(view.Child(i), level + 1, below, found);
      }
    }
  }

  MemoryFile file_;
  PageCache cache_{64};
  FreeList free_list_;
  Meta meta_ = NewIndexMeta(kKeyWidth);
  std::map<std::string, uint32_t> model_;
};

std::string RandomKey(std::mt19937_64* rng) {
  std::string key(MemoryTree::kKeyWidth, ' ');
  for (char& c : key) c = static_cast<char>('a' + (*rng)() % 26);
  return key;
}

// A tree of three levels that lost most of its keys in scattered commits,
// so that its live pages lie all over a file of mostly free pages.
void Scatter(MemoryTree* tree, std::mt19937_64* rng) {
  PendingOps load;
  for (uint32_t i = 0; i < 40000; ++i) load[RandomKey(rng)] = {ChangeKind::kInsert, i};
  tree->Commit(load);
  ASSERT_EQ(tree->meta().depth, 3u);
  for (int round = 0; round < 6; ++round) {
    PendingOps ops;
    for (const auto& [key, record] : tree->model()) {
      if ((*rng)() % 4 == 0) ops[key] = {ChangeKind::kDelete, 0};
    }
    for (int i = 0; i < 500; ++i)
      ops.try_emplace(RandomKey(rng), PendingOp{ChangeKind::kInsert, 7});
    tree->Commit(ops);
  }
}

TEST(RelocationTest, EveryPageMovesBelowTheBoundaryAndTheKeysStay) {
  std::mt19937_64 rng(11);
  MemoryTree tree;
  Scatter(&tree, &rng);
  const PageNo boundary = tree.Boundary();
  ASSERT_LT(boundary, tree.meta().page_count) << "nothing to move";
  tree.Commit({}, boundary);
  tree.Check(boundary);
  // Nothing at or above it: a second compaction copies nothing.
  const uint64_t root_txn = tree.meta().root.txn;
  tree.Commit({}, boundary);
  EXPECT_EQ(tree.meta().root.txn, root_txn);
  tree.Check(boundary);
}

// Operations merged in the commit that compacts: the relocation then walks
// pages the merge built and has not written yet.
TEST(RelocationTest, OperationsMergedInTheSameCommitMoveToo) {
  std::mt19937_64 rng(12);
  MemoryTree tree;
  Scatter(&tree, &rng);
  // Operations in a narrow range of keys: a few leaves and the branches
  // above them are built anew, below the boundary.
  PendingOps ops;
  for (const auto& [key, record] : tree.model()) {
    if (key[0] == 'm' && rng() % 2 == 0) {
      ops[key] = {rng() % 2 == 0 ? ChangeKind::kDelete : ChangeKind::kUpdate, 9};
    }
  }
  for (int i = 0; i < 100; ++i) {
    ops.try_emplace("m" + RandomKey(&rng).substr(1), PendingOp{ChangeKind::kInsert, 5});
  }
  const PageNo boundary = tree.Boundary() + 16;
  ASSERT_LT(boundary, tree.meta().page_count) << "nothing to move";
  tree.Commit(ops, boundary);
  tree.Check(boundary);
}

}  // namespace
}  // namespace qkbt
