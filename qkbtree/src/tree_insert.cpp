// Inserting: in the default mode each insert is a commit of its own; in
// deferred mode it is a record in the insert log and an entry in pending_,
// and a fold takes the pending inserts into the tree many at a time.
#include <algorithm>
#include <bit>
#include <vector>

#include "fold.h"
#include "insert_log.h"
#include "tree.h"

namespace qkbt {

namespace {

// The inserts one fold takes, for a tree of page_count pages. A fold
// rewrites every leaf that takes an insert, and the pages it replaces stay
// in the file until the next fold reuses them: folding a tenth of the page
// count at a time (at least 8) keeps that to about a tenth of the file,
// while a fold still writes its pages with few system calls. (Folding a
// third at a time was measured too: 38 bytes per entry instead of 29 at a
// million keys, and no reliable gain in speed.)
size_t FoldSize(uint32_t page_count) { return std::max<size_t>(8, page_count / 10); }

// Log pages for folds of fold_size inserts of about 32 bytes each: a power
// of two, at least 2 (longer keys fill it sooner, which folds sooner).
uint32_t WantedLogPages(size_t fold_size) {
  const size_t pages = fold_size * 32 / kPageSize + 1;
  return std::clamp<uint32_t>(std::bit_ceil(static_cast<uint32_t>(std::min<size_t>(pages, 64))), 2,
                              64);
}

}  // namespace

size_t Tree::FoldLimit() const {
  // A fold stages about one page per insert at worst; keep that within half
  // the cache, so that memory stays bounded by it.
  return std::min(FoldSize(meta_.page_count), std::max<size_t>(8, cache_.Capacity() / 2));
}

Status Tree::Insert(KeyView key, uint32_t record) {
  if (read_only()) return Status::kReadOnly;
  if (key.empty() || key.size() > key_width_) return Status::kBadKey;
  if (broken_) return Status::kIoError;
  if (pending_.find(key) != pending_.end()) return Status::kDuplicate;
  uint32_t existing = 0;
  Status s = SearchTree(key, &existing);
  if (s == Status::kOk) return Status::kDuplicate;
  if (s != Status::kNotFound) return s;
  if (!sync_each_insert_) return AppendToLog(key, record);
  // One synced commit holds this insert, and any still pending from
  // deferred mode.
  const auto added = pending_.emplace(key, record).first;
  s = Fold(false);
  if (s != Status::kOk) pending_.erase(added);
  return s;
}

Status Tree::AppendToLog(KeyView key, uint32_t record) {
  const size_t size = kLogRecordOverhead + key.size();
  // A handle writes records only in a generation it began itself: what a
  // crash left past the records that open replayed (a torn record, then
  // whole ones) must not be taken for a continuation of the records written
  // over it.
  if (!log_started_ || log_used_ + size > uint64_t{meta_.log_pages} * kPageSize ||
      pending_.size() >= FoldLimit()) {
    Status s = Fold(true);
    if (s != Status::kOk) return s;
  }
  const auto added = pending_.emplace(key, record).first;
  uint8_t encoded[kMaxLogRecordSize];
  EncodeLogRecord(meta_.log_salt, key, record, encoded);
  if (file_->WriteAt(uint64_t{meta_.log_page} * kPageSize + log_used_, encoded, size) !=
      Status::kOk) {
    pending_.erase(added);
    return StopCommits();
  }
  log_used_ += size;
  return Status::kOk;
}

Status Tree::ReplayLog() {
  if (meta_.log_pages == 0) return Status::kOk;
  std::vector<uint8_t> log(size_t{meta_.log_pages} * kPageSize);
  size_t read = 0;
  Status s = file_->ReadAt(uint64_t{meta_.log_page} * kPageSize, log.data(), log.size(), &read);
  if (s != Status::kOk) return s;
  std::vector<LogEntry> entries;
  DecodeLog(meta_.log_salt, log.data(), read, key_width_, &entries);
  for (const LogEntry& entry : entries) {
    // A generation never logs a key twice, nor one its state holds: such a
    // record is not one of its own, and ends the log.
    uint32_t existing = 0;
    if (pending_.find(entry.key) != pending_.end()) break;
    s = SearchTree(entry.key, &existing);
    if (s == Status::kOk) break;
    if (s != Status::kNotFound) return s;
    pending_.emplace(entry.key, entry.record);
    log_used_ += kLogRecordOverhead + entry.key.size();
  }
  return Status::kOk;
}

Status Tree::Fold(bool for_log) {
  qkbt::Fold fold(this, &cache_, &free_list_, meta_, synced_txn_);
  Status s = fold.MergeInserts(pending_.begin(), pending_.end());
  if (s != Status::kOk) return s;
  // The log is made when deferred mode first needs it, and grows with the
  // tree: new pages at the end of the file. The old ones are reusable once a
  // synced meta no longer names them.
  if (for_log && !fold.GrowLog(WantedLogPages(FoldSize(fold.next().page_count)))) {
    return Status::kFull;
  }
  // The first fold after open replayed a log is synced in every mode: the
  // next records overwrite that log, which the last synced state needs.
  const bool sync = sync_each_insert_ || replayed_durable_;
  if (fold.Write(file_.get(), 1 - synced_slot_, NextLogSalt(), sync) != Status::kOk) {
    return StopCommits();
  }
  meta_ = fold.next();
  latest_slot_ = 1 - synced_slot_;
  latest_clean_ = false;
  modified_ = true;
  if (sync) {
    synced_txn_ = meta_.txn;
    synced_slot_ = latest_slot_;
    free_list_.Synced();
  }
  replayed_durable_ = false;
  pending_.clear();
  log_used_ = 0;
  log_started_ = true;
  return Status::kOk;
}

}  // namespace qkbt
