// Tree pages: the on-disk layout of leaf and branch pages, read through
// views and written through a builder. Nothing here does I/O.
//
// The layout (the header, the slot array, leaf and branch cells, what the
// checksum covers, what a branch records of each child) is written down once,
// in qkbtree/doc/format.md, "Tree page"; this code follows it.
#ifndef QKBTREE_SRC_PAGE_H
#define QKBTREE_SRC_PAGE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "coding.h"
#include "status.h"

namespace qkbt {

using PageNo = uint32_t;

constexpr size_t kPageSize = 4096;
constexpr size_t kPageHeaderSize = 16;
constexpr size_t kSlotSize = 2;
// Header fields: crc32c u32 at 0, type u8, reserved u8, count u16, txn u64.
constexpr size_t kPageTypeAt = 4;
constexpr size_t kPageReservedAt = 5;
constexpr size_t kPageCountAt = 6;
constexpr size_t kPageTxnAt = 8;
// The checksum covers the page from the type byte on.
constexpr size_t kPageChecksummedFrom = kPageTypeAt;
// Cells. A leaf cell is its key length u8, the key, the record u32. A branch
// cell is its child's page u32, crc32c u32 and txn u64, the key length u8,
// the key.
constexpr size_t kLeafKeyLengthAt = 0;
constexpr size_t kBranchChildCrcAt = 4;
constexpr size_t kBranchChildTxnAt = 8;
constexpr size_t kBranchKeyLengthAt = 16;
constexpr size_t kLeafCellOverhead = 1 + 4;            // key length, record
constexpr size_t kBranchCellOverhead = 4 + 4 + 8 + 1;  // child, crc, txn, key length

enum class PageType : uint8_t { kLeaf = 1, kBranch = 2 };

// A key is a run of bytes compared as unsigned bytes; std::string_view's
// compare uses char_traits<char>, whose ordering is unsigned per byte.
using KeyView = std::string_view;

inline KeyView AsKey(const uint8_t* p, size_t n) {
  return KeyView(reinterpret_cast<const char*>(p), n);
}

// Compares two keys as unsigned bytes, a proper prefix first: negative,
// zero or positive. Inline, eight bytes at a time: the binary searches of
// every lookup spend most of their time here, on keys of a few dozen bytes
// at most, where a call to memcmp costs more than the comparison.
inline int CompareKeys(const uint8_t* a, size_t a_size, const uint8_t* b, size_t b_size) {
  const size_t n = a_size < b_size ? a_size : b_size;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) {
      if constexpr (kLittleEndianHost) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y ? -1 : 1;
    }
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return a_size < b_size ? -1 : (a_size > b_size ? 1 : 0);
}

// Where a child lives and what it must look like when read back.
struct ChildRef {
  PageNo page = 0;
  uint32_t crc = 0;
  uint64_t txn = 0;
};

// The child a branch cell's bytes name.
inline ChildRef BranchCellChild(const uint8_t* cell) {
  return ChildRef{Get32(cell), Get32(cell + kBranchChildCrcAt), Get64(cell + kBranchChildTxnAt)};
}

// Read access to one page image. Valid only for images that passed
// ValidatePage (or were made by PageBuilder).
class PageView {
 public:
  explicit PageView(const uint8_t* data) : data_(data) {}

  uint32_t Crc() const { return Get32(data_); }
  PageType Type() const { return static_cast<PageType>(data_[kPageTypeAt]); }
  bool IsLeaf() const { return Type() == PageType::kLeaf; }
  int Count() const { return Get16(data_ + kPageCountAt); }
  uint64_t Txn() const { return Get64(data_ + kPageTxnAt); }

  // Inline: searches and traversals call these in their inner loops.
  KeyView Key(int i) const {
    const uint8_t* cell = Cell(i);
    const size_t length_at = KeyLengthAt();
    return AsKey(cell + length_at + 1, cell[length_at]);
  }
  // Leaf only.
  uint32_t Record(int i) const {
    const uint8_t* cell = Cell(i);
    return Get32(cell + kLeafKeyLengthAt + 1 + cell[kLeafKeyLengthAt]);
  }
  // Branch only.
  ChildRef Child(int i) const { return BranchCellChild(Cell(i)); }
  // The encoded cell i, for copying it whole into another page.
  const uint8_t* CellData(int i) const { return Cell(i); }

  // Leaf: the first cell whose key is >= key (Count() when none).
  int LowerBound(KeyView key) const { return Bound(key, false); }
  // The first cell whose key is > key (Count() when none).
  int UpperBound(KeyView key) const { return Bound(key, true); }
  // Branch: the child whose range holds key.
  int ChildFor(KeyView key) const { return UpperBound(key) - 1; }

  const uint8_t* Data() const { return data_; }

  // For the checker, which looks at the page's bytes as laid out: the
  // reserved header byte (zero in a sound page), and where cell i lies.
  uint8_t ReservedByte() const { return data_[kPageReservedAt]; }
  size_t CellOffset(int i) const { return Get16(data_ + kPageHeaderSize + kSlotSize * i); }
  // Bytes the cells take, slots included.
  size_t UsedBytes() const {
    size_t used = kSlotSize * static_cast<size_t>(Count());
    for (int i = 0; i < Count(); ++i) used += CellSize(i);
    return used;
  }
  size_t CellSize(int i) const {
    const uint8_t* cell = Cell(i);
    return IsLeaf() ? kLeafCellOverhead + cell[kLeafKeyLengthAt]
                    : kBranchCellOverhead + cell[kBranchKeyLengthAt];
  }

 private:
  const uint8_t* Cell(int i) const {
    return data_ + Get16(data_ + kPageHeaderSize + kSlotSize * i);
  }
  // Where a key's length byte sits in a cell of this page's type.
  size_t KeyLengthAt() const { return IsLeaf() ? kLeafKeyLengthAt : kBranchKeyLengthAt; }
  // The first cell whose key is > key (upper) or >= key.
  int Bound(KeyView key, bool upper) const {
    const size_t length_at = KeyLengthAt();
    int lo = 0, hi = Count();
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      const uint8_t* cell = Cell(mid);
      const int c = CompareKeys(cell + length_at + 1, cell[length_at],
                                reinterpret_cast<const uint8_t*>(key.data()), key.size());
      if (c < 0 || (upper && c == 0))
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }
  const uint8_t* data_;
};

// Checks that an image read from the file is a well-formed page of the
// expected type, checksum and txn, with cells inside the page, key lengths
// within key_width, and keys strictly ascending. Everything that reads pages
// afterwards may rely on these. *packed (when given) tells whether the cells
// lie as PageBuilder lays them out: cell 0 at the end of the page, each
// next one right below the one before.
Status ValidatePage(const uint8_t* data, PageType type, uint32_t expected_crc,
                    uint64_t expected_txn, uint32_t key_width, bool* packed = nullptr);

// The checksum a page stores at offset 0.
uint32_t PageChecksum(const uint8_t* data);

// Builds a page image from cells given in ascending key order.
class PageBuilder {
 public:
  PageBuilder(uint8_t* data, PageType type, uint64_t txn);

  // Bytes a cell takes, its slot included.
  static size_t LeafCellSize(KeyView key) { return kSlotSize + kLeafCellOverhead + key.size(); }
  static size_t BranchCellSize(KeyView key) { return kSlotSize + kBranchCellOverhead + key.size(); }
  static constexpr size_t kCapacity = kPageSize - kPageHeaderSize;

  void AddLeaf(KeyView key, uint32_t record);
  void AddBranch(KeyView key, const ChildRef& child);
  // A cell already encoded (by AddLeaf or AddBranch, in another page).
  void AddRaw(const uint8_t* cell, size_t size) { std::memcpy(Reserve(size), cell, size); }
  // Cells [from, to) of another page of the same type, as they are. Cells
  // that lie next to each other there, each below the one before (as this
  // builder lays them out), move with one copy; packed: the whole page is
  // laid out so (see ValidatePage), and the range is one copy.
  void AddCells(const PageView& page, int from, int to, bool packed);
  // Zeroes the free space, writes the count and the checksum; returns the
  // checksum. Until then the page holds only what the Add calls wrote.
  uint32_t Finish();

 private:
  uint8_t* Reserve(size_t cell_bytes);
  uint8_t* data_;
  int count_ = 0;
  size_t cell_start_ = kPageSize;
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_PAGE_H
