// Changes: inserts, deletes and updates. In the default mode each is a
// commit of its own; in deferred mode it is a record in the change log and
// a pending operation, and a commit takes the pending operations into the
// tree many at a time (tree_commit.cpp).
#include <new>

#include "tree.h"

namespace qkbt {

Status Tree::CheckChange(KeyView key) const {
  if (read_only()) return Status::kReadOnly;
  if (key.empty() || key.size() > key_width_) return Status::kBadKey;
  if (broken_) return Status::kIoError;
  return Status::kOk;
}

Status Tree::Insert(KeyView key, uint32_t record) {
  if (Status s = CheckChange(key); s != Status::kOk) return s;
  uint32_t existing = 0;
  Status s = Find(key, &existing);
  if (s == Status::kOk) return Status::kDuplicate;
  if (s != Status::kNotFound) return s;
  return Apply(ChangeKind::kInsert, key, record);
}

Status Tree::Delete(KeyView key, uint32_t* record) {
  if (Status s = CheckChange(key); s != Status::kOk) return s;
  uint32_t existing = 0;
  Status s = Find(key, &existing);
  if (s != Status::kOk) return s;
  // The log record keeps the record number the key had; replay does not
  // need it, but it makes each record say all of its change.
  s = Apply(ChangeKind::kDelete, key, existing);
  // A delete whose write or sync failed may be in the file, and the
  // handle shows it made: the caller learns which record it removed.
  uint32_t ignored = 0;
  if (s == Status::kOk || (broken_ && Find(key, &ignored) == Status::kNotFound)) {
    *record = existing;
  }
  return s;
}

Status Tree::Update(KeyView key, uint32_t record) {
  if (Status s = CheckChange(key); s != Status::kOk) return s;
  uint32_t existing = 0;
  Status s = Find(key, &existing);
  if (s != Status::kOk) return s;
  return Apply(ChangeKind::kUpdate, key, record);
}

Status Tree::Apply(ChangeKind kind, KeyView key, uint32_t record) {
  if (!sync_each_change_) return AppendToLog(kind, key, record);
  // One synced commit holds this change, and any still pending from
  // deferred mode. A key with a pending operation of its own is committed
  // first, so that this one is an operation of its own, which a commit that
  // is not written takes back without allocating.
  uint32_t pending_record = 0;
  if (log_.Find(key, &pending_record) != ChangeLog::Lookup::kNotHere) {
    Status s = CommitPending(false);
    if (s != Status::kOk) return s;
  }
  const auto staged = log_.Stage(kind, key, record);
  Status s;
  bool in_file = false;
  try {
    s = CommitPending(false, &in_file);
  } catch (const std::bad_alloc&) {
    log_.Unstage(staged);  // memory ran out before anything was written
    throw;
  }
  // A commit that failed takes the change back, unless its meta reached
  // the file (its sync failed, say): a reopen would find the change, and
  // the handle shows it too.
  if (s != Status::kOk && !in_file) log_.Unstage(staged);
  return s;
}

Status Tree::AppendToLog(ChangeKind kind, KeyView key, uint32_t record) {
  if (!log_.HasRoomFor(meta(), key) || log_.size() >= FoldLimit()) {
    Status s = CommitPending(true);
    if (s != Status::kOk) return s;
  }
  // Whatever can fail for want of memory comes before the record is
  // written: such a call changes nothing, and a record written is
  // acknowledged.
  if (log_.Append(meta(), kind, key, record) != Status::kOk) return StopCommits();
  return Status::kOk;
}

}  // namespace qkbt
