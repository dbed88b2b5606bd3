/*
 * Turns a Meta into the bytes of a meta page and back, and judges such bytes before their fields
 * are handed on. DecodeMeta tests the magic, the checksum, the version and then, through
 * Plausible, whether the fields agree with each other. The decoder, the padding scan and the
 * description all get the record's end from MetaRecordSize, so they agree on where its checksum
 * lies.
 */
#include "meta.h"

#include <cstring>

#include "crc32c.h"
#include "engine_limits.h"

namespace qkbt {
namespace {

constexpr uint8_t kMagic[8] = {'Q', 'K', 'B', 'T', 'R', 'E', 'E', 0};

}  // namespace

// The fields not set here keep Meta's defaults (no root, depth and entries 0, page_count 2, no
// log), which together pass Plausible as an empty tree.
Meta NewIndexMeta(uint32_t key_width) {
  Meta meta;
  meta.key_width = key_width;
  meta.txn = 1;
  meta.synced_txn = 1;
  return meta;
}

void EncodeMeta(const Meta& meta, uint8_t* page) {
  std::memset(page, 0, kPageSize);
  std::memcpy(page + kMetaMagicAt, kMagic, sizeof kMagic);
  // Written whatever meta.version says, so a state read from an older file goes out in the current
  // layout.
  Put32(page + kMetaVersionAt, kFormatVersion);
  Put32(page + kMetaPageSizeAt, kPageSize);
  Put32(page + kMetaKeyWidthAt, meta.key_width);
  Put32(page + kMetaFlagsAt, 0);
  Put64(page + kMetaTxnAt, meta.txn);
  Put64(page + kMetaSyncedTxnAt, meta.synced_txn);
  Put32(page + kMetaRootPageAt, meta.root.page);
  Put32(page + kMetaRootCrcAt, meta.root.crc);
  Put64(page + kMetaRootTxnAt, meta.root.txn);
  Put32(page + kMetaDepthAt, meta.depth);
  Put32(page + kMetaPageCountAt, meta.page_count);
  Put64(page + kMetaEntriesAt, meta.entries);
  Put32(page + kMetaLogPageAt, meta.log_page);
  Put32(page + kMetaLogPagesAt, meta.log_pages);
  Put64(page + kMetaLogSaltAt, meta.log_salt);
  // Must come last: it covers bytes 0 to 87 and is stored at 88.
  Put32(page + kMetaSize - 4, Crc32c(page, kMetaSize - 4));
}

// Called before the checksum is verified, so the version may be garbage; anything but 1 gives 92,
// which keeps later reads inside the page.
size_t MetaRecordSize(const uint8_t* page) {
  return Get32(page + kMetaVersionAt) == 1 ? kMetaSizeV1 : kMetaSize;
}

namespace {

// Whether the fields of a meta whose checksum holds can describe a state.
bool Plausible(const Meta& m, const uint8_t* page) {
  const bool empty = m.root.page == 0;
  // A log at page 10 with 4 pages fills 10 to 13, so page_count must be at least 14. The sum is
  // taken in 64 bits so that it cannot wrap.
  const bool log_sound =
      (m.log_page == 0) == (m.log_pages == 0) && m.log_pages <= kMaxLogPages &&
      (m.log_page == 0 ||
       (m.log_page >= kFirstTreePage && uint64_t{m.log_page} + m.log_pages <= m.page_count &&
        (m.version < 4 || m.log_pages >= 2) && (empty || !InLogRun(m, m.root.page))));
  return m.version >= kOldestFormatVersion && log_sound &&
         Get32(page + kMetaPageSizeAt) == kPageSize && Get32(page + kMetaFlagsAt) == 0 &&
         m.key_width >= 1 && m.key_width <= kMaxKeyWidth && m.synced_txn <= m.txn &&
         m.page_count >= kFirstTreePage && m.page_count <= kMaxPageCount &&
         empty == (m.depth == 0) && empty == (m.entries == 0) &&
         (empty || (m.root.page >= kFirstTreePage && m.root.page < m.page_count &&
                    m.root.txn <= m.txn && m.depth <= 64));
}

}  // namespace

MetaSlotState DecodeMeta(const uint8_t* page, Meta* meta) {
  if (std::memcmp(page + kMetaMagicAt, kMagic, sizeof kMagic) != 0) {
    return MetaSlotState::kForeign;
  }
  const size_t crc_at = MetaRecordSize(page) - 4;
  if (Crc32c(page, crc_at) != Get32(page + crc_at)) return MetaSlotState::kDamaged;
  // Tested after the checksum, so a corrupted version field counts as damage, and before
  // Plausible, whose rules may not fit a later format.
  if (Get32(page + kMetaVersionAt) > kFormatVersion) return MetaSlotState::kNewVersion;
  Meta m;
  m.version = Get32(page + kMetaVersionAt);
  m.key_width = Get32(page + kMetaKeyWidthAt);
  m.txn = Get64(page + kMetaTxnAt);
  m.synced_txn = Get64(page + kMetaSyncedTxnAt);
  m.root = ChildRef{Get32(page + kMetaRootPageAt), Get32(page + kMetaRootCrcAt),
                    Get64(page + kMetaRootTxnAt)};
  m.depth = Get32(page + kMetaDepthAt);
  m.page_count = Get32(page + kMetaPageCountAt);
  m.entries = Get64(page + kMetaEntriesAt);
  // In version 1 the checksum lies where log_page would be read, so the log fields stay 0.
  if (m.version >= 2) {
    m.log_page = Get32(page + kMetaLogPageAt);
    m.log_pages = Get32(page + kMetaLogPagesAt);
    m.log_salt = Get64(page + kMetaLogSaltAt);
  }
  if (!Plausible(m, page)) return MetaSlotState::kDamaged;
  *meta = m;
  return MetaSlotState::kValid;
}

size_t FirstNonZeroPastMeta(const uint8_t* page) {
  for (size_t at = MetaRecordSize(page); at < kPageSize; ++at) {
    if (page[at] != 0) return at;
  }
  return kPageSize;
}

std::string DescribeMetaSlot(const uint8_t* page) {
  Meta meta;
  switch (DecodeMeta(page, &meta)) {
    case MetaSlotState::kValid:
      return "a valid meta of commit " + std::to_string(meta.txn);
    case MetaSlotState::kNewVersion:
      return "a meta of the later format version " + std::to_string(Get32(page + kMetaVersionAt));
    case MetaSlotState::kDamaged:
      // DecodeMeta gives kDamaged for both causes; computing the checksum again tells them apart.
      if (const size_t at = MetaRecordSize(page) - 4; Crc32c(page, at) != Get32(page + at))
        return "a meta whose checksum does not match its bytes";
      return "a meta with a good checksum but impossible fields";
    case MetaSlotState::kForeign:
      break;
  }
  for (size_t at = 0; at < kPageSize; ++at) {
    if (page[at] != 0) return "no QKBTREE magic";
  }
  return "nothing (zeros or past the end of the file)";
}

}  // namespace qkbt
