// One open index: a copy-on-write B+tree in one file, with a change log.
//
// A commit never changes a page that a state which can come back after a
// crash still uses. It copies the changed pages (the paths from the root to
// the leaves that take changes) into pages no such state uses, writes them,
// then writes a meta naming the new root into the meta slot that does not
// hold the last synced state, and, in the default sync mode, syncs once. See
// meta.h and freelist.h for the rules that make this safe, and
// qkbtree/doc/design.md for the whole design.
//
// Tree keeps opening, the read path and the orchestration of commits; what
// it delegates has an owner of its own:
//   DurableState (durable_state.h)  what the meta slots say; its Install is
//                                   the one place a new state is installed
//   ChangeLog (change_log.h)        the log: its writer, its replay and
//                                   the pending operations they make
//   Fold (fold.h)                   one commit's pages, built and written
//   FreeList (freelist.h)           which pages a commit may write
//   Transaction (transaction.h)     a writer's transaction's changes, held
//                                   in memory until its commit
//   durable marks (durable_mark.h)  how far the newest state is durable, in
//                                   the log's header, for readers
//   GroupCommit (group_commit.h)    the syncs that the durable changes of
//                                   threads sharing the handle share
// Its methods: tree.cpp (opening: creation, choosing and adopting the state
// to open), tree_read.cpp (page reads, search), tree_traversal.cpp
// (traversals of the tree and the pending operations together),
// tree_change.cpp (inserts, deletes, updates), tree_commit.cpp (commits,
// syncs, compaction, cutting the file's free tail, close), tree_txn.cpp
// (transactions and readers' snapshots), tree_share.cpp (one writer and
// readers in other processes: publishing states, the states readers hold).
//
// Every insert, delete and update is a record in the change log and a
// pending operation (one per key), which searches and traversals read along
// with the tree; in the default mode the call returns once a sync covers
// the record (group commit, group_commit.h). A commit takes all pending operations into the
// tree at once when the log is full, and at Sync and Close. A transaction's
// changes wait in memory until its commit writes them as one unit of
// records (tree_txn.cpp).
//
// Memory exhaustion is thrown as std::bad_alloc and leaves the tree as it
// was (a change that does not commit gives back what it staged); the C
// interface is the one layer that turns it into kNoMemory.
#ifndef QKBTREE_SRC_TREE_H
#define QKBTREE_SRC_TREE_H

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cursor.h"
#include "cursor_slots.h"
#include "engine_limits.h"
#include "env.h"
#include "freelist.h"
#include "group_commit.h"
#include "change_log.h"
#include "durable_mark.h"
#include "durable_state.h"
#include "mapped_pages.h"
#include "meta.h"
#include "page_cache.h"
#include "page_source.h"
#include "transaction.h"

namespace qkbt {

struct MetaSlots;

class Tree final : public PageSource {
 public:
  // Opens the index at path for reading and inserting, creating an empty
  // one when the file does not exist or is empty, or holds what an
  // interrupted creation leaves. A creation that fails removes the file when
  // this open created it, and otherwise cuts it back to its old length.
  // key_width must be 1..kMaxKeyWidth and, for an existing index,
  // equal to its own. On failure an existing index is left as it was, and
  // *cause (when given) says what the system refused.
  static Status Open(Env* env, const std::string& path, int32_t key_width,
                     std::unique_ptr<Tree>* tree, Cause* cause = nullptr);
  // Opens an existing index with whatever key width it has, for reading and
  // inserting: never creates one, and kNotAnIndex for an empty file.
  static Status OpenExisting(Env* env, const std::string& path, std::unique_ptr<Tree>* tree,
                             Cause* cause = nullptr);
  // Opens an existing index for reading only: the file is opened read-only
  // under a shared lock, never created and never written (a state whose
  // writer did not close is read as it is, without the sync a writer's open
  // makes). key_width 0 takes the file's own; otherwise it must match
  // (kBadKeyWidth outside 0..kMaxKeyWidth). Inserts and syncs give
  // kReadOnly.
  static Status OpenRead(Env* env, const std::string& path, int32_t key_width,
                         std::unique_ptr<Tree>* tree, Cause* cause = nullptr);
  // For the checker's diagnosis of a file that the opens above refuse as
  // corrupt: read-only, on the newest meta with a good checksum, without the
  // check of its pages nor the fallback to the other slot. The tree knows no
  // free pages (free_list_known() is false) and is only to be walked.
  static Status OpenForDiagnosis(Env* env, const std::string& path, std::unique_ptr<Tree>* tree,
                                 Cause* cause = nullptr);
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  Status Search(KeyView key, uint32_t* record);
  Status Insert(KeyView key, uint32_t record);
  // Removes key; *record gets the record number it had, also when the
  // change failed with kIoError after it was written (it may be in the
  // file). kNotFound when the key is absent (nothing changes). Durable and
  // logged as inserts are.
  Status Delete(KeyView key, uint32_t* record);
  // Gives an existing key a new record number. kNotFound when the key is
  // absent (nothing is inserted). Durable and logged as inserts are.
  Status Update(KeyView key, uint32_t record);

  // Traversal of the tree and the pending operations together (a key the
  // log deletes is passed over); see Cursor. The delivered key stays valid
  // until the next call. These claim a cursor of the handle's for the call
  // (CursorSlots): a thread that traverses on its own steps along its path.
  Status First(Entry* entry);
  Status Last(Entry* entry);
  Status Next(KeyView after, Entry* entry) {
    CursorSlots::Claim cursor(cursors_);
    if (access_ == Access::kRead && !in_transaction_) {
      return StepAsReader(after, true, entry, *cursor);
    }
    return NextCurrent(after, entry, *cursor);
  }
  Status Prev(KeyView before, Entry* entry) {
    CursorSlots::Claim cursor(cursors_);
    if (access_ == Access::kRead && !in_transaction_) {
      return StepAsReader(before, false, entry, *cursor);
    }
    return PrevCurrent(before, entry, *cursor);
  }

  // A reader beside a writer (tree_share.cpp): outside a transaction, every
  // call first moves the handle to the newest state the writer published.
  Status BeforeRead() {
    return access_ == Access::kRead && !in_transaction_ ? Refresh() : Status::kOk;
  }
  // Whether the state this handle is on is the one a read must see: a
  // writer's always; a reader's inside a transaction, or when nothing was
  // published since it last looked (Refresh's first look, which changes
  // nothing). false also when the look fails: BeforeRead then says why.
  bool OnNewestState();

  // The reads as above, without BeforeRead, on the state the handle is on,
  // for callers that share the index lock with other threads' reads
  // (handle_table.h): they change nothing of the handle but what each
  // thread claimed (its cursor), and run at once from many threads. The
  // caller has made sure that the state is the newest (OnNewestState); the
  // delivered key stays valid while cursor stays claimed.
  Status SearchCurrent(KeyView key, uint32_t* record) {
    if (key.empty() || key.size() > key_width_) return Status::kBadKey;
    return Find(key, record);
  }
  Status FirstCurrent(Entry* entry, Cursor& cursor);
  Status LastCurrent(Entry* entry, Cursor& cursor);
  // Inline with nothing pending: a traversal makes one call per entry.
  Status NextCurrent(KeyView after, Entry* entry, Cursor& cursor) {
    if (!txn_.empty()) return NextInTransaction(after, entry, cursor);
    return log_.empty() ? cursor.Next(after, entry) : NextWithPending(after, entry, cursor);
  }
  Status PrevCurrent(KeyView before, Entry* entry, Cursor& cursor) {
    if (!txn_.empty()) return PrevInTransaction(before, entry, cursor);
    return log_.empty() ? cursor.Prev(before, entry) : PrevWithPending(before, entry, cursor);
  }
  // The cursors that traversals claim.
  CursorSlots& cursors() { return cursors_; }

  // Transactions; see tree_txn.cpp. A writer's changes between Begin and
  // Commit are one unit, which only this handle sees before Commit; a
  // reader's Begin fixes the state its calls see. kOutOfTurn: Begin inside
  // a transaction, Commit or Abort outside one (nothing changes).
  Status Begin();
  Status Commit();
  Status Abort();
  bool in_transaction() const { return in_transaction_; }
  // The lock every caller holds around its calls on this tree, which a
  // durable change lets go of during its sync (group commit); null (the
  // default): calls come from one thread at a time and nothing is let go.
  void SetCallLock(CallLock* lock) { group_.SetCallLock(lock); }

  // true: every change is durable when it returns (the default); false:
  // changes become durable at Sync or Close.
  void SetSyncEachChange(bool each) { sync_each_change_ = each; }
  // Bounds the page cache (at least 1 page).
  void SetCachePages(size_t pages) { cache_.SetCapacity(pages); }
  // Takes the records this handle logged into the tree, makes everything
  // committed durable and marks the file cleanly synced.
  Status Sync();
  // Sync, then release the file. The tree must not be used afterwards.
  Status Close();

  bool read_only() const { return access_ != Access::kWrite; }
  // Reader: whether a writer has the file open now (another handle holds
  // the writer's lock). false for a writer's own handle, after Close, and
  // when the system cannot tell.
  bool WriterPresent() {
    return access_ == Access::kRead && file_ != nullptr && file_->WriterPresent();
  }
  // Reader: whether the state it reads is one a writer published (made
  // durable and marked for readers), rather than the newest state the file
  // held when no writer was beside the reader's open.
  bool state_published() const { return state_published_; }
  // The cause of the last failed file operation of this handle.
  Cause last_cause() const { return file_ != nullptr ? file_->last_cause() : closed_cause_; }

  const Meta& meta() const { return durable_.latest(); }
  // The slot that holds meta() (0 or 1).
  int meta_slot() const { return durable_.latest_slot(); }
  // Reads meta slot `slot` as it is in the file, zeros past its end.
  Status ReadMetaPage(int slot, uint8_t* page);
  bool free_list_known() const { return access_ != Access::kDiagnose; }
  uint32_t key_width() const { return key_width_; }
  // The free pages of the newest state. Open does not look for them (only
  // a change needs them): the first call walks the tree's branches to find
  // them, and gives an empty list when that walk fails (the change that
  // needs them then says why) or when !free_list_known().
  const FreeList& free_list();
  // The log's units that open replayed.
  const ChangeLog::Replayed& replayed() const { return log_.replayed(); }
  // Operations in the log that the tree does not reflect yet (one per key).
  size_t pending_count() const { return log_.size(); }
  // Of those, the keys they add to the tree's and the keys they remove.
  uint64_t pending_added() const { return log_.added(); }
  uint64_t pending_removed() const { return log_.removed(); }
  // Every entry: the tree's (meta().entries) with the pending operations.
  uint64_t entry_count() const {
    return meta().entries + log_.added() - log_.removed() +
           static_cast<uint64_t>(txn_.entry_delta());
  }

  // The page source of the newest committed state. ReadPage reads the page
  // that ref names, checked against it and its type: in place in the mapped
  // file (validated the first time it is read after it was written), from
  // the cache (what this handle built), or from the file with ReadAt and
  // then validated and cached (no mapping); kCorrupt when it fails.
  Status ReadPage(const ChildRef& ref, PageType type, PageRef* page) override;
  ChildRef Root() const override { return meta().root; }
  uint32_t Depth() const override { return meta().depth; }
  uint64_t Txn() const override { return meta().txn; }
  // The type of the pages at level (the root is level 1).
  PageType TypeAt(size_t level) const { return TypeAtLevel(level, meta().depth); }

 private:
  enum class Access {
    kWrite,     // read and insert; an exclusive lock
    kRead,      // read only; a shared lock
    kDiagnose,  // read only, on the newest meta whatever its pages hold
  };
  Tree(std::unique_ptr<File> file, Access access);

  // The most pages a log gets for a unit that needs more room than the
  // tree's size asks for; a larger unit is committed with the tree
  // (CommitLargeUnit).
  static constexpr uint32_t kMaxUnitLogPages = 64;

  // Opening; see tree.cpp. key_width: the width the caller requires,
  // which a new index gets when access is kWrite; none for an open that
  // takes the file's own and never creates one.
  static Status OpenFile(Env* env, const std::string& path, std::optional<uint32_t> key_width,
                         Access access, std::unique_ptr<Tree>* tree, Cause* cause);
  // Writes a new index's first page into the file, which is empty or holds
  // what an interrupted creation left.
  Status Create(uint32_t key_width);
  // Opens the newest whole state of a file of size bytes (see OpenFile for
  // key_width): chooses the meta, then adopts its state.
  Status Load(std::optional<uint32_t> key_width, uint64_t size);
  // One try of Load; *again: a reader found the meta slots changed while
  // it announced their states, and looks at them anew.
  Status LoadSlots(std::optional<uint32_t> key_width, uint64_t size, bool* again);
  // The most times a reader's open looks at the meta slots anew, each
  // after a writer's commit.
  static constexpr int kMaxOpenLooks = 10000;
  // A file whose slots hold no valid meta: created anew when it is what an
  // interrupted creation leaves and this open may create, refused otherwise.
  Status LoadWithoutMeta(const MetaSlots& slots, std::optional<uint32_t> key_width, uint64_t size);
  // The newest valid meta whose state is whole, falling back to the other
  // slot only after an interrupted commit; *slot when found.
  Status ChooseMeta(const MetaSlots& slots, uint64_t size, int* slot);
  // Makes the state of meta (in slot) this tree's: its log's records
  // pending again, made durable for a writer.
  Status AdoptState(const Meta& meta, int slot, uint32_t other_slot_pages);
  // Finds the free pages of the newest state when no one has yet (see
  // free_list()); kCorrupt when its branches do not form a tree.
  Status LoadFreeList();

  // Reads a page from the file and validates it: in place in the mapping,
  // or with ReadAt into the cache.
  Status LoadPage(const ChildRef& ref, PageType type, PageRef* page);
  Status SearchTree(KeyView key, uint32_t* record);
  // Whether key is present, with its record: the log first, then the tree.
  Status Find(KeyView key, uint32_t* record);

  // Changes; see tree_change.cpp. The checks every change makes first,
  // before it looks its key up: a writer's handle, a key of the index's
  // width, no failed write; and, outside a transaction, the wait for a
  // sync in flight that its record's room would need (WaitForRoom), so
  // that nothing lets go of the call lock between the look-up and the
  // record's write.
  Status CheckChange(KeyView key);
  // Makes one change whose rule holds (an insert's key absent, a delete's
  // or update's present), the key's record having been was_record: inside
  // a transaction, a change it holds; otherwise a log record, synced before
  // the call returns in the default mode. A write or sync that fails gives
  // kIoError; the change then stays in the handle's view when it is in the
  // file (as a reopen finds it), and is taken back when it is not.
  Status Apply(ChangeKind kind, KeyView key, uint32_t record, uint32_t was_record);
  // Makes room in the log for bytes of records: commits the pending
  // operations when the log lacks room or holds as many as one commit takes.
  // Lets go of the call lock only when a sync is in flight and there is no
  // room (the commit waits for it).
  Status MakeRoom(size_t bytes);
  // Whether the log takes bytes of records without a commit first.
  bool LogHasRoom(size_t bytes) const;
  // Outside a transaction: waits, letting go of the call lock, until the
  // log has room for bytes of records or no sync is in flight, so that
  // MakeRoom then does not let go of it.
  void WaitForRoom(size_t bytes);
  // A unit of changes too large for the log: one commit of the pending
  // operations and the unit together.
  Status CommitLargeUnit(const std::vector<UnitChange>& unit);

  // Makes the log durable through the append count end (what
  // GroupCommit::UnitAppended gave for the unit this call wrote): returns
  // once a sync issued after that unit was written has returned, issuing
  // one unless another thread's, in flight, is followed by one that will.
  Status SyncLog(uint64_t end);

  // Commits; see tree_commit.cpp. Takes every pending operation into the
  // tree in one commit, which also starts a new generation of the log.
  // for_log: the log is about to take a record (it is made, or given more
  // pages when the tree has outgrown it). *in_file (when given) says
  // whether the commit is in the file, as a reopen would find it, also when
  // a write or sync failed.
  // log_room: bytes of records the new log must have room for (0: what
  // the tree's size asks). ops: the operations to take in, when not the
  // log's pending ones.
  Status CommitPending(bool for_log, bool* in_file = nullptr, size_t log_room = 0,
                       const PendingOps* ops = nullptr);
  // Whether meta slot slot holds a valid meta of commit txn.
  bool MetaInFile(int slot, uint64_t txn);
  // The most operations one commit takes from the log.
  size_t FoldLimit() const;
  // The operations one commit takes for a tree of page_count pages, and
  // the log pages that commits of fold_size operations want.
  static size_t FoldSize(uint32_t page_count);
  static uint32_t WantedLogPages(size_t fold_size);
  // A fresh log salt for the next meta written.
  uint64_t NextLogSalt();
  // A write or sync failed: refuses every later commit, gives kIoError.
  Status StopCommits();
  // Syncs what is written, with the call lock held (no sync may be in
  // flight), and publishes the state for readers.
  Status SyncNow();
  // After a synced commit: cuts the file to the larger page count of the
  // metas in the two slots. The one place the file shrinks.
  void CutFileTail();
  // At Sync, when free pages make up an eighth of the file or more: one
  // synced commit moves the pages that lie past what the live pages need
  // into free pages below, so that the clean meta can cut the file there.
  Status Compact();

  // Sharing the file between one writer and readers; see tree_share.cpp.
  // A published state: a meta with the clean marker, or whose log's header
  // holds a durable mark for it (durable_mark.h).
  struct Published {
    Meta meta;
    int slot = 0;
    uint64_t end = 0;  // bytes of its log's records that are durable
  };
  // Writer: after a sync that made the newest state durable with log_bytes
  // of its log's records, tells readers so (a durable mark). A failed
  // write stops commits: readers stay on the state before.
  Status Publish(uint64_t log_bytes);
  // Writer: pages that wait only for readers, and that no reader's
  // snapshot can read, become reusable (before a commit takes pages).
  void UnpinPages();
  // Writer: whether a reader holds a state older than txn.
  bool ReaderHoldsBefore(uint64_t txn);
  // Reader: moves to the newest published state when it is not the one
  // held (or takes the bytes it gained), announcing it first.
  Status Refresh();
  // Reader: the newest published state that seen (ReadSettled's bytes)
  // describes, none when no slot holds one (*found false).
  Status FindPublished(const uint8_t* seen, Published* published, bool* found);
  // Reader: the meta records of both slots and the marks of their logs
  // into out (kSeenBytes): the cheap test of every call compares them with
  // the bytes the last look decided on.
  // shared: under the index lock shared with other reads, which changes
  // nothing of the handle (NewerHeaderInPlace).
  Status ReadSeen(uint8_t* out, bool shared = false);
  // Reader, holding a snapshot: the first kMarkBytes of the log header of
  // the meta in record (kMetaSize bytes of a slot), in place, when that is
  // a valid meta newer than the state held and the file was measured to
  // hold the header (once per such meta); else null (read it with ReadAt).
  // shared: only a record already measured is read in place.
  const uint8_t* NewerHeaderInPlace(const uint8_t* record, bool shared);
  // Reader: reads ReadSeen's bytes again until two reads agree; seen holds
  // the last read on entry and the settled bytes on return. kInUse: they
  // never settled.
  Status ReadSettled(uint8_t* seen);
  // Reader, at open: announces the state of every valid meta in slots,
  // then looks again (ReadSeen into seen). They are announced when the
  // slots still hold what slots holds; else nothing stays announced and
  // *again is set (a writer committed meanwhile, or its probe met a lock).
  Status AnnounceSlots(const MetaSlots& slots, uint8_t* seen, bool* again);
  // Reader, at open: lets go of what AnnounceSlots announced, but for the
  // state of txn keep.
  void ReleaseSlots(const MetaSlots& slots, std::optional<uint64_t> keep);
  // Reader: stays on the state it has (nothing newer is published); seen:
  // the bytes the look decided on. A state let go by a transaction's end is
  // held again and looked at again (ReadSettled into seen): when the bytes
  // changed meanwhile, nothing stays held and *again is set.
  Status KeepState(uint8_t* seen, bool* again);
  // Reader: copies bytes [offset, offset + n) of the file into out (zeros
  // past its end): in place through the mapping when in_place and the
  // pages lie in what it may map, else with ReadAt.
  Status ReadShared(uint64_t offset, size_t n, uint8_t* out, bool in_place);
  // Reader: makes published, announced and confirmed, the handle's state.
  Status AdoptPublished(const Published& published);
  // Reader: lets go of the snapshot held (a read-only transaction ended).
  void ReleaseHeld();
  // Reader, outside a transaction: Next (forward) or Prev from key in the
  // newest published state. key may lie in a page of the state left.
  Status StepAsReader(KeyView key, bool forward, Entry* entry, Cursor& cursor);

  // Traversals; see tree_traversal.cpp. Delivers whichever comes first in
  // the direction of travel: the tree's entry (already in *entry when
  // tree_status is kOk) or the pending operation at pending (end(): none),
  // passing over keys that the log deletes; a key both hold gets the
  // pending record.
  Status Choose(Status tree_status, PendingIt pending, bool forward, Entry* entry, Cursor& cursor);
  Status NextWithPending(KeyView after, Entry* entry, Cursor& cursor);
  Status PrevWithPending(KeyView before, Entry* entry, Cursor& cursor);
  // The same with a transaction's changes above the log and the tree.
  Status ChooseInTransaction(Status base_status, TxnIt txn, bool forward, Entry* entry,
                             Cursor& cursor);
  Status NextInTransaction(KeyView after, Entry* entry, Cursor& cursor);
  Status PrevInTransaction(KeyView before, Entry* entry, Cursor& cursor);
  Status NextOutside(KeyView after, Entry* entry, Cursor& cursor) {
    return log_.empty() ? cursor.Next(after, entry) : NextWithPending(after, entry, cursor);
  }
  Status PrevOutside(KeyView before, Entry* entry, Cursor& cursor) {
    return log_.empty() ? cursor.Prev(before, entry) : PrevWithPending(before, entry, cursor);
  }

  MappedPages mapped_;  // before file_, which tells it of writes
  std::unique_ptr<File> file_;
  Access access_;
  Cause closed_cause_;  // last_cause() once Close has released the file
  PageCache cache_{kDefaultCachePages};
  FreeList free_list_;
  bool free_list_loaded_ = false;  // free_list_ holds the newest state's free pages
  DurableState durable_{&free_list_};
  // Declared after file_, so that it goes first: its view holds the file
  // open, and with it the lock.
  ChangeLog log_{file_.get()};
  CursorSlots cursors_{this};
  uint32_t key_width_ = 0;  // fixed at open; every page read is checked against it
  bool sync_each_change_ = true;
  // The open transaction: a writer's changes, and the sync mode fixed at
  // its Begin.
  bool in_transaction_ = false;
  bool txn_sync_each_change_ = true;
  Transaction txn_;
  // Group commit: the syncs that durable changes of threads share.
  GroupCommit group_{&broken_};
  // Sharing (tree_share.cpp). A writer's marks in the newest meta's log so
  // far, and the commit that first named the log's pages (their pages'
  // first state; 0: unknown, from before this open).
  uint64_t mark_txn_ = 0;  // the meta mark_sequence_ counts for
  uint64_t mark_sequence_ = 0;
  uint64_t log_run_txn_ = 0;
  // A reader's snapshot: whether it holds one, of which commit, and the
  // bytes of the meta records and of its marks seen when it last looked.
  bool holds_snapshot_ = false;
  uint64_t held_txn_ = 0;
  bool state_adopted_ = false;  // meta() is a state this reader adopted
  // meta() is a published state (AdoptPublished), not one taken with no
  // writer beside, which a later writer may build on again.
  bool state_published_ = false;
  static constexpr size_t kSeenBytes = kMetaSlots * (kMetaSize + kMarkBytes);
  uint8_t seen_[kSeenBytes] = {};
  // A valid meta record whose log header the file was measured to hold
  // (NewerHeaderInPlace).
  struct NewerHeader {
    uint8_t record[kMetaSize] = {};
    uint64_t txn = 0;
    uint32_t log_page = 0;
    bool in_file = false;
  } newer_header_;
  bool broken_ = false;            // a write or sync failed: no more commits
  bool modified_ = false;          // this session committed something
  bool creation_written_ = false;  // this open wrote (or tried to write) a new index
  uint64_t salt_state_ = 0;
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_TREE_H
