/*
 * Checks page images read back from the file and builds new ones. In a page the slots grow up from
 * the header while the cells grow down from the end, with the free space between them. A builder
 * is constructed over a page buffer, given cells in key order, and closed by Finish, whose
 * checksum ValidatePage later expects to be handed along with the type and txn. PageView does no
 * bounds checks of its own, so ValidatePage has to prove each offset and length first.
 */
#include "page.h"

#include <cstring>

#include "crc32c.h"

namespace qkbt {

uint32_t PageChecksum(const uint8_t* data) {
  return Crc32c(data + kPageChecksummedFrom, kPageSize - kPageChecksummedFrom);
}

Status ValidatePage(const uint8_t* data, PageType type, uint32_t expected_crc,
                    uint64_t expected_txn, uint32_t key_width, bool* packed) {
  // The stored checksum lies outside the bytes it covers, so it is compared as well as the
  // computed one.
  if (Get32(data) != expected_crc || PageChecksum(data) != expected_crc) return Status::kCorrupt;
  PageView page(data);
  if (page.Type() != type || page.Txn() != expected_txn) return Status::kCorrupt;
  const bool leaf = type == PageType::kLeaf;
  const size_t overhead = leaf ? kLeafCellOverhead : kBranchCellOverhead;
  const int count = page.Count();
  // A leaf may be empty only as the root of an empty tree (never written);
  // a branch always has two children or more.
  if (count < (leaf ? 1 : 2)) return Status::kCorrupt;
  const size_t slots_end = kPageHeaderSize + kSlotSize * static_cast<size_t>(count);
  if (slots_end > kPageSize) return Status::kCorrupt;
  KeyView previous;
  size_t below = kPageSize;  // where the cells laid out so far begin
  bool in_builder_order = true;
  for (int i = 0; i < count; ++i) {
    size_t offset = Get16(data + kPageHeaderSize + kSlotSize * i);
    // Order matters here: the fixed part of the cell must lie inside the page before its key
    // length byte is read, and the key's end is checked before page.Key(i) is used.
    if (offset < slots_end || offset + overhead > kPageSize) return Status::kCorrupt;
    size_t key_length = data[offset + (leaf ? kLeafKeyLengthAt : kBranchKeyLengthAt)];
    if (offset + overhead + key_length > kPageSize) return Status::kCorrupt;
    // Leaf keys of 3 and 5 bytes make cells of 8 and 10 bytes, at 4088 and 4078 when packed: each
    // ends where the one before begins. A gap is no corruption, it only clears the flag.
    in_builder_order = in_builder_order && offset + overhead + key_length == below;
    below = offset;
    if (key_length > key_width) return Status::kCorrupt;
    KeyView key = page.Key(i);
    // A branch's first key is empty and so sorts before all others, which lets ChildFor find at
    // least child 0 for any key.
    if (!leaf && i == 0) {
      if (key_length != 0) return Status::kCorrupt;
    } else {
      if (key_length == 0) return Status::kCorrupt;
      if (i > 0 && CompareKeys(reinterpret_cast<const uint8_t*>(previous.data()), previous.size(),
                               reinterpret_cast<const uint8_t*>(key.data()), key.size()) >= 0) {
        return Status::kCorrupt;
      }
    }
    previous = key;
  }
  if (packed != nullptr) *packed = in_builder_order;
  return Status::kOk;
}

PageBuilder::PageBuilder(uint8_t* data, PageType type, uint64_t txn) : data_(data) {
  // The rest (slots, free space, cells) is written as the page fills up.
  std::memset(data_, 0, kPageHeaderSize);
  data_[kPageTypeAt] = static_cast<uint8_t>(type);
  Put64(data_ + kPageTxnAt, txn);
}

// Takes the next slot and the bytes right below the last cell. There is no check for room: callers
// must keep the sum of LeafCellSize or BranchCellSize within kCapacity.
uint8_t* PageBuilder::Reserve(size_t cell_bytes) {
  cell_start_ -= cell_bytes;
  Put16(data_ + kPageHeaderSize + kSlotSize * static_cast<size_t>(count_),
        static_cast<uint16_t>(cell_start_));
  ++count_;
  return data_ + cell_start_;
}

void PageBuilder::AddCells(const PageView& page, int from, int to, bool packed) {
  // The range must not be empty here, since to - 1 is read as its last cell.
  if (packed && from < to) {
    // One run: from the last cell's start to the first cell's end.
    const size_t top = page.CellOffset(from) + page.CellSize(from);
    const size_t low = page.CellOffset(to - 1);
    cell_start_ -= top - low;
    std::memcpy(data_ + cell_start_, page.Data() + low, top - low);
    // Cells of 8, 10 and 12 bytes lie at 4088, 4078 and 4066. Copying the last two into an empty
    // page moves 22 bytes to 4074, so shift is 8 and the slots become 4086 and 4074.
    const size_t shift = cell_start_ - low;  // modulo 2^16, which the slots wrap at too
    for (int i = from; i < to; ++i) {
      Put16(data_ + kPageHeaderSize + kSlotSize * static_cast<size_t>(count_++),
            static_cast<uint16_t>(page.CellOffset(i) + shift));
    }
    return;
  }
  for (int i = from; i < to;) {
    const size_t top = page.CellOffset(i) + page.CellSize(i);
    size_t low = page.CellOffset(i);
    int end = i + 1;
    // Extends the run while the next cell ends exactly where the run begins; a gap or another
    // order starts a new copy.
    while (end < to && page.CellOffset(end) + page.CellSize(end) == low) {
      low = page.CellOffset(end++);
    }
    cell_start_ -= top - low;
    std::memcpy(data_ + cell_start_, page.Data() + low, top - low);
    for (; i < end; ++i) {
      const size_t at = page.CellOffset(i) - low + cell_start_;
      Put16(data_ + kPageHeaderSize + kSlotSize * static_cast<size_t>(count_++),
            static_cast<uint16_t>(at));
    }
  }
}

void PageBuilder::AddLeaf(KeyView key, uint32_t record) {
  uint8_t* cell = Reserve(kLeafCellOverhead + key.size());
  cell[kLeafKeyLengthAt] = static_cast<uint8_t>(key.size());
  std::memcpy(cell + kLeafKeyLengthAt + 1, key.data(), key.size());
  Put32(cell + kLeafKeyLengthAt + 1 + key.size(), record);
}

void PageBuilder::AddBranch(KeyView key, const ChildRef& child) {
  uint8_t* cell = Reserve(kBranchCellOverhead + key.size());
  Put32(cell, child.page);
  Put32(cell + kBranchChildCrcAt, child.crc);
  Put64(cell + kBranchChildTxnAt, child.txn);
  cell[kBranchKeyLengthAt] = static_cast<uint8_t>(key.size());
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!key.empty()) {  // cell 0's key is empty
    std::memcpy(cell + kBranchKeyLengthAt + 1, key.data(), key.size());
  }
}

uint32_t PageBuilder::Finish() {
  Put16(data_ + kPageCountAt, static_cast<uint16_t>(count_));
  const size_t slots_end = kPageHeaderSize + kSlotSize * static_cast<size_t>(count_);
  // The checksum covers the free space too, so whatever the buffer held before has to be cleared
  // first.
  std::memset(data_ + slots_end, 0, cell_start_ - slots_end);
  uint32_t crc = PageChecksum(data_);
  Put32(data_, crc);
  return crc;
}

}  // namespace qkbt
