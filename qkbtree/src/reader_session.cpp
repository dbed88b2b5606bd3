// A reader's session (see reader_session.h): looking at the writer's
// publications, announcing and adopting the newest published state, and
// holding it while a snapshot lasts.
#include "reader_session.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "coding.h"
#include "recovery.h"

namespace qkbt {

namespace {

// A reader's look retries when the writer publishes between its look and
// its second look, which takes a sync each time; this many in a row means
// something else is wrong.
constexpr int kMaxLooks = 10000;

}  // namespace

Status ReaderSession::ReadShared(uint64_t offset, size_t n, uint8_t* out, bool in_place) {
  if (const uint8_t* bytes = in_place ? core_->mapped().Bytes(offset, n) : nullptr;
      bytes != nullptr) {
    std::memcpy(out, bytes, n);
    return Status::kOk;
  }
  size_t read = 0;
  const Status s = core_->file()->ReadAt(offset, out, n, &read);
  if (s != Status::kOk) return s;
  std::memset(out + read, 0, n - read);
  return Status::kOk;
}

Status ReaderSession::FindPublished(const uint8_t* seen, Published* published, bool* found) {
  *found = false;
  Meta metas[kMetaSlots];
  bool valid[kMetaSlots] = {};
  for (int slot = 0; slot < kMetaSlots; ++slot) {
    switch (DecodeMeta(seen + slot * kMetaSize, &metas[slot])) {
      case MetaSlotState::kValid:
        valid[slot] = true;
        break;
      case MetaSlotState::kNewVersion:
        return Status::kBadVersion;
      case MetaSlotState::kDamaged:
      case MetaSlotState::kForeign:
        break;  // being written: the other slot holds the newest published state
    }
  }
  int order[kMetaSlots] = {0, 1};
  if (valid[1] && (!valid[0] || metas[1].txn > metas[0].txn)) std::swap(order[0], order[1]);
  for (const int slot : order) {
    if (!valid[slot]) continue;
    const Meta& m = metas[slot];
    if (m.key_width != core_->key_width()) return Status::kCorrupt;
    uint64_t end = 0;
    if (m.synced_txn != m.txn) {
      const std::optional<DurableMark> mark =
          NewestMark(m, seen + kMetaSlots * kMetaSize + slot * kMarkBytes);
      if (!LogHeaderOffset(m) || !mark) continue;
      end = mark->end;
    }
    published->meta = m;
    published->slot = slot;
    published->end = end;
    *found = true;
    return Status::kOk;
  }
  return Status::kOk;
}

Status ReaderSession::ReadSeen(uint8_t* out, bool shared) {
  // The meta records of both slots and the marks of each one's log: every
  // publication changes one of them. The meta slots are never cut. A log
  // header is read in place only while this handle holds the state whose
  // pages it may map: the writer cuts no page of that state, but once the
  // state is let go (a snapshot ended), or before one is held (at open),
  // the writer may cut the page under a header named by a meta read a
  // moment ago, and a read through the mapping would fault. Then, and for
  // a header past the pages this reader may map, it is read with ReadAt,
  // but for the header of a meta newer than the state held
  // (NewerHeaderInPlace).
  std::memset(out, 0, kSeenBytes);
  for (int slot = 0; slot < kMetaSlots; ++slot) {
    uint8_t* record = out + slot * kMetaSize;
    Status s = ReadShared(uint64_t(slot) * kPageSize, kMetaSize, record, true);
    if (s != Status::kOk) return s;
    const uint32_t version = Get32(record + kMetaVersionAt);
    const uint32_t log_page = Get32(record + kMetaLogPageAt);
    const uint32_t log_pages = Get32(record + kMetaLogPagesAt);
    if (version < 4 || log_pages < 2) continue;
    uint8_t* marks = out + kMetaSlots * kMetaSize + slot * kMarkBytes;
    const uint64_t offset = uint64_t{log_page} * kPageSize;
    if (holds_snapshot_ && Get64(record + kMetaTxnAt) > held_commit_) {
      if (const uint8_t* in_place = NewerHeaderInPlace(record, shared); in_place != nullptr) {
        std::memcpy(marks, in_place, kMarkBytes);
        continue;
      }
    }
    s = ReadShared(offset, kMarkBytes, marks, holds_snapshot_);
    if (s != Status::kOk) return s;
  }
  return Status::kOk;
}

const uint8_t* ReaderSession::NewerHeaderInPlace(const uint8_t* record, bool shared) {
  // The log header of a meta newer than the state held may lie past the
  // pages the held state lets this reader map. The writer cuts the file
  // only when no reader holds a state older than its newest, and then keeps
  // the pages of both slots' valid metas (CutFileTail): while this reader
  // holds a state older than a valid meta in a slot, no cut can take that
  // meta's pages, its log among them. So once the file is measured to hold
  // the header, it is read in place instead of with a system call on every
  // call (a deferred-mode writer may leave its newest meta unpublished for
  // many calls). A record that is not a whole meta (being written, or torn
  // by a crash) is no such promise: it is read with ReadAt.
  // Decoded and measured once per record: later calls compare its bytes.
  if (!newer_header_.in_file || std::memcmp(newer_header_.record, record, kMetaSize) != 0) {
    if (shared) return nullptr;  // other threads' reads look at newer_header_
    newer_header_.in_file = false;
    Meta meta;
    if (DecodeMeta(record, &meta) != MetaSlotState::kValid || LogHeaderPages(meta) == 0 ||
        meta.log_page >= meta.page_count) {
      return nullptr;
    }
    uint64_t size = 0;
    const uint64_t end = (uint64_t{meta.log_page} + 1) * kPageSize;
    if (core_->file()->Size(&size) != Status::kOk || size < end) return nullptr;
    std::memcpy(newer_header_.record, record, kMetaSize);
    newer_header_.commit = meta.txn;
    newer_header_.log_page = meta.log_page;
    newer_header_.in_file = true;
  }
  if (newer_header_.commit <= held_commit_) return nullptr;
  const uint64_t offset = uint64_t{newer_header_.log_page} * kPageSize;
  return core_->mapped().BytesKnownInFile(offset, kMarkBytes, newer_header_.log_page + uint64_t{1});
}

Status ReaderSession::ReadSettled(uint8_t* seen) {
  // The four pieces are read one after another while the writer goes on:
  // a mark may arrive after its meta was read without it, and a new meta's
  // first mark may replace the last meta's in a log they share, so one
  // read can show no published state at all. A second read that finds the
  // same bytes shows that each piece held them from its first read to its
  // second (a slot or a mark copy never takes back an earlier value), so
  // all of them at one moment in between.
  uint8_t again[kSeenBytes];
  for (int read = 0; read < kMaxLooks; ++read) {
    if (Status s = ReadSeen(again); s != Status::kOk) return s;
    if (std::memcmp(seen, again, kSeenBytes) == 0) return Status::kOk;
    std::memcpy(seen, again, kSeenBytes);
  }
  return kNeverSettled;
}

Status ReaderSession::AnnounceSlots(const MetaSlots& slots, uint8_t* seen, bool* again) {
  *again = false;
  uint64_t held[kMetaSlots];
  int count = 0;
  for (const int slot : slots.ValidNewestFirst()) {
    const uint64_t commit = slots.metas[slot].txn;
    if (count > 0 && held[0] == commit) continue;
    const Status s = core_->file()->HoldSnapshot(commit);
    if (s != Status::kOk) {
      for (int i = 0; i < count; ++i) core_->file()->ReleaseSnapshot(held[i]);
      // A writer's probe held the byte for a moment: look again.
      *again = s == Status::kInUse;
      return *again ? Status::kOk : s;
    }
    held[count++] = commit;
  }
  // Look again: slots that still hold what they held before the locks
  // were taken held it when they were taken, so any commit that releases
  // those states' pages comes after, and so does the writer's probe,
  // which then finds the locks.
  const Status s = ReadSeen(seen);
  bool same = s == Status::kOk;
  for (int slot = 0; slot < kMetaSlots && same; ++slot) {
    same =
        std::memcmp(seen + slot * kMetaSize, slots.image.data() + slot * kPageSize, kMetaSize) == 0;
  }
  if (same) return Status::kOk;
  for (int i = 0; i < count; ++i) core_->file()->ReleaseSnapshot(held[i]);
  *again = s == Status::kOk;
  return s;
}

void ReaderSession::ReleaseSlots(const MetaSlots& slots, std::optional<uint64_t> keep) {
  std::optional<uint64_t> released;
  for (const int slot : slots.ValidNewestFirst()) {
    const uint64_t commit = slots.metas[slot].txn;
    if (commit == keep || commit == released) continue;
    core_->file()->ReleaseSnapshot(commit);
    released = commit;
  }
}

Status ReaderSession::KeepState(uint8_t* seen, bool* again) {
  // The state this handle has stays (reads never go back).
  *again = false;
  if (!holds_snapshot_) {
    // A transaction's end let go of it: announced again, then looked at
    // again, as a state newly taken is. Between the look that found
    // nothing newer published and the lock, the writer may have published
    // newer states and, its probe finding no lock, reused or cut this
    // one's pages. A second look that finds the same bytes shows that
    // nothing was published in between, so every probe concerning this
    // state comes after the lock and finds it; otherwise the loop decides
    // again on what is there now. Both looks read the log headers with
    // positioned reads: the mapping may show pages of this state that
    // are gone.
    Status s = core_->file()->HoldSnapshot(core_->meta().txn);
    if (s != Status::kOk) return s;
    uint8_t first[kSeenBytes];
    std::memcpy(first, seen, kSeenBytes);
    s = ReadSettled(seen);
    if (s != Status::kOk || std::memcmp(first, seen, kSeenBytes) != 0) {
      core_->file()->ReleaseSnapshot(core_->meta().txn);
      *again = s == Status::kOk;
      return s;
    }
    holds_snapshot_ = true;
    held_commit_ = core_->meta().txn;
  }
  std::memcpy(seen_, seen, kSeenBytes);
  return Status::kOk;
}

bool ReaderSession::SameShared(uint64_t offset, size_t n, const uint8_t* expected, bool in_place) {
  if (const uint8_t* bytes = in_place ? core_->mapped().Bytes(offset, n) : nullptr;
      bytes != nullptr) {
    return std::memcmp(bytes, expected, n) == 0;
  }
  uint8_t buffer[std::max(kMetaSize, kMarkBytes)];
  return ReadShared(offset, n, buffer, false) == Status::kOk &&
         std::memcmp(buffer, expected, n) == 0;
}

bool ReaderSession::SeenUnchanged() {
  // ReadSeen(.., true)'s walk, each piece compared where ReadSeen copies it.
  // A meta record equal to seen_'s is decoded from seen_, as ReadSeen
  // decodes its copy.
  static constexpr uint8_t kNoMarks[kMarkBytes] = {};
  for (int slot = 0; slot < kMetaSlots; ++slot) {
    const uint8_t* record = seen_ + slot * kMetaSize;
    if (!SameShared(uint64_t(slot) * kPageSize, kMetaSize, record, true)) return false;
    const uint8_t* marks = seen_ + kMetaSlots * kMetaSize + slot * kMarkBytes;
    const uint32_t version = Get32(record + kMetaVersionAt);
    const uint32_t log_page = Get32(record + kMetaLogPageAt);
    const uint32_t log_pages = Get32(record + kMetaLogPagesAt);
    if (version < 4 || log_pages < 2) {
      if (std::memcmp(marks, kNoMarks, kMarkBytes) != 0) return false;
      continue;
    }
    if (holds_snapshot_ && Get64(record + kMetaTxnAt) > held_commit_) {
      if (const uint8_t* in_place = NewerHeaderInPlace(record, true); in_place != nullptr) {
        if (std::memcmp(in_place, marks, kMarkBytes) != 0) return false;
        continue;
      }
    }
    if (!SameShared(uint64_t{log_page} * kPageSize, kMarkBytes, marks, holds_snapshot_)) {
      return false;
    }
  }
  return true;
}

bool ReaderSession::OnNewestState() {
  if (!follows_writer()) return true;
  return holds_snapshot_ && SeenUnchanged();
}

Status ReaderSession::Refresh() {
  // The cheap test: nothing was published since the last look when the
  // bytes it decided on are still there.
  uint8_t seen[kSeenBytes];
  Status s = ReadSeen(seen);
  if (s != Status::kOk) return s;
  if (holds_snapshot_ && std::memcmp(seen, seen_, kSeenBytes) == 0) return Status::kOk;
  for (int look = 0; look < kMaxLooks; ++look) {
    s = ReadSettled(seen);
    if (s != Status::kOk) return s;
    Published found;
    bool any = false;
    s = FindPublished(seen, &found, &any);
    if (s != Status::kOk) return s;
    const uint64_t commit = found.meta.txn;
    if (!any || (state_adopted_ && commit < core_->meta().txn)) {
      bool again = false;
      s = KeepState(seen, &again);
      // A writer's probe held the byte for a moment, or published meanwhile.
      if (s == Status::kInUse || again) continue;
      return s;
    }
    if (holds_snapshot_ && commit == held_commit_) {
      s = AdoptPublished(found);
      std::memcpy(seen_, seen, kSeenBytes);
      return s;
    }
    // Announce, then look again: the state is read only if it is still the
    // newest published once the lock is held, so that the writer's probe,
    // which follows the publication of any newer state, sees the lock.
    s = core_->file()->HoldSnapshot(commit);
    if (s == Status::kInUse) continue;
    if (s != Status::kOk) return s;
    Published again;
    s = ReadSettled(seen);
    if (s == Status::kOk) s = FindPublished(seen, &again, &any);
    if (s == Status::kOk && any && again.meta.txn == commit) {
      s = AdoptPublished(again);
      std::memcpy(seen_, seen, kSeenBytes);
      return s;
    }
    if (!holds_snapshot_ || held_commit_ != commit) core_->file()->ReleaseSnapshot(commit);
    if (s != Status::kOk) return s;
  }
  return holds_snapshot_ ? Status::kOk : kNeverSettled;
}

Status ReaderSession::AdoptPublished(const Published& published) {
  const Meta& m = published.meta;
  const bool same = m.txn == core_->meta().txn && core_->key_width() != 0 && state_adopted_;
  if (holds_snapshot_ && held_commit_ != m.txn) core_->file()->ReleaseSnapshot(held_commit_);
  holds_snapshot_ = true;
  held_commit_ = m.txn;
  // The same state: only the log's records it gained since.
  StateChange change;
  change.replay = true;
  change.replay_end = published.end;
  if (!same) {
    // The file holds the state's pages for as long as the lock is held; a
    // file shorter than that is damage, and nothing past its pages is read
    // in place (the writer may cut them).
    uint64_t size = 0;
    Status s = core_->file()->Size(&size);
    if (s != Status::kOk) return s;
    // (A new index's file ends with its first meta slot until the first
    // commit writes the second.)
    if (m.page_count > kFirstTreePage && size / kPageSize < m.page_count) return Status::kCorrupt;
    change.meta = &m;
    change.slot = published.slot;
    change.durability = DurableState::Durability::kSynced;
    change.log = StateChange::Log::kForget;
    change.map_pages = std::min<uint64_t>(m.page_count, size / kPageSize);
    // A check names the version of a page by the txn that wrote it, which
    // no writer gives to another version once the state is published. A
    // state taken with no writer beside may be one a killed writer left
    // unpublished, whose txns the next writer gives again.
    change.forget_checks = !state_published_;
    change.reset_cursors = true;
    state_published_ = true;
    state_adopted_ = true;
  }
  return core_->InstallState(change);
}

Status ReaderSession::Step(KeyView key, bool forward, Entry* entry, Cursor& cursor) {
  // The key is copied first: it may lie in a page that the move to a newer
  // state lets go of. A step takes a key of any length (it need not be in
  // the index); one wider than any page's key is copied to the heap.
  uint8_t copy[kMaxKeyWidth];
  std::string wide;
  KeyView from;
  if (key.size() <= sizeof copy) {
    std::memcpy(copy, key.data(), key.size());
    from = KeyView(reinterpret_cast<const char*>(copy), key.size());
  } else {
    wide.assign(key);
    from = wide;
  }
  if (Status s = Refresh(); s != Status::kOk) return s;
  return forward ? core_->NextCommitted(from, entry, cursor)
                 : core_->PrevCommitted(from, entry, cursor);
}

void ReaderSession::ReleaseHeld() {
  if (!holds_snapshot_) return;
  core_->file()->ReleaseSnapshot(held_commit_);
  holds_snapshot_ = false;
}

Status ReaderSession::Open(const MetaSlots& slots, uint64_t size, uint8_t* seen, bool* again) {
  Status s = Status::kOk;
  if (core_->file()->WriterPresent()) {
    // Beside a writer, a reader takes the newest state the writer
    // published, announced on its own.
    ReleaseSlots(slots, std::nullopt);
    s = ReadSeen(seen);
    if (s == Status::kOk) s = ReadSettled(seen);
    Published published;
    bool found = false;
    if (s == Status::kOk) s = FindPublished(seen, &published, &found);
    if (s != Status::kOk) return s;
    if (found) return Refresh();
    // None published yet: the slots' states, as with no writer.
    s = AnnounceSlots(slots, seen, again);
    if (s != Status::kOk || *again) return s;
  }
  int slot = 0;
  s = core_->ChooseState(slots, size, &slot);
  if (s != Status::kOk) return s;
  // The state chosen stays announced; the other slot's goes.
  ReleaseSlots(slots, slots.metas[slot].txn);
  holds_snapshot_ = true;
  held_commit_ = slots.metas[slot].txn;
  // No writer (or none that published yet): the newest whole state with
  // every whole record of its log, as the next writer's open will take it
  // and make durable, announced like a published one.
  s = core_->AdoptState(slots, slot,
                        std::min<uint64_t>(slots.metas[slot].page_count, size / kPageSize));
  if (s != Status::kOk) return s;
  state_adopted_ = true;
  s = KeepState(seen, again);
  if (s != Status::kOk || *again || !core_->file()->WriterPresent()) return s;
  // A writer opened meanwhile: the newest state may be one of its own that
  // it has not made durable, whose pages it may reuse. Take a published
  // one instead (the writer publishes the state it opened before anything
  // else).
  ReleaseHeld();
  state_adopted_ = false;
  StateChange forget;
  forget.log = StateChange::Log::kForget;
  if (s = core_->InstallState(forget); s != Status::kOk) return s;
  return Refresh();
}

Status ReaderSession::BeginSnapshot() {
  if (in_snapshot_) return Status::kOutOfTurn;
  // The newest published state, held until the snapshot ends.
  if (Status s = BeforeRead(); s != Status::kOk) return s;
  in_snapshot_ = true;
  return Status::kOk;
}

Status ReaderSession::EndSnapshot() {
  if (!in_snapshot_) return Status::kOutOfTurn;
  in_snapshot_ = false;
  // Its pages may be reused from now on.
  if (core_->access() == ReadCore::Access::kRead) ReleaseHeld();
  return Status::kOk;
}

}  // namespace qkbt
