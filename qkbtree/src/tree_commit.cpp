// Making commits durable: syncs, the clean marker that Sync and Close leave,
// and what a failed write or sync leaves of the handle.
#include "fold.h"
#include "tree.h"

namespace qkbt {

Status Tree::StopCommits() {
  // After a failed write or sync the file may hold anything the system
  // chose to keep; a later commit could build on pages that never arrived.
  broken_ = true;
  return Status::kIoError;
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
  clean.log_salt = NextLogSalt();  // every meta begins a generation of the log of its own
  const int slot = 1 - latest_slot_;
  if (WriteMeta(file_.get(), slot, clean) != Status::kOk || file_->Sync() != Status::kOk) {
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
