// The read core's file, free pages and meta slots (see read_core.h).
#include "read_core.h"

#include <cstring>
#include <vector>

#include "assertion.h"
#include "publisher.h"
#include "recovery.h"

namespace qkbt {

ReadCore::ReadCore(std::unique_ptr<File> file, Access access)
    : file_(std::make_unique<WatchedFile>(std::move(file), &mapped_,
                                          [this] { cursors_.ResetAll(); })),
      access_(access) {}

ReadCore::~ReadCore() = default;

Status ReadCore::LoadFreeList(const FreeList** free) {
  if (free != nullptr) *free = &free_list_;
  if (free_list_loaded_) return Status::kOk;
  if (!free_list_known()) return Status::kCorrupt;
  std::vector<PageRuns::Run> runs;
  Status s = FindFreePages(this, meta(), &runs);
  if (s != Status::kOk) return s;
  free_list_.Reset(std::move(runs));
  // Readers of states before the one open found may still read the pages
  // it leaves free (none when the state is a new index).
  if (access_ == Access::kWrite) free_list_.PinReusable(meta().txn);
  free_list_loaded_ = true;
  return Status::kOk;
}

Status ReadCore::ChooseState(const MetaSlots& slots, uint64_t size, int* slot) {
  for (const int candidate : slots.ValidNewestFirst()) {
    const Meta& m = slots.metas[candidate];
    if (m.key_width != key_width_) return Status::kCorrupt;
    bool whole = false;
    Status s = CheckState(this, m, size, &whole);
    if (s != Status::kOk) return s;
    if (whole) {
      *slot = candidate;
      return Status::kOk;
    }
    // A meta recorded as synced whose pages are not whole was damaged
    // after the fact: say so rather than quietly go back to older data.
    // Otherwise a commit was interrupted, and the other slot holds the
    // last synced state.
    if (m.synced_txn == m.txn) return Status::kCorrupt;
  }
  return Status::kCorrupt;
}

Status ReadCore::AdoptState(const MetaSlots& slots, int slot, std::optional<uint64_t> map_pages) {
  const Meta& meta = slots.metas[slot];
  const int other = 1 - slot;
  const uint32_t other_pages =
      slots.states[other] == MetaSlotState::kValid ? slots.metas[other].page_count : 0;
  // Open has read no more of the state than CheckState needed: its free
  // pages are found when the first change needs them (LoadFreeList), or,
  // for a writer, when the state has a log. Changes logged since the meta
  // was written: pending again, for the next commit (a writer's) or just to
  // be read (a reader's).
  StateChange change;
  change.meta = &meta;
  change.slot = slot;
  change.durability = DurableState::Durability::kSynced;
  change.other_slot_pages = other_pages;
  change.map_pages = map_pages;
  change.replay = true;
  return InstallState(change);
}

Status ReadCore::InstallState(const StateChange& change) {
  QKBT_ASSERT(change.meta == nullptr || change.durability.has_value());
  if (change.durability) {
    // With no meta, the newest stays: installed again with what a sync
    // made durable of it.
    const Meta& meta = change.meta != nullptr ? *change.meta : durable_.latest();
    const int slot = change.meta != nullptr ? change.slot : durable_.latest_slot();
    durable_.Install(meta, slot, *change.durability, change.durable_log_bytes,
                     change.other_slot_pages);
  }
  if (change.log_run_begins) durable_.LogRunBegins();
  switch (change.log) {
    case StateChange::Log::kKeep:
      break;
    case StateChange::Log::kRestart:
      log_.Restart(meta());
      break;
    case StateChange::Log::kForget:
      log_.Forget();
      break;
  }
  if (change.map_pages) mapped_.LimitTo(*change.map_pages);
  if (change.forget_checks) mapped_.ForgetChecks();
  if (change.reset_cursors) cursors_.ResetAll();
  if (change.replay) {
    const Status s = log_.Replay(
        meta(), key_width_,
        [this](KeyView key, uint32_t* record) { return SearchTree(key, record); },
        change.replay_end.value_or(UINT64_MAX));
    if (s != Status::kOk) return s;
  }
  return change.publisher != nullptr ? change.publisher->Publish(change.publish_bytes)
                                     : Status::kOk;
}

Status ReadCore::ReadMetaPage(int slot, uint8_t* page) {
  size_t read = 0;
  const Status s = file_->ReadAt(uint64_t(slot) * kPageSize, page, kPageSize, &read);
  if (s != Status::kOk) return s;
  std::memset(page + read, 0, kPageSize - read);
  return Status::kOk;
}

void ReadCore::ReleaseFile() {
  if (file_ == nullptr) return;
  closed_cause_ = file_->last_cause();
  log_.DropView();
  cursors_.ResetAll();
  file_.reset();
}

}  // namespace qkbt
