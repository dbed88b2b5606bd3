// Transactions.
#include "tree.h"

namespace qkbt {

Status Tree::Begin() {
  if (in_transaction_) return Status::kOutOfTurn;
  in_transaction_ = true;
  return Status::kOk;
}

Status Tree::Commit() {
  if (!in_transaction_) return Status::kOutOfTurn;
  in_transaction_ = false;
  return Status::kOk;
}

Status Tree::Abort() {
  if (!in_transaction_) return Status::kOutOfTurn;
  in_transaction_ = false;
  return Status::kOk;
}

}  // namespace qkbt
