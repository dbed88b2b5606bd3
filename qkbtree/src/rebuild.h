// Rebuilding pages from cells: the cells of a page being rebuilt, where a
// run of cells is cut into pages (splitting), whether an overflowing leaf
// and a neighbour fit in two pages (sharing), whether a page that lost keys
// is joined with a neighbour (joining), and building one page. Nothing here
// does I/O.
#ifndef QKBTREE_SRC_REBUILD_H
#define QKBTREE_SRC_REBUILD_H

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "page.h"

namespace qkbt {

// A cell of a page being rebuilt. A cell carried over unchanged keeps
// pointing at its bytes in the old page (raw), which are copied whole; a new
// or changed cell (raw null) is encoded from its fields.
struct LeafCell {
  KeyView key;
  uint32_t record;
  const uint8_t* raw;
  size_t Size() const { return PageBuilder::LeafCellSize(key); }
};

struct BranchCell {
  KeyView key;
  ChildRef child;
  const uint8_t* raw;
  size_t Size() const { return PageBuilder::BranchCellSize(key); }
};

// The cells of a page as they are, for rebuilding them with others. A
// branch's first cell keeps its empty key: it stands for everything below
// the second.
void AppendLeafCells(const PageView& leaf, std::vector<LeafCell>* cells);
void AppendBranchCells(const PageView& branch, std::vector<BranchCell>* cells);

template <typename Cell>
size_t TotalSize(const std::vector<Cell>& cells) {
  size_t total = 0;
  for (const Cell& c : cells) total += c.Size();
  return total;
}

// Where to cut cells, in order, into pages: the end of each page's range
// (the last is cells.size()). One page when they fit; otherwise each page
// takes an even share of what is left, or, when append (every cell comes
// after the tree's last key, so nothing will come between them), as much as
// it holds. A branch page keeps at least two cells, a leaf one.
template <typename Cell>
std::vector<size_t> SplitPoints(const std::vector<Cell>& cells, bool append) {
  constexpr size_t kMinCells = std::is_same_v<Cell, LeafCell> ? 1 : 2;
  constexpr size_t kCapacity = PageBuilder::kCapacity;
  const size_t n = cells.size();
  size_t remaining = TotalSize(cells);
  std::vector<size_t> ends;
  for (size_t begin = 0; begin < n;) {
    size_t end = n;
    if (remaining > kCapacity) {
      const size_t pages = (remaining + kCapacity - 1) / kCapacity;
      const size_t target = append ? kCapacity : remaining / pages;
      size_t bytes = 0;
      end = begin;
      while (end < n && bytes < target && bytes + cells[end].Size() <= kCapacity) {
        bytes += cells[end++].Size();
      }
      while (n - end < kMinCells && end - begin > kMinCells) --end;
    }
    for (size_t i = begin; i < end; ++i) remaining -= cells[i].Size();
    ends.push_back(end);
    begin = end;
  }
  return ends;
}

// Whether an overflowing leaf whose cells take own bytes and a neighbour
// whose cells take theirs may be rebuilt together into two pages: both
// halves of an even cut must fit with room for a few of the largest cells
// to spare, or the pair would only split again soon.
bool FitsWithNeighbour(size_t own, size_t theirs, uint32_t key_width);

// What a page a fold built needs from its neighbour under the same parent,
// given its type, whether it was built from a range that lost keys, and its
// cells' count and bytes. Only such pages can fall under the fill threshold
// (a page that took only inserts is as full as a split leaves it), and a
// branch with a single child is no branch at all.
enum class JoinNeed {
  kNone,
  kJoin,             // joined with a neighbour
  kJoinIfPairSmall,  // joined when JoinsWithNeighbour says so
};
JoinNeed NeedsJoin(PageType type, bool lost_keys, int count, size_t used);

// Whether a page that NeedsJoin found half empty (used bytes) is joined
// with a neighbour whose cells take theirs: when the two fit in one page
// with room to spare, so that a join does not make a page that the next
// inserts split again.
bool JoinsWithNeighbour(size_t used, size_t theirs);

// Builds the page of cells [begin, end) into data, written by commit txn;
// gives its checksum. A branch's first cell stands for everything below its
// second key, so its key is left out.
uint32_t BuildLeaf(const std::vector<LeafCell>& cells, size_t begin, size_t end, uint64_t txn,
                   uint8_t* data);
uint32_t BuildBranch(const std::vector<BranchCell>& cells, size_t begin, size_t end, uint64_t txn,
                     uint8_t* data);

}  // namespace qkbt

#endif  // QKBTREE_SRC_REBUILD_H
