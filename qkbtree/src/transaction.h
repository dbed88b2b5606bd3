// A writer's transaction: the changes made on its handle since Begin, held
// in memory (nothing of them is written before Commit, so no other handle
// can see a part of them), one per key, with what the key was before the
// transaction touched it. Searches and traversals on the handle read them
// first, then the log's pending operations, then the tree. Commit turns
// them into one unit of log records (ChangeLog::AppendUnit).
#ifndef QKBTREE_SRC_TRANSACTION_H
#define QKBTREE_SRC_TRANSACTION_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "change_log.h"

namespace qkbt {

struct TxnOp {
  bool present;  // the key is in the index now, with record
  uint32_t record;
  bool was_present;  // before the transaction, with was_record
  uint32_t was_record;
};
using TxnOps = std::map<std::string, TxnOp, KeyLess>;
using TxnIt = TxnOps::const_iterator;

class Transaction {
 public:
  bool empty() const { return ops_.empty(); }
  const TxnOps& ops() const { return ops_; }
  // What the transaction says of key: kNotHere when it has not touched it.
  ChangeLog::Lookup Find(KeyView key, uint32_t* record) const;
  // Key becomes (present, record); it was (was_present, was_record) before
  // this change. May throw std::bad_alloc (nothing recorded).
  void Record(KeyView key, bool present, uint32_t record, bool was_present, uint32_t was_record);
  // Keys the transaction adds to the index, less those it removes.
  int64_t entry_delta() const { return entry_delta_; }
  // The changes that commit it, in key order: one per key whose state
  // differs from the one before the transaction. May throw std::bad_alloc.
  std::vector<UnitChange> Unit() const;
  void Clear() noexcept {
    ops_.clear();
    entry_delta_ = 0;
  }

 private:
  TxnOps ops_;
  int64_t entry_delta_ = 0;
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_TRANSACTION_H
