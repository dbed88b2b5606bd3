// The writer's side of sharing the file with readers in any process, with
// nothing beside the file (the reader's side is reader_session.h).
//
// Owns the durable marks this writer has written in the newest meta's log
// header (durable_mark.h): for which meta, and the sequence of the last.
// After a sync that made the newest state durable, Publish tells readers
// so; before pages some older state used are reused or cut off the file,
// the writer probes the readers' announcements of the states they hold
// (UnpinPages, ReaderHoldsBefore).
#ifndef QKBTREE_SRC_PUBLISHER_H
#define QKBTREE_SRC_PUBLISHER_H

#include <cstdint>

#include "read_core.h"
#include "status.h"

namespace qkbt {

class Publisher {
 public:
  // stopped: the writer's flag that a write or sync failed, which a failed
  // publication sets (no commit is made after it).
  Publisher(ReadCore* core, bool* stopped) : core_(core), stopped_(stopped) {}
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // After a sync that made the newest state durable with log_bytes of its
  // log's records, tells readers so (a durable mark); a clean meta is
  // published as it stands. kIoError when the mark's read or write failed:
  // the writer stops (readers stay on the state before). Called only by the
  // handle's one state change (ReadCore::InstallState), once the state it
  // tells of is the handle's.
  Status Publish(uint64_t log_bytes);
  // Pages that wait only for readers, and that no reader's snapshot can
  // read, become reusable (before a commit takes pages).
  void UnpinPages();
  // Whether a reader holds a state older than commit.
  bool ReaderHoldsBefore(uint64_t commit);

 private:
  // A failed write or read of a mark stops the writer.
  Status Stop() {
    *stopped_ = true;
    return Status::kIoError;
  }

  ReadCore* core_;
  bool* stopped_;
  uint64_t mark_commit_ = 0;  // the meta mark_sequence_ counts for
  uint64_t mark_sequence_ = 0;
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_PUBLISHER_H
