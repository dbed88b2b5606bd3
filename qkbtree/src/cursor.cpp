#include "cursor.h"

#include <cstring>

namespace qkbt {

namespace {

// Equal keys, compared inline: the check runs on every step.
bool SameKey(KeyView a, KeyView b) {
  // Eight bytes at a time, the last eight (or four) overlapping the ones
  // before: traversal keys are short, and a byte loop or a call to memcmp
  // would cost more than the rest of the step.
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  auto same = [](const char* p, const char* q, size_t width) {
    uint64_t u = 0, v = 0;
    std::memcpy(&u, p, width);
    std::memcpy(&v, q, width);
    return u == v;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (!same(x + i, y + i, 8)) return false;
    }
    return same(x + n - 8, y + n - 8, 8);
  }
  if (n >= 4) return same(x, y, 4) && same(x + n - 4, y + n - 4, 4);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

}  // namespace

Status Cursor::First(Entry* entry) {
  Status s = Seek(Descent::kLowest, KeyView());
  return s == Status::kOk ? Settle(entry) : s;
}

Status Cursor::Last(Entry* entry) {
  Status s = Seek(Descent::kHighest, KeyView());
  return s == Status::kOk ? Settle(entry) : s;
}

Status Cursor::StepFrom(KeyView key, bool forward, Entry* entry) {
  if (positioned_ && txn_ == source_->Txn()) {
    Frame& leaf = path_.back();
    const PageView view(leaf.page->data);
    if (SameKey(key, view.Key(leaf.index))) {
      // Nearly every step of a traversal stays in its leaf: deliver at once.
      const int next = leaf.index + (forward ? 1 : -1);
      forward_ = forward;
      leaf.index = next;
      if (next >= 0 && next < view.Count()) {
        entry->key = view.Key(next);
        entry->record = view.Record(next);
        return Status::kOk;
      }
      return Settle(entry);
    }
  }
  if (Status s = Seek(forward ? Descent::kAfter : Descent::kBefore, key); s != Status::kOk) {
    return s;
  }
  return Settle(entry);
}

Status Cursor::Seek(Descent how, KeyView key) {
  // key may be the entry delivered last, which points into the current
  // leaf: keep that page alive until the descent is done.
  const PageRef previous_leaf = path_.empty() ? nullptr : path_.back().page;
  positioned_ = false;
  path_.clear();
  forward_ = how == Descent::kLowest || how == Descent::kAfter;
  ChildRef ref = source_->Root();
  if (ref.page == 0) return Status::kNotFound;
  txn_ = source_->Txn();
  const uint32_t depth = source_->Depth();
  for (size_t level = 1; level <= depth; ++level) {
    PageRef page;
    Status s = source_->ReadPage(ref, TypeAtLevel(level, depth), &page);
    if (s != Status::kOk) return s;
    PageView view(page->data);
    const bool leaf = view.IsLeaf();
    int index = 0;
    switch (how) {
      case Descent::kLowest:
        index = 0;
        break;
      case Descent::kHighest:
        index = view.Count() - 1;
        break;
      // Leaf: the first key > key. Branch: the child that holds key.
      case Descent::kAfter:
        index = leaf ? view.UpperBound(key) : view.ChildFor(key);
        break;
      // The last key < key, or the child that holds it.
      case Descent::kBefore:
        index = view.LowerBound(key) - 1;
        break;
    }
    if (!leaf && index < 0) return Status::kNotFound;  // nothing below the empty key
    path_.push_back({std::move(page), index});
    if (!leaf) ref = view.Child(index);
  }
  return Status::kOk;
}

Status Cursor::Settle(Entry* entry) {
  // The leaf index may have run off its leaf: climb to the nearest branch
  // that has a sibling subtree in that direction, then descend its edge.
  Frame& leaf = path_.back();
  if (leaf.index < 0 || leaf.index >= PageView(leaf.page->data).Count()) {
    size_t level = path_.size() - 1;
    for (;;) {
      if (level == 0) {
        positioned_ = false;
        return Status::kNotFound;
      }
      Frame& frame = path_[--level];
      frame.index += forward_ ? 1 : -1;
      if (frame.index >= 0 && frame.index < PageView(frame.page->data).Count()) break;
    }
    Status s = DescendFrom(level, forward_);
    if (s != Status::kOk) {
      positioned_ = false;
      return s;
    }
  }
  return Deliver(entry);
}

Status Cursor::DescendFrom(size_t level, bool lowest) {
  path_.resize(level + 1);
  const uint32_t depth = source_->Depth();
  while (path_.size() < depth) {
    const Frame& frame = path_.back();
    ChildRef ref = PageView(frame.page->data).Child(frame.index);
    PageRef page;
    Status s = source_->ReadPage(ref, TypeAtLevel(path_.size() + 1, depth), &page);
    if (s != Status::kOk) return s;
    int index = lowest ? 0 : PageView(page->data).Count() - 1;
    path_.push_back({std::move(page), index});
  }
  return Status::kOk;
}

Status Cursor::Deliver(Entry* entry) {
  const Frame& leaf = path_.back();
  PageView view(leaf.page->data);
  // The key stays in the leaf, which the path keeps alive until the next
  // call moves it.
  entry->key = view.Key(leaf.index);
  entry->record = view.Record(leaf.index);
  positioned_ = true;
  return Status::kOk;
}

}  // namespace qkbt
