// Inserting, and what deletes and updates share with it: in the default
// mode each operation is a commit of its own; in deferred mode it is a
// record in the insert log and an operation in pending_, and a fold takes
// the pending operations into the tree many at a time.
#include <algorithm>
#include <bit>
#include <new>
#include <vector>

#include "fold.h"
#include "change_log.h"
#include "tree.h"

namespace qkbt {

// The inserts one fold takes, for a tree of page_count pages. A fold
// rewrites every leaf that takes an insert, and the pages it replaces stay
// in the file until the next fold reuses them: folding a tenth of the page
// count at a time (at least 8) keeps that to about a tenth of the file,
// while a fold still writes its pages with few system calls. (Folding a
// third at a time was measured too: 38 bytes per entry instead of 29 at a
// million keys, and no reliable gain in speed.)
size_t Tree::FoldSize(uint32_t page_count) { return std::max<size_t>(8, page_count / 10); }

// Log pages for folds of fold_size operations of about 32 bytes each: a
// power of two, at least 2 (longer keys fill it sooner, which folds sooner).
uint32_t Tree::WantedLogPages(size_t fold_size) {
  const size_t pages = fold_size * 32 / kPageSize + 1;
  return std::clamp<uint32_t>(std::bit_ceil(static_cast<uint32_t>(std::min<size_t>(pages, 64))), 2,
                              64);
}

size_t Tree::FoldLimit() const {
  // A fold stages about one page per insert at worst; keep that within half
  // the cache, so that memory stays bounded by it.
  return std::min(FoldSize(meta_.page_count), std::max<size_t>(8, cache_.Capacity() / 2));
}

Status Tree::Insert(KeyView key, uint32_t record) {
  if (read_only()) return Status::kReadOnly;
  if (key.empty() || key.size() > key_width_) return Status::kBadKey;
  if (broken_) return Status::kIoError;
  uint32_t existing = 0;
  Status s = Find(key, &existing);
  if (s == Status::kOk) return Status::kDuplicate;
  if (s != Status::kNotFound) return s;
  return Apply(ChangeKind::kInsert, key, record);
}

Status Tree::Find(KeyView key, uint32_t* record) {
  if (!pending_.empty()) {
    const auto it = pending_.find(key);
    if (it != pending_.end()) {
      if (!it->second.present()) return Status::kNotFound;
      *record = it->second.record;
      return Status::kOk;
    }
  }
  return SearchTree(key, record);
}

Status Tree::Apply(ChangeKind kind, KeyView key, uint32_t record) {
  if (!sync_each_change_) return AppendToLog(kind, key, record);
  // One synced commit holds this operation, and any still pending from
  // deferred mode. A key with a pending operation of its own is folded
  // first, so that this one is an entry of its own, which a commit that
  // fails takes back without allocating.
  if (!pending_.empty() && pending_.find(key) != pending_.end()) {
    Status s = CommitPending(false);
    if (s != Status::kOk) return s;
  }
  const auto added = pending_.emplace(key, PendingOp{}).first;
  Note(added, kind, record, true);
  auto take_back = [&] {
    if (added->second.kind == ChangeKind::kInsert) --pending_added_;
    if (added->second.kind == ChangeKind::kDelete) --pending_removed_;
    pending_.erase(added);
  };
  Status s;
  try {
    s = CommitPending(false);
  } catch (const std::bad_alloc&) {
    take_back();  // memory ran out before anything was written
    throw;
  }
  if (s != Status::kOk) take_back();
  return s;
}

void Tree::Note(PendingOps::iterator it, ChangeKind kind, uint32_t record, bool fresh) noexcept {
  PendingOp& op = it->second;
  if (fresh) {
    // The tree's state of the key is what the operation's rule says.
    switch (kind) {
      case ChangeKind::kInsert:
        op = {ChangeKind::kInsert, record};
        ++pending_added_;
        break;
      case ChangeKind::kUpdate:
        op = {ChangeKind::kUpdate, record};
        break;
      case ChangeKind::kDelete:
        op = {ChangeKind::kDelete, 0};
        ++pending_removed_;
        break;
    }
    return;
  }
  switch (kind) {
    case ChangeKind::kInsert:  // of a key deleted in pending_, which the tree holds
      op = {ChangeKind::kUpdate, record};
      --pending_removed_;
      break;
    case ChangeKind::kUpdate:
      op.record = record;
      break;
    case ChangeKind::kDelete:
      if (op.kind == ChangeKind::kInsert) {
        // The tree never had it: nothing is left to do.
        --pending_added_;
        pending_.erase(it);
      } else {
        op = {ChangeKind::kDelete, 0};
        ++pending_removed_;
      }
      break;
  }
}

Status Tree::AppendToLog(ChangeKind kind, KeyView key, uint32_t record) {
  const size_t size = kLogRecordOverhead + key.size();
  // A handle writes records only in a generation it began itself: what a
  // crash left past the records that open replayed (a torn record, then
  // whole ones) must not be taken for a continuation of the records written
  // over it.
  if (!log_started_ || log_used_ + size > uint64_t{meta_.log_pages} * kPageSize ||
      pending_.size() >= FoldLimit()) {
    Status s = CommitPending(true);
    if (s != Status::kOk) return s;
  }
  // Whatever can fail comes before the record is written: a call that
  // fails changes nothing, and a record written is acknowledged.
  auto it = pending_.find(key);
  const bool fresh = it == pending_.end();
  if (fresh) it = pending_.emplace(key, PendingOp{}).first;
  if (log_view_ == nullptr) MapLog();
  if (log_view_ != nullptr) {
    // A store into the page cache: no system call, and a kill of the
    // process loses it no more than a pwrite's bytes.
    EncodeLogRecord(meta_.log_salt, kind, key, record, log_view_->data() + log_used_);
  } else {
    uint8_t encoded[kMaxLogRecordSize];
    EncodeLogRecord(meta_.log_salt, kind, key, record, encoded);
    if (file_->WriteAt(uint64_t{meta_.log_page} * kPageSize + log_used_, encoded, size) !=
        Status::kOk) {
      if (fresh) pending_.erase(it);
      return StopCommits();
    }
  }
  Note(it, kind, record, fresh);
  log_used_ += size;
  return Status::kOk;
}

// The log's records are stored through a shared writable mapping of its
// pages when the file layer gives one (see WritableFileView), with WriteAt
// otherwise. Either way a record is in the system's page cache when the call
// returns, which is what a kill of the process needs; neither is flushed
// when it is made. Nothing ever needs the log's bytes on disk from this
// handle: Sync (and Close, and a call in the default mode) first folds every
// record this handle wrote into a commit that it syncs, and the records that
// open replayed (written by an earlier session, through its view or not)
// were made durable by the sync at open, before this handle wrote any
// (AdoptState), and the log's pages take none before a synced fold
// (replayed_durable_). So the view needs no flush (FlushViewOfFile, msync);
// POSIX's fdatasync covers its pages anyway.
//
// The view only ever covers bytes inside the file: a new log's pages are
// written (zeros) before the meta that names it, open checks that the file
// holds every page its meta counts, and the file is never cut below
// meta_.page_count, which counts the log. A program that cuts the file short
// under the handle, ignoring the lock, makes a store fault (SIGBUS), as it
// does a read through the mapping (qkbtree/doc/design.md, "Mappings").
//
// Stores through the view pass WatchedFile by, so MappedPages forgets no
// check for them: sound, because no page is read as a tree page while it
// is in the log. A page becomes log through a fold that writes its zeros
// with WriteAt, and a tree page again through a fold that writes it with
// WriteAt, both of which forget its check; in between, no state this handle
// reads names it in its tree (meta_'s tree never holds meta_'s log, and the
// pages of a state that can come back are never given to a log).
void Tree::MapLog() {
  if (log_map_failed_ && log_view_page_ == meta_.log_page && log_view_pages_ == meta_.log_pages) {
    return;
  }
  log_view_page_ = meta_.log_page;
  log_view_pages_ = meta_.log_pages;
  log_view_ = file_->MapWritable(uint64_t{meta_.log_page} * kPageSize,
                                 uint64_t{meta_.log_pages} * kPageSize);
  log_map_failed_ = log_view_ == nullptr;
}

void Tree::DropLogView(bool always) {
  if (always || log_view_page_ != meta_.log_page || log_view_pages_ != meta_.log_pages) {
    log_view_.reset();
    log_map_failed_ = false;
  }
}

Status Tree::ReplayLog() {
  if (meta_.log_pages == 0) return Status::kOk;
  std::vector<uint8_t> log(size_t{meta_.log_pages} * kPageSize);
  size_t read = 0;
  Status s = file_->ReadAt(uint64_t{meta_.log_page} * kPageSize, log.data(), log.size(), &read);
  if (s != Status::kOk) return s;
  std::vector<LogEntry> entries;
  DecodeLog(meta_.log_salt, meta_.version, log.data(), read, key_width_, &entries);
  const size_t overhead = meta_.version >= 3 ? kLogRecordOverhead : kLogRecordOverheadV2;
  for (const LogEntry& entry : entries) {
    // A generation's records each fit the state before them: an insert's
    // key is absent, a delete's or update's present. A record that does not
    // is not one of its own, and ends the log.
    uint32_t existing = 0;
    s = Find(entry.key, &existing);
    if (s != Status::kOk && s != Status::kNotFound) return s;
    if ((s == Status::kOk) != (entry.kind != ChangeKind::kInsert)) break;
    auto it = pending_.find(entry.key);
    const bool fresh = it == pending_.end();
    if (fresh) it = pending_.emplace(entry.key, PendingOp{}).first;
    Note(it, entry.kind, entry.record, fresh);
    log_used_ += overhead + entry.key.size();
  }
  return Status::kOk;
}

Status Tree::CommitPending(bool for_log) {
  qkbt::Fold fold(this, &cache_, &free_list_, meta_, synced_txn_);
  Status s = fold.MergeOps(pending_.begin(), pending_.end());
  if (s != Status::kOk) return s;
  // The log is made when deferred mode first needs it, and grows with the
  // tree; it moves down when the file has many free pages, so that it does
  // not keep the file from shrinking. The old pages are reusable once a
  // synced meta no longer names them.
  if ((for_log || meta_.log_pages != 0) &&
      !fold.PlaceLog(WantedLogPages(FoldSize(fold.next().page_count))) && for_log) {
    return Status::kFull;
  }
  // The first fold after open replayed a log is synced in every mode: the
  // next records overwrite that log, which the last synced state needs.
  const bool sync = sync_each_change_ || replayed_durable_;
  if (fold.Write(file_.get(), 1 - synced_slot_, NextLogSalt(), sync) != Status::kOk) {
    return StopCommits();
  }
  meta_ = fold.next();
  DropLogView(false);
  latest_slot_ = 1 - synced_slot_;
  slot_pages_[latest_slot_] = meta_.page_count;
  latest_clean_ = false;
  modified_ = true;
  if (sync) {
    synced_txn_ = meta_.txn;
    synced_slot_ = latest_slot_;
    free_list_.Synced();
  }
  replayed_durable_ = false;
  pending_.clear();
  pending_added_ = pending_removed_ = 0;
  log_used_ = 0;
  log_started_ = true;
  file_pages_ = std::max<uint64_t>(file_pages_, meta_.page_count);
  if (sync) CutFileTail();
  return Status::kOk;
}

}  // namespace qkbt
