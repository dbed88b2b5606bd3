#include "change_log.h"

#include <cstring>

#include "coding.h"
#include "crc32c.h"

namespace qkbt {
namespace {

// The checksum of a record: over its generation's salt (8 bytes, which are
// not stored) followed by the record from its key length byte on.
uint32_t RecordChecksum(uint64_t salt, const uint8_t* body, size_t body_size) {
  uint8_t buffer[8 + kMaxLogRecordSize];
  Put64(buffer, salt);
  std::memcpy(buffer + 8, body, body_size);
  return Crc32c(buffer, 8 + body_size);
}

}  // namespace

size_t EncodeLogRecord(uint64_t salt, ChangeKind kind, KeyView key, uint32_t record, uint8_t* out) {
  uint8_t* body = out + 4;
  body[0] = static_cast<uint8_t>(kind);
  body[1] = static_cast<uint8_t>(key.size());
  std::memcpy(body + 2, key.data(), key.size());
  Put32(body + 2 + key.size(), record);
  const size_t body_size = 2 + key.size() + 4;
  Put32(out, RecordChecksum(salt, body, body_size));
  return 4 + body_size;
}

size_t DecodeLog(uint64_t salt, uint32_t version, const uint8_t* log, size_t size,
                 uint32_t key_width, std::vector<LogEntry>* entries) {
  // Version 2 records have no kind byte: the key length follows the checksum.
  const size_t kind_bytes = version >= 3 ? 1 : 0;
  const size_t overhead = kLogRecordOverheadV2 + kind_bytes;
  size_t at = 0;
  while (size - at >= overhead + 1) {
    const uint8_t* record = log + at;
    const uint8_t kind = kind_bytes != 0 ? record[4] : static_cast<uint8_t>(ChangeKind::kInsert);
    const uint8_t* key = record + 4 + kind_bytes + 1;
    const size_t key_size = key[-1];
    const size_t record_size = overhead + key_size;
    if (key_size == 0 || key_size > key_width || record_size > size - at) break;
    if (kind < static_cast<uint8_t>(ChangeKind::kInsert) ||
        kind > static_cast<uint8_t>(ChangeKind::kUpdate)) {
      break;
    }
    if (RecordChecksum(salt, record + 4, record_size - 4) != Get32(record)) break;
    entries->push_back(
        {static_cast<ChangeKind>(kind), AsKey(key, key_size), Get32(key + key_size)});
    at += record_size;
  }
  return at;
}

}  // namespace qkbt
