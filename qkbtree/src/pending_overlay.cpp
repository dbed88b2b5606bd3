#include "pending_overlay.h"

#include <new>
#include <utility>

#include "assertion.h"

namespace qkbt {

bool CombineOp(PendingOp* op, bool fresh, ChangeKind kind, uint32_t record) noexcept {
  if (fresh) {
    // The tree's state of the key is what the change's rule says.
    *op = {kind, kind == ChangeKind::kDelete ? 0 : record};
    return true;
  }
  // The change's rule holds of what the operation makes of the key.
  QKBT_ASSERT(op->present() == (kind != ChangeKind::kInsert));
  switch (kind) {
    case ChangeKind::kInsert:  // of a key deleted here, which the tree holds
      *op = {ChangeKind::kUpdate, record};
      break;
    case ChangeKind::kUpdate:
      op->record = record;
      break;
    case ChangeKind::kDelete:
      // A key the tree never had leaves nothing to do.
      if (op->kind == ChangeKind::kInsert) return false;
      *op = {ChangeKind::kDelete, 0};
      break;
  }
  return true;
}

PendingOverlay::Lookup PendingOverlay::Find(KeyView key, uint32_t* record) const {
  if (ops_.empty()) return Lookup::kNotHere;
  if (!filter_.MayHold(key)) {
    QKBT_ASSERT(ops_.find(key) == ops_.end());
    return Lookup::kNotHere;
  }
  const auto it = ops_.find(key);
  if (it == ops_.end()) return Lookup::kNotHere;
  if (!it->second.present()) return Lookup::kAbsent;
  *record = it->second.record;
  return Lookup::kPresent;
}

PendingOverlay::Slot PendingOverlay::Reserve(KeyView key) {
  auto it = ops_.find(key);
  if (it != ops_.end()) return {it, false};
  return {ops_.emplace(key, PendingOp{}).first, true};
}

void PendingOverlay::Release(const Slot& slot) noexcept {
  if (slot.fresh) ops_.erase(slot.it);
}

void PendingOverlay::Note(const Slot& slot, ChangeKind kind, uint32_t record) noexcept {
  PendingOp& op = slot.it->second;
  if (!slot.fresh) Count(op, -1);
  if (CombineOp(&op, slot.fresh, kind, record)) {
    Count(op, 1);
    if (slot.fresh) Filter(slot.it->first);
  } else {
    ops_.erase(slot.it);
  }
}

void PendingOverlay::NoteUnit(const LogEntry* unit, size_t count) {
  if (count == 1) {
    // A plain record: its one allocation comes before anything changes.
    Note(Reserve(unit->key), unit->kind, unit->record);
    return;
  }
  // A transaction: what it makes of each key it names is worked out, and
  // an entry made for every key that gets a pending operation anew, before
  // the pending operations change; what follows cannot fail. Memory running
  // out leaves the unit untaken.
  struct KeyEffect {
    PendingOps::iterator it;
    bool had = false;    // the key had a pending operation before the unit
    bool made = false;   // its entry was made for the unit
    bool keeps = false;  // it has a pending operation after the unit
    PendingOp op{};
  };
  std::map<KeyView, KeyEffect, KeyLess> effects;
  for (size_t j = 0; j < count; ++j) {
    const auto [e, first] = effects.try_emplace(unit[j].key);
    KeyEffect& effect = e->second;
    if (first) {
      effect.it = ops_.find(unit[j].key);
      effect.had = effect.keeps = effect.it != ops_.end();
      if (effect.had) effect.op = effect.it->second;
    }
    effect.keeps = CombineOp(&effect.op, !effect.keeps, unit[j].kind, unit[j].record);
  }
  try {
    for (auto& [key, effect] : effects) {
      if (effect.keeps && !effect.had) {
        effect.it = ops_.emplace(key, PendingOp{}).first;
        effect.made = true;
      }
    }
  } catch (const std::bad_alloc&) {
    for (auto& [key, effect] : effects) {
      if (effect.made) ops_.erase(effect.it);
    }
    throw;
  }
  for (auto& [key, effect] : effects) {
    if (effect.had) Count(effect.it->second, -1);
    if (effect.keeps) {
      effect.it->second = effect.op;
      Count(effect.op, 1);
      if (effect.made) Filter(key);
    } else if (effect.had) {
      ops_.erase(effect.it);
    }
  }
}

void PendingOverlay::Adopt(PendingOps ops) noexcept {
  ops_ = std::move(ops);
  added_ = removed_ = 0;
  filter_.Reset(ops_.size());
  for (const auto& [key, op] : ops_) {
    Count(op, 1);
    filter_.Add(key);
  }
}

void PendingOverlay::Clear() noexcept {
  ops_.clear();
  filter_.Clear();
  added_ = removed_ = 0;
}

void PendingOverlay::Count(const PendingOp& op, int delta) noexcept {
  uint64_t* count = op.kind == ChangeKind::kInsert   ? &added_
                    : op.kind == ChangeKind::kDelete ? &removed_
                                                     : nullptr;
  if (count == nullptr) return;
  if (delta > 0) {
    ++*count;
  } else {
    QKBT_ASSERT(*count > 0);
    --*count;
  }
}

void PendingOverlay::Filter(KeyView key) noexcept {
  if (filter_.Add(key)) return;
  filter_.Reset(ops_.size());
  for (const auto& [pending_key, op] : ops_) filter_.Add(pending_key);
}

}  // namespace qkbt
