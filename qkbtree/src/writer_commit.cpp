// A writer's commits and what makes them durable (see writer_session.h):
// a commit of the pending operations, syncs (a durable change's through
// group commit, group_commit.h), the clean marker that Sync and Close
// leave, compaction, cutting the free pages at the end of the file after a
// synced commit, and what a failed write or sync leaves of the handle.
// Every new state is installed through ReadCore::InstallState.
#include <algorithm>
#include <bit>

#include "fold.h"
#include "writer_session.h"

namespace qkbt {

namespace {

using Durability = DurableState::Durability;

// Compaction (WriterSession::Compact) waits for at least this many free pages, and
// leaves this many pages of room past the live ones.
constexpr size_t kCompactMinFreePages = 16;
constexpr uint32_t kCompactSlackPages = 8;

}  // namespace

// The operations one commit takes from the log, for a tree of page_count
// pages. A commit rewrites every leaf that takes a change, and the pages it
// replaces stay in the file until the next commit reuses them: taking a
// tenth of the page count at a time keeps that to about a tenth of the
// file, while a commit still writes its pages with few system calls. (A
// third at a time was measured too: 38 bytes per entry instead of 29 at a
// million keys, and no reliable gain in speed.) At least 64: on a small
// tree every durable change and small transaction would otherwise be
// followed by a commit of its own, each rewriting about a leaf per change.
size_t WriterSession::FoldSize(uint32_t page_count) {
  return std::max<size_t>(64, page_count / 10);
}

// Log pages for commits of fold_size operations of about 32 bytes each: a
// power of two, at least 2 (longer keys fill it sooner, which commits
// sooner).
uint32_t WriterSession::WantedLogPages(size_t fold_size) {
  const size_t pages = fold_size * 32 / kPageSize + 2;  // and the header
  return std::clamp<uint32_t>(std::bit_ceil(static_cast<uint32_t>(std::min<size_t>(pages, 64))), 2,
                              64);
}

size_t WriterSession::FoldLimit() const {
  // A commit stages about one page per operation at worst; keep that within
  // half the cache, so that memory stays bounded by it.
  return std::min(FoldSize(core_->meta().page_count),
                  std::max<size_t>(8, core_->cache().Capacity() / 2));
}

Status WriterSession::StopCommits() {
  // After a failed write or sync the file may hold anything the system
  // chose to keep; a later commit could build on pages that never arrived.
  broken_ = true;
  return Status::kIoError;
}

uint64_t WriterSession::NextLogSalt() {
  // splitmix64 over a state seeded from the system's entropy at open.
  uint64_t z = (salt_state_ += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

bool WriterSession::MetaInFile(int slot, uint64_t commit) {
  uint8_t page[kPageSize];
  Meta meta;
  return core_->ReadMetaPage(slot, page) == Status::kOk &&
         DecodeMeta(page, &meta) == MetaSlotState::kValid && meta.txn == commit;
}

StateChange WriterSession::FoldCommitted(const Fold& fold, int slot, Durability durability) const {
  // The fold's meta begins a new generation of the log; a log the fold
  // placed on other pages also begins a run of its own.
  StateChange change;
  change.meta = &fold.next();
  change.slot = slot;
  change.durability = durability;
  change.log_run_begins = fold.next().log_page != core_->meta().log_page;
  change.log = StateChange::Log::kRestart;
  return change;
}

Status WriterSession::CommitPending(bool for_log, bool* in_file, size_t log_room,
                                    const PendingOps* ops) {
  if (in_file != nullptr) *in_file = false;
  // The meta this writes must not replace one whose log a sync in flight
  // is about to make durable.
  group_.WaitWhileSyncInFlight();
  // A file cut short under the handle is met here, before the fold reads
  // pages that may be gone.
  if (core_->watched_file()->RefuseIfCut() != Status::kOk) return StopCommits();
  if (Status s = core_->LoadFreeList(); s != Status::kOk) return s;
  publisher_.UnpinPages();
  if (ops == nullptr) ops = &core_->log().pending();
  Fold fold(core_, &core_->cache(), &core_->free_pages(), core_->meta(),
            core_->durable().synced_commit());
  fold.SetLogRunCommit(core_->durable().log_run_commit());
  Status s = fold.MergeOps(ops->begin(), ops->end());
  if (s != Status::kOk) return s;
  // The log is made when the first change needs it, and grows with the
  // tree (and for a unit that needs more room); it moves down when the file
  // has many free pages, so that it does not keep the file from shrinking.
  // While the last synced state's log holds records that a crash would
  // replay, the new log takes other pages, so that no record written
  // before the next sync can overwrite them. The old pages are reusable
  // once a synced meta no longer names them.
  const uint32_t room_pages = static_cast<uint32_t>(
      std::min<size_t>((log_room + kPageSize - 1) / kPageSize + 1, kMaxUnitLogPages));
  const uint32_t wanted =
      std::max(WantedLogPages(FoldSize(fold.next().page_count)), std::bit_ceil(room_pages));
  const bool move =
      core_->durable().synced_log_bytes() > 0 || core_->meta().version < kFormatVersion;
  if ((for_log || core_->meta().log_pages != 0) && !fold.PlaceLog(wanted, move) && for_log) {
    return Status::kFull;
  }
  const int slot = core_->durable().next_slot();
  // No sync of its own: Sync, or the durable change that needed the room,
  // syncs it with what follows.
  if (fold.Write(core_->file(), slot, NextLogSalt(), false) != Status::kOk) {
    // The commit is in the file, as a reopen would find it, when its meta
    // is: the meta's own write failed after its bytes went out.
    if (in_file != nullptr) *in_file = MetaInFile(slot, fold.next().txn);
    return StopCommits();
  }
  if (in_file != nullptr) *in_file = true;
  s = core_->InstallState(FoldCommitted(fold, slot, Durability::kWritten));
  if (s != Status::kOk) return s;
  modified_ = true;
  // The pages the last synced state used wait for a sync. Beside a reader
  // that holds an older state, whose own pages wait for it too, the file
  // would grow by a whole tree per sync interval that rewrites the tree:
  // once they reach half the live pages, sync now.
  const size_t waiting = core_->free_pages().AfterSyncCount();
  const size_t live = core_->meta().page_count - core_->free_pages().ReusableCount() -
                      core_->free_pages().WaitingCount();
  if (waiting >= kCompactMinFreePages && 2 * waiting >= live &&
      publisher_.ReaderHoldsBefore(core_->durable().synced_commit())) {
    return SyncNow();
  }
  return Status::kOk;
}

Status WriterSession::SyncLog(uint64_t end) {
  switch (group_.AwaitTurn(end)) {
    case GroupCommit::Turn::kCovered:
      return Status::kOk;
    case GroupCommit::Turn::kFailed:
      return Status::kIoError;  // the sync that was to cover it failed
    case GroupCommit::Turn::kIssue:
      break;
  }
  // The units written so far, in the newest meta's log (or taken into its
  // tree by the commits since the last sync, whose pages and meta this sync
  // covers too).
  const uint64_t covers = group_.appended();
  const uint64_t log_bytes = core_->log().used();
  Status s = core_->log().FlushView() ? Status::kOk : Status::kIoError;
  if (s == Status::kOk) s = group_.SyncFile(core_->file(), covers);
  if (s != Status::kOk) {
    // Every call this sync was to cover fails with it: their records may or
    // may not be durable.
    StopCommits();
    group_.Failed();
    return Status::kIoError;
  }
  // Readers see the records now, and not before: a sync has made them
  // durable. Nothing is written between the sync and the mark, so one slot
  // always holds a published state.
  StateChange change;
  change.durability = Durability::kSynced;
  change.durable_log_bytes = log_bytes;
  change.publisher = &publisher_;
  change.publish_bytes = log_bytes;
  s = core_->InstallState(change);
  group_.Covered(covers);
  if (s != Status::kOk) return s;
  CutFileTail();
  return Status::kOk;
}

Status WriterSession::SyncNow() {
  if (!core_->log().FlushView() || core_->file()->Sync() != Status::kOk) return StopCommits();
  group_.AllDurable();
  StateChange change;
  change.durability = Durability::kSynced;
  change.durable_log_bytes = core_->log().used();
  change.publisher = &publisher_;
  change.publish_bytes = core_->log().used();
  return core_->InstallState(change);
}

Status WriterSession::Sync() {
  group_.WaitWhileSyncInFlight();
  // Records this handle logged go into the tree: a commit, also when they
  // cancel out (a key inserted, then deleted) and nothing is pending, since
  // it starts a new generation of the log, in which no prefix of them can
  // come back after a power cut. Records that open replayed and that no
  // change of this handle has committed yet stay in the log, which open
  // made durable (AdoptState): a session that only reads writes nothing.
  if (core_->log().HoldsOwnRecords()) {
    if (broken_) return Status::kIoError;
    Status s = CommitPending(false);
    if (s != Status::kOk) return s;
  }
  if (core_->durable().latest_clean() || !modified_) return Status::kOk;
  if (broken_) return Status::kIoError;
  if (!core_->durable().latest_synced() ||
      core_->durable().synced_log_bytes() != core_->log().used()) {
    if (Status s = SyncNow(); s != Status::kOk) return s;
  }
  if (Status s = Compact(); s != Status::kOk) return s;
  // Record that the state is synced, in the other slot, so that a later
  // open can tell damage from an interrupted commit (see Load).
  Meta clean = core_->meta();
  clean.txn = core_->meta().txn + 1;
  clean.synced_txn = clean.txn;
  clean.log_salt = NextLogSalt();  // every meta begins a generation of the log of its own
  // A clean state has no log: its pages join the free ones, and the next
  // session's first change places a new one. Nothing is written before
  // this meta is synced, so they may count as free already.
  if (clean.log_pages != 0 && core_->log().empty()) {
    core_->free_pages().AddReusable(clean.log_page, clean.log_pages);
    clean.log_page = 0;
    clean.log_pages = 0;
  }
  // Nothing but the newest state can come back now: the free pages at the
  // end of the file that no reader's state reads go (the file is cut once
  // this meta is synced).
  publisher_.UnpinPages();
  clean.page_count = core_->free_pages().CutTail(core_->meta().page_count);
  const int slot = 1 - core_->durable().latest_slot();
  if (WriteMeta(core_->file(), slot, clean) != Status::kOk ||
      core_->file()->Sync() != Status::kOk) {
    return StopCommits();
  }
  StateChange change;
  change.meta = &clean;
  change.slot = slot;
  change.durability = Durability::kSynced;
  if (Status s = core_->InstallState(change); s != Status::kOk) return s;
  if (core_->durable().slot_pages(1 - slot) > clean.page_count &&
      core_->durable().file_pages_at_most() > clean.page_count) {
    // The other slot's meta still counts pages this one has let go. The
    // same state again there (the next commit) lets the file shrink while
    // either slot still opens; a torn write of it leaves this one.
    Meta again = clean;
    again.txn = clean.txn + 1;
    again.synced_txn = again.txn;
    again.log_salt = NextLogSalt();
    if (WriteMeta(core_->file(), 1 - slot, again) != Status::kOk ||
        core_->file()->Sync() != Status::kOk) {
      return StopCommits();
    }
    change.meta = &again;
    change.slot = 1 - slot;
    if (Status s = core_->InstallState(change); s != Status::kOk) return s;
  }
  CutFileTail();
  return Status::kOk;
}

Status WriterSession::Compact() {
  // Everything committed is synced here, so every free page that no
  // reader's state reads is reusable.
  publisher_.UnpinPages();
  const size_t free = core_->free_pages().ReusableCount();
  const Meta& base = core_->meta();
  if (!core_->log().empty() || free < kCompactMinFreePages || free < base.page_count / 8) {
    return Status::kOk;
  }
  // The live pages fit below boundary with room for the new copies of the
  // branches above the pages that move, and for the log.
  const uint32_t used = base.page_count - static_cast<uint32_t>(free);
  const PageNo boundary = used + used / 32 + base.log_pages + kCompactSlackPages;
  if (boundary >= base.page_count) return Status::kOk;
  Fold fold(core_, &core_->cache(), &core_->free_pages(), base, core_->durable().synced_commit());
  fold.SetLogRunCommit(core_->durable().log_run_commit());
  fold.RelocateFrom(boundary);
  Status s = fold.MergeOps(core_->log().pending().begin(), core_->log().pending().end());
  if (s != Status::kOk) return s;
  // The log goes below the boundary too, sized for the file as it will be.
  if (base.log_pages != 0) fold.PlaceLog(WantedLogPages(FoldSize(boundary)));
  const int slot = core_->durable().next_slot();
  if (fold.Write(core_->file(), slot, NextLogSalt(), true) != Status::kOk) return StopCommits();
  // The pages it moved away from belong to the state before it, now
  // replaced by a synced one: free for the clean meta to cut, unless a
  // reader holds a state that reads them.
  StateChange change = FoldCommitted(fold, slot, Durability::kSynced);
  change.publisher = &publisher_;
  change.publish_bytes = 0;
  return core_->InstallState(change);
}

void WriterSession::CutFileTail() {
  // Only the states of the two slots can come back, and the newest is
  // synced: no commit after it can be taken for it. Every page either one
  // uses lies below its page count, and pages free in both are free in
  // every state that can come back. A failed cut leaves them (the file is
  // longer than it need be, which is sound), and the next synced commit
  // tries again. A reader of the file must expect it to shrink.
  const uint32_t keep = core_->durable().pages_to_keep();
  if (!core_->durable().latest_synced() || core_->durable().file_pages_at_most() <= keep) return;
  // A reader of an older state may read pages past the slots' page counts:
  // the file keeps them until it lets go (a later synced commit cuts).
  if (publisher_.ReaderHoldsBefore(core_->meta().txn)) return;
  // Windows refuses to cut a file short under a mapped view; the log's is
  // mapped again at the next record.
  core_->log().DropView();
  if (core_->file()->Truncate(uint64_t{keep} * kPageSize) == Status::kOk) core_->FileIsPages(keep);
}

Status WriterSession::Close() {
  // Calls of other threads waiting for a sync are done before the file
  // goes; a transaction still open is given up.
  group_.WaitForCallsInSync();
  txn_.Clear();
  in_transaction_ = false;
  return Sync();
}

}  // namespace qkbt
