// Reading the tree: pages through the cache, checked against what their
// parent recorded, and the search: the log first, then the path from the
// root to a leaf.
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>

#include "read_core.h"
#include "tree.h"

namespace qkbt {

namespace {

// Whether the page's bytes (checked when they were read, or built by this
// process) are the page ref names: a page number reused since then holds
// another checksum or txn.
bool Matches(const uint8_t* data, const ChildRef& ref, PageType type) {
  PageView view(data);
  return view.Crc() == ref.crc && view.Txn() == ref.txn && view.Type() == type;
}

}  // namespace

Status ReadCore::ReadPage(const ChildRef& ref, PageType type, PageRef* page) {
  const MappedPages::Mapping* in = nullptr;
  if (const uint8_t* data = mapped_.Checked(ref.page, ref.txn, &in);
      data != nullptr && Matches(data, ref, type)) {
    *page = PageRef(in->view, data, mapped_.Packed(ref.page, in));
    return Status::kOk;
  }
  return LoadPage(ref, type, page);
}

Status ReadCore::LoadPage(const ChildRef& ref, PageType type, PageRef* page) {
  // A page the cache holds (one this handle built, or read before it was
  // mapped) is read from there the first time. A page read from the cache
  // again, or while other threads' reads meet at its lock, is made checked
  // in the mapping instead when the mapping shows the same bytes: from then
  // on every thread reads it in place with no lock, no copy and no share
  // taken (comparing the bytes costs less than the checksum).
  const MappedPages::Mapping* in = nullptr;
  const uint8_t* data = mapped_.Unchecked(ref.page, &in);
  bool often = false;
  ImageRef cached = cache_.Get(ref.page, &often);
  if (cached != nullptr && Matches(cached->data, ref, type)) {
    if (often && data != nullptr && std::memcmp(data, cached->data, kPageSize) == 0) {
      mapped_.MarkChecked(ref.page, ref.txn, cached->packed);
      *page = PageRef(in->view, data, cached->packed);
      return Status::kOk;
    }
    *page = std::move(cached);
    return Status::kOk;
  }
  if (data != nullptr) {
    bool packed = false;
    Status s = ValidatePage(data, type, ref.crc, ref.txn, key_width_, &packed);
    if (s != Status::kOk) return s;
    mapped_.MarkChecked(ref.page, ref.txn, packed);
    *page = PageRef(in->view, data, packed);
    return Status::kOk;
  }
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
  if (key.empty() || key.size() > key_width()) return Status::kBadKey;
  if (Status s = BeforeRead(); s != Status::kOk) return s;
  return Find(key, record);
}

Status Tree::Find(KeyView key, uint32_t* record) { return FindBeneath(txn_, key, record); }

namespace {

// A search's status when a layer of changes decides what key is (present
// with its record, or deleted); none when the layers beneath say.
std::optional<Status> Decided(ChangeLog::Lookup found) {
  switch (found) {
    case ChangeLog::Lookup::kPresent:
      return Status::kOk;
    case ChangeLog::Lookup::kAbsent:
      return Status::kNotFound;
    case ChangeLog::Lookup::kNotHere:
      break;
  }
  return std::nullopt;
}

}  // namespace

Status ReadCore::FindCommitted(KeyView key, uint32_t* record) {
  if (const std::optional<Status> s = Decided(log_.Find(key, record))) return *s;
  return SearchTree(key, record);
}

Status ReadCore::FindBeneath(const Transaction& txn, KeyView key, uint32_t* record) {
  if (const std::optional<Status> s = Decided(txn.Find(key, record))) return *s;
  return FindCommitted(key, record);
}

Status ReadCore::SearchTree(KeyView key, uint32_t* record) {
  const ChildRef root = meta().root;
  if (root.page == 0) return Status::kNotFound;
  ChildRef ref = root;
  for (size_t level = 1;; ++level) {
    // A page checked in the mapping is read in place with no share of the
    // view taken (the mapping keeps it while the call lasts); any other is
    // held for as long as it is read.
    const PageType type = TypeAt(level);
    const uint8_t* page = mapped_.Checked(ref.page, ref.txn);
    PageRef loaded;
    if (page == nullptr || !Matches(page, ref, type)) {
      if (Status s = LoadPage(ref, type, &loaded); s != Status::kOk) return s;
      page = loaded->data;
    }
    PageView view(page);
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
