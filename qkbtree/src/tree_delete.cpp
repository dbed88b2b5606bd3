// Removing keys and replacing their record numbers: the same path as an
// insert (tree_insert.cpp), with the opposite rule for the key.
#include "tree.h"

namespace qkbt {

Status Tree::Delete(KeyView key, uint32_t* record) {
  if (read_only()) return Status::kReadOnly;
  if (key.empty() || key.size() > key_width_) return Status::kBadKey;
  if (broken_) return Status::kIoError;
  uint32_t existing = 0;
  Status s = Find(key, &existing);
  if (s != Status::kOk) return s;
  // The log record keeps the record number the key had, for `qkbt dump`'s
  // readers of the log; replay does not need it.
  s = Apply(ChangeKind::kDelete, key, existing);
  if (s == Status::kOk) *record = existing;
  return s;
}

Status Tree::Update(KeyView key, uint32_t record) {
  if (read_only()) return Status::kReadOnly;
  if (key.empty() || key.size() > key_width_) return Status::kBadKey;
  if (broken_) return Status::kIoError;
  uint32_t existing = 0;
  Status s = Find(key, &existing);
  if (s != Status::kOk) return s;
  return Apply(ChangeKind::kUpdate, key, record);
}

}  // namespace qkbt
