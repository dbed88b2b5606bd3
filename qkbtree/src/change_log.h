// The change log: changes (inserts, deletes, updates) acknowledged but not
// yet taken into the tree, as small checksummed records in pages of the
// index file that the meta names, and in memory as the pending operations
// that searches and traversals read along with the tree.
//
// In deferred mode a change writes one record (a few dozen bytes, in the
// system's page cache before the call returns, so a kill cannot lose it;
// see LogWriter) instead of a copy of its path and a meta; the tree takes
// in many logged changes at once in one ordinary commit. Every meta write
// starts a new generation of the log: the meta carries a salt drawn at
// random for it, and each record's checksum covers that salt, so records
// left over from an earlier generation (even one whose meta had the same
// txn, lost in a crash), or a torn one, end the log: open replays the
// longest run of whole records of the meta's generation from the start,
// which is always a prefix of the changes made.
//
// The log's parts each have a file of their own: the records' codec
// (log_record.h), the writer that stores this handle's records
// (log_writer.h), the replay that takes the records another handle wrote
// (log_replay.h), and the pending overlay both of them fill
// (pending_overlay.h). ChangeLog composes them for the tree: one generation
// of one handle's log, written by it or replayed, never both.
#ifndef QKBTREE_SRC_CHANGE_LOG_H
#define QKBTREE_SRC_CHANGE_LOG_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "env.h"
#include "log_record.h"
#include "log_replay.h"
#include "log_writer.h"
#include "meta.h"
#include "pending_overlay.h"

namespace qkbt {

// The log of one open index: its writer, its replay and the pending
// operations they make. What the tree reads of the log goes through here;
// the tree's commits empty it (Restart).
class ChangeLog {
 public:
  // Records are written to and read from file, which must outlive the
  // log's view (see DropView).
  explicit ChangeLog(File* file) : writer_(file), replay_(file) {}
  ChangeLog(const ChangeLog&) = delete;
  ChangeLog& operator=(const ChangeLog&) = delete;

  const PendingOps& pending() const { return pending_.ops(); }
  bool empty() const { return pending_.empty(); }
  size_t size() const { return pending_.size(); }
  uint64_t added() const { return pending_.added(); }
  uint64_t removed() const { return pending_.removed(); }
  using Lookup = PendingOverlay::Lookup;
  Lookup Find(KeyView key, uint32_t* record) const { return pending_.Find(key, record); }

  // See LogWriter.
  bool HasRoomFor(const Meta& meta, size_t bytes) const { return writer_.HasRoomFor(meta, bytes); }
  bool HasRoomFor(const Meta& meta, KeyView key) const {
    return HasRoomFor(meta, kLogRecordOverhead + key.size());
  }
  Status Append(const Meta& meta, ChangeKind kind, KeyView key, uint32_t record) {
    return writer_.Append(meta, kind, key, record, &pending_);
  }
  Status AppendUnit(const Meta& meta, const std::vector<UnitChange>& changes) {
    return writer_.AppendUnit(meta, changes, &pending_);
  }
  // The bytes of the present generation's records: those this handle
  // wrote in a generation it began, or else those replay took.
  uint64_t used() const { return writer_.began() ? writer_.used() : replay_.taken(); }

  // At open, and for a reader up to a durable mark's end: see
  // LogReplay::Replay. Only a generation another handle began is replayed.
  using TreeLookup = LogReplay::TreeLookup;
  Status Replay(const Meta& meta, uint32_t key_width, const TreeLookup& in_tree,
                uint64_t limit = UINT64_MAX);
  // Forgets the pending operations and the records taken: a reader moves
  // to another state.
  void Forget() noexcept;
  using Replayed = LogReplay::Replayed;
  const Replayed& replayed() const { return replay_.replayed(); }

  // A commit wrote meta, which holds every pending operation and begins a
  // new generation of the log: nothing is pending, and records go to meta's
  // log from its start.
  void Restart(const Meta& meta) {
    pending_.Clear();
    writer_.Restart(meta);
  }
  // This handle wrote records in the present generation: a sync must fold
  // them, even when they cancel out.
  bool HoldsOwnRecords() const { return writer_.began() && writer_.used() > 0; }

  bool FlushView() { return writer_.FlushView(); }
  void DropView() { writer_.DropView(); }

  // Makes ops the pending operations (a commit of them reached the file
  // though a write failed after it: what a reopen finds).
  void AdoptOps(PendingOps ops) noexcept { pending_.Adopt(std::move(ops)); }

 private:
  PendingOverlay pending_;
  LogWriter writer_;
  LogReplay replay_;
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_CHANGE_LOG_H
