// The pending overlay: the changes the change log holds and the tree does
// not reflect yet, in memory, one operation per key in key order, with a
// filter that turns away most keys that have none and the counts of keys
// they add to the tree and remove from it. Searches and traversals read it
// over the tree; a fold takes its operations into the tree. The log's
// writer (LogWriter) and its replay (LogReplay) add to it; a commit that
// takes it in, or a reader's move to another state, empties it.
#ifndef QKBTREE_SRC_PENDING_OVERLAY_H
#define QKBTREE_SRC_PENDING_OVERLAY_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "key_filter.h"
#include "log_record.h"
#include "page.h"

namespace qkbt {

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

// The pending operations, one per key, in key order.
using PendingOps = std::map<std::string, PendingOp, KeyLess>;
using PendingIt = PendingOps::const_iterator;

// Makes *op what it is after a change (kind, record) of its key whose rule
// holds (an insert's key absent, a delete's or update's present; fresh: the
// key had no pending operation). false when nothing is left for the tree to
// do (a key the tree lacks, inserted, then deleted): the operation is then
// to go.
bool CombineOp(PendingOp* op, bool fresh, ChangeKind kind, uint32_t record) noexcept;

class PendingOverlay {
 public:
  PendingOverlay() = default;
  PendingOverlay(const PendingOverlay&) = delete;
  PendingOverlay& operator=(const PendingOverlay&) = delete;

  const PendingOps& ops() const { return ops_; }
  bool empty() const { return ops_.empty(); }
  size_t size() const { return ops_.size(); }
  // Of the pending operations, the keys they add to the tree's and the
  // keys they remove from it.
  uint64_t added() const { return added_; }
  uint64_t removed() const { return removed_; }

  enum class Lookup {
    kPresent,  // the overlay gives the key *record
    kAbsent,   // the overlay deletes the key
    kNotHere,  // the overlay does not change the key: what is below says
  };
  Lookup Find(KeyView key, uint32_t* record) const;

  // A key's place among the pending operations, made before the change of
  // it is stored (the only step that can run out of memory, std::bad_alloc),
  // so that taking the change in (Note) cannot fail, and taken back
  // (Release) when the change does not reach the log.
  struct Slot {
    PendingOps::iterator it;
    bool fresh;  // made for the change: the key had no operation before
  };
  Slot Reserve(KeyView key);
  void Release(const Slot& slot) noexcept;
  // Takes in a change of the slot's key whose rule holds.
  void Note(const Slot& slot, ChangeKind kind, uint32_t record) noexcept;
  // Takes in a unit of count changes (a transaction's, keys may repeat),
  // each of whose rule holds with the unit's earlier changes applied: all
  // of them, or (memory ran out, std::bad_alloc) none.
  void NoteUnit(const LogEntry* unit, size_t count);

  // Makes ops the pending operations (a commit of them reached the file
  // though a write failed after it: what a reopen finds).
  void Adopt(PendingOps ops) noexcept;
  // Forgets every pending operation.
  void Clear() noexcept;

 private:
  // Adds op to the counts (delta 1) or takes it out of them (-1).
  void Count(const PendingOp& op, int delta) noexcept;
  // Adds a key that just became pending to filter_, making it anew (for
  // every pending key) when it is full.
  void Filter(KeyView key) noexcept;

  PendingOps ops_;
  KeyFilter filter_;      // holds every key of ops_ (and some that left it)
  uint64_t added_ = 0;    // kInsert operations pending
  uint64_t removed_ = 0;  // kDelete operations pending
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_PENDING_OVERLAY_H
