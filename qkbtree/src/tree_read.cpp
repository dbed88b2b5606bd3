// Reading the tree: pages through the cache, checked against what their
// parent recorded, the search from the root to a leaf, and traversals of
// the tree and the pending inserts together.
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
  if (!pending_.empty()) {
    const auto it = pending_.find(key);
    if (it != pending_.end()) {
      *record = it->second;
      return Status::kOk;
    }
  }
  return SearchTree(key, record);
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

// Traversals read the tree through the cursor and the pending inserts from
// their map, and deliver the nearer of the two; with nothing pending they
// are the cursor's alone.

Status Tree::Choose(Status tree_status, PendingIt pending, bool forward, Entry* entry) {
  if (tree_status != Status::kOk && tree_status != Status::kNotFound) return tree_status;
  if (pending == pending_.end()) return tree_status;
  if (tree_status == Status::kOk) {
    const int order = KeyView(pending->first).compare(entry->key);
    if (forward ? order > 0 : order < 0) return Status::kOk;
  }
  entry->key = pending->first;
  entry->record = pending->second;
  return Status::kOk;
}

Status Tree::First(Entry* entry) {
  Status s = cursor_.First(entry);
  return pending_.empty() ? s : Choose(s, pending_.begin(), true, entry);
}

Status Tree::Last(Entry* entry) {
  Status s = cursor_.Last(entry);
  return pending_.empty() ? s : Choose(s, std::prev(pending_.end()), false, entry);
}

Status Tree::NextWithPending(KeyView after, Entry* entry) {
  // Found before the cursor moves: after may point into the entry it holds.
  const PendingIt pending = pending_.upper_bound(after);
  return Choose(cursor_.Next(after, entry), pending, true, entry);
}

Status Tree::PrevWithPending(KeyView before, Entry* entry) {
  PendingIt pending = pending_.lower_bound(before);
  pending = pending == pending_.begin() ? pending_.end() : std::prev(pending);
  return Choose(cursor_.Prev(before, entry), pending, false, entry);
}

}  // namespace qkbt
