// Publishing states for readers in other processes (see publisher.h).
#include "publisher.h"

#include <optional>

#include "durable_mark.h"

namespace qkbt {

Status Publisher::Publish(uint64_t log_bytes) {
  const Meta& m = core_->meta();
  const std::optional<uint64_t> header = LogHeaderOffset(m);
  // A clean meta is published as it stands; a meta with no log header (an
  // earlier format, converted by this session under the whole-file lock)
  // has no reader to tell.
  if (!header || core_->durable().latest_clean()) return Status::kOk;
  if (mark_commit_ != m.txn) {
    // A meta this handle did not mark yet: go on from the marks the last
    // writer left for it, if any.
    uint8_t marks[kMarkBytes] = {};
    size_t read = 0;
    if (core_->file()->ReadAt(*header, marks, sizeof marks, &read) != Status::kOk) return Stop();
    const std::optional<DurableMark> last = NewestMark(m, marks);
    mark_commit_ = m.txn;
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
  if (core_->file()->WriteAt(at, bytes, sizeof bytes) != Status::kOk) return Stop();
  mark_sequence_ = mark.sequence;
  return Status::kOk;
}

void Publisher::UnpinPages() {
  File* file = core_->file();
  core_->free_pages().Unpin(
      [file](uint64_t first, uint64_t last) { return file->SnapshotsHeld(first, last); });
}

bool Publisher::ReaderHoldsBefore(uint64_t commit) {
  return commit > 0 && core_->file()->SnapshotsHeld(0, commit - 1);
}

}  // namespace qkbt
