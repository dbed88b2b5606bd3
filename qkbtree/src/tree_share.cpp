// Sharing the file between one writer and readers in any process, with
// nothing beside the file (qkbtree/doc/design.md, "Readers beside a
// writer").
//
// The writer publishes a state once the sync that made it durable has
// returned: a durable mark in its log's header (durable_mark.h); a meta
// with the clean marker is published as it stands. A reader reads the
// newest published state: its meta, its tree, and its log's records up to
// the mark. It announces the state it reads with a shared lock on that
// state's commit number (File::HoldSnapshot), taken before a second look
// confirms the state is still the newest published; the writer, before it
// reuses a page some older state used, probes those locks (FreeList::Unpin)
// after publishing a newer state. So a reader's confirmed state is never
// written over while it holds it: a page or record that fails its check is
// damage, never a race. Nobody waits: no lock call blocks, the writer only
// probes, and a reader's look retries only when the writer published in
// between.
#include <algorithm>
#include <cstring>
#include <string>

#include "coding.h"
#include "recovery.h"
#include "tree.h"

namespace qkbt {

namespace {

// A reader's look retries when the writer publishes between its look and
// its second look, which takes a sync each time; this many in a row means
// something else is wrong.
constexpr int kMaxLooks = 10000;

}  // namespace

Status Tree::Publish(uint64_t log_bytes) {
  const Meta& m = meta();
  const std::optional<uint64_t> header = LogHeaderOffset(m);
  // A clean meta is published as it stands; a meta with no log header (an
  // earlier format, converted by this session under the whole-file lock)
  // has no reader to tell.
  if (!header || durable_.latest_clean()) return Status::kOk;
  if (mark_txn_ != m.txn) {
    // A meta this handle did not mark yet: go on from the marks the last
    // writer left for it, if any.
    uint8_t marks[kMarkBytes] = {};
    size_t read = 0;
    if (file_->ReadAt(*header, marks, sizeof marks, &read) != Status::kOk) return StopCommits();
    const std::optional<DurableMark> last = NewestMark(m, marks);
    mark_txn_ = m.txn;
    mark_sequence_ = last ? last->sequence : 0;
    // Already said (a writer's open of a state the last writer published):
    // a session that only reads writes nothing.
    if (last && last->end == log_bytes) return Status::kOk;
  }
  DurableMark mark;
  mark.txn = m.txn;
  mark.sequence = mark_sequence_ + 1;
  mark.end = log_bytes;
  uint8_t bytes[kMarkSize];
  EncodeMark(m.log_salt, mark, bytes);
  // The copy that does not hold the newest mark: a store torn by a kill, or
  // read half made, leaves that one whole.
  const uint64_t at = *header + (mark.sequence % kMarkCopies) * kMarkStride;
  if (file_->WriteAt(at, bytes, sizeof bytes) != Status::kOk) return StopCommits();
  mark_sequence_ = mark.sequence;
  return Status::kOk;
}

void Tree::UnpinPages() {
  File* file = file_.get();
  free_list_.Unpin(
      [file](uint64_t first, uint64_t last) { return file->SnapshotsHeld(first, last); });
}

bool Tree::ReaderHoldsBefore(uint64_t txn) { return txn > 0 && file_->SnapshotsHeld(0, txn - 1); }

Status Tree::ReadShared(uint64_t offset, size_t n, uint8_t* out, bool in_place) {
  if (const uint8_t* bytes = in_place ? mapped_.Bytes(offset, n) : nullptr; bytes != nullptr) {
    std::memcpy(out, bytes, n);
    return Status::kOk;
  }
  size_t read = 0;
  const Status s = file_->ReadAt(offset, out, n, &read);
  if (s != Status::kOk) return s;
  std::memset(out + read, 0, n - read);
  return Status::kOk;
}

Status Tree::FindPublished(const uint8_t* seen, Published* published, bool* found) {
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
    if (m.key_width != key_width_) return Status::kCorrupt;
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

Status Tree::ReadSeen(uint8_t* out, bool shared) {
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
    if (holds_snapshot_ && Get64(record + kMetaTxnAt) > held_txn_) {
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

const uint8_t* Tree::NewerHeaderInPlace(const uint8_t* record, bool shared) {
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
    if (file_->Size(&size) != Status::kOk || size < end) return nullptr;
    std::memcpy(newer_header_.record, record, kMetaSize);
    newer_header_.txn = meta.txn;
    newer_header_.log_page = meta.log_page;
    newer_header_.in_file = true;
  }
  if (newer_header_.txn <= held_txn_) return nullptr;
  const uint64_t offset = uint64_t{newer_header_.log_page} * kPageSize;
  return mapped_.BytesKnownInFile(offset, kMarkBytes, newer_header_.log_page + uint64_t{1});
}

Status Tree::ReadSettled(uint8_t* seen) {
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
  return Status::kInUse;
}

Status Tree::AnnounceSlots(const MetaSlots& slots, uint8_t* seen, bool* again) {
  *again = false;
  uint64_t held[kMetaSlots];
  int count = 0;
  for (const int slot : slots.ValidNewestFirst()) {
    const uint64_t txn = slots.metas[slot].txn;
    if (count > 0 && held[0] == txn) continue;
    const Status s = file_->HoldSnapshot(txn);
    if (s != Status::kOk) {
      for (int i = 0; i < count; ++i) file_->ReleaseSnapshot(held[i]);
      // A writer's probe held the byte for a moment: look again.
      *again = s == Status::kInUse;
      return *again ? Status::kOk : s;
    }
    held[count++] = txn;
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
  for (int i = 0; i < count; ++i) file_->ReleaseSnapshot(held[i]);
  *again = s == Status::kOk;
  return s;
}

void Tree::ReleaseSlots(const MetaSlots& slots, std::optional<uint64_t> keep) {
  std::optional<uint64_t> released;
  for (const int slot : slots.ValidNewestFirst()) {
    const uint64_t txn = slots.metas[slot].txn;
    if (txn == keep || txn == released) continue;
    file_->ReleaseSnapshot(txn);
    released = txn;
  }
}

Status Tree::KeepState(uint8_t* seen, bool* again) {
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
    Status s = file_->HoldSnapshot(meta().txn);
    if (s != Status::kOk) return s;
    uint8_t first[kSeenBytes];
    std::memcpy(first, seen, kSeenBytes);
    s = ReadSettled(seen);
    if (s != Status::kOk || std::memcmp(first, seen, kSeenBytes) != 0) {
      file_->ReleaseSnapshot(meta().txn);
      *again = s == Status::kOk;
      return s;
    }
    holds_snapshot_ = true;
    held_txn_ = meta().txn;
  }
  std::memcpy(seen_, seen, kSeenBytes);
  return Status::kOk;
}

bool Tree::OnNewestState() {
  if (access_ != Access::kRead || in_transaction_) return true;
  uint8_t seen[kSeenBytes];
  return holds_snapshot_ && ReadSeen(seen, true) == Status::kOk &&
         std::memcmp(seen, seen_, kSeenBytes) == 0;
}

Status Tree::Refresh() {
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
    const uint64_t txn = found.meta.txn;
    if (!any || (state_adopted_ && txn < meta().txn)) {
      bool again = false;
      s = KeepState(seen, &again);
      // A writer's probe held the byte for a moment, or published meanwhile.
      if (s == Status::kInUse || again) continue;
      return s;
    }
    if (holds_snapshot_ && txn == held_txn_) {
      s = AdoptPublished(found);
      std::memcpy(seen_, seen, kSeenBytes);
      return s;
    }
    // Announce, then look again: the state is read only if it is still the
    // newest published once the lock is held, so that the writer's probe,
    // which follows the publication of any newer state, sees the lock.
    s = file_->HoldSnapshot(txn);
    if (s == Status::kInUse) continue;
    if (s != Status::kOk) return s;
    Published again;
    s = ReadSettled(seen);
    if (s == Status::kOk) s = FindPublished(seen, &again, &any);
    if (s == Status::kOk && any && again.meta.txn == txn) {
      s = AdoptPublished(again);
      std::memcpy(seen_, seen, kSeenBytes);
      return s;
    }
    if (!holds_snapshot_ || held_txn_ != txn) file_->ReleaseSnapshot(txn);
    if (s != Status::kOk) return s;
  }
  return holds_snapshot_ ? Status::kOk : Status::kInUse;
}

Status Tree::AdoptPublished(const Published& published) {
  const Meta& m = published.meta;
  const bool same = m.txn == meta().txn && key_width_ != 0 && state_adopted_;
  if (holds_snapshot_ && held_txn_ != m.txn) file_->ReleaseSnapshot(held_txn_);
  holds_snapshot_ = true;
  held_txn_ = m.txn;
  if (!same) {
    // The file holds the state's pages for as long as the lock is held; a
    // file shorter than that is damage, and nothing past its pages is read
    // in place (the writer may cut them).
    uint64_t size = 0;
    Status s = file_->Size(&size);
    if (s != Status::kOk) return s;
    // (A new index's file ends with its first meta slot until the first
    // commit writes the second.)
    if (m.page_count > kFirstTreePage && size / kPageSize < m.page_count) return Status::kCorrupt;
    mapped_.LimitTo(std::min<uint64_t>(m.page_count, size / kPageSize));
    // A check names the version of a page by the txn that wrote it, which
    // no writer gives to another version once the state is published. A
    // state taken with no writer beside may be one a killed writer left
    // unpublished, whose txns the next writer gives again.
    if (!state_published_) mapped_.ForgetChecks();
    state_published_ = true;
    durable_.Install(m, published.slot, DurableState::Durability::kSynced);
    log_.Forget();
    cursors_.ResetAll();
    state_adopted_ = true;
  }
  const Status s = log_.Replay(
      m, key_width_, [this](KeyView key, uint32_t* record) { return SearchTree(key, record); },
      published.end);
  return s;
}

Status Tree::StepAsReader(KeyView key, bool forward, Entry* entry, Cursor& cursor) {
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
  return forward ? NextCurrent(from, entry, cursor) : PrevCurrent(from, entry, cursor);
}

void Tree::ReleaseHeld() {
  if (!holds_snapshot_) return;
  file_->ReleaseSnapshot(held_txn_);
  holds_snapshot_ = false;
}

}  // namespace qkbt
