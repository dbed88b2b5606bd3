// What the two meta slots of an open index say, as this handle knows it:
// the newest committed state, the last one known durable, the slot each
// lies in, the page count each slot's meta keeps, and whether the newest
// is recorded in the file as cleanly synced.
//
// Every change of these goes through Install, called only by the handle's
// one state change (ReadCore::InstallState): after a commit (its meta
// written), after a sync (the same state, now durable), after a compaction
// or a clean meta, at open, and when a reader moves to a published state. The crash-safety rules of
// meta.h and freelist.h read from here: a commit writes the slot that does not hold the durable
// state, and pages freed by a commit become reusable only once a later state is durable.
#ifndef QKBTREE_SRC_DURABLE_STATE_H
#define QKBTREE_SRC_DURABLE_STATE_H

#include <algorithm>
#include <cstdint>
#include <optional>

#include "freelist.h"
#include "meta.h"

namespace qkbt {

class DurableState {
 public:
  // free_list is told when a state becomes durable (FreeList::Synced).
  explicit DurableState(FreeList* free_list) : free_list_(free_list) {}

  enum class Durability {
    kWritten,  // its meta is written, but nothing has synced it yet
    kSynced,   // it is on stable storage
  };
  // Makes meta, which lies in slot, the newest state. A kSynced install
  // also makes it the durable one, and with it every page that the states
  // before it released reusable. other_slot_pages, at open only: the page
  // count of the meta in the other slot (0: none that open could use).
  // durable_log_bytes, for a kSynced install: the bytes of records in its
  // log that the sync covered (a crash replays them; the log's run must not
  // be overwritten until a later state is durable).
  void Install(const Meta& meta, int slot, Durability durability, uint64_t durable_log_bytes = 0,
               std::optional<uint32_t> other_slot_pages = std::nullopt) {
    latest_ = meta;
    latest_slot_ = slot;
    slot_pages_[slot] = meta.page_count;
    if (other_slot_pages) slot_pages_[1 - slot] = *other_slot_pages;
    file_pages_at_most_ = std::max<uint64_t>(file_pages_at_most_, meta.page_count);
    latest_clean_ = durability == Durability::kSynced && meta.synced_txn == meta.txn;
    if (durability == Durability::kSynced) {
      synced_commit_ = meta.txn;
      synced_slot_ = slot;
      synced_log_bytes_ = durable_log_bytes;
      free_list_->Synced();
    }
  }

  // The newest meta's commit is the first that names its log's pages (a
  // commit moved or made the log).
  void LogRunBegins() { log_run_commit_ = latest_.txn; }

  // The file is now pages long (it was measured, or cut).
  void FileIs(uint64_t pages) { file_pages_at_most_ = pages; }

  const Meta& latest() const { return latest_; }
  int latest_slot() const { return latest_slot_; }
  // Every commit up to this one is durable.
  uint64_t synced_commit() const { return synced_commit_; }
  // The slot the next commit writes: never the one holding the durable
  // state, which a crash may bring back.
  int next_slot() const { return 1 - synced_slot_; }
  // The bytes of records the durable state's log holds (see Install): while
  // there are any, a commit gives its log a run of its own.
  uint64_t synced_log_bytes() const { return synced_log_bytes_; }
  bool latest_synced() const { return synced_commit_ == latest_.txn; }
  // The commit that first named the newest meta's log pages (their pages'
  // first state; 0: unknown, from before this open).
  uint64_t log_run_commit() const { return log_run_commit_; }
  // latest() is durable and its meta records it so (the clean marker).
  bool latest_clean() const { return latest_clean_; }
  // The pages the file must keep: those of the meta in either slot, so
  // that either still opens.
  uint32_t pages_to_keep() const { return std::max(slot_pages_[0], slot_pages_[1]); }
  uint32_t slot_pages(int slot) const { return slot_pages_[slot]; }
  // The file is at most this many pages long: it grows only by commits,
  // whose page counts raise this, and shrinks only by cuts (FileIs).
  uint64_t file_pages_at_most() const { return file_pages_at_most_; }

 private:
  FreeList* free_list_;
  Meta latest_;
  int latest_slot_ = 0;
  uint64_t synced_commit_ = 0;
  int synced_slot_ = 0;
  uint64_t synced_log_bytes_ = 0;
  bool latest_clean_ = true;
  uint32_t slot_pages_[kMetaSlots] = {0, 0};
  uint64_t file_pages_at_most_ = 0;
  uint64_t log_run_commit_ = 0;
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_DURABLE_STATE_H
