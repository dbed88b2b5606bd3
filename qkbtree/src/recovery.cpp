#include "recovery.h"

#include <algorithm>
#include <bit>

namespace qkbt {

std::vector<int> MetaSlots::ValidNewestFirst() const {
  std::vector<int> order;
  for (int slot = 0; slot < kMetaSlots; ++slot) {
    if (states[slot] == MetaSlotState::kValid) order.push_back(slot);
  }
  if (order.size() == 2 && metas[order[1]].txn > metas[order[0]].txn) {
    std::swap(order[0], order[1]);
  }
  return order;
}

Status ReadMetaSlots(File* file, MetaSlots* slots) {
  slots->image.assign(kMetaSlots * kPageSize, 0);
  size_t read = 0;
  Status s = file->ReadAt(0, slots->image.data(), slots->image.size(), &read);
  if (s != Status::kOk) return s;
  for (int slot = 0; slot < kMetaSlots; ++slot) {
    slots->states[slot] = DecodeMeta(slots->image.data() + slot * kPageSize, &slots->metas[slot]);
  }
  return Status::kOk;
}

bool IsInterruptedCreation(const uint8_t* image, uint64_t file_size, uint32_t key_width) {
  // Creating writes one page and syncs. A power cut leaves whole sectors of
  // that page, each either written or still zero (a file system may record
  // the new size before the data).
  constexpr uint64_t kSector = 512;
  if (file_size > kPageSize || file_size % kSector != 0) return false;
  uint8_t fresh[kPageSize];
  EncodeMeta(NewIndexMeta(key_width), fresh);
  for (size_t i = 0; i < file_size; ++i) {
    if (image[i] != 0 && image[i] != fresh[i]) return false;
  }
  return true;
}

namespace {

// One bit per page: whether the state uses it.
class PageBits {
 public:
  explicit PageBits(uint32_t pages) : pages_(pages), words_((size_t{pages} + 63) / 64, 0) {}
  bool Test(PageNo page) const { return (words_[page / 64] >> (page % 64)) & 1; }
  void Set(PageNo page) { words_[page / 64] |= uint64_t{1} << (page % 64); }

  // The runs of pages in [from, pages) whose bit is clear, highest first.
  std::vector<PageRuns::Run> ClearRuns(PageNo from) const {
    std::vector<PageRuns::Run> runs;
    for (uint64_t start = Next(from, false); start < pages_;) {
      const uint64_t end = Next(start, true);
      runs.push_back({static_cast<PageNo>(start), static_cast<uint32_t>(end - start)});
      start = Next(end, false);
    }
    std::reverse(runs.begin(), runs.end());
    return runs;
  }

 private:
  // The first page at or after from whose bit is set (or clear); pages_
  // when none. Whole words of the other kind are skipped at once.
  uint64_t Next(uint64_t from, bool set) const {
    while (from < pages_) {
      uint64_t word = words_[from / 64];
      if (!set) word = ~word;
      word &= ~uint64_t{0} << (from % 64);
      if (word != 0) return std::min<uint64_t>(pages_, from / 64 * 64 + std::countr_zero(word));
      from = from / 64 * 64 + 64;
    }
    return pages_;
  }

  uint64_t pages_;
  std::vector<uint64_t> words_;
};

// A page a walk of the tree has reached, and its level (the root is 1).
struct Reached {
  ChildRef ref;
  uint32_t level;
};

}  // namespace

Status CheckState(PageReader* reader, const Meta& m, uint64_t file_size, bool* whole) {
  *whole = false;
  // The file must hold every tree page; the meta slots may lie past its end
  // (a new index has only slot 0 until its first commit).
  if (m.page_count > kFirstTreePage && file_size / kPageSize < m.page_count) return Status::kOk;
  if (m.root.page == 0) {
    *whole = true;
    return Status::kOk;
  }
  if (m.root.page < kFirstTreePage || m.root.page >= m.page_count || InLogRun(m, m.root.page)) {
    return Status::kOk;
  }
  std::vector<Reached> stack{{m.root, 1}};
  while (!stack.empty()) {
    const Reached r = stack.back();
    stack.pop_back();
    const bool leaf = r.level == m.depth;
    PageRef page;
    Status s = reader->ReadPage(r.ref, leaf ? PageType::kLeaf : PageType::kBranch, &page);
    if (s == Status::kCorrupt) return Status::kOk;
    if (s != Status::kOk) return s;
    if (leaf) continue;
    const PageView view(page->data);
    for (int i = 0; i < view.Count(); ++i) {
      const ChildRef child = view.Child(i);
      if (child.page < kFirstTreePage || child.page >= m.page_count || child.txn > r.ref.txn ||
          InLogRun(m, child.page)) {
        return Status::kOk;
      }
      // Only pages written after the last sync this meta knew of can be
      // missing after a crash; a child holds nothing newer than itself.
      if (child.txn > m.synced_txn) stack.push_back({child, r.level + 1});
    }
  }
  *whole = true;
  return Status::kOk;
}

Status FindFreePages(PageReader* reader, const Meta& m, std::vector<PageRuns::Run>* free) {
  PageBits used(m.page_count);
  for (uint32_t i = 0; i < m.log_pages; ++i) used.Set(m.log_page + i);
  if (m.root.page != 0) {
    if (m.root.page < kFirstTreePage || m.root.page >= m.page_count || used.Test(m.root.page)) {
      return Status::kCorrupt;
    }
    std::vector<Reached> stack{{m.root, 1}};
    used.Set(m.root.page);
    while (!stack.empty()) {
      const Reached r = stack.back();
      stack.pop_back();
      // Leaves hold no page numbers: only branches are read.
      if (r.level == m.depth) continue;
      PageRef page;
      Status s = reader->ReadPage(r.ref, PageType::kBranch, &page);
      if (s != Status::kOk) return s;
      const PageView view(page->data);
      for (int i = 0; i < view.Count(); ++i) {
        const ChildRef child = view.Child(i);
        if (child.page < kFirstTreePage || child.page >= m.page_count || used.Test(child.page) ||
            child.txn > r.ref.txn) {
          return Status::kCorrupt;
        }
        used.Set(child.page);
        if (r.level + 1 < m.depth) stack.push_back({child, r.level + 1});
      }
    }
  }
  *free = used.ClearRuns(kFirstTreePage);
  return Status::kOk;
}

}  // namespace qkbt
