// The meta record: the root of everything else in the file. Pages 0 and 1
// each hold one; a commit writes the slot that does not hold the last synced
// state, and open trusts the newest meta whose checksum holds and whose
// commit is whole on disk.
//
//   offset size field
//        0    8 magic "QKBTREE\0"
//        8    4 format version (1)
//       12    4 page size (4096)
//       16    4 key width
//       20    4 flags (0)
//       24    8 txn: the commit this meta describes
//       32    8 synced txn: every page written by a commit <= this one was
//               on stable storage before this meta was written
//       40    4 root page (0: the tree is empty)
//       44    4 root crc32c
//       48    8 root txn
//       56    4 depth (0: empty; 1: the root is a leaf)
//       60    4 page count: pages 0 .. page count - 1 belong to the index
//       64    8 entry count
//       72    4 crc32c of bytes 0..71
// The rest of the page is zero.
#ifndef QKBTREE_SRC_META_H
#define QKBTREE_SRC_META_H

#include <cstdint>
#include <string>

#include "page.h"
#include "status.h"

namespace qkbt {

constexpr uint32_t kFormatVersion = 1;
constexpr int kMetaSlots = 2;
constexpr PageNo kFirstTreePage = 2;
constexpr size_t kMetaSize = 76;
// Page numbers are 32 bits; keep a margin below the wrap.
constexpr uint64_t kMaxPageCount = 0xFFFFFF00u;

struct Meta {
  uint32_t key_width = 0;
  uint64_t txn = 0;
  uint64_t synced_txn = 0;
  ChildRef root;  // root.page == 0 for an empty tree
  uint32_t depth = 0;
  uint32_t page_count = kFirstTreePage;
  uint64_t entries = 0;
};

void EncodeMeta(const Meta& meta, uint8_t* page);

// What a meta slot holds.
enum class MetaSlotState {
  kValid,       // a meta of this version with a good checksum
  kForeign,     // no magic: not written by this library
  kDamaged,     // our magic, but a bad checksum or impossible fields
  kNewVersion,  // our magic and a good checksum, but a later format version
};

MetaSlotState DecodeMeta(const uint8_t* page, Meta* meta);

// The first byte of a meta page past the meta record (which its checksum
// does not cover) that is not zero; kPageSize when they all are.
size_t FirstNonZeroPastMeta(const uint8_t* page);

// What a meta slot holds, in words, for a report: "a valid meta of commit
// 12", "empty", "no QKBTREE magic", "a checksum that does not match its
// bytes", ...
std::string DescribeMetaSlot(const uint8_t* page);

}  // namespace qkbt

#endif  // QKBTREE_SRC_META_H
