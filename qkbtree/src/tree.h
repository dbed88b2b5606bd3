// One handle on an open index: a copy-on-write B+tree in one file, with a
// change log (qkbtree/doc/design.md for the whole design).
//
// A Tree is the read core that every handle reads (read_core.h, which it
// extends: the file, its mapping, the cache, the free pages, the durable
// state, the log's pending operations, the cursors, the read path and
// traversals) with the session of its role, which it owns:
//   WriterSession (writer_session.h)  a writer's: changes, commits, syncs,
//                                     the user's transaction, group commit
//                                     (group_commit.h) and the publication
//                                     of states for readers (publisher.h)
//   ReaderSession (reader_session.h)  a read-only handle's: the snapshot of
//                                     a file a writer may change beside it,
//                                     announced, refreshed and held; a
//                                     diagnosis is a mode of it
// and routes each call to the one that serves it. Its own data: the two
// session pointers (one of them null) and the user's transaction, which its
// reads see above the log and a writer's session fills, so that a traversal
// step stays inline with one test per layer.
//
// Its methods: tree.cpp (opening: creating, choosing and adopting the state
// to open, per role), tree_read.cpp (search), tree_traversal.cpp
// (traversals, through MergingTraversal, merging_traversal.h, with the
// transaction's layer over the read core's).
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
#include "writer_session.h"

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
  // Changes, a writer's (kReadOnly on a read-only handle); see
  // WriterSession.
  Status Insert(KeyView key, uint32_t record) {
    return writer_ != nullptr ? writer_->Insert(key, record) : Status::kReadOnly;
  }
  Status Delete(KeyView key, uint32_t* record) {
    return writer_ != nullptr ? writer_->Delete(key, record) : Status::kReadOnly;
  }
  Status Update(KeyView key, uint32_t record) {
    return writer_ != nullptr ? writer_->Update(key, record) : Status::kReadOnly;
  }

  // Traversal of the tree and the pending operations together (a key the
  // log deletes is passed over); see Cursor. The delivered key stays valid
  // until the next call. These claim a cursor of the handle's for the call
  // (CursorSlots): a thread that traverses on its own steps along its path.
  Status First(Entry* entry);
  Status Last(Entry* entry);
  Status Next(KeyView after, Entry* entry) {
    CursorSlots::Claim cursor(cursors());
    if (access() == Access::kRead && !reader_->in_snapshot()) {
      return reader_->Step(after, true, entry, *cursor);
    }
    return NextCurrent(after, entry, *cursor);
  }
  Status Prev(KeyView before, Entry* entry) {
    CursorSlots::Claim cursor(cursors());
    if (access() == Access::kRead && !reader_->in_snapshot()) {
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
    if (key.empty() || key.size() > key_width()) return Status::kBadKey;
    return Find(key, record);
  }
  Status FirstCurrent(Entry* entry, Cursor& cursor);
  Status LastCurrent(Entry* entry, Cursor& cursor);
  // Inline with nothing pending: a traversal makes one call per entry.
  Status NextCurrent(KeyView after, Entry* entry, Cursor& cursor) {
    return MergingTraversal(cursor, log().pending(), txn_.ops()).Next(after, entry);
  }
  Status PrevCurrent(KeyView before, Entry* entry, Cursor& cursor) {
    return MergingTraversal(cursor, log().pending(), txn_.ops()).Prev(before, entry);
  }

  // Transactions (WriterSession, ReaderSession). A writer's changes between Begin and
  // Commit are one unit, which only this handle sees before Commit; a
  // reader's Begin fixes the state its calls see (a snapshot, which Commit
  // ends as Abort does). kOutOfTurn: Begin inside a transaction, Commit or
  // Abort outside one (nothing changes).
  Status Begin();
  Status Commit();
  Status Abort();
  bool in_transaction() const {
    return writer_ != nullptr ? writer_->in_transaction() : reader_->in_snapshot();
  }
  // The lock every caller holds around its calls on this tree, which a
  // durable change lets go of during its sync (group commit); null (the
  // default): calls come from one thread at a time and nothing is let go.
  void SetCallLock(CallLock* lock) {
    if (writer_ != nullptr) writer_->SetCallLock(lock);
  }

  // true: every change is durable when it returns (the default); false:
  // changes become durable at Sync or Close.
  void SetSyncEachChange(bool each) {
    if (writer_ != nullptr) writer_->SetSyncEachChange(each);
  }
  // Takes the records this handle logged into the tree, makes everything
  // committed durable and marks the file cleanly synced.
  Status Sync() { return writer_ != nullptr ? writer_->Sync() : Status::kReadOnly; }
  // Sync, then release the file. The tree must not be used afterwards.
  Status Close();

  // Reader: whether a writer has the file open now (another handle holds
  // the writer's lock). false for a writer's own handle, after Close, and
  // when the system cannot tell.
  bool WriterPresent() {
    return access() == Access::kRead && file() != nullptr && file()->WriterPresent();
  }
  // Reader: whether the state it reads is one a writer published (made
  // durable and marked for readers), rather than the newest state the file
  // held when no writer was beside the reader's open.
  bool state_published() const { return reader_ != nullptr && reader_->state_published(); }

  // Every entry: the tree's (meta().entries) with the pending operations.
  uint64_t entry_count() const {
    return meta().entries + log().added() - log().removed() +
           static_cast<uint64_t>(txn_.entry_delta());
  }

 private:
  Tree(std::unique_ptr<File> file, Access access);

  // Opening; see tree.cpp. key_width: the width the caller requires,
  // which a new index gets when access is kWrite; none for an open that
  // takes the file's own and never creates one.
  static Status OpenFile(Env* env, const std::string& path, std::optional<uint32_t> key_width,
                         Access access, std::unique_ptr<Tree>* tree, Cause* cause);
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
  // This open wrote (or tried to write) a new index.
  bool creation_written() const { return writer_ != nullptr && writer_->creation_written(); }

  // Whether key is present, with its record: the transaction's changes
  // first, then the log, then the tree.
  Status Find(KeyView key, uint32_t* record);

  // The user's transaction, which reads see above the log: a writer's
  // session holds its changes in it (empty on a read-only handle). Held
  // here, at a fixed place, so that a traversal step reaches it without a
  // load. Declared first: the writer's session, which refers to it, goes
  // before it.
  Transaction txn_;
  // The role's session: a writer's, or a reader's (also for a diagnosis);
  // the other is null.
  std::unique_ptr<WriterSession> writer_;
  std::unique_ptr<ReaderSession> reader_;
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_TREE_H
