// The change log: changes (inserts, deletes, updates) acknowledged but not
// yet taken into the tree, as small checksummed records in pages of the
// index file that the meta names, and in memory as the pending operations
// that searches and traversals read along with the tree.
//
// In deferred mode a change writes one record (a few dozen bytes, stored
// through a shared writable mapping of the log's pages, or with a positioned
// write when the file is not mapped: either way in the system's page cache
// before the call returns, so a kill cannot lose it; see ChangeLog::Map)
// instead of a copy of its path and a meta; the tree takes in many logged
// changes at once in one ordinary commit. Every meta write starts a new
// generation of the log: the meta carries a salt drawn at random for it,
// and each record's checksum covers that salt, so records left over from an
// earlier generation (even one whose meta had the same txn, lost in a
// crash), or a torn one, end the log: open replays the longest run of whole
// records of the meta's generation from the start, which is always a prefix
// of the changes made.
//
// The record layout is written down in qkbtree/doc/format.md, "Change log".
#ifndef QKBTREE_SRC_CHANGE_LOG_H
#define QKBTREE_SRC_CHANGE_LOG_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine_limits.h"
#include "env.h"
#include "key_filter.h"
#include "meta.h"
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
// record fits the state before it is the replay's rule (ChangeLog::Replay).
DecodedLog DecodeLog(uint64_t salt, uint32_t version, const uint8_t* log, size_t size,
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

// Makes *op what it is after a change (kind, record) of its key whose rule
// holds (fresh: the key had no pending operation). false when nothing is
// left for the tree to do (a key the tree lacks, inserted, then deleted):
// the operation is then to go.
bool CombineOp(PendingOp* op, bool fresh, ChangeKind kind, uint32_t record) noexcept;

// The log of one open index: its records in the file, its writable view,
// and the pending operations with their counts. What the tree reads of the
// log goes through here; the tree's commits empty it (Restart).
class ChangeLog {
 public:
  // Records are written to file, which must outlive the log's view (see
  // DropView).
  explicit ChangeLog(File* file) : file_(file) {}
  ChangeLog(const ChangeLog&) = delete;
  ChangeLog& operator=(const ChangeLog&) = delete;

  const PendingOps& pending() const { return pending_; }
  bool empty() const { return pending_.empty(); }
  size_t size() const { return pending_.size(); }
  // Of the pending operations, the keys they add to the tree's and the
  // keys they remove from it.
  uint64_t added() const { return added_; }
  uint64_t removed() const { return removed_; }

  enum class Lookup {
    kPresent,  // the log gives the key *record
    kAbsent,   // the log deletes the key
    kNotHere,  // the log does not change the key: the tree says
  };
  Lookup Find(KeyView key, uint32_t* record) const;

  // Whether a record for key can go into meta's log now: the log has room,
  // and this handle began its generation. A handle writes records only in
  // a generation it began itself: what a crash left past the records that
  // open replayed (a torn record, then whole ones) must not be taken for a
  // continuation of the records written over it.
  bool HasRoomFor(const Meta& meta, size_t bytes) const;
  bool HasRoomFor(const Meta& meta, KeyView key) const {
    return HasRoomFor(meta, kLogRecordOverhead + key.size());
  }
  // Writes the record of a change whose rule holds (an insert's key absent,
  // a delete's or update's present) into meta's log, which HasRoomFor said
  // has room, and makes it pending. kIoError when the write fails: the
  // change is then pending only if the whole record is in the file (as a
  // reopen would replay it).
  Status Append(const Meta& meta, ChangeKind kind, KeyView key, uint32_t record);
  // The same for a unit of changes to distinct keys, each of whose rule
  // holds, written in one piece (UnitSize bytes): all of them pending, or
  // (a failed write that left the unit not whole in the file) none.
  Status AppendUnit(const Meta& meta, const std::vector<UnitChange>& changes);
  // The bytes of the present generation's records.
  uint64_t used() const { return used_; }

  // At open: makes the records of meta's log that fit the state before
  // them pending (an insert's key absent, a delete's or update's present;
  // the first that does not ends the log). in_tree finds a key in the tree.
  // A reader's replay takes the records up to byte limit (a durable
  // mark's end) and, called again with a larger limit, goes on from where
  // it stopped.
  using TreeLookup = std::function<Status(KeyView key, uint32_t* record)>;
  Status Replay(const Meta& meta, uint32_t key_width, const TreeLookup& in_tree,
                uint64_t limit = UINT64_MAX);
  // Forgets the pending operations and the records taken: a reader moves
  // to another state.
  void Forget() noexcept;
  // What Replay took in: its units, plain changes and transactions.
  struct Replayed {
    uint64_t records = 0;       // the units' change records
    uint64_t changes = 0;       // plain records, a unit each
    uint64_t transactions = 0;  // units closed by a commit record
  };
  const Replayed& replayed() const { return replayed_; }

  // A commit wrote meta, which holds every pending operation and begins a
  // new generation of the log: nothing is pending, and records go to meta's
  // log from its start.
  void Restart(const Meta& meta);
  // This handle wrote records in the present generation: a sync must fold
  // them, even when they cancel out.
  bool HoldsOwnRecords() const { return started_ && used_ > 0; }

  // Hands the records stored through the view to the file, before a Sync
  // that must cover them (see WritableFileView::Flush); false when that fails.
  bool FlushView() { return view_ == nullptr || view_->Flush(); }

  // Makes ops the pending operations (a commit of them reached the file
  // though a write failed after it: what a reopen finds).
  void AdoptOps(PendingOps ops) noexcept;

  // Lets go of the log's view (before the file is cut short: Windows
  // refuses to cut a mapped file; at close: a view holds the file open).
  void DropView();

 private:
  // Adds an operation to the pending ones at it (fresh: just made for it,
  // with no operation of its own yet). Never throws.
  void Note(PendingOps::iterator it, ChangeKind kind, uint32_t record, bool fresh) noexcept;
  // Makes the count entries of one replayed unit, each of whose records
  // fits the state before it, pending: all of them, or (memory ran out,
  // std::bad_alloc) none.
  void TakeUnit(const LogEntry* unit, size_t count);
  // Adds op to the counts (delta 1) or takes it out of them (-1).
  void Count(const PendingOp& op, int delta) noexcept;
  // Adds a key that just became pending to filter_, making it anew (for
  // every pending key) when it is full.
  void Filter(KeyView key) noexcept;
  // Writes bytes at the log's append point, through the view or with
  // WriteAt; *whole says whether they are in the file after a failure.
  Status Store(const Meta& meta, const uint8_t* bytes, size_t size, bool* whole);
  // Maps meta's log for writing when it is not mapped yet and may be.
  void Map(const Meta& meta);

  File* file_;
  PendingOps pending_;
  KeyFilter filter_;      // holds every key of pending_ (and some that left it)
  uint64_t added_ = 0;    // kInsert operations pending
  uint64_t removed_ = 0;  // kDelete operations pending
  uint64_t used_ = 0;     // bytes of the log that hold its generation's records
  Replayed replayed_;
  bool started_ = false;  // this handle began the log's present generation
  // The log mapped for writing, or null: records then go with WriteAt.
  std::unique_ptr<WritableFileView> view_;
  PageNo view_page_ = 0;  // the pages view_ (or the failed try) maps
  uint32_t view_pages_ = 0;
  bool map_failed_ = false;  // the last try to map them failed: not again
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_CHANGE_LOG_H
