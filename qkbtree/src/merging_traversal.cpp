#include "merging_traversal.h"

#include <iterator>

namespace qkbt {
namespace {

// What an overlay's operation makes of its key.
bool Present(const PendingOp& op) { return op.present(); }
bool Present(const TxnOp& op) { return op.present; }

// The direction of travel, fixed for each instantiation.
template <bool kForward>
struct Direction {
  // The overlay's first key in the direction of travel from *from (null:
  // from the end the direction starts at), and the one after it.
  template <typename Ops>
  static typename Ops::const_iterator Seek(const Ops& ops, const KeyView* from) {
    if (from == nullptr) return kForward ? ops.begin() : std::prev(ops.end());
    if (kForward) return ops.upper_bound(*from);
    const auto it = ops.lower_bound(*from);
    return it == ops.begin() ? ops.end() : std::prev(it);
  }
  template <typename Ops>
  static typename Ops::const_iterator Advance(const Ops& ops, typename Ops::const_iterator it) {
    if (kForward) return std::next(it);
    return it == ops.begin() ? ops.end() : std::prev(it);
  }
  static Status Cursor(qkbt::Cursor& cursor, const KeyView* from, Entry* entry) {
    if (from == nullptr) return kForward ? cursor.First(entry) : cursor.Last(entry);
    return kForward ? cursor.Next(*from, entry) : cursor.Prev(*from, entry);
  }
};

// One step of the overlay ops over the layers below, which below(from,
// entry) steps (from null: from the end the direction starts at).
template <bool kForward, typename Ops, typename Below>
Status StepOver(const Ops& ops, const KeyView* from, Entry* entry, Below below) {
  using Way = Direction<kForward>;
  // Found before the layers below move: *from may point into the entry
  // they hold.
  auto it = Way::Seek(ops, from);
  Status s = below(from, entry);
  for (;;) {
    if (s != Status::kOk && s != Status::kNotFound) return s;
    if (it == ops.end()) return s;
    int order = kForward ? -1 : 1;  // the overlay's key comes first when the layers below have none
    if (s == Status::kOk) order = KeyView(it->first).compare(entry->key);
    if (order == 0) {
      if (Present(it->second)) {
        entry->record = it->second.record;
        return Status::kOk;
      }
      // Deleted here: step past it. The layers below keep what the key
      // lies in alive for the step.
      it = Way::Advance(ops, it);
      const KeyView key = entry->key;
      s = below(&key, entry);
      continue;
    }
    if (kForward ? order > 0 : order < 0) return Status::kOk;  // the entry below comes first
    if (Present(it->second)) {
      entry->key = it->first;
      entry->record = it->second.record;
      return Status::kOk;
    }
    // A delete names a key below, which the layers below would have
    // delivered; passing over one that they did not is still right.
    it = Way::Advance(ops, it);
  }
}

// The log over the tree. StepLog and StepAll are inlined into their callers
// (the traversal's entry points, and the transaction's step of the layers
// below): each is a test and a call on, which as functions of their own
// cost a step through pending changes some nine instructions more.
template <bool kForward>
[[gnu::always_inline]] inline Status StepLog(Cursor& cursor, const PendingOps& log,
                                             const KeyView* from, Entry* entry) {
  if (log.empty()) return Direction<kForward>::Cursor(cursor, from, entry);
  return StepOver<kForward>(log, from, entry, [&cursor](const KeyView* key, Entry* e) {
    return Direction<kForward>::Cursor(cursor, key, e);
  });
}

// The transaction over the log over the tree: the whole stack.
template <bool kForward>
[[gnu::always_inline]] inline Status StepAll(Cursor& cursor, const PendingOps& log,
                                             const TxnOps& txn, const KeyView* from, Entry* entry) {
  if (txn.empty()) return StepLog<kForward>(cursor, log, from, entry);
  return StepOver<kForward>(txn, from, entry, [&cursor, &log](const KeyView* key, Entry* e) {
    return StepLog<kForward>(cursor, log, key, e);
  });
}

}  // namespace

const TxnOps MergingTraversal::kNoChanges;

Status MergingTraversal::First(Entry* entry) {
  return StepAll<true>(cursor_, log_, txn_, nullptr, entry);
}

Status MergingTraversal::Last(Entry* entry) {
  return StepAll<false>(cursor_, log_, txn_, nullptr, entry);
}

Status MergingTraversal::NextThrough(Cursor& cursor, KeyView after, const PendingOps& log,
                                     Entry* entry, const TxnOps& txn) {
  return StepAll<true>(cursor, log, txn, &after, entry);
}

Status MergingTraversal::PrevThrough(Cursor& cursor, KeyView before, const PendingOps& log,
                                     Entry* entry, const TxnOps& txn) {
  return StepAll<false>(cursor, log, txn, &before, entry);
}

}  // namespace qkbt
