// Reading the tree: pages through the cache, checked against what their
// parent recorded, and the search from the root to a leaf.
#include <iterator>
#include <memory>

#include "tree.h"

namespace qkbt {

namespace {

// Whether a cached image is the page ref names. Cached images were checked
// when they were read (or built by this process); a page number reused
// since then holds another checksum or txn.
bool Matches(const PageImage* image, const ChildRef& ref, PageType type) {
  PageView view(image->data);
  return view.Crc() == ref.crc && view.Txn() == ref.txn && view.Type() == type;
}

}  // namespace

Status Tree::ReadPage(const ChildRef& ref, PageType type, PageRef* page) {
  PageRef cached = cache_.Get(ref.page);
  if (cached != nullptr && Matches(cached.get(), ref, type)) {
    *page = std::move(cached);
    return Status::kOk;
  }
  return LoadPage(ref, type, page);
}

Status Tree::PeekPage(const ChildRef& ref, PageType type, const PageImage** page) {
  const PageImage* cached = cache_.Peek(ref.page);
  if (cached != nullptr && Matches(cached, ref, type)) {
    *page = cached;
    return Status::kOk;
  }
  PageRef loaded;
  Status s = LoadPage(ref, type, &loaded);
  // The cache holds the page until its next insertion.
  if (s == Status::kOk) *page = loaded.get();
  return s;
}

Status Tree::LoadPage(const ChildRef& ref, PageType type, PageRef* page) {
  auto image = std::make_shared_for_overwrite<PageImage>();
  size_t read = 0;
  Status s = file_->ReadAt(uint64_t{ref.page} * kPageSize, image->data, kPageSize, &read);
  if (s != Status::kOk) return s;
  if (read != kPageSize) return Status::kCorrupt;
  s = ValidatePage(image->data, type, ref.crc, ref.txn, key_width_, &image->packed);
  if (s != Status::kOk) return s;
  cache_.Put(ref.page, image);
  *page = std::move(image);
  return Status::kOk;
}

Status Tree::Search(KeyView key, uint32_t* record) {
  if (key.empty() || key.size() > key_width_) return Status::kBadKey;
  return Find(key, record);
}

Status Tree::SearchTree(KeyView key, uint32_t* record) {
  if (meta_.root.page == 0) return Status::kNotFound;
  ChildRef ref = meta_.root;
  for (size_t level = 1;; ++level) {
    // Each page is done with before the next is read, so the cache's own
    // copy serves without taking a share.
    const PageImage* page = nullptr;
    Status s = PeekPage(ref, TypeAt(level), &page);
    if (s != Status::kOk) return s;
    PageView view(page->data);
    if (view.IsLeaf()) {
      int pos = view.LowerBound(key);
      if (pos == view.Count() || view.Key(pos) != key) return Status::kNotFound;
      *record = view.Record(pos);
      return Status::kOk;
    }
    ref = view.Child(view.ChildFor(key));
  }
}

}  // namespace qkbt
