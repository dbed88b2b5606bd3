#include "meta.h"

#include <cstring>

#include "crc32c.h"
#include "engine_limits.h"

namespace qkbt {
namespace {

constexpr uint8_t kMagic[8] = {'Q', 'K', 'B', 'T', 'R', 'E', 'E', 0};

}  // namespace

void EncodeMeta(const Meta& meta, uint8_t* page) {
  std::memset(page, 0, kPageSize);
  std::memcpy(page, kMagic, sizeof kMagic);
  Put32(page + 8, kFormatVersion);
  Put32(page + 12, kPageSize);
  Put32(page + 16, meta.key_width);
  Put32(page + 20, 0);
  Put64(page + 24, meta.txn);
  Put64(page + 32, meta.synced_txn);
  Put32(page + 40, meta.root.page);
  Put32(page + 44, meta.root.crc);
  Put64(page + 48, meta.root.txn);
  Put32(page + 56, meta.depth);
  Put32(page + 60, meta.page_count);
  Put64(page + 64, meta.entries);
  Put32(page + 72, meta.log_page);
  Put32(page + 76, meta.log_pages);
  Put64(page + 80, meta.log_salt);
  Put32(page + 88, Crc32c(page, 88));
}

size_t MetaRecordSize(const uint8_t* page) {
  return Get32(page + 8) == 1 ? kMetaSizeV1 : kMetaSize;
}

MetaSlotState DecodeMeta(const uint8_t* page, Meta* meta) {
  if (std::memcmp(page, kMagic, sizeof kMagic) != 0) return MetaSlotState::kForeign;
  const size_t crc_at = MetaRecordSize(page) - 4;
  if (Crc32c(page, crc_at) != Get32(page + crc_at)) return MetaSlotState::kDamaged;
  if (Get32(page + 8) > kFormatVersion) return MetaSlotState::kNewVersion;
  Meta m;
  m.version = Get32(page + 8);
  m.key_width = Get32(page + 16);
  m.txn = Get64(page + 24);
  m.synced_txn = Get64(page + 32);
  m.root = ChildRef{Get32(page + 40), Get32(page + 44), Get64(page + 48)};
  m.depth = Get32(page + 56);
  m.page_count = Get32(page + 60);
  m.entries = Get64(page + 64);
  if (m.version >= 2) {
    m.log_page = Get32(page + 72);
    m.log_pages = Get32(page + 76);
    m.log_salt = Get64(page + 80);
  }
  const bool empty = m.root.page == 0;
  const bool log_sound =
      (m.log_page == 0) == (m.log_pages == 0) && m.log_pages <= kMaxLogPages &&
      (m.log_page == 0 || (m.log_page >= kFirstTreePage &&
                           uint64_t{m.log_page} + m.log_pages <= m.page_count &&
                           (empty || m.root.page < m.log_page ||
                            m.root.page >= m.log_page + m.log_pages)));
  if (m.version < kOldestFormatVersion || !log_sound || Get32(page + 12) != kPageSize || Get32(page + 20) != 0 ||
      m.key_width < 1 || m.key_width > kMaxKeyWidth || m.synced_txn > m.txn ||
      m.page_count < kFirstTreePage || m.page_count > kMaxPageCount || empty != (m.depth == 0) ||
      empty != (m.entries == 0) ||
      (!empty && (m.root.page < kFirstTreePage || m.root.page >= m.page_count ||
                  m.root.txn > m.txn || m.depth > 64))) {
    return MetaSlotState::kDamaged;
  }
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
      return "a meta of the later format version " + std::to_string(Get32(page + 8));
    case MetaSlotState::kDamaged:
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
