// Tree pages: the on-disk layout of leaf and branch pages, read through
// views and written through a builder. Nothing here does I/O.
//
// The layout (the header, the slot array, leaf and branch cells, what the
// checksum covers, what a branch records of each child) is written down once,
// in qkbtree/README.md, "Tree page"; this code follows it.
#ifndef QKBTREE_SRC_PAGE_H
#define QKBTREE_SRC_PAGE_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "coding.h"
#include "status.h"

namespace qkbt {

using PageNo = uint32_t;

constexpr size_t kPageSize = 4096;
constexpr size_t kPageHeaderSize = 16;
constexpr size_t kSlotSize = 2;
constexpr size_t kLeafCellOverhead = 1 + 4;           // key length, record
constexpr size_t kBranchCellOverhead = 4 + 4 + 8 + 1;  // child, crc, txn, key length

enum class PageType : uint8_t { kLeaf = 1, kBranch = 2 };

// A key is a run of bytes compared as unsigned bytes; std::string_view's
// compare uses char_traits<char>, whose ordering is unsigned per byte.
using KeyView = std::string_view;

inline KeyView AsKey(const uint8_t* p, size_t n) {
  return KeyView(reinterpret_cast<const char*>(p), n);
}

// Where a child lives and what it must look like when read back.
struct ChildRef {
  PageNo page = 0;
  uint32_t crc = 0;
  uint64_t txn = 0;
};

// Read access to one page image. Valid only for images that passed
// ValidatePage (or were made by PageBuilder).
class PageView {
 public:
  explicit PageView(const uint8_t* data) : data_(data) {}

  uint32_t Crc() const { return Get32(data_); }
  PageType Type() const { return static_cast<PageType>(data_[4]); }
  bool IsLeaf() const { return Type() == PageType::kLeaf; }
  int Count() const { return Get16(data_ + 6); }
  uint64_t Txn() const { return Get64(data_ + 8); }

  KeyView Key(int i) const;
  // Leaf only.
  uint32_t Record(int i) const;
  // Branch only.
  ChildRef Child(int i) const;

  // Leaf: the first cell whose key is >= key (Count() when none).
  int LowerBound(KeyView key) const;
  // The first cell whose key is > key (Count() when none).
  int UpperBound(KeyView key) const;
  // Branch: the child whose range holds key.
  int ChildFor(KeyView key) const { return UpperBound(key) - 1; }

  const uint8_t* Data() const { return data_; }

 private:
  const uint8_t* Cell(int i) const { return data_ + Get16(data_ + kPageHeaderSize + kSlotSize * i); }
  const uint8_t* data_;
};

// Checks that an image read from the file is a well-formed page of the
// expected type, checksum and txn, with cells inside the page, key lengths
// within keyWidth, and keys strictly ascending. Everything that reads pages
// afterwards may rely on these.
Status ValidatePage(const uint8_t* data, PageType type, uint32_t expected_crc,
                    uint64_t expected_txn, uint32_t key_width);

// The checksum a page stores at offset 0.
uint32_t PageChecksum(const uint8_t* data);

// Builds a page image from cells given in ascending key order.
class PageBuilder {
 public:
  PageBuilder(uint8_t* data, PageType type, uint64_t txn);

  // Bytes a cell takes, its slot included.
  static size_t LeafCellSize(KeyView key) { return kSlotSize + kLeafCellOverhead + key.size(); }
  static size_t BranchCellSize(KeyView key) {
    return kSlotSize + kBranchCellOverhead + key.size();
  }
  static constexpr size_t kCapacity = kPageSize - kPageHeaderSize;

  void AddLeaf(KeyView key, uint32_t record);
  void AddBranch(KeyView key, const ChildRef& child);
  // Writes the count and checksum; returns the checksum.
  uint32_t Finish();

 private:
  uint8_t* Reserve(size_t cell_bytes);
  uint8_t* data_;
  int count_ = 0;
  size_t cell_start_ = kPageSize;
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_PAGE_H
