// The integrity check: walks the whole current state of an index and
// verifies what the engine relies on.
#ifndef QKBTREE_SRC_CHECKER_H
#define QKBTREE_SRC_CHECKER_H

#include <cstdint>
#include <string>

#include "tree.h"

namespace qkbt {

struct CheckReport {
  uint32_t format_version = 0;
  uint32_t key_width = 0;
  uint32_t depth = 0;
  uint64_t entries = 0;      // as counted in the leaves
  uint32_t page_count = 0;   // pages of the file that belong to the index, metas included
  uint64_t leaf_pages = 0;
  uint64_t branch_pages = 0;
  uint64_t free_pages = 0;
  double fill = 0;           // bytes in use / bytes available, over tree pages
  uint64_t txn = 0;
  std::string problem;       // the first problem found; empty when sound
};

// Checks every page of tree's current state: checksums, page types, key
// order within and across pages, uniform depth, the meta's entry count, and
// that every page is used once or free. kOk when sound; kCorrupt with
// report->problem set otherwise; other statuses for I/O errors. Memory
// exhaustion is thrown as std::bad_alloc (see tree.h).
Status CheckTree(Tree& tree, CheckReport* report);

}  // namespace qkbt

#endif  // QKBTREE_SRC_CHECKER_H
