// The meta record: the root of everything else in the file. Pages 0 and 1
// each hold one; a commit writes the slot that does not hold the last synced
// state, and open trusts the newest meta whose checksum holds and whose
// commit is whole on disk.
//
// Its fields and their offsets are written down once, in qkbtree/doc/format.md,
// "Meta page"; EncodeMeta and DecodeMeta follow it.
#ifndef QKBTREE_SRC_META_H
#define QKBTREE_SRC_META_H

#include <cstdint>
#include <string>

#include "page.h"

namespace qkbt {

// Version 2 added the change log (inserts only), version 3 deletes and
// updates in it (a kind byte in each log record), version 4 transactions in
// it (a unit of records closed by a commit record) and a header page at the
// log's start. Files of versions 1 to 3 are read, and the first commit
// rewrites their meta as version 4, with a log of its own. The meta record
// is the same in versions 2 to 4.
constexpr uint32_t kFormatVersion = 4;
constexpr uint32_t kOldestFormatVersion = 1;
constexpr int kMetaSlots = 2;
constexpr PageNo kFirstTreePage = 2;
// Where each field of the meta record lies in its page.
constexpr size_t kMetaMagicAt = 0;  // 8 bytes
constexpr size_t kMetaVersionAt = 8;
constexpr size_t kMetaPageSizeAt = 12;
constexpr size_t kMetaKeyWidthAt = 16;
constexpr size_t kMetaFlagsAt = 20;
constexpr size_t kMetaTxnAt = 24;
constexpr size_t kMetaSyncedTxnAt = 32;
constexpr size_t kMetaRootPageAt = 40;
constexpr size_t kMetaRootCrcAt = 44;
constexpr size_t kMetaRootTxnAt = 48;
constexpr size_t kMetaDepthAt = 56;
constexpr size_t kMetaPageCountAt = 60;
constexpr size_t kMetaEntriesAt = 64;
// Version 2 on; in version 1 the checksum lies at kMetaLogPageAt.
constexpr size_t kMetaLogPageAt = 72;
constexpr size_t kMetaLogPagesAt = 76;
constexpr size_t kMetaLogSaltAt = 80;
// The meta record's size in each version (its checksum is its last 4
// bytes, over all before them): bytes past it are zero.
constexpr size_t kMetaSizeV1 = 76;
constexpr size_t kMetaSize = 92;
// The change log is at most this many pages.
constexpr uint32_t kMaxLogPages = 1024;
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
  // The change log's pages (log_pages == 0: none). Its records, written
  // after this meta, are changes that this state does not hold yet.
  PageNo log_page = 0;
  uint32_t log_pages = 0;
  // Drawn at random for each meta written: the log records of this state
  // carry it in their checksums, so that no record from before, even of a
  // state with the same txn that a crash lost, passes for one of them.
  uint64_t log_salt = 0;
  uint32_t version = kFormatVersion;  // as read; a meta is always written in kFormatVersion
};

// Where the log's records lie. From version 4 the log's first page is its
// header (zeros, kept for marks that say how far its records are durable),
// so that rewriting the header never rewrites a sector that holds a record.
inline uint32_t LogHeaderPages(const Meta& m) { return m.version >= 4 && m.log_pages != 0 ? 1 : 0; }
inline uint64_t LogRecordsOffset(const Meta& m) {
  return (uint64_t{m.log_page} + LogHeaderPages(m)) * kPageSize;
}
inline uint64_t LogRecordsCapacity(const Meta& m) {
  return (uint64_t{m.log_pages} - LogHeaderPages(m)) * kPageSize;
}

// Whether page lies in meta's log run. The log's pages belong to it alone:
// a tree page there is one a durable mark or a record would overwrite.
// Open (for the pages it reads, and a writer's walk of every branch before
// it writes in the log) and the check judge a state by this same rule.
inline bool InLogRun(const Meta& m, PageNo page) {
  return m.log_pages != 0 && page >= m.log_page && page - m.log_page < m.log_pages;
}

// The meta of a new, empty index: commit 1, synced.
Meta NewIndexMeta(uint32_t key_width);

void EncodeMeta(const Meta& meta, uint8_t* page);

// What a meta slot holds.
enum class MetaSlotState {
  kValid,       // a meta of this version with a good checksum
  kForeign,     // no magic: not written by this library
  kDamaged,     // our magic, but a bad checksum or impossible fields
  kNewVersion,  // our magic and a good checksum, but a later format version
};

// Judges a slot by its meta record alone. The rest of the page is padding,
// written as zeros, which no checksum covers and nothing reads: open and the
// check both judge a slot here, so a byte there makes no file damaged for
// either (the check only notes it).
MetaSlotState DecodeMeta(const uint8_t* page, Meta* meta);

// The first byte of a meta page past the meta record that is not zero;
// kPageSize when they all are. For the check's note.
size_t FirstNonZeroPastMeta(const uint8_t* page);
// The size of the meta record that page holds, by its version field.
size_t MetaRecordSize(const uint8_t* page);

// What a meta slot holds, in words, for a report: "a valid meta of commit
// 12", "empty", "no QKBTREE magic", "a checksum that does not match its
// bytes", ...
std::string DescribeMetaSlot(const uint8_t* page);

}  // namespace qkbt

#endif  // QKBTREE_SRC_META_H
