// Open's side of the crash-safety rules: what the meta slots hold, which
// files are what an interrupted creation leaves, and whether the state a
// meta describes is whole in the file, and which pages it leaves free.
// The rules that choose among them are Tree's (see tree.cpp).
#ifndef QKBTREE_SRC_RECOVERY_H
#define QKBTREE_SRC_RECOVERY_H

#include <cstdint>
#include <vector>

#include "env.h"
#include "freelist.h"
#include "meta.h"
#include "page_source.h"

namespace qkbt {

// Both meta slots of a file, as read and decoded.
struct MetaSlots {
  std::vector<uint8_t> image;  // the slots' pages, zeros past the end of the file
  Meta metas[kMetaSlots];
  MetaSlotState states[kMetaSlots];

  bool Any(MetaSlotState state) const { return states[0] == state || states[1] == state; }
  // The slots that hold a valid meta, the newest first.
  std::vector<int> ValidNewestFirst() const;
};

Status ReadMetaSlots(File* file, MetaSlots* slots);

// Whether a file of file_size bytes without a valid meta, starting with
// image (its first page, zeros past its end), is what a creation cut short
// leaves: whole sectors, at most one page, holding nothing but parts of a
// new index's first page (of key_width) and zeros.
bool IsInterruptedCreation(const uint8_t* image, uint64_t file_size, uint32_t key_width);

// Checks that the state meta describes is whole in a file of file_size
// bytes: the file holds its page count, and every page written since the
// meta's synced txn (and the root, whatever its age) matches its parent's
// record, with no child newer than its parent. *whole says whether it is;
// other statuses are failures to read. Pages of synced commits are not
// read: a crash cannot take them back, and damage to them is found where
// a read meets it. A cleanly closed state costs the read of its root.
Status CheckState(PageReader* reader, const Meta& meta, uint64_t file_size, bool* whole);

// The pages of a file of meta.page_count pages that the state meta
// describes does not use (its tree and its log), as runs in descending
// order, from a walk of every branch. kCorrupt when the branches do not
// form a tree inside the file (a page reached twice, a child out of range
// or newer than its parent), or a branch does not match its record.
//
// Memory follows the file, not the meta's claims: a bit per page of the
// file at most, and the free pages by the run.
Status FindFreePages(PageReader* reader, const Meta& meta, std::vector<PageRuns::Run>* free);

}  // namespace qkbt

#endif  // QKBTREE_SRC_RECOVERY_H
