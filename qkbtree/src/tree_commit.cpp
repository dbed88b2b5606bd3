// Committing: writing a new state's pages and meta, syncing, and the clean
// marker that Sync and Close leave.
#include <algorithm>
#include <cstring>
#include <vector>

#include "tree.h"

namespace qkbt {

namespace {

// The most pages one write carries (1 MiB): a fold can stage thousands.
constexpr size_t kMaxRunPages = 256;

}  // namespace

Status Tree::StopCommits() {
  // After a failed write or sync the file may hold anything the system
  // chose to keep; a later commit could build on pages that never arrived.
  broken_ = true;
  return Status::kIoError;
}

Status Tree::WriteCommit(Meta next, bool sync) {
  const int slot = 1 - synced_slot_;
  // A log new in this commit starts as zeros, and is then part of the file
  // (open checks that the file holds every page the meta counts).
  std::vector<uint8_t> zeros;
  if (next.log_page != meta_.log_page) zeros.resize(size_t{next.log_pages} * kPageSize);
  // Pages of a commit often sit next to each other (the file grows at its
  // end, and the pages of the last commit come free together): write each run
  // of neighbours in one call.
  std::sort(staged_.begin(), staged_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t begin = 0, end = 0; begin < staged_.size(); begin = end) {
    end = begin + 1;
    while (end < staged_.size() && end - begin < kMaxRunPages &&
           staged_[end].first == staged_[end - 1].first + 1) {
      ++end;
    }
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
  if (!zeros.empty() && file_->WriteAt(uint64_t{next.log_page} * kPageSize, zeros.data(),
                                       zeros.size()) != Status::kOk) {
    return StopCommits();
  }
  if (WriteMeta(&next, slot) != Status::kOk) return StopCommits();
  const bool synced = sync;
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

Status Tree::WriteMeta(Meta* meta, int slot) {
  // Every meta begins a generation of the log of its own.
  meta->log_salt = NextLogSalt();
  uint8_t image[kPageSize];
  EncodeMeta(*meta, image);
  return file_->WriteAt(uint64_t(slot) * kPageSize, image, kPageSize);
}

uint64_t Tree::NextLogSalt() {
  // splitmix64 over a state seeded from the system's entropy at open.
  uint64_t z = (salt_state_ += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

Status Tree::Sync() {
  if (read_only()) return Status::kReadOnly;
  // Inserts this handle logged go into the tree. Those that open replayed
  // and that no insert of this handle has folded yet stay in the log, which
  // open made durable: a session that only reads writes nothing.
  if (!pending_.empty() && log_started_) {
    if (broken_) return Status::kIoError;
    Status s = Fold(false);
    if (s != Status::kOk) return s;
  }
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
  if (WriteMeta(&clean, slot) != Status::kOk || file_->Sync() != Status::kOk) {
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
