// The integrity check: walks the whole current state of an index and
// verifies what the engine relies on.
#ifndef QKBTREE_SRC_CHECKER_H
#define QKBTREE_SRC_CHECKER_H

#include <cstdint>
#include <string>
#include <vector>

#include "tree.h"

namespace qkbt {

struct CheckReport {
  uint32_t format_version = 0;
  uint32_t key_width = 0;
  uint32_t depth = 0;
  uint64_t entries = 0;     // as counted in the leaves
  uint32_t page_count = 0;  // pages of the file that belong to the index, metas included
  uint64_t leaf_pages = 0;
  uint64_t branch_pages = 0;
  uint64_t free_pages = 0;
  uint32_t log_pages = 0;  // pages of the change log
  // The operations waiting in the log (one per key; open replays them):
  uint64_t log_entries = 0;  // inserts of keys the tree does not hold
  uint64_t log_removed = 0;  // deletes of keys the tree holds
  uint64_t log_updated = 0;  // new record numbers for keys the tree holds
  // The log's units as open replayed them: plain changes, and transactions
  // (each closed by its commit record) with their records.
  uint64_t log_changes = 0;
  uint64_t log_transactions = 0;
  uint64_t log_transaction_records = 0;
  double fill = 0;  // bytes in use / bytes available, over tree pages
  uint64_t txn = 0;
  uint64_t meta_entries = 0;  // as the meta says (the tree's, the log's not counted)
  bool has_meta = false;      // the fields above from format_version on come from a meta
  // What the meta slots show that leaves the index sound: the newest commit
  // rolled back at open (cut short, or damaged since), a slot whose meta is
  // damaged while the other one is in use, or padding past a meta record
  // that is not zero. Whole sentences, for a report.
  std::vector<std::string> notes;
  std::string problem;  // the first problem found; empty when sound
};

// Checks every page of tree's current state: checksums, page types, key
// order within and across pages, uniform depth, the meta's entry count, that
// every page is used once or free. kOk when sound; kCorrupt with
// report->problem set otherwise; other statuses for I/O errors. A meta slot
// is judged as open judges it, by its record alone; the check also reads the
// other slot and notes in report->notes a newer commit that open rolled
// back, a damaged slot, or a non-zero byte past a meta record. Memory exhaustion is thrown as
// std::bad_alloc (see tree.h).
Status CheckTree(Tree& tree, CheckReport* report);

// A page that a traversal could not read, and where the keys after it
// begin.
struct DamagedPage {
  PageNo page = 0;
  uint32_t level = 0;       // 1: the root
  std::string problem;      // what is wrong with it, in the check's words
  std::string resume;       // the lowest key above the page's range
  bool has_resume = false;  // false: the page's range runs to the last key
};

// Finds the first page in key order that may hold keys >= from and cannot be
// read (a traversal that met damage goes on past its range: qkbt dump lists
// what can still be read). kOk with *damaged set; kNotFound when every such
// page reads; other statuses for I/O errors.
Status FindDamagedPage(Tree& tree, KeyView from, DamagedPage* damaged);

// Says where and what the damage is in a file that opening refused as
// corrupt: a file shorter than its newest meta with a good checksum says it
// is cut short, with both sizes; otherwise that meta's state is walked as
// CheckTree does; when no meta is usable, it says what each meta slot holds. Gives kCorrupt with
// report->problem set (and the meta's facts in report when has_meta), or the status of a failure to
// read the file, with *cause. Reads only.
Status DiagnoseFile(Env* env, const std::string& path, CheckReport* report, Cause* cause);

}  // namespace qkbt

#endif  // QKBTREE_SRC_CHECKER_H
