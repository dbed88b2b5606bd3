// Traversal in key order.
//
// Next and Prev take the key to step from, so a traversal depends on nothing
// but that key and sees keys inserted between its steps. The cursor remembers
// the path to the key it delivered last; when asked to step from that very
// key, and nothing was committed since, it steps along the path instead of
// searching from the root, which makes a whole traversal read every page once.
#ifndef QKBTREE_SRC_CURSOR_H
#define QKBTREE_SRC_CURSOR_H

#include <cstdint>
#include <vector>

#include "page.h"
#include "page_cache.h"
#include "page_source.h"

namespace qkbt {

struct Entry {
  // Points into a page: valid until the next call on the cursor returns, so
  // it may be passed to that call (Next(entry.key, &entry)).
  KeyView key;
  uint32_t record = 0;
};

class Cursor {
 public:
  explicit Cursor(PageSource* source) : source_(source) {}

  // kOk with the entry, kNotFound when there is none; the path is dropped on
  // every other outcome.
  Status First(Entry* entry);
  Status Last(Entry* entry);
  // The smallest key > after / the largest key < before.
  Status Next(KeyView after, Entry* entry) { return StepFrom(after, true, entry); }
  Status Prev(KeyView before, Entry* entry) { return StepFrom(before, false, entry); }
  // Lets go of the path (and the pages it holds); the next step seeks.
  void Reset() {
    path_.clear();
    positioned_ = false;
  }

 private:
  struct Frame {
    PageRef page;
    int index;
  };
  enum class Descent { kLowest, kHighest, kAfter, kBefore };

  // Builds the path from the root to a leaf position chosen by how.
  Status Seek(Descent how, KeyView key);
  // Next (forward) or Prev: steps along the path when key is the entry
  // delivered last and nothing was committed since, else seeks from the root.
  Status StepFrom(KeyView key, bool forward, Entry* entry);
  // Replaces the frames below level with the lowest or highest path.
  Status DescendFrom(size_t level, bool lowest);
  // Moves a leaf index that fell off its leaf on to the neighbouring leaf
  // (kNotFound past the end), then delivers.
  Status Settle(Entry* entry);
  Status Deliver(Entry* entry);

  PageSource* source_;
  std::vector<Frame> path_;  // root first; the last frame is a leaf
  bool positioned_ = false;
  bool forward_ = true;  // the direction of the current move
  uint64_t txn_ = 0;     // the source's txn when the path was built
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_CURSOR_H
