#include "change_log.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "coding.h"
#include "crc32c.h"

namespace qkbt {
namespace {

// The checksum of a record: over its generation's salt (8 bytes, which are
// not stored) followed by the record after the checksum (from the kind byte
// on; in version 2, which has none, from the key length).
uint32_t RecordChecksum(uint64_t salt, const uint8_t* body, size_t body_size) {
  uint8_t buffer[8 + kMaxLogRecordSize];
  Put64(buffer, salt);
  std::memcpy(buffer + 8, body, body_size);
  return Crc32c(buffer, 8 + body_size);
}

// The checksum of a transaction's commit record: over the salt, the unit's
// records (records[0, size)), then the commit record after its checksum.
uint32_t UnitChecksum(uint64_t salt, const uint8_t* records, size_t size, const uint8_t* commit) {
  uint8_t salt_bytes[8];
  Put64(salt_bytes, salt);
  uint32_t crc = Crc32cExtend(0, salt_bytes, 8);
  crc = Crc32cExtend(crc, records, size);
  return Crc32cExtend(crc, commit + 4, kCommitRecordSize - 4);
}

}  // namespace

size_t EncodeLogRecord(uint64_t salt, ChangeKind kind, KeyView key, uint32_t record, uint8_t* out,
                       bool in_unit) {
  uint8_t* body = out + 4;
  body[0] = static_cast<uint8_t>(static_cast<uint8_t>(kind) | (in_unit ? kInTransaction : 0));
  body[1] = static_cast<uint8_t>(key.size());
  std::memcpy(body + 2, key.data(), key.size());
  Put32(body + 2 + key.size(), record);
  const size_t body_size = 2 + key.size() + 4;
  Put32(out, RecordChecksum(salt, body, body_size));
  return 4 + body_size;
}

size_t UnitSize(const std::vector<UnitChange>& changes) {
  size_t size = changes.size() > 1 ? kCommitRecordSize : 0;
  for (const UnitChange& c : changes) size += kLogRecordOverhead + c.key.size();
  return size;
}

void EncodeUnit(uint64_t salt, const std::vector<UnitChange>& changes, uint8_t* out) {
  const bool in_unit = changes.size() > 1;
  size_t at = 0;
  for (const UnitChange& c : changes)
    at += EncodeLogRecord(salt, c.kind, c.key, c.record, out + at, in_unit);
  if (!in_unit) return;
  uint8_t* commit = out + at;
  commit[4] = kCommitKind;
  commit[5] = 0;
  Put32(commit + 6, static_cast<uint32_t>(changes.size()));
  Put32(commit, UnitChecksum(salt, out, at, commit));
}

DecodedLog DecodeLog(uint64_t salt, uint32_t version, const uint8_t* log, size_t size,
                     uint32_t key_width, std::vector<LogEntry>* entries) {
  // Version 2 records have no kind byte: the key length follows the checksum.
  const size_t kind_bytes = version >= 3 ? 1 : 0;
  const size_t overhead = kLogRecordOverheadV2 + kind_bytes;
  DecodedLog result;
  size_t at = 0;
  size_t unit_start = 0;    // where the open transaction's records begin
  size_t unit_records = 0;  // how many it has so far (0: none open)
  for (;;) {
    if (size - at < overhead) {
      result.ran_out = true;
      break;
    }
    const uint8_t* record = log + at;
    const uint8_t kind = kind_bytes != 0 ? record[4] : static_cast<uint8_t>(ChangeKind::kInsert);
    const uint8_t* key = record + 4 + kind_bytes + 1;
    const size_t key_size = key[-1];
    const size_t record_size = overhead + key_size;
    if (record_size > size - at) {
      result.ran_out = true;
      break;
    }
    if (version >= 4 && kind == kCommitKind) {
      // Closes the open transaction when its count and checksum match it.
      if (key_size != 0 || unit_records == 0 || Get32(record + 6) != unit_records ||
          UnitChecksum(salt, log + unit_start, at - unit_start, record) != Get32(record)) {
        break;
      }
      entries->back().size += record_size;
      entries->back().closes_unit = true;
      at += record_size;
      result.used = at;
      unit_records = 0;
      continue;
    }
    const bool in_unit = version >= 4 && (kind & kInTransaction) != 0;
    const uint8_t base_kind = static_cast<uint8_t>(kind & ~(in_unit ? kInTransaction : 0));
    if (key_size == 0 || key_size > key_width) break;
    if (base_kind < static_cast<uint8_t>(ChangeKind::kInsert) ||
        base_kind > static_cast<uint8_t>(ChangeKind::kUpdate)) {
      break;
    }
    // A plain record inside a transaction is not one of its own.
    if (!in_unit && unit_records != 0) break;
    if (RecordChecksum(salt, record + 4, record_size - 4) != Get32(record)) break;
    if (in_unit && unit_records++ == 0) unit_start = at;
    entries->push_back({static_cast<ChangeKind>(base_kind), AsKey(key, key_size),
                        Get32(key + key_size), record_size, !in_unit});
    at += record_size;
    if (!in_unit) result.used = at;
  }
  // An unfinished transaction delivers nothing.
  if (unit_records != 0)
    entries->erase(entries->end() - static_cast<ptrdiff_t>(unit_records), entries->end());
  return result;
}

ChangeLog::Lookup ChangeLog::Find(KeyView key, uint32_t* record) const {
  if (pending_.empty() || !filter_.MayHold(key)) return Lookup::kNotHere;
  const auto it = pending_.find(key);
  if (it == pending_.end()) return Lookup::kNotHere;
  if (!it->second.present()) return Lookup::kAbsent;
  *record = it->second.record;
  return Lookup::kPresent;
}

bool ChangeLog::HasRoomFor(const Meta& meta, size_t bytes) const {
  return started_ && meta.version >= kFormatVersion && used_ + bytes <= LogRecordsCapacity(meta);
}

Status ChangeLog::Store(const Meta& meta, const uint8_t* bytes, size_t size, bool* whole) {
  *whole = true;
  if (view_ == nullptr) Map(meta);
  if (view_ != nullptr) {
    // A store into the page cache: no system call, and a kill of the
    // process loses it no more than a pwrite's bytes.
    std::memcpy(view_->data() + used_, bytes, size);
    return Status::kOk;
  }
  const uint64_t offset = LogRecordsOffset(meta) + used_;
  if (file_->WriteAt(offset, bytes, size) == Status::kOk) return Status::kOk;
  // A failed write may still have put the whole of it in the file, where a
  // reopen replays it: the caller then makes it pending all the same.
  // Either way the log takes no more records (the tree refuses every change
  // once a write failed).
  std::vector<uint8_t> held(size);
  size_t read = 0;
  *whole = file_->ReadAt(offset, held.data(), size, &read) == Status::kOk && read == size &&
           std::memcmp(held.data(), bytes, size) == 0;
  return Status::kIoError;
}

Status ChangeLog::Append(const Meta& meta, ChangeKind kind, KeyView key, uint32_t record) {
  // What can run out of memory comes before the record is written: a call
  // that fails that way changes nothing.
  auto it = pending_.find(key);
  const bool fresh = it == pending_.end();
  if (fresh) it = pending_.emplace(key, PendingOp{}).first;
  uint8_t encoded[kMaxLogRecordSize];
  const size_t size = EncodeLogRecord(meta.log_salt, kind, key, record, encoded);
  bool whole = true;
  const Status s = Store(meta, encoded, size, &whole);
  if (s != Status::kOk && !whole) {
    if (fresh) pending_.erase(it);
    return s;
  }
  Note(it, kind, record, fresh);
  used_ += size;
  return s;
}

Status ChangeLog::AppendUnit(const Meta& meta, const std::vector<UnitChange>& changes) {
  if (changes.size() == 1) {
    return Append(meta, changes[0].kind, changes[0].key, changes[0].record);
  }
  // Entries for keys with no pending operation yet, made before anything is
  // written; taken out again when the unit does not reach the log.
  std::vector<PendingOps::iterator> slots;
  std::vector<bool> fresh;
  std::vector<uint8_t> encoded;
  auto drop_fresh = [&]() noexcept {
    for (size_t i = 0; i < slots.size(); ++i) {
      if (fresh[i]) pending_.erase(slots[i]);
    }
  };
  try {
    slots.reserve(changes.size());
    fresh.reserve(changes.size());
    encoded.resize(UnitSize(changes));
    for (const UnitChange& c : changes) {
      auto it = pending_.find(c.key);
      fresh.push_back(it == pending_.end());
      if (fresh.back()) it = pending_.emplace(c.key, PendingOp{}).first;
      slots.push_back(it);
    }
  } catch (const std::bad_alloc&) {
    if (fresh.size() > slots.size()) fresh.pop_back();
    drop_fresh();
    throw;
  }
  EncodeUnit(meta.log_salt, changes, encoded.data());
  bool whole = true;
  const Status s = Store(meta, encoded.data(), encoded.size(), &whole);
  if (s != Status::kOk && !whole) {
    drop_fresh();
    return s;
  }
  for (size_t i = 0; i < changes.size(); ++i) {
    Note(slots[i], changes[i].kind, changes[i].record, fresh[i]);
  }
  used_ += encoded.size();
  return s;
}

bool CombineOp(PendingOp* op, bool fresh, ChangeKind kind, uint32_t record) noexcept {
  if (fresh) {
    // The tree's state of the key is what the change's rule says.
    *op = {kind, kind == ChangeKind::kDelete ? 0 : record};
    return true;
  }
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

void ChangeLog::Note(PendingOps::iterator it, ChangeKind kind, uint32_t record,
                     bool fresh) noexcept {
  PendingOp& op = it->second;
  if (!fresh) Count(op, -1);
  if (CombineOp(&op, fresh, kind, record)) {
    Count(op, 1);
    if (fresh) Filter(it->first);
  } else {
    pending_.erase(it);
  }
}

void ChangeLog::Count(const PendingOp& op, int delta) noexcept {
  uint64_t* count = op.kind == ChangeKind::kInsert   ? &added_
                    : op.kind == ChangeKind::kDelete ? &removed_
                                                     : nullptr;
  if (count == nullptr) return;
  if (delta > 0) {
    ++*count;
  } else {
    --*count;
  }
}

Status ChangeLog::Replay(const Meta& meta, uint32_t key_width, const TreeLookup& in_tree,
                         uint64_t limit) {
  if (meta.log_pages == 0) return Status::kOk;
  // The log is read from where the records taken so far end, twice as much
  // each time its units run on to the end of what was read: a log that
  // ends early (a clean close leaves none of the new generation) costs its
  // first pages only. A reader's limit (a durable mark's end) is read at
  // once.
  const uint64_t end = std::min(limit, LogRecordsCapacity(meta));
  if (used_ >= end) return Status::kOk;
  const uint64_t available = end - used_;
  std::vector<uint8_t> log;
  std::vector<LogEntry> entries;
  Status s;
  const uint64_t first = limit != UINT64_MAX ? available : 2 * kPageSize;
  for (uint64_t bytes = std::min(first, available);; bytes *= 2) {
    bytes = std::min(bytes, available);
    log.resize(static_cast<size_t>(bytes));
    size_t read = 0;
    s = file_->ReadAt(LogRecordsOffset(meta) + used_, log.data(), log.size(), &read);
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
      switch (Find(entry.key, &existing)) {
        case Lookup::kPresent:
          present = true;
          break;
        case Lookup::kAbsent:
          break;
        case Lookup::kNotHere:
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
    TakeUnit(entries.data() + unit_begin, i + 1 - unit_begin);
    replayed_.records += i + 1 - unit_begin;
    ++(i == unit_begin ? replayed_.changes : replayed_.transactions);
    in_unit.clear();
    unit_begin = i + 1;
  }
  return Status::kOk;
}

void ChangeLog::TakeUnit(const LogEntry* unit, size_t count) {
  if (count == 1) {
    // A plain record: its one allocation comes before anything changes.
    auto it = pending_.find(unit->key);
    const bool fresh = it == pending_.end();
    if (fresh) it = pending_.emplace(unit->key, PendingOp{}).first;
    Note(it, unit->kind, unit->record, fresh);
    used_ += unit->size;
    return;
  }
  // A transaction: what it makes of each key it names is worked out, and
  // an entry made for every key that gets a pending operation anew, before
  // the pending operations change; what follows cannot fail. Memory running
  // out leaves the unit untaken, to be replayed whole by a later call.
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
      effect.it = pending_.find(unit[j].key);
      effect.had = effect.keeps = effect.it != pending_.end();
      if (effect.had) effect.op = effect.it->second;
    }
    effect.keeps = CombineOp(&effect.op, !effect.keeps, unit[j].kind, unit[j].record);
  }
  try {
    for (auto& [key, effect] : effects) {
      if (effect.keeps && !effect.had) {
        effect.it = pending_.emplace(key, PendingOp{}).first;
        effect.made = true;
      }
    }
  } catch (const std::bad_alloc&) {
    for (auto& [key, effect] : effects) {
      if (effect.made) pending_.erase(effect.it);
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
      pending_.erase(effect.it);
    }
  }
  for (size_t j = 0; j < count; ++j) used_ += unit[j].size;
}

void ChangeLog::Filter(KeyView key) noexcept {
  if (filter_.Add(key)) return;
  filter_.Reset(pending_.size());
  for (const auto& [pending_key, op] : pending_) filter_.Add(pending_key);
}

void ChangeLog::Restart(const Meta& meta) {
  pending_.clear();
  filter_.Clear();
  added_ = removed_ = 0;
  used_ = 0;
  started_ = true;
  // The view stays while the log lies where it maps.
  if (view_page_ != meta.log_page || view_pages_ != meta.log_pages) {
    view_.reset();
    map_failed_ = false;
  }
}

void ChangeLog::Forget() noexcept {
  pending_.clear();
  filter_.Clear();
  added_ = removed_ = 0;
  used_ = 0;
  replayed_ = Replayed();
}

void ChangeLog::AdoptOps(PendingOps ops) noexcept {
  pending_ = std::move(ops);
  added_ = removed_ = 0;
  filter_.Reset(pending_.size());
  for (const auto& [key, op] : pending_) {
    Count(op, 1);
    filter_.Add(key);
  }
}

void ChangeLog::DropView() {
  view_.reset();
  map_failed_ = false;
}

// The log's records are stored through a shared writable mapping of its
// pages when the file layer gives one (see WritableFileView), with WriteAt
// otherwise. Either way a record is in the system's page cache when the call
// returns, which is what a kill of the process needs. A durable change's
// sync must cover it: POSIX's fdatasync covers the view's pages (they are
// the file's page cache); on Windows FlushFileBuffers does not reach a
// view's dirty pages, so FlushView hands them to the file first
// (FlushViewOfFile). A log whose records a crash would replay is never
// written over before a later state is durable (the fold gives the next
// log other pages: DurableState::synced_log_bytes).
//
// The view only ever covers bytes inside the file: a new log's pages are
// written (zeros) before the meta that names it, open checks that the file
// holds every page its meta counts, and the file is never cut below the
// newest meta's page count, which counts the log. A program that cuts the
// file short under the handle, ignoring the lock, makes a store fault
// (SIGBUS), as it does a read through the mapping (qkbtree/doc/design.md,
// "Mappings").
//
// Stores through the view pass WatchedFile by, so MappedPages forgets no
// check for them: sound, because no page is read as a tree page while it
// is in the log. A page becomes log through a commit that writes its zeros
// with WriteAt, and a tree page again through a commit that writes it with
// WriteAt, both of which forget its check; in between, no state the handle
// reads names it in its tree (a meta's tree never holds its own log, and
// the pages of a state that can come back are never given to a log).
void ChangeLog::Map(const Meta& meta) {
  if (map_failed_ && view_page_ == meta.log_page && view_pages_ == meta.log_pages) return;
  view_page_ = meta.log_page;
  view_pages_ = meta.log_pages;
  view_ = file_->MapWritable(LogRecordsOffset(meta), LogRecordsCapacity(meta));
  map_failed_ = view_ == nullptr;
}

}  // namespace qkbt
