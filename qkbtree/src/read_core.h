// The read core of an open index: what every handle reads, whatever its
// role (a writer's, a reader's, the checker's diagnosis).
//
// Owns the file and its mapping, the page cache, the free pages of the
// newest state, the durable state (what the meta slots say, durable_state.h),
// the change log with its pending operations (change_log.h), the handle's
// cursors and the key width; and the read path over them: pages read
// through the mapping or the cache and checked against what their parent
// recorded, the search (the log first, then the path from the root to a
// leaf), and traversals of the tree and the pending operations together
// (MergingTraversal, merging_traversal.h).
// The writer's session (writer_session.h) and the reader's
// (reader_session.h) build on it; a handle (tree.h) has one of them.
//
// Its methods: read_core.cpp (the file, the free pages, the meta slots as
// they are), tree_read.cpp (page reads, search), tree_traversal.cpp
// (traversals: the first and last entries).
#ifndef QKBTREE_SRC_READ_CORE_H
#define QKBTREE_SRC_READ_CORE_H

#include <memory>
#include <optional>

#include "change_log.h"
#include "cursor.h"
#include "cursor_slots.h"
#include "durable_state.h"
#include "engine_limits.h"
#include "env.h"
#include "freelist.h"
#include "mapped_pages.h"
#include "merging_traversal.h"
#include "meta.h"
#include "page_cache.h"
#include "page_source.h"
#include "state_change.h"

namespace qkbt {

struct MetaSlots;

class ReadCore : public PageSource {
 public:
  enum class Access {
    kWrite,     // read and insert; an exclusive lock
    kRead,      // read only; a shared lock
    kDiagnose,  // read only, on the newest meta whatever its pages hold
  };
  ReadCore(std::unique_ptr<File> file, Access access);
  ~ReadCore();
  ReadCore(const ReadCore&) = delete;
  ReadCore& operator=(const ReadCore&) = delete;

  Access access() const { return access_; }
  bool read_only() const { return access_ != Access::kWrite; }
  // The cause of the last failed file operation of this handle.
  Cause last_cause() const { return file_ != nullptr ? file_->last_cause() : closed_cause_; }

  const Meta& meta() const { return durable_.latest(); }
  // The slot that holds meta() (0 or 1).
  int meta_slot() const { return durable_.latest_slot(); }
  // Reads meta slot `slot` as it is in the file, zeros past its end.
  Status ReadMetaPage(int slot, uint8_t* page);
  uint32_t key_width() const { return key_width_; }
  // Bounds the page cache (at least 1 page).
  void SetCachePages(size_t pages) { cache_.SetCapacity(pages); }

  // Whether the free pages of the newest state can be known: not on a
  // diagnosis, whose state is only to be walked.
  bool free_list_known() const { return access_ != Access::kDiagnose; }
  // Finds the free pages of the newest state when no one has yet (open does
  // not look for them: only a change needs them) by walking the tree's
  // branches, and gives them in *free. kCorrupt when the branches do not
  // form a tree or !free_list_known(); the walk's read error otherwise.
  Status LoadFreeList(const FreeList** free = nullptr);

  // The log's units that open replayed.
  const ChangeLog::Replayed& replayed() const { return log_.replayed(); }
  // Operations in the log that the tree does not reflect yet (one per key).
  size_t pending_count() const { return log_.size(); }
  // Of those, the keys they add to the tree's and the keys they remove.
  uint64_t pending_added() const { return log_.added(); }
  uint64_t pending_removed() const { return log_.removed(); }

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

  // The search of the tree alone, without the log.
  Status SearchTree(KeyView key, uint32_t* record);
  // Whether key is present, with its record: the log first, then the tree.
  Status FindCommitted(KeyView key, uint32_t* record);
  // The same beneath a transaction's changes, which come first.
  Status FindBeneath(const Transaction& txn, KeyView key, uint32_t* record);

  // Traversals of the tree and the log's pending operations together (a
  // key the log deletes is passed over), with the cursor the caller
  // claimed (merging_traversal.h). Inline with nothing pending: a
  // traversal makes one call per entry.
  Status FirstCommitted(Entry* entry, Cursor& cursor);
  Status LastCommitted(Entry* entry, Cursor& cursor);
  Status NextCommitted(KeyView after, Entry* entry, Cursor& cursor) {
    return MergingTraversal(cursor, log_.pending()).Next(after, entry);
  }
  Status PrevCommitted(KeyView before, Entry* entry, Cursor& cursor) {
    return MergingTraversal(cursor, log_.pending()).Prev(before, entry);
  }

  // At open: the newest valid meta of slots whose state is whole, in a file
  // of size bytes, falling back to the other slot only after an
  // interrupted commit; *slot when found.
  Status ChooseState(const MetaSlots& slots, uint64_t size, int* slot);
  // At open: makes the state of the meta in slot (ChooseState's) the
  // handle's, its log's records pending again; map_pages: what the mapping
  // may show from now on (StateChange::map_pages).
  Status AdoptState(const MetaSlots& slots, int slot,
                    std::optional<uint64_t> map_pages = std::nullopt);

  // The one way a new state enters this handle; every change of the
  // durable state, of the log's generation and of the commit that began its
  // run, of what the mapping may show and trust, and every reset of the
  // cursors for a new state, goes through here, and every publication of a
  // writer's state for readers. change (state_change.h) says what is new;
  // it is installed in this order: the meta (and what is durable) in the
  // durable state; the log's run; the log's pending operations kept,
  // restarted for the new generation or forgotten; the mapping's bounds
  // and checks; the cursors' paths; the log's records replayed into
  // pending operations on the new state (its pages read only after the
  // mapping's checks of the old ones were forgotten); and last the
  // publication, once everything it tells readers is the handle's. What the
  // change does not name stays. The old state's holders keep what they
  // hold: pages in place stay mapped while a PageRef (a cursor's path, a
  // read under way) holds the view, pages the old state freed are reused
  // only as the free list allows (once a newer state is durable, and no
  // reader announces a state that reads them), and a reader in another
  // process keeps the state it announced until it lets go. Returns the
  // replay's status, else the publication's (kIoError, which stops the
  // writer's commits); the installs before them have taken place.
  Status InstallState(const StateChange& change);
  // The file is now pages long (it was measured, or cut).
  void FileIsPages(uint64_t pages) { durable_.FileIs(pages); }

  // The parts the sessions work on.
  File* file() const { return file_.get(); }
  WatchedFile* watched_file() const { return static_cast<WatchedFile*>(file_.get()); }
  MappedPages& mapped() { return mapped_; }
  PageCache& cache() { return cache_; }
  const PageCache& cache() const { return cache_; }
  FreeList& free_pages() { return free_list_; }
  // free_pages() holds the newest state's free pages (a new index's none).
  void FreePagesKnown() { free_list_loaded_ = true; }
  const DurableState& durable() const { return durable_; }
  ChangeLog& log() { return log_; }
  const ChangeLog& log() const { return log_; }
  CursorSlots& cursors() { return cursors_; }
  void set_key_width(uint32_t width) { key_width_ = width; }

  // Releases the file: the log's view and the pages the cursors hold go
  // first (a mapping of the file holds it open, and with it the lock), then
  // the view with the file. last_cause() keeps the last cause.
  void ReleaseFile();

 private:
  // Reads a page from the file and validates it: in place in the mapping,
  // or with ReadAt into the cache.
  Status LoadPage(const ChildRef& ref, PageType type, PageRef* page);

  MappedPages mapped_;  // before file_, which tells it of writes
  std::unique_ptr<File> file_;
  Access access_;
  Cause closed_cause_;  // last_cause() once the file is released
  PageCache cache_{kDefaultCachePages};
  FreeList free_list_;
  bool free_list_loaded_ = false;  // free_list_ holds the newest state's free pages
  DurableState durable_{&free_list_};
  // Declared after file_, so that it goes first: its view holds the file
  // open, and with it the lock.
  ChangeLog log_{file_.get()};
  CursorSlots cursors_{this};
  uint32_t key_width_ = 0;  // fixed at open; every page read is checked against it
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_READ_CORE_H
