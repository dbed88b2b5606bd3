// Runs of changes (inserts, deletes, updates) for the crash tests, and the
// index each prefix of a run leaves. A recovered file must hold exactly what
// some prefix of the acknowledged changes leaves: nothing acknowledged lost,
// nothing deleted back, no update undone, no gap.
//
// Keys are numbers (qkbt_test::WorkloadKey makes the bytes); a state maps
// key numbers to record numbers.
#ifndef QKBTREE_TESTS_CHANGES_H
#define QKBTREE_TESTS_CHANGES_H

#include <cstdint>
#include <map>

namespace qkbt_test {

enum class ChangeKind : uint8_t { kNone, kInsert, kDelete, kUpdate };

struct Change {
  ChangeKind kind = ChangeKind::kNone;
  uint64_t key = 0;
  uint32_t record = 0;  // inserted or updated to; for a delete, the record it removes
  bool found = true;    // false: the call must give "not found" and change nothing
};

using ChangeState = std::map<uint64_t, uint32_t>;

// Applies change to state; false when the change does not fit the state (a
// delete or update of an absent key marked found, an insert of a present
// key, a delete that would remove another record), which is a fault of the
// run, not of the index.
inline bool Apply(const Change& change, ChangeState* state) {
  const auto it = state->find(change.key);
  switch (change.kind) {
    case ChangeKind::kNone:
      return true;
    case ChangeKind::kInsert:
      if (it != state->end()) return false;
      state->emplace(change.key, change.record);
      return true;
    case ChangeKind::kDelete:
      if (!change.found) return it == state->end();
      if (it == state->end() || it->second != change.record) return false;
      state->erase(it);
      return true;
    case ChangeKind::kUpdate:
      if (!change.found) return it == state->end();
      if (it == state->end()) return false;
      it->second = change.record;
      return true;
  }
  return false;
}

// Change number j of an endless run that needs no state to compute, for a
// process that starts anywhere in it (the crash test's child). In block
// t = j / 4: key t is inserted; key t - 3 gets a new record number; key
// t - 7 is deleted (giving the record its update set); and for even t key
// t - 9, deleted two blocks before, is inserted again, while for odd t key
// t - 8, deleted the block before, is updated and must be absent. So the
// index grows by one key a block, and every key is inserted, updated,
// deleted and, for half of them, inserted again.
inline Change ScheduledChange(uint64_t j) {
  const uint64_t t = j / 4;
  const uint32_t record = static_cast<uint32_t>(j);
  switch (j % 4) {
    case 0:
      return {ChangeKind::kInsert, t, record, true};
    case 1:
      if (t < 3) return {};
      return {ChangeKind::kUpdate, t - 3, record, true};
    case 2:
      if (t < 7) return {};
      return {ChangeKind::kDelete, t - 7, static_cast<uint32_t>(4 * (t - 4) + 1), true};
    default:
      if (t < 9) return {};
      if (t % 2 == 0) return {ChangeKind::kInsert, t - 9, record, true};
      return {ChangeKind::kUpdate, t - 8, record, false};
  }
}

// The run of ScheduledChange cut into units for transactions: the unit that
// begins at change j holds changes [j, j + UnitLength(j)), 1 to 24 of them,
// so that a process starting at any unit's first change finds the same
// units. The run's units begin at 0.
inline uint32_t UnitLength(uint64_t j) {
  return 1 + static_cast<uint32_t>((j * 2654435761u) >> 7) % 24;
}

}  // namespace qkbt_test

#endif  // QKBTREE_TESTS_CHANGES_H
