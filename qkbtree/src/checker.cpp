// The integrity check. A depth-first walk from the meta's root holds one path
// of pages (at most the tree's depth) plus one bit per page of the file, so
// memory stays bounded by the file's page count / 8 whatever its size, and
// every page is read once.
//
// ReadPage already checks each page against its parent's record (checksum,
// type, txn) and its own layout (cells inside the page, key lengths, keys
// ascending). The walk adds what no single page can show: that the page
// numbers form a tree, that keys sit within their parent's separators, that
// leaves are all at the meta's depth, and that the counts agree.
#include "checker.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "recovery.h"

namespace qkbt {
namespace {

// The facts of a meta, for a report; tree (when given): the tree of that
// meta, whose log's operations are counted.
void ReportMetaFacts(const Meta& meta, const Tree* tree, CheckReport* report) {
  report->format_version = meta.version;
  report->log_pages = meta.log_pages;
  if (tree != nullptr) {
    report->log_entries = tree->pending_added();
    report->log_removed = tree->pending_removed();
    report->log_updated = tree->pending_count() - tree->pending_added() - tree->pending_removed();
    report->log_changes = tree->replayed().changes;
    report->log_transactions = tree->replayed().transactions;
    report->log_transaction_records = tree->replayed().records - tree->replayed().changes;
  }
  report->key_width = meta.key_width;
  report->depth = meta.depth;
  report->page_count = meta.page_count;
  report->txn = meta.txn;
  report->meta_entries = meta.entries;
  report->has_meta = true;
}

std::string PageName(PageNo page, uint32_t level) {
  return "page " + std::to_string(page) + " (level " + std::to_string(level) + ")";
}

// What is wrong with a page that ReadPage refused. A page at the wrong
// depth is told from a damaged one by reading it as the other type, which
// passes only when nothing but the type is wrong.
std::string DescribeRefusedPage(Tree& tree, const ChildRef& ref, uint32_t level) {
  const std::string name = PageName(ref.page, level);
  const bool leaf_level = level == tree.meta().depth;
  PageRef other;
  if (tree.ReadPage(ref, leaf_level ? PageType::kBranch : PageType::kLeaf, &other) == Status::kOk) {
    return name + " is a " + (leaf_level ? "branch" : "leaf") + ", but leaves are at level " +
           std::to_string(tree.meta().depth) + " only";
  }
  return name + " does not match its parent's record (checksum, type or commit) or is malformed";
}

// FindDamagedPage below the page ref names, whose keys lie below high (when
// has_high); kNotFound when every page there that may hold keys >= from
// reads.
Status FindDamagedBelow(Tree& tree, const ChildRef& ref, uint32_t level, KeyView from, KeyView high,
                        bool has_high, DamagedPage* damaged) {
  PageRef page;
  const Status s = tree.ReadPage(ref, tree.TypeAt(level), &page);
  if (s == Status::kCorrupt) {
    damaged->page = ref.page;
    damaged->level = level;
    damaged->problem = DescribeRefusedPage(tree, ref, level);
    damaged->resume.assign(high);
    damaged->has_resume = has_high;
    return Status::kOk;
  }
  if (s != Status::kOk) return s;
  const PageView view(page->data);
  if (view.IsLeaf()) return Status::kNotFound;
  for (int i = 0; i < view.Count(); ++i) {
    const bool child_has_high = i + 1 < view.Count() || has_high;
    const KeyView child_high = i + 1 < view.Count() ? view.Key(i + 1) : high;
    if (child_has_high && !(from < child_high)) continue;  // all its keys are below from
    const Status found =
        FindDamagedBelow(tree, view.Child(i), level + 1, from, child_high, child_has_high, damaged);
    if (found != Status::kNotFound) return found;
  }
  return Status::kNotFound;
}

struct Frame {
  PageRef page;
  PageNo number;
  uint32_t level;
  int next;      // the next child to visit
  KeyView low;   // every key below this page is >= low
  KeyView high;  // and < high, when has_high
  bool has_high;
};

class Walk {
 public:
  Walk(Tree& tree, CheckReport* report) : tree_(tree), meta_(tree.meta()), report_(report) {}

  Status Run();

 private:
  Status Fail(std::string problem) {
    report_->problem = std::move(problem);
    return Status::kCorrupt;
  }

  // Notes what the meta pages show beside the meta in use: the other slot's
  // story, and bytes past a whole meta's record that are not zero (nothing
  // reads them: a meta is judged by its record alone, as open judges it).
  Status NoteMetaPages();
  // Marks the log's pages as used.
  void ClaimLogPages();
  // Visits every page of the tree, depth first, in key order.
  Status WalkTree();
  // Visits the next child of the branch on top of path_, or leaves the branch.
  Status VisitNextChild();
  // The free pages and the fill, from the pages visited.
  void CountPages();
  // The entries and free pages counted against what the meta and the free
  // list say.
  Status CheckCounts();
  // Notes what the slot not in use says about the file's history: a newer
  // commit rolled back, or damage.
  void NoteOtherSlot(int slot, const uint8_t* page);
  // Checks a reference to a page before it is read: a page number of the
  // index, not yet used elsewhere, written no later than its parent. The
  // reference is child `index` of page parent at parent_level (0: the meta).
  Status Claim(const ChildRef& ref, uint64_t parent_txn, uint32_t level, PageNo parent,
               uint32_t parent_level, int index);
  // Reads and checks the page ref names; a branch is pushed for its children
  // to be visited.
  Status Visit(const ChildRef& ref, uint32_t level, KeyView low, KeyView high, bool has_high);
  // Explains a page that ReadPage refused.
  Status Refused(const ChildRef& ref, uint32_t level);
  // Cells must not overlap, and the gap between the slots and the cells is
  // zero. Adds the bytes the page uses to used_bytes_.
  Status CheckSpace(const PageView& view, const std::string& name);

  Tree& tree_;
  const Meta& meta_;
  CheckReport* report_;
  std::vector<bool> seen_;
  std::vector<Frame> path_;
  std::vector<std::pair<size_t, size_t>> extents_;  // scratch for CheckSpace
  std::string last_key_;                            // the highest key met so far
  bool any_key_ = false;
  uint64_t used_bytes_ = 0;
};

Status Walk::Run() {
  ReportMetaFacts(meta_, &tree_, report_);
  Status s = NoteMetaPages();
  if (s != Status::kOk) return s;
  ClaimLogPages();
  s = WalkTree();
  if (s != Status::kOk) return s;
  CountPages();
  return CheckCounts();
}

void Walk::ClaimLogPages() {
  // The log's pages belong to it alone: a tree page among them is used twice.
  seen_.assign(meta_.page_count, false);
  for (uint32_t i = 0; i < meta_.log_pages; ++i) seen_[meta_.log_page + i] = true;
}

Status Walk::WalkTree() {
  if (meta_.root.page == 0) {
    if (meta_.depth == 0) return Status::kOk;
    return Fail("the meta names no root but a depth of " + std::to_string(meta_.depth));
  }
  Status s = Claim(meta_.root, meta_.txn, 1, 0, 0, 0);
  if (s == Status::kOk) s = Visit(meta_.root, 1, KeyView(), KeyView(), false);
  while (s == Status::kOk && !path_.empty()) s = VisitNextChild();
  return s;
}

Status Walk::VisitNextChild() {
  Frame& top = path_.back();
  PageView view(top.page->data);
  if (top.next == view.Count()) {
    path_.pop_back();
    return Status::kOk;
  }
  const int i = top.next++;
  const ChildRef child = view.Child(i);
  // Child i holds the keys in [key i, key i+1); key 0 is empty and stands
  // for the parent's own lower bound.
  const KeyView low = i == 0 ? top.low : view.Key(i);
  const bool has_high = i + 1 < view.Count() || top.has_high;
  const KeyView high = i + 1 < view.Count() ? view.Key(i + 1) : top.high;
  const uint32_t level = top.level + 1;
  Status s = Claim(child, view.Txn(), level, top.number, top.level, i);
  if (s == Status::kOk) s = Visit(child, level, low, high, has_high);
  return s;
}

void Walk::CountPages() {
  const uint64_t tree_pages = report_->leaf_pages + report_->branch_pages;
  report_->free_pages = meta_.page_count - kFirstTreePage - tree_pages - meta_.log_pages;
  if (tree_pages > 0) {
    report_->fill = static_cast<double>(used_bytes_) /
                    (static_cast<double>(tree_pages) * static_cast<double>(PageBuilder::kCapacity));
  }
}

Status Walk::CheckCounts() {
  if (report_->entries != meta_.entries) {
    return Fail("the leaves hold " + std::to_string(report_->entries) + " entries, the meta says " +
                std::to_string(meta_.entries));
  }
  // Every page the tree does not use is on the free list (reusable now or
  // after the next sync), and only those: otherwise pages leak or get
  // handed out twice.
  // The walk above read every branch: a walk for the free pages that fails
  // now leaves the list empty, which the count below reports.
  const FreeList* free = nullptr;
  static_cast<void>(tree_.LoadFreeList(&free));
  const uint64_t listed = free->ReusableCount() + free->WaitingCount();
  if (tree_.free_list_known() && listed != report_->free_pages) {
    return Fail(std::to_string(report_->free_pages) +
                " pages are unused, but the free list holds " + std::to_string(listed));
  }
  return Status::kOk;
}

Status Walk::NoteMetaPages() {
  uint8_t page[kPageSize];
  const int current = tree_.meta_slot();
  for (int slot : {current, 1 - current}) {
    Status s = tree_.ReadMetaPage(slot, page);
    if (s != Status::kOk) return s;
    if (slot != current) NoteOtherSlot(slot, page);
    // Only a whole meta's padding is worth a word: the other slot may hold
    // what a commit cut short left (a torn meta write), which open passes
    // over.
    Meta ignored;
    if (slot != current && DecodeMeta(page, &ignored) != MetaSlotState::kValid) continue;
    const size_t at = FirstNonZeroPastMeta(page);
    if (at != kPageSize) {
      report_->notes.push_back("meta slot " + std::to_string(slot) + " has a non-zero byte past " +
                               "its record (byte " + std::to_string(at) +
                               "), where nothing is read; the meta is sound");
    }
  }
  return Status::kOk;
}

void Walk::NoteOtherSlot(int slot, const uint8_t* page) {
  const std::string in_use = "the index is at commit " + std::to_string(meta_.txn) +
                             ", in meta slot " + std::to_string(1 - slot);
  Meta other;
  switch (DecodeMeta(page, &other)) {
    case MetaSlotState::kValid:
      // Open takes the newest meta whose pages are whole; a newer one it
      // passed over belongs to a commit that did not reach the disk whole.
      // Open cannot tell a commit cut short by a crash before it returned
      // from one whose pages were damaged after it returned: say both.
      if (other.txn > meta_.txn) {
        report_->notes.push_back(
            "the newest commit " + std::to_string(other.txn) + " was rolled back to " +
            std::to_string(meta_.txn) + ": its pages are not whole on disk; a crash cut it " +
            "short before it returned, or they were damaged since, and then changes it " +
            "acknowledged are undone");
      }
      return;
    case MetaSlotState::kForeign:
      // All zeros: a slot no commit has written yet (a new index).
      if (std::all_of(page, page + kPageSize, [](uint8_t b) { return b == 0; })) return;
      break;
    case MetaSlotState::kDamaged:
    case MetaSlotState::kNewVersion:
      break;
  }
  // A commit cut short while writing its meta leaves this, and so does
  // damage to the slot since: either way the other slot holds the state.
  report_->notes.push_back("meta slot " + std::to_string(slot) + " is damaged (it holds " +
                           DescribeMetaSlot(page) + "); " + in_use);
}

Status Walk::Claim(const ChildRef& ref, uint64_t parent_txn, uint32_t level, PageNo parent,
                   uint32_t parent_level, int index) {
  if (ref.page < kFirstTreePage || ref.page >= meta_.page_count) {
    const std::string from = parent_level == 0 ? std::string("the meta")
                                               : "child " + std::to_string(index) + " of " +
                                                     PageName(parent, parent_level);
    return Fail(from + " names page " + std::to_string(ref.page) + ", outside pages " +
                std::to_string(kFirstTreePage) + ".." + std::to_string(meta_.page_count - 1));
  }
  if (seen_[ref.page]) {
    return Fail(PageName(ref.page, level) + (InLogRun(meta_, ref.page)
                                                 ? " lies in the change log"
                                                 : " is used twice in the tree"));
  }
  seen_[ref.page] = true;
  if (ref.txn > parent_txn) {
    return Fail(PageName(ref.page, level) + " is from commit " + std::to_string(ref.txn) +
                ", later than its parent's " + std::to_string(parent_txn));
  }
  return Status::kOk;
}

Status Walk::Visit(const ChildRef& ref, uint32_t level, KeyView low, KeyView high, bool has_high) {
  const PageType type = tree_.TypeAt(level);
  PageRef page;
  Status s = tree_.ReadPage(ref, type, &page);
  if (s == Status::kCorrupt) return Refused(ref, level);
  if (s != Status::kOk) return s;
  const PageView view(page->data);
  const std::string name = PageName(ref.page, level);
  s = CheckSpace(view, name);
  if (s != Status::kOk) return s;

  // Keys are ascending within the page (ReadPage saw to that), so checking
  // the first and the last against the bounds covers all. A branch's cell 0
  // has no key of its own.
  const int first = view.IsLeaf() ? 0 : 1;
  const int last = view.Count() - 1;
  if (first <= last) {
    if (view.Key(first) < low) {
      return Fail(name + ": key " + std::to_string(first) + " is below its parent's separator");
    }
    if (has_high && !(view.Key(last) < high)) {
      return Fail(name + ": key " + std::to_string(last) +
                  " is not below the next separator of its parent");
    }
  }

  if (!view.IsLeaf()) {
    ++report_->branch_pages;
    path_.push_back(Frame{std::move(page), ref.page, level, 0, low, high, has_high});
    return Status::kOk;
  }
  ++report_->leaf_pages;
  if (any_key_ && !(KeyView(last_key_) < view.Key(0))) {
    return Fail(name + ": its first key is not above the last key of the leaf before it");
  }
  last_key_.assign(view.Key(last));
  any_key_ = true;
  report_->entries += static_cast<uint64_t>(view.Count());
  return Status::kOk;
}

Status Walk::Refused(const ChildRef& ref, uint32_t level) {
  return Fail(DescribeRefusedPage(tree_, ref, level));
}

Status Walk::CheckSpace(const PageView& view, const std::string& name) {
  const uint8_t* data = view.Data();
  const size_t count = static_cast<size_t>(view.Count());
  const size_t slots_end = kPageHeaderSize + kSlotSize * count;
  if (view.ReservedByte() != 0) return Fail(name + ": the reserved header byte is not zero");
  extents_.clear();
  size_t used = kSlotSize * count;
  for (int i = 0; i < view.Count(); ++i) {
    const size_t size = view.CellSize(i);
    extents_.emplace_back(view.CellOffset(i), size);
    used += size;
  }
  std::sort(extents_.begin(), extents_.end());
  for (size_t i = 1; i < extents_.size(); ++i) {
    if (extents_[i - 1].first + extents_[i - 1].second > extents_[i].first) {
      return Fail(name + ": cells overlap");
    }
  }
  const size_t cells_start = extents_.empty() ? kPageSize : extents_.front().first;
  for (size_t at = slots_end; at < cells_start; ++at) {
    if (data[at] != 0) return Fail(name + ": the free space is not zero");
  }
  used_bytes_ += used;
  return Status::kOk;
}

}  // namespace

Status CheckTree(Tree& tree, CheckReport* report) {
  *report = CheckReport{};
  Walk walk(tree, report);
  Status s = walk.Run();
  if (s != Status::kOk && s != Status::kCorrupt && report->problem.empty()) {
    report->problem = StatusText(s);
  }
  return s;
}

Status FindDamagedPage(Tree& tree, KeyView from, DamagedPage* damaged) {
  *damaged = DamagedPage{};
  const Meta& meta = tree.meta();
  if (meta.root.page == 0) return Status::kNotFound;
  return FindDamagedBelow(tree, meta.root, 1, from, KeyView(), false, damaged);
}

Status DiagnoseFile(Env* env, const std::string& path, CheckReport* report, Cause* cause) {
  *report = CheckReport{};
  std::unique_ptr<File> file;
  bool created = false;
  Status s = env->OpenLocked(path, OpenMode::kReadOnly, &file, &created, cause);
  if (s != Status::kOk) return s;
  MetaSlots slots;
  uint64_t size = 0;
  s = ReadMetaSlots(file.get(), &slots);
  if (s == Status::kOk) s = file->Size(&size);
  if (s != Status::kOk) {
    *cause = file->last_cause();
    return s;
  }

  // A file that ends before the pages of the state that opening insists on
  // was cut short (copied in part, truncated, a full disk): say so, with
  // both sizes, rather than name the first page found missing. Opening goes
  // from the newest meta to the older one only past a commit that was never
  // synced, and so does this. The meta slots may lie past the end of a new
  // index's file.
  const std::vector<int> newest_first = slots.ValidNewestFirst();
  for (size_t i = 0; i < newest_first.size(); ++i) {
    const Meta& meta = slots.metas[newest_first[i]];
    const uint64_t needed = uint64_t{meta.page_count} * kPageSize;
    if (meta.page_count <= kFirstTreePage || size >= needed) break;
    if (meta.synced_txn != meta.txn && i + 1 < newest_first.size()) continue;
    ReportMetaFacts(meta, nullptr, report);
    report->problem = "the file is cut short: it holds " + std::to_string(size) +
                      " bytes, its commit " + std::to_string(meta.txn) + " needs " +
                      std::to_string(needed) + " (" + std::to_string(meta.page_count) +
                      " pages of " + std::to_string(kPageSize) + ")";
    return Status::kCorrupt;
  }

  std::unique_ptr<Tree> tree;
  s = Tree::OpenForDiagnosis(env, path, &tree, cause);
  if (s == Status::kOk) {
    s = CheckTree(*tree, report);
    if (s == Status::kIoError) *cause = tree->last_cause();
    tree->Close();
    if (s != Status::kOk) return s;
    report->problem = "the newest meta's state passes the check, but opening refused the file";
    return Status::kCorrupt;
  }
  if (s != Status::kCorrupt && s != Status::kNotAnIndex) return s;
  // No meta to go by: say what each slot holds.
  report->problem = "no usable meta:";
  for (int slot = 0; slot < kMetaSlots; ++slot) {
    report->problem += std::string(slot == 0 ? " " : "; ") + "meta slot " + std::to_string(slot) +
                       " holds " + DescribeMetaSlot(slots.image.data() + slot * kPageSize);
  }
  if (size < kPageSize) {
    report->problem += " (the file is cut short: it holds " + std::to_string(size) +
                       " bytes, less than the first page's " + std::to_string(kPageSize) + ")";
  }
  return Status::kCorrupt;
}

}  // namespace qkbt
