// Making commits durable: syncs, the clean marker that Sync and Close leave,
// cutting the free pages at the end of the file after a synced commit, and
// what a failed write or sync leaves of the handle.
#include <algorithm>

#include "fold.h"
#include "tree.h"

namespace qkbt {

namespace {

// Compaction (Tree::Compact) waits for at least this many free pages, and
// leaves this many pages of room past the live ones.
constexpr size_t kCompactMinFreePages = 16;
constexpr uint32_t kCompactSlackPages = 8;

}  // namespace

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
  // Records this handle logged go into the tree: a fold, also when they
  // cancel out (a key inserted, then deleted) and nothing is pending, since
  // it starts a new generation of the log, in which no prefix of them can
  // come back after a power cut. Records that open replayed and that no
  // change of this handle has folded yet stay in the log, which open made
  // durable: a session that only reads writes nothing.
  if (log_started_ && log_used_ > 0) {
    if (broken_) return Status::kIoError;
    Status s = CommitPending(false);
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
  if (Status s = Compact(); s != Status::kOk) return s;
  // Record that the state is synced, in the other slot, so that a later
  // open can tell damage from an interrupted commit (see Load).
  Meta clean = meta_;
  clean.txn = meta_.txn + 1;
  clean.synced_txn = clean.txn;
  clean.log_salt = NextLogSalt();  // every meta begins a generation of the log of its own
  // Nothing but meta_'s state can come back now: the free pages at the end
  // of the file go (the file is cut once this meta is synced).
  clean.page_count = free_list_.CutTail(meta_.page_count);
  const int slot = 1 - latest_slot_;
  if (WriteMeta(file_.get(), slot, clean) != Status::kOk || file_->Sync() != Status::kOk) {
    return StopCommits();
  }
  meta_ = clean;
  synced_txn_ = clean.txn;
  synced_slot_ = latest_slot_ = slot;
  slot_pages_[slot] = clean.page_count;
  latest_clean_ = true;
  if (slot_pages_[1 - slot] > clean.page_count && file_pages_ > clean.page_count) {
    // The other slot's meta still counts pages this one has let go. The
    // same state again there (the next txn) lets the file shrink while
    // either slot still opens; a torn write of it leaves this one.
    Meta again = clean;
    again.txn = clean.txn + 1;
    again.synced_txn = again.txn;
    again.log_salt = NextLogSalt();
    if (WriteMeta(file_.get(), 1 - slot, again) != Status::kOk || file_->Sync() != Status::kOk) {
      return StopCommits();
    }
    meta_ = again;
    synced_txn_ = again.txn;
    synced_slot_ = latest_slot_ = 1 - slot;
    slot_pages_[1 - slot] = again.page_count;
  }
  CutFileTail();
  return Status::kOk;
}

Status Tree::Compact() {
  // Everything committed is synced here, so every free page is reusable.
  const size_t free = free_list_.ReusableCount();
  if (!pending_.empty() || free < kCompactMinFreePages || free < meta_.page_count / 8) {
    return Status::kOk;
  }
  // The live pages fit below boundary with room for the new copies of the
  // branches above the pages that move, and for the log.
  const uint32_t used = meta_.page_count - static_cast<uint32_t>(free);
  const PageNo boundary = used + used / 32 + meta_.log_pages + kCompactSlackPages;
  if (boundary >= meta_.page_count) return Status::kOk;
  qkbt::Fold fold(this, &cache_, &free_list_, meta_, synced_txn_);
  fold.RelocateFrom(boundary);
  Status s = fold.MergeOps(pending_.begin(), pending_.end());
  if (s != Status::kOk) return s;
  // The log goes below the boundary too, sized for the file as it will be.
  if (meta_.log_pages != 0) fold.PlaceLog(WantedLogPages(FoldSize(boundary)));
  if (fold.Write(file_.get(), 1 - synced_slot_, NextLogSalt(), true) != Status::kOk) {
    return StopCommits();
  }
  meta_ = fold.next();
  DropLogView(false);
  synced_txn_ = meta_.txn;
  synced_slot_ = latest_slot_ = 1 - synced_slot_;
  slot_pages_[latest_slot_] = meta_.page_count;
  file_pages_ = std::max<uint64_t>(file_pages_, meta_.page_count);
  // The pages it moved away from belong to the state before it, now
  // replaced by a synced one: free for the clean meta to cut.
  free_list_.Synced();
  log_used_ = 0;
  return Status::kOk;
}

void Tree::CutFileTail() {
  // Only the states of the two slots can come back, and the newest is
  // synced: no commit after it can be taken for it. Every page either one
  // uses lies below its page count, and pages free in both are free in
  // every state that can come back. A failed cut leaves them (the file is
  // longer than it need be, which is sound), and the next synced commit
  // tries again. A reader of the file must expect it to shrink.
  const uint32_t keep = std::max(slot_pages_[0], slot_pages_[1]);
  if (synced_txn_ != meta_.txn || file_pages_ <= keep) return;
  // Windows refuses to cut a file short under a mapped view; the log's is
  // mapped again at the next record.
  DropLogView(true);
  if (file_->Truncate(uint64_t{keep} * kPageSize) == Status::kOk) file_pages_ = keep;
}

Status Tree::Close() {
  if (file_ == nullptr) return Status::kOk;
  // A reader has nothing to make durable.
  Status s = read_only() ? Status::kOk : Sync();
  closed_cause_ = file_->last_cause();
  // A mapping of the file holds it open, and with it the lock: the log's
  // view and the pages the cursor holds go first, then the view with the
  // file.
  DropLogView(true);
  cursor_.Reset();
  file_.reset();
  return s;
}

}  // namespace qkbt
