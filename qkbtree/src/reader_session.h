// A read-only handle's session: the snapshot it holds of a file that one
// writer, in any process, may change beside it.
//
// Owns what the reader knows of the writer's publications: whether it holds
// (has announced) a state, of which commit, whether that state is one the
// writer published, the bytes of the meta records and of their logs' marks
// seen when it last looked, and whether the user's transaction (a snapshot)
// keeps it on the state it has. The state itself is the read core's
// (read_core.h), which this session moves to the newest published one.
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
//
// A diagnosis (the checker's, Tree::OpenForDiagnosis) is a mode of this
// session that never looks for a newer state: it reads the newest meta the
// file held at its open.
#ifndef QKBTREE_SRC_READER_SESSION_H
#define QKBTREE_SRC_READER_SESSION_H

#include <cstdint>
#include <optional>

#include "durable_mark.h"
#include "meta.h"
#include "read_core.h"

namespace qkbt {

struct MetaSlots;

class ReaderSession {
 public:
  explicit ReaderSession(ReadCore* core) : core_(core) {}
  ReaderSession(const ReaderSession&) = delete;
  ReaderSession& operator=(const ReaderSession&) = delete;

  // The bytes a look at the file's publications reads: the meta records of
  // both slots and the marks of their logs.
  static constexpr size_t kSeenBytes = kMetaSlots * (kMetaSize + kMarkBytes);

  // Whether a read of this handle first looks for a newer state: a
  // reader's, outside its snapshot (a diagnosis never does).
  bool follows_writer() const {
    return core_->access() == ReadCore::Access::kRead && !in_snapshot_;
  }
  // Moves to the newest published state when it is not the one held (or
  // takes the bytes it gained), announcing it first; nothing when
  // !follows_writer().
  Status BeforeRead() { return follows_writer() ? Refresh() : Status::kOk; }
  // Whether the state the handle is on is the one a read must see: inside
  // a snapshot, on a diagnosis, or when nothing was published since the
  // last look (Refresh's first look, which changes nothing). false also
  // when the look fails: BeforeRead then says why.
  bool OnNewestState();
  // Next (forward) or Prev from key in the newest published state. key may
  // lie in a page of the state left.
  Status Step(KeyView key, bool forward, Entry* entry, Cursor& cursor);

  // The user's transaction on a read-only handle: a snapshot, the newest
  // published state at its Begin, held until it ends; a commit is an end
  // like an abort (there is nothing to write). kOutOfTurn: a snapshot begun
  // inside one, or ended outside one.
  Status BeginSnapshot();
  Status EndSnapshot();
  bool in_snapshot() const { return in_snapshot_; }
  // At close: the snapshot ends with the file.
  void Close() { in_snapshot_ = false; }

  // Whether the state read is one a writer published (made durable and
  // marked for readers), rather than the newest state the file held when no
  // writer was beside the reader's open.
  bool state_published() const { return state_published_; }

  // At open, once the key width is known: makes the newest published
  // state, or with no writer beside the newest whole state of slots (as
  // the next writer's open takes it), the handle's. *again: the writer
  // changed the slots meanwhile; look at them anew.
  Status Open(const MetaSlots& slots, uint64_t size, uint8_t* seen, bool* again);
  // At open, before anything slots name is read: announces the state of
  // every valid meta in slots, then looks again (ReadSeen into seen). They
  // are announced when the slots still hold what slots holds; else nothing
  // stays announced and *again is set (a writer committed meanwhile, or its
  // probe met a lock).
  Status AnnounceSlots(const MetaSlots& slots, uint8_t* seen, bool* again);

 private:
  // A published state: a meta with the clean marker, or whose log's header
  // holds a durable mark for it (durable_mark.h).
  struct Published {
    Meta meta;
    int slot = 0;
    uint64_t end = 0;  // bytes of its log's records that are durable
  };
  Status Refresh();
  // The newest published state that seen (ReadSettled's bytes) describes,
  // none when no slot holds one (*found false).
  Status FindPublished(const uint8_t* seen, Published* published, bool* found);
  // The meta records of both slots and the marks of their logs into out
  // (kSeenBytes): the cheap test of every call compares them with the
  // bytes the last look decided on. shared: under the index lock shared
  // with other reads, which changes nothing of the session
  // (NewerHeaderInPlace).
  Status ReadSeen(uint8_t* out, bool shared = false);
  // Whether ReadSeen(.., true) would read what seen_ holds: its walk, each
  // piece compared with seen_ in place (or read with ReadAt where ReadSeen
  // reads so) instead of copied, up to the first difference. Under the
  // index lock shared, as ReadSeen's shared look.
  bool SeenUnchanged();
  // Whether bytes [offset, offset + n) of the file are expected's: read as
  // ReadShared reads them (in_place), compared where they lie.
  bool SameShared(uint64_t offset, size_t n, const uint8_t* expected, bool in_place);
  // Holding a snapshot: the first kMarkBytes of the log header of the meta
  // in record (kMetaSize bytes of a slot), in place, when that is a valid
  // meta newer than the state held and the file was measured to hold the
  // header (once per such meta); else null (read it with ReadAt).
  // shared: only a record already measured is read in place.
  const uint8_t* NewerHeaderInPlace(const uint8_t* record, bool shared);
  // Reads ReadSeen's bytes again until two reads agree; seen holds the
  // last read on entry and the settled bytes on return. kNeverSettled
  // (status.h): they never did.
  Status ReadSettled(uint8_t* seen);
  // At open: lets go of what AnnounceSlots announced, but for the state of
  // commit keep.
  void ReleaseSlots(const MetaSlots& slots, std::optional<uint64_t> keep);
  // Stays on the state it has (nothing newer is published); seen: the bytes
  // the look decided on. A state let go by a snapshot's end is held again
  // and looked at again (ReadSettled into seen): when the bytes changed
  // meanwhile, nothing stays held and *again is set.
  Status KeepState(uint8_t* seen, bool* again);
  // Copies bytes [offset, offset + n) of the file into out (zeros past its
  // end): in place through the mapping when in_place and the pages lie in
  // what it may map, else with ReadAt.
  Status ReadShared(uint64_t offset, size_t n, uint8_t* out, bool in_place);
  // Makes published, announced and confirmed, the handle's state.
  Status AdoptPublished(const Published& published);
  // Lets go of the snapshot held (a snapshot ended).
  void ReleaseHeld();

  ReadCore* core_;
  bool in_snapshot_ = false;  // the user's transaction keeps the state
  // Whether it holds a snapshot, of which commit, and the bytes of the meta
  // records and of their marks seen when it last looked.
  bool holds_snapshot_ = false;
  uint64_t held_commit_ = 0;
  bool state_adopted_ = false;  // the core's state is one this reader adopted
  // The core's state is a published one (AdoptPublished), not one taken
  // with no writer beside, which a later writer may build on again.
  bool state_published_ = false;
  uint8_t seen_[kSeenBytes] = {};
  // A valid meta record whose log header the file was measured to hold
  // (NewerHeaderInPlace).
  struct NewerHeader {
    uint8_t record[kMetaSize] = {};
    uint64_t commit = 0;
    uint32_t log_page = 0;
    bool in_file = false;
  } newer_header_;
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_READER_SESSION_H
