// What readers of the tree go through: pages checked against what their
// parent recorded, and the state they belong to. The cursor walks the tree
// through a PageSource; a fold and open's check of a state read their pages
// through a PageReader.
#ifndef QKBTREE_SRC_PAGE_SOURCE_H
#define QKBTREE_SRC_PAGE_SOURCE_H

#include <cstdint>

#include "page.h"
#include "page_cache.h"
#include "status.h"

namespace qkbt {

class PageReader {
 public:
  // Reads the page that ref names, checked against it and its type: kCorrupt
  // when it does not match or is not well formed.
  virtual Status ReadPage(const ChildRef& ref, PageType type, PageRef* page) = 0;

 protected:
  ~PageReader() = default;
};

class PageSource : public PageReader {
 public:
  // The current state: its root (page 0 when the tree is empty), its depth
  // (1: the root is a leaf) and its commit number, which changes with every
  // commit.
  virtual ChildRef Root() const = 0;
  virtual uint32_t Depth() const = 0;
  virtual uint64_t Txn() const = 0;

 protected:
  ~PageSource() = default;
};

// The type of the pages at level (the root is level 1) of a tree of depth.
inline PageType TypeAtLevel(size_t level, uint32_t depth) {
  return level == depth ? PageType::kLeaf : PageType::kBranch;
}

}  // namespace qkbt

#endif  // QKBTREE_SRC_PAGE_SOURCE_H
