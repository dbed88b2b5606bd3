// The writer's side of sharing the file with readers in any process, with
// nothing beside the file (qkbtree/doc/design.md, "Readers beside a
// writer"; the reader's side is reader_session.h): publishing a state once
// the sync that made it durable has returned (a durable mark in its log's
// header, durable_mark.h), and probing the readers' announcements before
// pages some older state used are reused (FreeList::Unpin) or cut.
#include "durable_mark.h"
#include "tree.h"

namespace qkbt {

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

}  // namespace qkbt
