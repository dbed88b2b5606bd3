// What a new state of an open handle says, as the one function through
// which it enters the handle takes it (ReadCore::InstallState).
//
// A handle's state is what its reads see and its commits build on: the
// newest meta and what is durable (DurableState), the log's generation and
// its pending operations (ChangeLog), the commit that first named the log's
// pages, what the mapping may show and which of its pages are known good
// (MappedPages), the cursors' paths, and, for a writer, what readers in
// other processes have been told (Publisher). A StateChange names what
// changes of these; what it does not name stays as it is.
#ifndef QKBTREE_SRC_STATE_CHANGE_H
#define QKBTREE_SRC_STATE_CHANGE_H

#include <cstdint>
#include <optional>

#include "durable_state.h"
#include "meta.h"

namespace qkbt {

class Publisher;

struct StateChange {
  // The newest state's meta and the slot that holds it; null: the newest
  // stays the one the handle has (a sync made it durable, or only its log
  // or its mapping changes).
  const Meta* meta = nullptr;
  int slot = 0;
  // What is known of its durability: kWritten (its meta is written, nothing
  // has synced it yet) or kSynced (on stable storage, with durable_log_bytes
  // of its log's records); none: what is durable stays as it was.
  std::optional<DurableState::Durability> durability;
  uint64_t durable_log_bytes = 0;
  // At open only: the page count of the meta in the other slot (0: none
  // that open could use).
  std::optional<uint32_t> other_slot_pages;
  // The meta names log pages that the meta before it did not (a commit
  // moved or made the log): its commit begins the pages' run.
  bool log_run_begins = false;

  // What becomes of the log's pending operations, before any replay.
  enum class Log {
    kKeep,     // they stay
    kRestart,  // a commit took them into the tree: a new generation begins
    kForget,   // the state they belong to is left for another
  };
  Log log = Log::kKeep;
  // Then the records of the newest meta's log that are not taken yet are
  // read into pending operations: every whole record, or up to replay_end
  // bytes (a durable mark's end).
  bool replay = false;
  std::optional<uint64_t> replay_end;

  // The pages the mapping may show from now on (the state's, within the
  // file), and whether the checks it made of pages are forgotten (a page's
  // commit number names one version only within published states).
  std::optional<uint64_t> map_pages;
  bool forget_checks = false;
  // The cursors' paths belong to the state left.
  bool reset_cursors = false;

  // A writer's publication, told last: the newest state is durable with
  // publish_bytes of its log's records, and readers may take it.
  Publisher* publisher = nullptr;
  uint64_t publish_bytes = 0;
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_STATE_CHANGE_H
