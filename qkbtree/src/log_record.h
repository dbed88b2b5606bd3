// The change log's records: how a change, and a transaction's unit of
// changes, are encoded into the log's bytes and decoded from them. Every
// record's checksum covers the salt of the generation it belongs to (the
// meta's log salt), so that a record of another generation, or a torn one,
// does not decode. The layout is written down in qkbtree/doc/format.md,
// "Change log".
#ifndef QKBTREE_SRC_LOG_RECORD_H
#define QKBTREE_SRC_LOG_RECORD_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine_limits.h"
#include "page.h"

namespace qkbt {

// What a log record does. The kind is one byte of the record from format
// version 3 on; a version 2 log holds inserts only.
enum class ChangeKind : uint8_t {
  kInsert = 1,  // the key is absent so far; it gets the record number
  kDelete = 2,  // the key is present so far; it is removed (the record
                // number is the one it had)
  kUpdate = 3,  // the key is present so far; it gets the record number
};

// crc32c u32, kind u8, key length u8, record number u32, around the key.
constexpr size_t kLogRecordOverhead = 4 + 1 + 1 + 4;
constexpr size_t kMaxLogRecordSize = kLogRecordOverhead + kMaxKeyWidth;
// Version 2's record: the same without the kind.
constexpr size_t kLogRecordOverheadV2 = 4 + 1 + 4;
// From version 4, a transaction's records carry this bit in their kind, and
// a commit record closes them: crc32c u32 (over the salt, every byte of the
// unit's records, then the commit record's bytes after the checksum), kind
// u8 (kCommitKind), key length u8 (0), the unit's record count u32.
constexpr uint8_t kInTransaction = 0x80;
constexpr uint8_t kCommitKind = 4;
constexpr size_t kCommitRecordSize = kLogRecordOverhead;

// Encodes the record of (kind, key, record) in the generation of salt (the
// log salt of the meta it follows) into out, which has room for
// kMaxLogRecordSize bytes; returns its size. in_unit: one of a
// transaction's records.
size_t EncodeLogRecord(uint64_t salt, ChangeKind kind, KeyView key, uint32_t record, uint8_t* out,
                       bool in_unit = false);

// One change of a unit that the log takes in one piece.
struct UnitChange {
  ChangeKind kind;
  KeyView key;
  uint32_t record;
};
// The bytes the unit of changes takes in the log: one record each, and a
// commit record when there is more than one (a single change is a plain
// record, a unit by itself).
size_t UnitSize(const std::vector<UnitChange>& changes);
// Encodes that unit in the generation of salt into out, which has room for
// UnitSize(changes) bytes.
void EncodeUnit(uint64_t salt, const std::vector<UnitChange>& changes, uint8_t* out);

struct LogEntry {
  ChangeKind kind;
  KeyView key;  // points into the log's bytes
  uint32_t record;
  size_t size;       // the bytes of the record, and of the commit record after it
  bool closes_unit;  // the last record of its unit (a plain record closes its own)
};

struct DecodedLog {
  size_t used = 0;  // the bytes of the whole units decoded
  // The log stopped at the end of the bytes given, inside a record or an
  // unfinished unit: more bytes may hold more of it.
  bool ran_out = false;
};

// Decodes the units of salt's generation at the start of log[0, size), as
// format version writes them (2: inserts without a kind byte; 3: a kind
// byte; 4: transactions too): stops at the first record that is not whole,
// not of that generation (its checksum does not hold under salt), whose
// kind is unknown or whose key is empty or longer than key_width, and at a
// transaction that its commit record does not close (missing, miscounted,
// failing its checksum, or a plain record inside it), of which nothing is
// delivered. Appends the entries of whole units to *entries. Whether each
// record fits the state before it is the replay's rule (LogReplay::Replay).
DecodedLog DecodeLog(uint64_t salt, uint32_t version, const uint8_t* log, size_t size,
                     uint32_t key_width, std::vector<LogEntry>* entries);

}  // namespace qkbt

#endif  // QKBTREE_SRC_LOG_RECORD_H
