// Reading the tree: pages through the cache, checked against what their
// parent recorded, and the search from the root to a leaf.
#include <memory>

#include "tree.h"

namespace qkbt {

Status Tree::ReadPage(const ChildRef& ref, PageType type, PageRef* page) {
  PageRef cached = cache_.Get(ref.page);
  if (cached != nullptr) {
    PageView view(cached->data);
    // A page number can be reused by a later commit, so the cached bytes may be another version of
    // the page; the checksum and txn in the parent's reference tell them apart, and a mismatch
    // falls through to the file.
    if (view.Crc() == ref.crc && view.Txn() == ref.txn && view.Type() == type) {
      *page = std::move(cached);
      return Status::kOk;
    }
  }
  auto image = std::make_shared_for_overwrite<PageImage>();
  size_t read = 0;
  Status s = file_->ReadAt(uint64_t{ref.page} * kPageSize, image->data, kPageSize, &read);
  if (s != Status::kOk) return s;
  // A short read leaves the rest of the buffer uninitialized, so it must not reach validation.
  if (read != kPageSize) return Status::kCorrupt;
  s = ValidatePage(image->data, type, ref.crc, ref.txn, key_width_);
  if (s != Status::kOk) return s;
  // Cached only once validated, which is why a hit above compares just the header fields.
  cache_.Put(ref.page, image);
  *page = std::move(image);
  return Status::kOk;
}

Status Tree::Search(KeyView key, uint32_t* record) {
  if (key.empty() || key.size() > key_width_) return Status::kBadKey;
  if (meta_.root.page == 0) return Status::kNotFound;
  ChildRef ref = meta_.root;
  for (size_t level = 1;; ++level) {
    PageRef page;
    Status s = ReadPage(ref, TypeAt(level), &page);
    if (s != Status::kOk) return s;
    PageView view(page->data);
    if (view.IsLeaf()) {
      int pos = view.LowerBound(key);
      // The position equals the count when no key in the leaf is at or past the one sought, so
      // that test must come before the key is read.
      if (pos == view.Count() || view.Key(pos) != key) return Status::kNotFound;
      *record = view.Record(pos);
      return Status::kOk;
    }
    ref = view.Child(view.ChildFor(key));
  }
}

}  // namespace qkbt
