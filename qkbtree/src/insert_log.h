// The insert log: inserts acknowledged but not yet folded into the tree, as
// small checksummed records in pages of the index file that the meta names.
//
// In deferred mode an insert writes one record (one positioned write of a
// few dozen bytes, which reaches the kernel before the insert returns, so a
// kill cannot lose it) instead of a copy of its path and a meta; the tree
// takes in many logged inserts at once in one ordinary commit (a fold).
// Every meta write starts a new generation of the log (the meta's txn), and
// each record's checksum covers its generation, so records left over from an
// earlier generation, or a torn one, end the log: open replays the longest
// run of whole records of the meta's generation from the start, which is
// always a prefix of the inserts made.
//
// The record layout is written down in qkbtree/README.md, "Insert log".
#ifndef QKBTREE_SRC_INSERT_LOG_H
#define QKBTREE_SRC_INSERT_LOG_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine_limits.h"
#include "page.h"

namespace qkbt {

// crc32c u32, key length u8, record number u32, around the key.
constexpr size_t kLogRecordOverhead = 4 + 1 + 4;
constexpr size_t kMaxLogRecordSize = kLogRecordOverhead + kMaxKeyWidth;

// Encodes the record of (key, record) in generation into out, which has room
// for kMaxLogRecordSize bytes; returns its size.
size_t EncodeLogRecord(uint64_t generation, KeyView key, uint32_t record, uint8_t* out);

struct LogEntry {
  KeyView key;  // points into the log's bytes
  uint32_t record;
};

// Decodes the records of generation at the start of log[0, size): stops at
// the first that is not whole, not of that generation, or whose key is empty
// or longer than key_width. Appends them to *entries; returns the bytes they
// take.
size_t DecodeLog(uint64_t generation, const uint8_t* log, size_t size, uint32_t key_width,
                 std::vector<LogEntry>* entries);

}  // namespace qkbt

#endif  // QKBTREE_SRC_INSERT_LOG_H
