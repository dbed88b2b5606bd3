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
// A Tree is one handle on such an index, by role: the read core that
// every handle reads (read_core.h: the file, its mapping, the cache, the
// durable state, the log's pending operations, the cursors, the read path
// and traversals), with the writer's part (changes, commits, transactions,
// group commit, publication for readers) or a reader's session
// (reader_session.h: the snapshot of a file a writer may change beside it;
// a diagnosis is a mode of it). What it delegates has an owner of its own:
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
// to open), tree_read.cpp (search), tree_traversal.cpp (traversals),
// tree_change.cpp (inserts, deletes, updates), tree_commit.cpp (commits,
// syncs, compaction, cutting the file's free tail, close), tree_txn.cpp
// (transactions), tree_share.cpp (publishing states for readers in other
// processes).
//
// Every insert, delete and update is a record in the change log and a
// pending operation (one per key), which searches and traversals read along
// with the tree; in the default mode the call returns once a sync covers
// the record (group commit, group_commit.h). A commit takes all pending
// operations into the tree at once when the log is full, and at Sync and Close. A transaction's
// changes wait in memory until its commit writes them as one unit of
// records (tree_txn.cpp).
//
// Memory exhaustion is thrown as std::bad_alloc and leaves the tree as it
// was (a change that does not commit gives back what it staged); the C
// interface is the one layer that turns it into kNoMemory.
#ifndef QKBTREE_SRC_TREE_H
#define QKBTREE_SRC_TREE_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "change_log.h"
#include "cursor.h"
#include "cursor_slots.h"
#include "env.h"
#include "group_commit.h"
#include "meta.h"
#include "read_core.h"
#include "reader_session.h"
#include "transaction.h"

namespace qkbt {

struct MetaSlots;

class Tree final : public ReadCore {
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
    if (access_ == Access::kRead && !reader_->in_snapshot()) {
      return reader_->Step(after, true, entry, *cursor);
    }
    return NextCurrent(after, entry, *cursor);
  }
  Status Prev(KeyView before, Entry* entry) {
    CursorSlots::Claim cursor(cursors_);
    if (access_ == Access::kRead && !reader_->in_snapshot()) {
      return reader_->Step(before, false, entry, *cursor);
    }
    return PrevCurrent(before, entry, *cursor);
  }

  // A reader beside a writer (reader_session.h): outside a snapshot, every
  // call first moves the handle to the newest state the writer published.
  Status BeforeRead() { return reader_ != nullptr ? reader_->BeforeRead() : Status::kOk; }
  // Whether the state this handle is on is the one a read must see: a
  // writer's always; a reader's inside a snapshot, or when nothing was
  // published since it last looked (which changes nothing). false also
  // when the look fails: BeforeRead then says why.
  bool OnNewestState() { return reader_ == nullptr || reader_->OnNewestState(); }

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
    return NextCommitted(after, entry, cursor);
  }
  Status PrevCurrent(KeyView before, Entry* entry, Cursor& cursor) {
    if (!txn_.empty()) return PrevInTransaction(before, entry, cursor);
    return PrevCommitted(before, entry, cursor);
  }

  // Transactions; see tree_txn.cpp. A writer's changes between Begin and
  // Commit are one unit, which only this handle sees before Commit; a
  // reader's Begin fixes the state its calls see (a snapshot, which Commit
  // ends as Abort does). kOutOfTurn: Begin inside a transaction, Commit or
  // Abort outside one (nothing changes).
  Status Begin();
  Status Commit();
  Status Abort();
  bool in_transaction() const {
    return reader_ != nullptr ? reader_->in_snapshot() : in_transaction_;
  }
  // The lock every caller holds around its calls on this tree, which a
  // durable change lets go of during its sync (group commit); null (the
  // default): calls come from one thread at a time and nothing is let go.
  void SetCallLock(CallLock* lock) { group_.SetCallLock(lock); }

  // true: every change is durable when it returns (the default); false:
  // changes become durable at Sync or Close.
  void SetSyncEachChange(bool each) { sync_each_change_ = each; }
  // Takes the records this handle logged into the tree, makes everything
  // committed durable and marks the file cleanly synced.
  Status Sync();
  // Sync, then release the file. The tree must not be used afterwards.
  Status Close();

  // Reader: whether a writer has the file open now (another handle holds
  // the writer's lock). false for a writer's own handle, after Close, and
  // when the system cannot tell.
  bool WriterPresent() {
    return access_ == Access::kRead && file_ != nullptr && file_->WriterPresent();
  }
  // Reader: whether the state it reads is one a writer published (made
  // durable and marked for readers), rather than the newest state the file
  // held when no writer was beside the reader's open.
  bool state_published() const { return reader_ != nullptr && reader_->state_published(); }

  // Every entry: the tree's (meta().entries) with the pending operations.
  uint64_t entry_count() const {
    return meta().entries + log_.added() - log_.removed() +
           static_cast<uint64_t>(txn_.entry_delta());
  }

 private:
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
  // At a writer's open, the state adopted: made durable (a sync), its free
  // pages found when it has a log, and published for readers.
  Status MakeOpenedStateDurable();

  // Whether key is present, with its record: the transaction's changes
  // first, then the log, then the tree.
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

  // Sharing the file with readers in other processes; see tree_share.cpp.
  // Writer: after a sync that made the newest state durable with log_bytes
  // of its log's records, tells readers so (a durable mark). A failed
  // write stops commits: readers stay on the state before.
  Status Publish(uint64_t log_bytes);
  // Writer: pages that wait only for readers, and that no reader's
  // snapshot can read, become reusable (before a commit takes pages).
  void UnpinPages();
  // Writer: whether a reader holds a state older than txn.
  bool ReaderHoldsBefore(uint64_t txn);
  // Traversals with a transaction's changes above the log and the tree;
  // see tree_txn.cpp.
  // The same with a transaction's changes above the log and the tree.
  Status ChooseInTransaction(Status base_status, TxnIt txn, bool forward, Entry* entry,
                             Cursor& cursor);
  Status NextInTransaction(KeyView after, Entry* entry, Cursor& cursor);
  Status PrevInTransaction(KeyView before, Entry* entry, Cursor& cursor);
  // The role's session: a reader's (and a diagnosis'); null for a writer.
  std::unique_ptr<ReaderSession> reader_;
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
  bool broken_ = false;            // a write or sync failed: no more commits
  bool modified_ = false;          // this session committed something
  bool creation_written_ = false;  // this open wrote (or tried to write) a new index
  uint64_t salt_state_ = 0;
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_TREE_H
