// The change log's replay: takes the whole units of a meta's log that fit
// the state before them into the pending overlay, as open does for the
// records a writer left, and as a reader does up to the end a durable mark
// gives, going on from where it stopped when called again. It keeps how far
// it took the log and what it took.
#ifndef QKBTREE_SRC_LOG_REPLAY_H
#define QKBTREE_SRC_LOG_REPLAY_H

#include <cstdint>
#include <functional>

#include "env.h"
#include "log_record.h"
#include "meta.h"
#include "pending_overlay.h"
#include "status.h"

namespace qkbt {

class LogReplay {
 public:
  // The log is read from file.
  explicit LogReplay(File* file) : file_(file) {}
  LogReplay(const LogReplay&) = delete;
  LogReplay& operator=(const LogReplay&) = delete;

  // Makes the records of meta's log that fit the state before them pending
  // in *pending (an insert's key absent, a delete's or update's present,
  // with the overlay over the tree; the first that does not ends the log).
  // in_tree finds a key in the tree. Takes the records up to byte limit (a
  // durable mark's end) and, called again with a larger limit, goes on from
  // where it stopped. kIoError and the like: reading the log or the tree
  // failed; what was taken before stays.
  using TreeLookup = std::function<Status(KeyView key, uint32_t* record)>;
  Status Replay(const Meta& meta, uint32_t key_width, const TreeLookup& in_tree, uint64_t limit,
                PendingOverlay* pending);

  // What Replay took in: its units, plain changes and transactions.
  struct Replayed {
    uint64_t records = 0;       // the units' change records
    uint64_t changes = 0;       // plain records, a unit each
    uint64_t transactions = 0;  // units closed by a commit record
  };
  const Replayed& replayed() const { return replayed_; }
  // The bytes of the log's whole units taken.
  uint64_t taken() const { return taken_; }

  // Forgets what was taken: the next Replay starts at the log's start.
  void Forget() noexcept;

 private:
  File* file_;
  uint64_t taken_ = 0;
  Replayed replayed_;
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_LOG_REPLAY_H
