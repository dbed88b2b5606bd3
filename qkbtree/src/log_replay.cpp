#include "log_replay.h"

#include <algorithm>
#include <map>
#include <vector>

namespace qkbt {

Status LogReplay::Replay(const Meta& meta, uint32_t key_width, const TreeLookup& in_tree,
                         uint64_t limit, PendingOverlay* pending) {
  if (meta.log_pages == 0) return Status::kOk;
  // The log is read from where the records taken so far end, twice as much
  // each time its units run on to the end of what was read: a log that
  // ends early (a clean close leaves none of the new generation) costs its
  // first pages only. A reader's limit (a durable mark's end) is read at
  // once.
  const uint64_t end = std::min(limit, LogRecordsCapacity(meta));
  if (taken_ >= end) return Status::kOk;
  const uint64_t available = end - taken_;
  std::vector<uint8_t> log;
  std::vector<LogEntry> entries;
  Status s;
  const uint64_t first = limit != UINT64_MAX ? available : 2 * kPageSize;
  for (uint64_t bytes = std::min(first, available);; bytes *= 2) {
    bytes = std::min(bytes, available);
    log.resize(static_cast<size_t>(bytes));
    size_t read = 0;
    s = file_->ReadAt(LogRecordsOffset(meta) + taken_, log.data(), log.size(), &read);
    if (s != Status::kOk) return s;
    entries.clear();
    const DecodedLog decoded =
        DecodeLog(meta.log_salt, meta.version, log.data(), read, key_width, &entries);
    if (bytes == available || read < log.size() || !decoded.ran_out) break;
  }
  // A unit's records each fit the state before them, with the unit's
  // earlier records applied: an insert's key is absent, a delete's or
  // update's present. A unit with a record that does not is not one of its
  // own, and ends the log; nothing of it is delivered.
  std::map<KeyView, bool> in_unit;  // present after the unit's records so far
  size_t unit_begin = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const LogEntry& entry = entries[i];
    bool present = false;
    if (const auto seen = in_unit.find(entry.key); seen != in_unit.end()) {
      present = seen->second;
    } else {
      uint32_t existing = 0;
      switch (pending->Find(entry.key, &existing)) {
        case PendingOverlay::Lookup::kPresent:
          present = true;
          break;
        case PendingOverlay::Lookup::kAbsent:
          break;
        case PendingOverlay::Lookup::kNotHere:
          s = in_tree(entry.key, &existing);
          if (s != Status::kOk && s != Status::kNotFound) return s;
          present = s == Status::kOk;
          break;
      }
    }
    if (present != (entry.kind != ChangeKind::kInsert)) break;
    if (!entry.closes_unit) {
      in_unit[entry.key] = entry.kind != ChangeKind::kDelete;
      continue;
    }
    // Memory running out (std::bad_alloc) leaves the unit untaken, to be
    // replayed whole by a later call.
    pending->NoteUnit(entries.data() + unit_begin, i + 1 - unit_begin);
    for (size_t j = unit_begin; j <= i; ++j) taken_ += entries[j].size;
    replayed_.records += i + 1 - unit_begin;
    ++(i == unit_begin ? replayed_.changes : replayed_.transactions);
    in_unit.clear();
    unit_begin = i + 1;
  }
  return Status::kOk;
}

void LogReplay::Forget() noexcept {
  taken_ = 0;
  replayed_ = Replayed();
}

}  // namespace qkbt
