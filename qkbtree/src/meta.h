// The meta record: the root of everything else in the file. Pages 0 and 1
// each hold one; a commit writes the slot that does not hold the last synced
// state, and open trusts the newest meta whose checksum holds and whose
// commit is whole on disk.
//
// Its fields and their offsets are written down once, in qkbtree/README.md,
// "Meta page"; EncodeMeta and DecodeMeta follow it.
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
