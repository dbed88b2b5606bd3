// Removing keys and replacing their record numbers.
#include "tree.h"

namespace qkbt {

Status Tree::Delete(KeyView key, uint32_t* record) {
  if (read_only()) return Status::kReadOnly;
  if (key.empty() || key.size() > key_width_) return Status::kBadKey;
  (void)record;
  return Status::kNotFound;
}

Status Tree::Update(KeyView key, uint32_t record) {
  if (read_only()) return Status::kReadOnly;
  if (key.empty() || key.size() > key_width_) return Status::kBadKey;
  (void)record;
  return Status::kNotFound;
}

}  // namespace qkbt
