// The insert log: inserts acknowledged but not yet folded into the tree, as
// small checksummed records in pages of the index file that the meta names.
//
// In deferred mode an insert writes one record (a few dozen bytes, stored
// through a shared writable mapping of the log's pages, or with a positioned
// write when the file is not mapped: either way in the system's page cache
// before the insert returns, so a kill cannot lose it; see
// Tree::MapLog) instead of a copy of its path and a meta; the tree
// takes in many logged inserts at once in one ordinary commit (a fold).
// Every meta write starts a new generation of the log: the meta carries a
// salt drawn at random for it, and each record's checksum covers that salt,
// so records left over from an earlier generation (even one whose meta had
// the same txn, lost in a crash), or a torn one, end the log: open replays
// the longest run of whole records of the meta's generation from the start,
// which is always a prefix of the inserts made.
//
// The record layout is written down in qkbtree/doc/format.md, "Change log".
#ifndef QKBTREE_SRC_CHANGE_LOG_H
#define QKBTREE_SRC_CHANGE_LOG_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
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

// Encodes the record of (kind, key, record) in the generation of salt (the
// log salt of the meta it follows) into out, which has room for
// kMaxLogRecordSize bytes; returns its size.
size_t EncodeLogRecord(uint64_t salt, ChangeKind kind, KeyView key, uint32_t record, uint8_t* out);

struct LogEntry {
  ChangeKind kind;
  KeyView key;  // points into the log's bytes
  uint32_t record;
};

// Decodes the records of salt's generation at the start of log[0, size),
// as format version writes them (2: inserts without a kind byte; 3 on: a
// kind byte): stops at the first that is not whole, not of that generation
// (its checksum does not hold under salt), whose kind is unknown or whose
// key is empty or longer than key_width. Appends them to *entries; returns
// the bytes they take. Whether each record fits the state before it is the
// replay's rule (see Tree::ReplayLog).
size_t DecodeLog(uint64_t salt, uint32_t version, const uint8_t* log, size_t size,
                 uint32_t key_width, std::vector<LogEntry>* entries);

// Key order (CompareKeys), looked up by KeyView as well as by string.
struct KeyLess {
  using is_transparent = void;
  bool operator()(KeyView a, KeyView b) const {
    return CompareKeys(reinterpret_cast<const uint8_t*>(a.data()), a.size(),
                       reinterpret_cast<const uint8_t*>(b.data()), b.size()) < 0;
  }
};

// What the log holds for a key that the tree does not reflect yet.
// Its kind says what the tree holds of the key: kInsert, the tree lacks it
// and it is present with record; kUpdate, the tree holds it and it is
// present with record; kDelete, the tree holds it and it is absent.
struct PendingOp {
  ChangeKind kind;
  uint32_t record;
  bool present() const { return kind != ChangeKind::kDelete; }
};

// The operations the log holds and the tree does not yet, in memory, one
// per key, in key order: searches and traversals read them along with the
// tree, and a fold takes them in.
using PendingOps = std::map<std::string, PendingOp, KeyLess>;
using PendingIt = PendingOps::const_iterator;

}  // namespace qkbt

#endif  // QKBTREE_SRC_CHANGE_LOG_H
