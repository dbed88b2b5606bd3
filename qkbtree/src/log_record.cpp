#include "log_record.h"

#include <cstring>

#include "assertion.h"
#include "coding.h"
#include "crc32c.h"

namespace qkbt {
namespace {

// The checksum of a record: over its generation's salt (8 bytes, which are
// not stored) followed by the record after the checksum (from the kind byte
// on; in version 2, which has none, from the key length).
uint32_t RecordChecksum(uint64_t salt, const uint8_t* body, size_t body_size) {
  uint8_t buffer[8 + kMaxLogRecordSize];
  Put64(buffer, salt);
  std::memcpy(buffer + 8, body, body_size);
  return Crc32c(buffer, 8 + body_size);
}

// The checksum of a transaction's commit record: over the salt, the unit's
// records (records[0, size)), then the commit record after its checksum.
uint32_t UnitChecksum(uint64_t salt, const uint8_t* records, size_t size, const uint8_t* commit) {
  uint8_t salt_bytes[8];
  Put64(salt_bytes, salt);
  uint32_t crc = Crc32cExtend(0, salt_bytes, 8);
  crc = Crc32cExtend(crc, records, size);
  return Crc32cExtend(crc, commit + 4, kCommitRecordSize - 4);
}

}  // namespace

size_t EncodeLogRecord(uint64_t salt, ChangeKind kind, KeyView key, uint32_t record, uint8_t* out,
                       bool in_unit) {
  // A record's key is one the index takes: its length is one byte, and an
  // empty key would end the log on replay.
  QKBT_ASSERT(!key.empty() && key.size() <= static_cast<size_t>(kMaxKeyWidth));
  uint8_t* body = out + 4;
  body[0] = static_cast<uint8_t>(static_cast<uint8_t>(kind) | (in_unit ? kInTransaction : 0));
  body[1] = static_cast<uint8_t>(key.size());
  std::memcpy(body + 2, key.data(), key.size());
  Put32(body + 2 + key.size(), record);
  const size_t body_size = 2 + key.size() + 4;
  Put32(out, RecordChecksum(salt, body, body_size));
  return 4 + body_size;
}

size_t UnitSize(const std::vector<UnitChange>& changes) {
  size_t size = changes.size() > 1 ? kCommitRecordSize : 0;
  for (const UnitChange& c : changes) size += kLogRecordOverhead + c.key.size();
  return size;
}

void EncodeUnit(uint64_t salt, const std::vector<UnitChange>& changes, uint8_t* out) {
  const bool in_unit = changes.size() > 1;
  size_t at = 0;
  for (const UnitChange& c : changes)
    at += EncodeLogRecord(salt, c.kind, c.key, c.record, out + at, in_unit);
  if (!in_unit) return;
  uint8_t* commit = out + at;
  commit[4] = kCommitKind;
  commit[5] = 0;
  Put32(commit + 6, static_cast<uint32_t>(changes.size()));
  Put32(commit, UnitChecksum(salt, out, at, commit));
}

DecodedLog DecodeLog(uint64_t salt, uint32_t version, const uint8_t* log, size_t size,
                     uint32_t key_width, std::vector<LogEntry>* entries) {
  // Version 2 records have no kind byte: the key length follows the checksum.
  const size_t kind_bytes = version >= 3 ? 1 : 0;
  const size_t overhead = kLogRecordOverheadV2 + kind_bytes;
  DecodedLog result;
  size_t at = 0;
  size_t unit_start = 0;    // where the open transaction's records begin
  size_t unit_records = 0;  // how many it has so far (0: none open)
  for (;;) {
    if (size - at < overhead) {
      result.ran_out = true;
      break;
    }
    const uint8_t* record = log + at;
    const uint8_t kind = kind_bytes != 0 ? record[4] : static_cast<uint8_t>(ChangeKind::kInsert);
    const uint8_t* key = record + 4 + kind_bytes + 1;
    const size_t key_size = key[-1];
    const size_t record_size = overhead + key_size;
    if (record_size > size - at) {
      result.ran_out = true;
      break;
    }
    if (version >= 4 && kind == kCommitKind) {
      // Closes the open transaction when its count and checksum match it.
      if (key_size != 0 || unit_records == 0 || Get32(record + 6) != unit_records ||
          UnitChecksum(salt, log + unit_start, at - unit_start, record) != Get32(record)) {
        break;
      }
      entries->back().size += record_size;
      entries->back().closes_unit = true;
      at += record_size;
      result.used = at;
      unit_records = 0;
      continue;
    }
    const bool in_unit = version >= 4 && (kind & kInTransaction) != 0;
    const uint8_t base_kind = static_cast<uint8_t>(kind & ~(in_unit ? kInTransaction : 0));
    if (key_size == 0 || key_size > key_width) break;
    if (base_kind < static_cast<uint8_t>(ChangeKind::kInsert) ||
        base_kind > static_cast<uint8_t>(ChangeKind::kUpdate)) {
      break;
    }
    // A plain record inside a transaction is not one of its own.
    if (!in_unit && unit_records != 0) break;
    if (RecordChecksum(salt, record + 4, record_size - 4) != Get32(record)) break;
    if (in_unit && unit_records++ == 0) unit_start = at;
    entries->push_back({static_cast<ChangeKind>(base_kind), AsKey(key, key_size),
                        Get32(key + key_size), record_size, !in_unit});
    at += record_size;
    if (!in_unit) result.used = at;
  }
  // An unfinished transaction delivers nothing.
  if (unit_records != 0)
    entries->erase(entries->end() - static_cast<ptrdiff_t>(unit_records), entries->end());
  return result;
}

}  // namespace qkbt
