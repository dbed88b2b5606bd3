/*
 * Packs a durable mark into 32 little-endian bytes with the checksum first, unpacks it again, and
 * picks the newest usable copy from a log header.
 */
#include "durable_mark.h"

#include "coding.h"
#include "crc32c.h"

namespace qkbt {

namespace {

// crc32c of the salt's 8 bytes, then of bytes 4..31: a mark of another
// generation of the log (another salt) never passes.
uint32_t MarkCrc(uint64_t salt, const uint8_t* mark) {
  uint8_t salt_bytes[8];
  Put64(salt_bytes, salt);
  return Crc32cExtend(Crc32c(salt_bytes, sizeof salt_bytes), mark + 4, kMarkSize - 4);
}

}  // namespace

void EncodeMark(uint64_t salt, const DurableMark& mark, uint8_t* out) {
  Put32(out + 4, 0);
  Put64(out + 8, mark.txn);
  Put64(out + 16, mark.sequence);
  Put64(out + 24, mark.end);
  // Comes last because the checksum covers bytes 4..31, which must already be in place.
  Put32(out, MarkCrc(salt, out));
}

std::optional<DurableMark> DecodeMark(uint64_t salt, const uint8_t* in) {
  if (Get32(in) != MarkCrc(salt, in) || Get32(in + 4) != 0) return std::nullopt;
  DurableMark mark;
  mark.txn = Get64(in + 8);
  mark.sequence = Get64(in + 16);
  mark.end = Get64(in + 24);
  if (mark.sequence == 0) return std::nullopt;
  return mark;
}

std::optional<DurableMark> NewestMark(const Meta& meta, const uint8_t* header) {
  std::optional<DurableMark> newest;
  for (size_t copy = 0; copy < kMarkCopies; ++copy) {
    const std::optional<DurableMark> mark = DecodeMark(meta.log_salt, header + copy * kMarkStride);
    // An end beyond the log's capacity disqualifies a copy even when its checksum holds.
    if (!mark || mark->txn != meta.txn || mark->end > LogRecordsCapacity(meta)) continue;
    // With sequences 6 and 7 the second copy wins; if 7 is torn, its checksum fails and 6 stands.
    if (!newest || mark->sequence > newest->sequence) newest = mark;
  }
  return newest;
}

}  // namespace qkbt
