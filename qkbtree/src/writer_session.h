// A writer's session on an open index: the one handle that changes it.
//
// Owns what only a writer has: the sync mode, the user's open transaction
// (whether one is open and the sync mode fixed at its Begin; its changes
// go into the handle's Transaction, which the reads see), group commit
// (group_commit.h), the publication of states for readers (publisher.h),
// and the writer's status
// (whether a write or sync failed, whether this session committed
// anything, whether its open wrote a new index, the log salts' state).
// Every state it makes enters the handle through ReadCore::InstallState. The
// state it changes is the read core's (read_core.h).
//
// A commit never changes a page that a state which can come back after a
// crash still uses. It copies the changed pages (the paths from the root to
// the leaves that take changes) into pages no such state uses, writes them,
// then writes a meta naming the new root into the meta slot that does not
// hold the last synced state, and, in the default sync mode, syncs once.
// See meta.h and freelist.h for the rules that make this safe.
//
// Every insert, delete and update is a record in the change log and a
// pending operation (one per key), which searches and traversals read along
// with the tree; in the default mode the call returns once a sync covers the
// record (group commit). A commit takes all pending operations into the tree
// at once when the log is full, and at Sync and Close. A transaction's
// changes wait in memory until its commit writes them as one unit of
// records.
//
// Its methods: writer_session.cpp (opening's writer part, changes,
// transactions), writer_commit.cpp (commits, syncs, compaction, cutting the
// file's free tail, close).
#ifndef QKBTREE_SRC_WRITER_SESSION_H
#define QKBTREE_SRC_WRITER_SESSION_H

#include <cstdint>
#include <vector>

#include "change_log.h"
#include "group_commit.h"
#include "publisher.h"
#include "read_core.h"
#include "transaction.h"

namespace qkbt {

class Fold;

class WriterSession {
 public:
  // txn: the handle's transaction, which its reads see above the log, and
  // into which this session puts the user's transaction's changes.
  WriterSession(ReadCore* core, Transaction* txn);
  WriterSession(const WriterSession&) = delete;
  WriterSession& operator=(const WriterSession&) = delete;

  // Opening. Writes a new index's first page into the file, which is empty
  // or holds what an interrupted creation left.
  Status Create(uint32_t key_width);
  // The state the core adopted at open: made durable (a sync), its free
  // pages found when it has a log, and published for readers.
  Status MakeOpenedStateDurable();
  // This open wrote (or tried to write) a new index.
  bool creation_written() const { return creation_written_; }

  Status Insert(KeyView key, uint32_t record);
  // Removes key; *record gets the record number it had, also when the
  // change failed with kIoError after it was written (it may be in the
  // file). kNotFound when the key is absent (nothing changes).
  Status Delete(KeyView key, uint32_t* record);
  // Gives an existing key a new record number. kNotFound when the key is
  // absent (nothing is inserted).
  Status Update(KeyView key, uint32_t record);

  // The user's transaction: changes between Begin and Commit are one unit,
  // which only this handle sees before Commit. kOutOfTurn: Begin inside a
  // transaction, Commit or Abort outside one (nothing changes).
  Status Begin();
  Status Commit();
  Status Abort();
  bool in_transaction() const { return in_transaction_; }

  // The lock every caller holds around its calls on the handle, which a
  // durable change lets go of during its sync; null (the default): calls
  // come from one thread at a time and nothing is let go.
  void SetCallLock(CallLock* lock) { group_.SetCallLock(lock); }
  // true: every change is durable when it returns (the default); false:
  // changes become durable at Sync or Close.
  void SetSyncEachChange(bool each) { sync_each_change_ = each; }
  // Takes the records this handle logged into the tree, makes everything
  // committed durable and marks the file cleanly synced.
  Status Sync();
  // Sync, after the calls of other threads waiting for a sync are done; a
  // transaction still open is given up. The core's file is released next.
  Status Close();

 private:
  // The most pages a log gets for a unit that needs more room than the
  // tree's size asks for; a larger unit is committed with the tree
  // (CommitLargeUnit).
  static constexpr uint32_t kMaxUnitLogPages = 64;

  // Whether key is present, with its record: the transaction's changes
  // first, then the log, then the tree.
  Status Find(KeyView key, uint32_t* record);
  // The checks every change makes first, before it looks its key up: a key
  // of the index's width, no failed write; and, outside a transaction, the
  // wait for a sync in flight that its record's room would need
  // (WaitForRoom), so that nothing lets go of the call lock between the
  // look-up and the record's write.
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

  // The state a fold written into slot installs (its log restarted), of
  // durability.
  StateChange FoldCommitted(const Fold& fold, int slot, DurableState::Durability durability) const;
  // Makes the log durable through the append count end (what
  // GroupCommit::UnitAppended gave for the unit this call wrote): returns
  // once a sync issued after that unit was written has returned, issuing
  // one unless another thread's, in flight, is followed by one that will.
  Status SyncLog(uint64_t end);
  // Takes every pending operation into the tree in one commit, which also
  // starts a new generation of the log. for_log: the log is about to take
  // a record (it is made, or given more pages when the tree has outgrown
  // it). *in_file (when given) says whether the commit is in the file, as a
  // reopen would find it, also when a write or sync failed. log_room: bytes
  // of records the new log must have room for (0: what the tree's size
  // asks). ops: the operations to take in, when not the log's pending ones.
  Status CommitPending(bool for_log, bool* in_file = nullptr, size_t log_room = 0,
                       const PendingOps* ops = nullptr);
  // Whether meta slot slot holds a valid meta of commit.
  bool MetaInFile(int slot, uint64_t commit);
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

  ReadCore* core_;
  bool sync_each_change_ = true;
  // The open transaction: its changes (in the handle's Transaction), and
  // the sync mode fixed at its Begin.
  bool in_transaction_ = false;
  bool txn_sync_each_change_ = true;
  Transaction& txn_;
  GroupCommit group_{&broken_};
  Publisher publisher_{core_, &broken_};
  bool broken_ = false;            // a write or sync failed: no more commits
  bool modified_ = false;          // this session committed something
  bool creation_written_ = false;  // this open wrote (or tried to write) a new index
  uint64_t salt_state_ = 0;        // the log salts' generator
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_WRITER_SESSION_H
