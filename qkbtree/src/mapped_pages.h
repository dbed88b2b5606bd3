// Reads through a read-only mapping of the index file. A page is checked
// (ValidatePage: checksum, type, txn, cells) the first time it is read after
// it was written, and from then on read in place, with no copy and no
// system call: what was checked is remembered per page number (the txn of
// the version that passed, and a bit for its cells' layout), and forgotten
// when the page is written or cut off the file. A version is named by the
// txn that wrote it: another handle's writer gives a page it rewrites a
// newer txn, so a reader's check of an older version never passes for it. Every write and
// truncation of the tree's file goes through WatchedFile, which tells MappedPages; the change log's
// records, stored through a writable view, are the one exception (see WatchedFile::MapWritable).
//
// The mapping never shows a byte past the file's end as this handle knows
// it: a page is read in place only when the file is known to hold it (its
// size at open or at the last look, and this handle's own writes since), so
// the handle's own truncations never fault. Another program that ignores
// the lock and cuts the file short is noticed at open and at the next
// commit (whose meta write WatchedFile refuses, so nothing is built on a
// short file; the pages cut off are then read with ReadAt, which reports
// them); a page it cut off that is read in place before that faults
// (SIGBUS), as in any reader of a mapped file. When the file layer cannot
// map (a test's file layer, a build or run without mapped reads, the
// system refusing), nothing is mapped and the tree reads with ReadAt into
// its cache: a cut-short file then only ever gives a status.
//
// The memory the handle owns for this is eight bytes and a bit per page of
// the mapping;
// the mapped pages themselves are the system's page cache, shared with
// every other reader of the file.
//
// Reads from many threads at once (under the index lock shared) call
// Checked, Packed, Unchecked, MarkChecked and Bytes: the checks are atomic
// per page, and what a read looks at (the view, its base and size, the
// arrays of checks) is a Mapping that no one changes once published but for
// the checks. A read that must map the file anew, or measure it, does so
// under a mutex of its own, and publishes a new Mapping (the checks copied
// over; one a read makes at the same moment may be lost, and is made again
// at the page's next read); the Mappings it replaced stay until the next
// call that changes the file or the limits, which only a call that holds
// the index lock alone makes (Writing, Extended, Truncated, LimitTo,
// ForgetChecks, Release), so no read is still looking at them then.
#ifndef QKBTREE_SRC_MAPPED_PAGES_H
#define QKBTREE_SRC_MAPPED_PAGES_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "env.h"
#include "page.h"

namespace qkbt {

class MappedPages {
 public:
  // One view of the file with the checks of its pages. Nothing in it
  // changes once it is published but the checks.
  struct Mapping {
    std::shared_ptr<const FileView> view;  // null: nothing mapped now
    const uint8_t* base = nullptr;
    uint64_t view_pages = 0;  // whole pages the view covers
    // Per page number, the txn of the version that passed the checks (0:
    // none), and a bit for its cells' layout in 64-bit words; as many pages
    // as checks_pages, at least view_pages + 1. Shared by the Mappings that
    // follow this one until a larger view needs more.
    uint64_t checks_pages = 0;
    std::shared_ptr<std::atomic<uint64_t>[]> checked_txn;
    std::shared_ptr<std::atomic<uint64_t>[]> packed;
  };

  MappedPages() = default;
  MappedPages(const MappedPages&) = delete;
  MappedPages& operator=(const MappedPages&) = delete;

  // file: the file the pages are read from (the tree's, not the watcher).
  // size: its size now. grows: a writer's file, which is mapped with room
  // to grow into. Nothing is mapped (neither for reads nor the change log's
  // writes) when the build turned mapped reads off (QKBTREE_MAPPED_READS=OFF)
  // or the environment variable QKBTREE_MAPPED_READS is 0.
  void Start(File* file, uint64_t size, bool grows);
  // Whether this run maps the file at all (the switches of Start), for
  // reading or, the change log, for writing.
  bool enabled() const { return map_; }

  // The page's bytes when its version of txn passed the checks since the
  // page was last written, else null; *in (when given): the Mapping they
  // lie in. Inline: every read of a page asks this first.
  const uint8_t* Checked(PageNo page, uint64_t txn, const Mapping** in = nullptr) const {
    if (page >= readable_.load(std::memory_order_acquire) || txn == 0) return nullptr;
    const Mapping* m = current_.load(std::memory_order_acquire);
    if (m->checked_txn[page].load(std::memory_order_acquire) != txn) return nullptr;
    if (in != nullptr) *in = m;
    return m->base + uint64_t{page} * kPageSize;
  }
  // Whether the cells of a checked page lie as PageBuilder lays them out.
  bool Packed(PageNo page, const Mapping* in = nullptr) const {
    if (in == nullptr) in = current_.load(std::memory_order_acquire);
    return (in->packed[page >> 6].load(std::memory_order_relaxed) >> (page & 63) & 1) != 0;
  }
  // The page's bytes to check in place (mapping the file anew when it grew
  // past the view), or null when the file is not known to hold the page or
  // it cannot be mapped: then the caller reads it with ReadAt. *in (when
  // given): the Mapping they lie in.
  const uint8_t* Unchecked(PageNo page, const Mapping** in = nullptr);
  // The page (from Unchecked), its version of txn, passed the checks.
  void MarkChecked(PageNo page, uint64_t txn, bool packed);
  // Bytes [offset, offset + n) in place, when the file is known to hold
  // them and they can be mapped; else null (read them with ReadAt).
  const uint8_t* Bytes(uint64_t offset, size_t n);
  // Bytes [offset, offset + n) in place when they lie in the first
  // file_pages pages, which the caller knows the file to hold and to keep
  // while it reads them (past what Bytes allows: see LimitTo); else null.
  const uint8_t* BytesKnownInFile(uint64_t offset, size_t n, uint64_t file_pages);
  // A reader beside a writer: the file holds exactly the first pages of the
  // state the reader holds for certain (the writer may cut what lies past
  // them once no reader's state needs it), so nothing past them is read in
  // place.
  void LimitTo(uint64_t pages);
  // Forgets every check: a reader leaves a state that no writer published,
  // whose txns a later writer may give to other versions of its pages.
  void ForgetChecks();
  // What keeps the view that Checked and Unchecked point into mapped (the
  // newest Mapping's).
  const std::shared_ptr<const FileView>& view() const;

  // Bytes [offset, offset + n) are being written: the pages they touch are
  // checked again when next read.
  void Writing(uint64_t offset, uint64_t n);
  // A write succeeded: the file holds at least end bytes.
  void Extended(uint64_t end) {
    if (end / kPageSize > file_pages_at_least_) {
      file_pages_at_least_ = end / kPageSize;
      UpdateReadable();
    }
  }
  // The file is being cut to size bytes: pages past it are forgotten and
  // never read in place.
  void Truncated(uint64_t size);
  // Lets go of the view (the next read maps the file again); the pages
  // stay checked, since their bytes did not change.
  void Release();
  // Whether the file still holds every page this handle knows it to hold:
  // false when something cut it short, and then the pages cut off are
  // forgotten and no longer read in place. kIoError when it cannot be
  // measured.
  Status CheckLength(bool* whole);

 private:
  // Under grow_mutex_, or with the index lock held alone: maps the file
  // anew, covering at least pages; false when it cannot.
  bool Remap(uint64_t pages);
  // Publishes next as the Mapping reads look at; the one it replaces stays
  // until the next change of the file (DropReplaced).
  void Publish(std::unique_ptr<Mapping> next);
  // With the index lock held alone: no read looks at a replaced Mapping.
  void DropReplaced() {
    if (!replaced_.empty()) replaced_.clear();
  }
  // Sets every check of pages [from, to) to none.
  void ForgetPages(uint64_t from, uint64_t to);
  void UpdateReadable();
  // The pages the mapping holds for reads in place now (0: none).
  uint64_t ViewPages() const;

  File* file_ = nullptr;  // the file to measure and map
  bool map_ = false;      // whether to map it
  bool grows_ = false;
  // Changed under grow_mutex_ or with the index lock held alone.
  std::unique_ptr<Mapping> mapping_;  // the newest, null until the first
  std::vector<std::unique_ptr<Mapping>> replaced_;
  // Whole pages the file is known to hold (a lower bound: the file may have
  // grown since it was measured).
  uint64_t file_pages_at_least_ = 0;
  uint64_t limit_ = UINT64_MAX;  // pages past this are never read in place (LimitTo)
  std::mutex grow_mutex_;        // a read maps or measures the file
  // What reads look at: mapping_, and the pages both it and the file hold
  // (the ones read in place), published in this order.
  std::atomic<const Mapping*> current_{nullptr};
  std::atomic<uint64_t> readable_{0};
};

// The tree's file as the tree and its folds use it: every call goes to the
// file underneath, and writes and truncations are told to MappedPages
// first. A truncation that the system refuses while views exist (Windows)
// is tried again after on_release has let go of every page the tree holds.
class WatchedFile final : public FileWrapper {
 public:
  WatchedFile(std::unique_ptr<File> file, MappedPages* pages, std::function<void()> on_release)
      : FileWrapper(std::move(file)), pages_(pages), on_release_(std::move(on_release)) {}
  // The view goes with the file (pages a cursor still holds keep theirs).
  ~WatchedFile() override { pages_->Release(); }
  WatchedFile(const WatchedFile&) = delete;
  WatchedFile& operator=(const WatchedFile&) = delete;

  // kIoError when the file is shorter than the pages this handle wrote or
  // read (cut short under it): no commit may name them, and reads of them
  // through the mapping stop.
  Status RefuseIfCut();

  Status WriteAt(uint64_t offset, const uint8_t* buf, size_t n) override {
    // A write to a meta slot is the last write of a commit: first make sure
    // that the file was not cut short under the handle.
    if (offset < kMetaSlotsEnd) {
      if (Status s = RefuseIfCut(); s != Status::kOk) return s;
    }
    pages_->Writing(offset, n);
    const Status s = FileWrapper::WriteAt(offset, buf, n);
    if (s == Status::kOk) pages_->Extended(offset + n);
    return s;
  }
  Status Truncate(uint64_t size) override;
  Status RemoveAndClose() override {
    pages_->Release();
    return FileWrapper::RemoveAndClose();
  }
  // The change log's view (the same switches as the reads'). Its stores pass
  // MappedPages by: the checks of its pages are forgotten here, and none is
  // made again while they are the log, which no read takes for a tree page
  // (see LogWriter::Map).
  std::unique_ptr<WritableFileView> MapWritable(uint64_t offset, uint64_t size) override {
    if (!pages_->enabled()) return nullptr;
    pages_->Writing(offset, size);
    return FileWrapper::MapWritable(offset, size);
  }

 private:
  static constexpr uint64_t kMetaSlotsEnd = 2 * kPageSize;

  MappedPages* pages_;
  std::function<void()> on_release_;
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_MAPPED_PAGES_H
