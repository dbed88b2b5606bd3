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

}  // namespace

size_t EncodeLogRecord(uint64_t salt, ChangeKind kind, KeyView key, uint32_t record, uint8_t* out) {
  uint8_t* body = out + 4;
  body[0] = static_cast<uint8_t>(kind);
  body[1] = static_cast<uint8_t>(key.size());
  std::memcpy(body + 2, key.data(), key.size());
  Put32(body + 2 + key.size(), record);
  const size_t body_size = 2 + key.size() + 4;
  Put32(out, RecordChecksum(salt, body, body_size));
  return 4 + body_size;
}

size_t DecodeLog(uint64_t salt, uint32_t version, const uint8_t* log, size_t size,
                 uint32_t key_width, std::vector<LogEntry>* entries) {
  // Version 2 records have no kind byte: the key length follows the checksum.
  const size_t kind_bytes = version >= 3 ? 1 : 0;
  const size_t overhead = kLogRecordOverheadV2 + kind_bytes;
  size_t at = 0;
  while (size - at >= overhead + 1) {
    const uint8_t* record = log + at;
    const uint8_t kind = kind_bytes != 0 ? record[4] : static_cast<uint8_t>(ChangeKind::kInsert);
    const uint8_t* key = record + 4 + kind_bytes + 1;
    const size_t key_size = key[-1];
    const size_t record_size = overhead + key_size;
    if (key_size == 0 || key_size > key_width || record_size > size - at) break;
    if (kind < static_cast<uint8_t>(ChangeKind::kInsert) ||
        kind > static_cast<uint8_t>(ChangeKind::kUpdate)) {
      break;
    }
    if (RecordChecksum(salt, record + 4, record_size - 4) != Get32(record)) break;
    entries->push_back(
        {static_cast<ChangeKind>(kind), AsKey(key, key_size), Get32(key + key_size), record_size});
    at += record_size;
  }
  return at;
}

ChangeLog::Lookup ChangeLog::Find(KeyView key, uint32_t* record) const {
  if (pending_.empty()) return Lookup::kNotHere;
  const auto it = pending_.find(key);
  if (it == pending_.end()) return Lookup::kNotHere;
  if (!it->second.present()) return Lookup::kAbsent;
  *record = it->second.record;
  return Lookup::kPresent;
}

bool ChangeLog::HasRoomFor(const Meta& meta, KeyView key) const {
  return started_ &&
         used_ + kLogRecordOverhead + key.size() <= uint64_t{meta.log_pages} * kPageSize;
}

Status ChangeLog::Append(const Meta& meta, ChangeKind kind, KeyView key, uint32_t record) {
  const size_t size = kLogRecordOverhead + key.size();
  // What can run out of memory comes before the record is written: a call
  // that fails that way changes nothing.
  auto it = pending_.find(key);
  const bool fresh = it == pending_.end();
  if (fresh) it = pending_.emplace(key, PendingOp{}).first;
  if (view_ == nullptr) Map(meta);
  if (view_ != nullptr) {
    // A store into the page cache: no system call, and a kill of the
    // process loses it no more than a pwrite's bytes.
    EncodeLogRecord(meta.log_salt, kind, key, record, view_->data() + used_);
  } else {
    uint8_t encoded[kMaxLogRecordSize];
    EncodeLogRecord(meta.log_salt, kind, key, record, encoded);
    const uint64_t offset = uint64_t{meta.log_page} * kPageSize + used_;
    if (file_->WriteAt(offset, encoded, size) != Status::kOk) {
      // A failed write may still have put the whole record in the file,
      // where a reopen replays it: the change is then pending here too.
      // Either way the log takes no more records (the tree refuses every
      // change once a write failed).
      uint8_t held[kMaxLogRecordSize];
      size_t read = 0;
      const bool whole = file_->ReadAt(offset, held, size, &read) == Status::kOk && read == size &&
                         std::memcmp(held, encoded, size) == 0;
      if (whole) {
        Note(it, kind, record, fresh);
      } else if (fresh) {
        pending_.erase(it);
      }
      return Status::kIoError;
    }
  }
  Note(it, kind, record, fresh);
  used_ += size;
  return Status::kOk;
}

PendingOps::iterator ChangeLog::Stage(ChangeKind kind, KeyView key, uint32_t record) {
  const auto it = pending_.emplace(key, PendingOp{}).first;
  Note(it, kind, record, true);
  return it;
}

void ChangeLog::Unstage(PendingOps::iterator it) noexcept {
  if (it->second.kind == ChangeKind::kInsert) --added_;
  if (it->second.kind == ChangeKind::kDelete) --removed_;
  pending_.erase(it);
}

void ChangeLog::Note(PendingOps::iterator it, ChangeKind kind, uint32_t record,
                     bool fresh) noexcept {
  PendingOp& op = it->second;
  if (fresh) {
    // The tree's state of the key is what the change's rule says.
    switch (kind) {
      case ChangeKind::kInsert:
        op = {ChangeKind::kInsert, record};
        ++added_;
        break;
      case ChangeKind::kUpdate:
        op = {ChangeKind::kUpdate, record};
        break;
      case ChangeKind::kDelete:
        op = {ChangeKind::kDelete, 0};
        ++removed_;
        break;
    }
    return;
  }
  switch (kind) {
    case ChangeKind::kInsert:  // of a key deleted here, which the tree holds
      op = {ChangeKind::kUpdate, record};
      --removed_;
      break;
    case ChangeKind::kUpdate:
      op.record = record;
      break;
    case ChangeKind::kDelete:
      if (op.kind == ChangeKind::kInsert) {
        // The tree never had it: nothing is left to do.
        --added_;
        pending_.erase(it);
      } else {
        op = {ChangeKind::kDelete, 0};
        ++removed_;
      }
      break;
  }
}

Status ChangeLog::Replay(const Meta& meta, uint32_t key_width, const TreeLookup& in_tree) {
  if (meta.log_pages == 0) return Status::kOk;
  // The log is read from its start, twice as much each time the records
  // run on to the end of what was read: a log that ends early (a clean
  // close leaves none of the new generation) costs its first pages only.
  std::vector<uint8_t> log;
  std::vector<LogEntry> entries;
  Status s;
  for (uint32_t pages = std::min<uint32_t>(meta.log_pages, 2);; pages *= 2) {
    pages = std::min(pages, meta.log_pages);
    log.resize(size_t{pages} * kPageSize);
    size_t read = 0;
    s = file_->ReadAt(uint64_t{meta.log_page} * kPageSize, log.data(), log.size(), &read);
    if (s != Status::kOk) return s;
    entries.clear();
    const size_t used =
        DecodeLog(meta.log_salt, meta.version, log.data(), read, key_width, &entries);
    // The record after the last one decoded lay whole in what was read (or
    // the log has no more): it ends the log.
    if (pages == meta.log_pages || read < log.size() || used + kMaxLogRecordSize <= read) break;
  }
  for (const LogEntry& entry : entries) {
    // A generation's records each fit the state before them: an insert's
    // key is absent, a delete's or update's present. A record that does not
    // is not one of its own, and ends the log.
    uint32_t existing = 0;
    bool present = false;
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
    if (present != (entry.kind != ChangeKind::kInsert)) break;
    auto it = pending_.find(entry.key);
    const bool fresh = it == pending_.end();
    if (fresh) it = pending_.emplace(entry.key, PendingOp{}).first;
    Note(it, entry.kind, entry.record, fresh);
    used_ += entry.size;
  }
  return Status::kOk;
}

void ChangeLog::Restart(const Meta& meta) {
  pending_.clear();
  added_ = removed_ = 0;
  used_ = 0;
  started_ = true;
  replayed_durable_ = false;
  // The view stays while the log lies where it maps.
  if (view_page_ != meta.log_page || view_pages_ != meta.log_pages) {
    view_.reset();
    map_failed_ = false;
  }
}

void ChangeLog::DropView() {
  view_.reset();
  map_failed_ = false;
}

// The log's records are stored through a shared writable mapping of its
// pages when the file layer gives one (see WritableFileView), with WriteAt
// otherwise. Either way a record is in the system's page cache when the call
// returns, which is what a kill of the process needs; neither is flushed
// when it is made. Nothing ever needs the log's bytes on disk from this
// handle: Sync (and Close, and a change in the default mode) first folds
// every record this handle wrote into a commit that it syncs; the records
// that open replayed (written by an earlier session, through its view or
// not) were made durable by the sync at open, before this handle wrote any,
// and the log's pages take none before a synced commit holds them
// (replayed_durable). So the view needs no flush (FlushViewOfFile, msync);
// POSIX's fdatasync covers its pages anyway.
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
  view_ =
      file_->MapWritable(uint64_t{meta.log_page} * kPageSize, uint64_t{meta.log_pages} * kPageSize);
  map_failed_ = view_ == nullptr;
}

}  // namespace qkbt
