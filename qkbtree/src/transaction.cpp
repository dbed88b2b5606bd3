/*
 * Keeps one net change per key: Record folds repeated changes together, Find answers from them,
 * and Unit drops those that cancelled out.
 */
#include "transaction.h"

namespace qkbt {

ChangeLog::Lookup Transaction::Find(KeyView key, uint32_t* record) const {
  if (ops_.empty()) return ChangeLog::Lookup::kNotHere;
  const auto it = ops_.find(key);
  if (it == ops_.end()) return ChangeLog::Lookup::kNotHere;
  // A key deleted here must not read as kNotHere, which would say the transaction never touched
  // it; *record stays unset.
  if (!it->second.present) return ChangeLog::Lookup::kAbsent;
  *record = it->second.record;
  return ChangeLog::Lookup::kPresent;
}

void Transaction::Record(KeyView key, bool present, uint32_t record, bool was_present,
                         uint32_t was_record) {
  auto it = ops_.find(key);
  if (it == ops_.end()) {
    ops_.emplace(key, TxnOp{present, record, was_present, was_record});
  } else {
    // The stored was_ fields keep the state from the first touch, which Unit compares against.
    it->second.present = present;
    it->second.record = record;
  }
  // Uses this call's was_present, not the stored one: insert then delete gives +1, then -1. It
  // follows emplace, so a throw leaves the count unchanged.
  entry_delta_ += int64_t{present} - int64_t{was_present};
}

std::vector<UnitChange> Transaction::Unit() const {
  std::vector<UnitChange> unit;
  unit.reserve(ops_.size());
  for (const auto& [key, op] : ops_) {
    if (op.was_present) {
      if (!op.present) {
        unit.push_back({ChangeKind::kDelete, key, op.was_record});
      } else if (op.record != op.was_record) {
        unit.push_back({ChangeKind::kUpdate, key, op.record});
      }
    } else if (op.present) {
      unit.push_back({ChangeKind::kInsert, key, op.record});
    }
  }
  return unit;
}

}  // namespace qkbt
