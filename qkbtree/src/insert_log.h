// The insert log: inserts acknowledged but not yet folded into the tree, as
// small checksummed records in pages of the index file that the meta names.
//
// In deferred mode an insert writes one record (one positioned write of a
// few dozen bytes, which reaches the kernel before the insert returns, so a
// kill cannot lose it) instead of a copy of its path and a meta; the tree
// takes in many logged inserts at once in one ordinary commit (a fold).
// Every meta write starts a new generation of the log: the meta carries a
// salt drawn at random for it, and each record's checksum covers that salt,
// so records left over from an earlier generation (even one whose meta had
// the same txn, lost in a crash), or a torn one, end the log: open replays
// the longest run of whole records of the meta's generation from the start,
// which is always a prefix of the inserts made.
//
// The record layout is written down in qkbtree/README.md, "Insert log".
#ifndef QKBTREE_SRC_INSERT_LOG_H
#define QKBTREE_SRC_INSERT_LOG_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine_limits.h"
#include "engine_limits.h"
#include "page.h"

namespace qkbt {

// crc32c u32, key length u8, record number u32, around the key.
constexpr size_t kLogRecordOverhead = 4 + 1 + 4;
constexpr size_t kMaxLogRecordSize = kLogRecordOverhead + kMaxKeyWidth;

// Encodes the record of (key, record) in the generation of salt (the log
// salt of the meta it follows) into out, which has room for
// kMaxLogRecordSize bytes; returns its size.
size_t EncodeLogRecord(uint64_t salt, KeyView key, uint32_t record, uint8_t* out);

struct LogEntry {
  KeyView key;  // points into the log's bytes
  uint32_t record;
};

// Decodes the records of salt's generation at the start of log[0, size):
// stops at the first that is not whole, not of that generation (its checksum
// does not hold under salt), or whose key is empty
// or longer than key_width. Appends them to *entries; returns the bytes they
// take.
size_t DecodeLog(uint64_t salt, const uint8_t* log, size_t size, uint32_t key_width,
                 std::vector<LogEntry>* entries);

// Key order (CompareKeys), looked up by KeyView as well as by string.
struct KeyLess {
  using is_transparent = void;
  bool operator()(KeyView a, KeyView b) const {
    return CompareKeys(reinterpret_cast<const uint8_t*>(a.data()), a.size(),
                       reinterpret_cast<const uint8_t*>(b.data()), b.size()) < 0;
  }
};

// The inserts the log holds and the tree does not yet, in memory, in key
// order: searches and traversals read them along with the tree, and a fold
// takes them in.
using PendingInserts = std::map<std::string, uint32_t, KeyLess>;
using PendingIt = PendingInserts::const_iterator;

}  // namespace qkbt

#endif  // QKBTREE_SRC_INSERT_LOG_H
