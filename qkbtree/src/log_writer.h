// The change log's writer: stores the records of this handle's changes at
// the end of the log's present generation, through a shared writable
// mapping of the log's pages (the view) or with a positioned write when the
// file is not mapped, and makes each change pending in the overlay once its
// record is in the file. Either way a record is in the system's page cache
// before the call returns, so a kill cannot lose it (see LogWriter::Map).
//
// A handle writes records only in a generation it began itself (a commit's
// Restart): what a crash left past the records that open replayed (a torn
// record, then whole ones) must not be taken for a continuation of the
// records written over it.
#ifndef QKBTREE_SRC_LOG_WRITER_H
#define QKBTREE_SRC_LOG_WRITER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "env.h"
#include "log_record.h"
#include "meta.h"
#include "pending_overlay.h"
#include "status.h"

namespace qkbt {

class LogWriter {
 public:
  // Records are written to file, which must outlive the writer's view (see
  // DropView).
  explicit LogWriter(File* file) : file_(file) {}
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Whether bytes of records can go into meta's log now: this handle began
  // its generation, and the log has room.
  bool HasRoomFor(const Meta& meta, size_t bytes) const;
  // Writes the record of a change whose rule holds (an insert's key absent,
  // a delete's or update's present) into meta's log, which HasRoomFor said
  // has room, and makes it pending in *pending. kIoError when the write
  // fails: the change is then pending only if the whole record is in the
  // file (as a reopen would replay it).
  Status Append(const Meta& meta, ChangeKind kind, KeyView key, uint32_t record,
                PendingOverlay* pending);
  // The same for a unit of changes to distinct keys, each of whose rule
  // holds, written in one piece (UnitSize bytes): all of them pending, or
  // (a failed write that left the unit not whole in the file) none.
  Status AppendUnit(const Meta& meta, const std::vector<UnitChange>& changes,
                    PendingOverlay* pending);

  // This handle began the log's present generation.
  bool began() const { return began_; }
  // The bytes of the records this handle wrote in the generation it began.
  uint64_t used() const { return used_; }

  // A commit wrote meta, which begins a new generation of the log: records
  // go to meta's log from its start.
  void Restart(const Meta& meta);

  // Hands the records stored through the view to the file, before a Sync
  // that must cover them (see WritableFileView::Flush); false when that fails.
  bool FlushView() { return view_ == nullptr || view_->Flush(); }
  // Lets go of the view (before the file is cut short: Windows refuses to
  // cut a mapped file; at close: a view holds the file open).
  void DropView();

 private:
  // Writes bytes at the log's append point, through the view or with
  // WriteAt; *whole says whether they are in the file after a failure.
  Status Store(const Meta& meta, const uint8_t* bytes, size_t size, bool* whole);
  // Maps meta's log for writing when it is not mapped yet and may be.
  void Map(const Meta& meta);

  File* file_;
  uint64_t used_ = 0;   // bytes of the log that hold the records written
  bool began_ = false;  // this handle began the log's present generation
  // The log mapped for writing, or null: records then go with WriteAt.
  std::unique_ptr<WritableFileView> view_;
  PageNo view_page_ = 0;  // the pages view_ (or the failed try) maps
  uint32_t view_pages_ = 0;
  bool map_failed_ = false;  // the last try to map them failed: not again
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_LOG_WRITER_H
