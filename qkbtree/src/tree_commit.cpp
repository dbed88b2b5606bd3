// Committing: writing a new state's pages and meta, syncing, and the clean
// marker that Sync and Close leave.
#include <algorithm>
#include <cstring>

#include "tree.h"

namespace qkbt {

Status Tree::StopCommits() {
  // After a failed write or sync the file may hold anything the system
  // chose to keep; a later commit could build on pages that never arrived.
  broken_ = true;
  return Status::kIoError;
}

Status Tree::WriteCommit(const Meta& next) {
  const int slot = 1 - synced_slot_;
  // Pages of a commit often sit next to each other (the file grows at its
  // end, and the pages of the last commit come free together): write each run
  // of neighbours in one call.
  std::sort(staged_.begin(), staged_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t begin = 0, end = 0; begin < staged_.size(); begin = end) {
    end = begin + 1;
    while (end < staged_.size() && staged_[end].first == staged_[end - 1].first + 1) ++end;
    const uint8_t* data = staged_[begin].second->data;
    if (end - begin > 1) {
      write_buffer_.resize((end - begin) * kPageSize);
      for (size_t i = begin; i < end; ++i) {
        std::memcpy(&write_buffer_[(i - begin) * kPageSize], staged_[i].second->data, kPageSize);
      }
      data = write_buffer_.data();
    }
    if (file_->WriteAt(uint64_t{staged_[begin].first} * kPageSize, data,
                       (end - begin) * kPageSize) != Status::kOk) {
      return StopCommits();
    }
  }
  if (WriteMeta(next, slot) != Status::kOk) return StopCommits();
  const bool synced = sync_each_insert_;
  if (synced && file_->Sync() != Status::kOk) {
    // The insert may or may not survive a crash now; either way the file
    // stays sound. Refuse further commits: after a failed sync the system
    // may have dropped written pages.
    return StopCommits();
  }
  free_list_.Commit();
  meta_ = next;
  latest_slot_ = slot;
  latest_clean_ = false;
  modified_ = true;
  if (synced) {
    synced_txn_ = next.txn;
    synced_slot_ = slot;
    free_list_.Synced();
  }
  return Status::kOk;
}

Status Tree::WriteMeta(const Meta& meta, int slot) {
  uint8_t image[kPageSize];
  EncodeMeta(meta, image);
  return file_->WriteAt(uint64_t(slot) * kPageSize, image, kPageSize);
}

Status Tree::Sync() {
  if (read_only()) return Status::kReadOnly;
  if (latest_clean_ || !modified_) return Status::kOk;
  if (broken_) return Status::kIoError;
  if (synced_txn_ < meta_.txn) {
    if (file_->Sync() != Status::kOk) return StopCommits();
    synced_txn_ = meta_.txn;
    synced_slot_ = latest_slot_;
    free_list_.Synced();
  }
  // Record that the state is synced, in the other slot, so that a later
  // open can tell damage from an interrupted commit (see Load).
  Meta clean = meta_;
  clean.txn = meta_.txn + 1;
  clean.synced_txn = clean.txn;
  const int slot = 1 - latest_slot_;
  if (WriteMeta(clean, slot) != Status::kOk || file_->Sync() != Status::kOk) {
    return StopCommits();
  }
  meta_ = clean;
  synced_txn_ = clean.txn;
  synced_slot_ = latest_slot_ = slot;
  latest_clean_ = true;
  return Status::kOk;
}

Status Tree::Close() {
  if (file_ == nullptr) return Status::kOk;
  // A reader has nothing to make durable.
  Status s = read_only() ? Status::kOk : Sync();
  closed_cause_ = file_->last_cause();
  file_.reset();
  return s;
}

}  // namespace qkbt
