#include "tree.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace qkbt {

namespace {

struct LeafCell {
  KeyView key;
  uint32_t record;
  size_t Size() const { return PageBuilder::LeafCellSize(key); }
};

struct BranchCell {
  KeyView key;
  ChildRef child;
  size_t Size() const { return PageBuilder::BranchCellSize(key); }
};

}  // namespace

// One page that replaces a page of the path: its lowest key (for a branch,
// the separator its parent gets) and where it lives.
struct Tree::Piece {
  KeyView first_key;
  ChildRef ref;
};

Tree::Tree(Env* env, std::unique_ptr<File> file) : env_(env), file_(std::move(file)) {}

Tree::~Tree() = default;

Status Tree::Open(Env* env, const std::string& path, int32_t key_width,
                  std::unique_ptr<Tree>* tree) {
  if (key_width < 1 || key_width > QKBT_MAX_KEY_WIDTH) return Status::kBadKeyWidth;
  return OpenFile(env, path, key_width, true, tree);
}

Status Tree::OpenExisting(Env* env, const std::string& path, std::unique_ptr<Tree>* tree) {
  return OpenFile(env, path, 0, false, tree);
}

Status Tree::OpenFile(Env* env, const std::string& path, int32_t key_width, bool create,
                      std::unique_ptr<Tree>* tree) {
  std::unique_ptr<File> file;
  Status s = env->OpenLocked(path, create, &file);
  if (s != Status::kOk) return s;
  uint64_t size = 0;
  s = file->Size(&size);
  if (s != Status::kOk) return s;
  std::unique_ptr<Tree> t(new (std::nothrow) Tree(env, std::move(file)));
  if (t == nullptr) return Status::kNoMemory;
  try {
    if (size == 0 && !create) {
      s = Status::kNotAnIndex;
    } else if (size == 0) {
      s = t->Create(static_cast<uint32_t>(key_width));
      if (s == Status::kOk) s = env->SyncParentDirectory(path);
    } else {
      s = t->Load(key_width, size);
    }
  } catch (const std::bad_alloc&) {
    s = Status::kNoMemory;
  }
  if (s == Status::kOk) *tree = std::move(t);
  return s;
}

Meta Tree::NewIndexMeta(uint32_t key_width) {
  Meta meta;
  meta.key_width = key_width;
  meta.txn = 1;
  meta.synced_txn = 1;
  return meta;
}

Status Tree::Create(uint32_t key_width) {
  meta_ = NewIndexMeta(key_width);
  // One page: the meta in slot 0. Slot 1 lies past the end of the file
  // until the first commit writes it, and reads as empty.
  uint8_t image[kPageSize];
  EncodeMeta(meta_, image);
  if (file_->WriteAt(0, image, kPageSize) != Status::kOk || file_->Sync() != Status::kOk) {
    return Status::kIoError;
  }
  synced_txn_ = meta_.txn;
  synced_slot_ = latest_slot_ = 0;
  latest_clean_ = true;
  free_list_.Reset({});
  return Status::kOk;
}

bool Tree::IsInterruptedCreation(const uint8_t* image, uint64_t file_size, uint32_t key_width) {
  // Creating writes one page and syncs. A power cut leaves whole sectors of
  // that page, each either written or still zero (a file system may record
  // the new size before the data).
  constexpr uint64_t kSector = 512;
  if (file_size > kPageSize || file_size % kSector != 0 || key_width == 0) return false;
  uint8_t fresh[kPageSize];
  EncodeMeta(NewIndexMeta(key_width), fresh);
  for (size_t i = 0; i < file_size; ++i) {
    if (image[i] != 0 && image[i] != fresh[i]) return false;
  }
  return true;
}

Status Tree::Load(int32_t key_width, uint64_t size) {
  std::vector<uint8_t> image(kMetaSlots * kPageSize, 0);
  size_t read = 0;
  Status s = file_->ReadAt(0, image.data(), image.size(), &read);
  if (s != Status::kOk) return s;

  Meta metas[kMetaSlots];
  MetaSlotState states[kMetaSlots];
  for (int slot = 0; slot < kMetaSlots; ++slot) {
    states[slot] = DecodeMeta(image.data() + slot * kPageSize, &metas[slot]);
  }
  // A meta of a later format version means a newer writer has had the file.
  // Its state may be the newest: neither read the file nor fall back to the
  // other slot, whose state the next commit would build on while overwriting
  // the newer one.
  if (states[0] == MetaSlotState::kNewVersion || states[1] == MetaSlotState::kNewVersion) {
    return Status::kBadVersion;
  }
  int order[kMetaSlots] = {0, 1};
  if (states[1] == MetaSlotState::kValid &&
      (states[0] != MetaSlotState::kValid || metas[1].txn > metas[0].txn)) {
    std::swap(order[0], order[1]);
  }
  if (states[order[0]] != MetaSlotState::kValid) {
    // What a crash while creating leaves holds no data: create anew.
    if (IsInterruptedCreation(image.data(), size, static_cast<uint32_t>(key_width))) {
      return Create(static_cast<uint32_t>(key_width));
    }
    auto any = [&](MetaSlotState st) { return states[0] == st || states[1] == st; };
    if (any(MetaSlotState::kDamaged)) return Status::kCorrupt;
    return Status::kNotAnIndex;
  }
  if (key_width == 0) key_width = static_cast<int32_t>(metas[order[0]].key_width);
  if (metas[order[0]].key_width != static_cast<uint32_t>(key_width)) return Status::kWidthMismatch;

  for (int slot : order) {
    if (states[slot] != MetaSlotState::kValid) break;
    const Meta& m = metas[slot];
    if (m.key_width != static_cast<uint32_t>(key_width)) return Status::kCorrupt;
    bool usable = false;
    std::vector<PageNo> free;
    meta_ = m;  // ReadPage checks key lengths against meta_.key_width
    s = Verify(m, size, &usable, &free);
    if (s != Status::kOk) return s;
    if (!usable) {
      // A meta recorded as synced whose pages are not whole was damaged
      // after the fact: say so rather than quietly go back to older data.
      if (m.synced_txn == m.txn) return Status::kCorrupt;
      continue;
    }
    if (m.synced_txn != m.txn) {
      // The state comes from commits that may not have reached the disk
      // (the last writer stopped without syncing): make it durable before
      // anything is built on it. This writes no byte.
      if (file_->Sync() != Status::kOk) return Status::kIoError;
    }
    synced_txn_ = m.txn;
    synced_slot_ = latest_slot_ = slot;
    latest_clean_ = m.synced_txn == m.txn;
    free_list_.Reset(std::move(free));
    return Status::kOk;
  }
  return Status::kCorrupt;
}

Status Tree::Verify(const Meta& m, uint64_t file_size, bool* usable, std::vector<PageNo>* free) {
  *usable = false;
  // The file must hold every tree page; the meta slots may lie past its end
  // (a new index has only slot 0 until its first commit).
  if (m.page_count > kFirstTreePage && file_size / kPageSize < m.page_count) return Status::kOk;
  std::vector<bool> used(m.page_count, false);
  if (m.root.page != 0) {
    struct Pending {
      ChildRef ref;
      uint32_t level;
    };
    std::vector<Pending> stack{{m.root, 1}};
    used[m.root.page] = true;
    while (!stack.empty()) {
      Pending p = stack.back();
      stack.pop_back();
      const bool leaf = p.level == m.depth;
      // Every branch is read, to learn which pages are in use; a leaf only
      // when it was written after the last sync this meta knew of, since
      // only those can be missing after a crash.
      if (leaf && p.ref.txn <= m.synced_txn) continue;
      PageRef page;
      Status s = ReadPage(p.ref, leaf ? PageType::kLeaf : PageType::kBranch, &page);
      if (s == Status::kCorrupt) return Status::kOk;
      if (s != Status::kOk) return s;
      if (leaf) continue;
      PageView view(page->data);
      for (int i = 0; i < view.Count(); ++i) {
        ChildRef child = view.Child(i);
        if (child.page < kFirstTreePage || child.page >= m.page_count || used[child.page] ||
            child.txn > p.ref.txn) {
          return Status::kOk;
        }
        used[child.page] = true;
        stack.push_back({child, p.level + 1});
      }
    }
  }
  free->clear();
  for (PageNo page = kFirstTreePage; page < m.page_count; ++page) {
    if (!used[page]) free->push_back(page);
  }
  // Hand out low page numbers first, so the file stays compact.
  std::reverse(free->begin(), free->end());
  *usable = true;
  return Status::kOk;
}

Status Tree::ReadPage(const ChildRef& ref, PageType type, PageRef* page) {
  PageRef cached = cache_.Get(ref.page);
  if (cached != nullptr) {
    PageView view(cached->data);
    if (view.Crc() == ref.crc && view.Txn() == ref.txn && view.Type() == type) {
      *page = std::move(cached);
      return Status::kOk;
    }
  }
  auto image = std::make_shared_for_overwrite<PageImage>();
  size_t read = 0;
  Status s = file_->ReadAt(uint64_t{ref.page} * kPageSize, image->data, kPageSize, &read);
  if (s != Status::kOk) return s;
  if (read != kPageSize) return Status::kCorrupt;
  s = ValidatePage(image->data, type, ref.crc, ref.txn, meta_.key_width);
  if (s != Status::kOk) return s;
  cache_.Put(ref.page, image);
  *page = std::move(image);
  return Status::kOk;
}

Status Tree::Search(KeyView key, uint32_t* record) {
  if (key.empty() || key.size() > meta_.key_width) return Status::kBadKey;
  if (meta_.root.page == 0) return Status::kNotFound;
  ChildRef ref = meta_.root;
  for (size_t level = 1;; ++level) {
    PageRef page;
    Status s = ReadPage(ref, TypeAt(level), &page);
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

Status Tree::Insert(KeyView key, uint32_t record) {
  if (key.empty() || key.size() > meta_.key_width) return Status::kBadKey;
  if (broken_) return Status::kIoError;
  Status s;
  try {
    s = InsertInto(key, record);
  } catch (const std::bad_alloc&) {
    s = Status::kNoMemory;
  }
  if (s != Status::kOk) free_list_.Abort();
  staged_.clear();
  return s;
}

Status Tree::InsertInto(KeyView key, uint32_t record) {
  Meta next = meta_;
  next.txn = meta_.txn + 1;
  next.synced_txn = synced_txn_;
  next.entries = meta_.entries + 1;

  // The pages of the path, from the root down, and where each sits. They
  // stay alive until the commit is built: the keys of the pieces point into
  // them, up to a new root's separator.
  struct Step {
    PageRef page;
    ChildRef ref;
    int index;
  };
  std::vector<Step> path;
  std::vector<Piece> pieces;
  if (meta_.root.page == 0) {
    Status s = Rebuild(std::vector<LeafCell>{{key, record}}, false, &next, &pieces);
    if (s != Status::kOk) return s;
    next.depth = 1;
  } else {
    ChildRef ref = meta_.root;
    bool rightmost = true;
    for (size_t level = 1;; ++level) {
      PageRef page;
      Status s = ReadPage(ref, TypeAt(level), &page);
      if (s != Status::kOk) return s;
      PageView view(page->data);
      int index = view.IsLeaf() ? view.LowerBound(key) : view.ChildFor(key);
      rightmost = rightmost && index >= view.Count() - 1;
      path.push_back({page, ref, index});
      if (view.IsLeaf()) break;
      ref = view.Child(index);
    }

    // The leaf, with the new cell in place. A key added after the last key
    // of the rightmost leaf splits off alone, so ascending loads fill pages.
    const Step& leaf = path.back();
    PageView leaf_view(leaf.page->data);
    if (leaf.index < leaf_view.Count() && leaf_view.Key(leaf.index) == key) {
      return Status::kDuplicate;
    }
    bool append = rightmost && leaf.index == leaf_view.Count();
    std::vector<LeafCell> leaf_cells;
    leaf_cells.reserve(static_cast<size_t>(leaf_view.Count()) + 1);
    for (int i = 0; i < leaf_view.Count(); ++i) {
      if (i == leaf.index) leaf_cells.push_back({key, record});
      leaf_cells.push_back({leaf_view.Key(i), leaf_view.Record(i)});
    }
    if (leaf.index == leaf_view.Count()) leaf_cells.push_back({key, record});
    Status s = Rebuild(leaf_cells, append, &next, &pieces);
    if (s != Status::kOk) return s;
    free_list_.Release(leaf.ref.page, leaf.ref.txn, synced_txn_);

    // Each branch above takes its new child (and the split-off sibling).
    for (size_t level = path.size() - 1; level-- > 0;) {
      const Step& step = path[level];
      PageView view(step.page->data);
      std::vector<BranchCell> cells;
      cells.reserve(static_cast<size_t>(view.Count()) + 1);
      for (int i = 0; i < view.Count(); ++i) {
        cells.push_back({view.Key(i), i == step.index ? pieces[0].ref : view.Child(i)});
        if (i == step.index && pieces.size() == 2) {
          cells.push_back({pieces[1].first_key, pieces[1].ref});
        }
      }
      std::vector<Piece> above;
      s = Rebuild(cells, append && pieces.size() == 2, &next, &above);
      if (s != Status::kOk) return s;
      free_list_.Release(step.ref.page, step.ref.txn, synced_txn_);
      pieces = std::move(above);
    }
  }
  if (pieces.size() == 2) {
    // The root split: the tree grows a level.
    std::vector<BranchCell> cells{{KeyView(), pieces[0].ref},
                                  {pieces[1].first_key, pieces[1].ref}};
    std::vector<Piece> root;
    Status s = Rebuild(cells, false, &next, &root);
    if (s != Status::kOk) return s;
    pieces = std::move(root);
    ++next.depth;
  }
  next.root = pieces[0].ref;
  free_list_.Prepare();
  return WriteCommit(next);
}

template <typename Cell>
Status Tree::Rebuild(const std::vector<Cell>& cells, bool append, Meta* next,
                     std::vector<Piece>* pieces) {
  constexpr bool kLeaf = std::is_same_v<Cell, LeafCell>;
  const size_t n = cells.size();
  size_t total = 0;
  for (const Cell& c : cells) total += c.Size();
  // Where the second page starts; n when everything fits in one.
  size_t split = n;
  if (total > PageBuilder::kCapacity) {
    if (append) {
      split = n - 1;
    } else {
      size_t acc = 0;
      for (split = 0; split < n && 2 * acc < total; ++split) acc += cells[split].Size();
    }
    split = std::clamp<size_t>(split, 1, n - 1);
  }
  pieces->clear();
  for (size_t begin = 0; begin < n; begin = split, split = n) {
    auto image = std::make_shared_for_overwrite<PageImage>();
    PageBuilder builder(image->data, kLeaf ? PageType::kLeaf : PageType::kBranch, next->txn);
    for (size_t i = begin; i < split; ++i) {
      if constexpr (kLeaf) {
        builder.AddLeaf(cells[i].key, cells[i].record);
      } else {
        // A branch's first cell stands for everything below its second key.
        builder.AddBranch(i == begin ? KeyView() : cells[i].key, cells[i].child);
      }
    }
    builder.Finish();
    Piece piece{cells[begin].key, {}};
    Status s = StagePage(image, next, &piece.ref);
    if (s != Status::kOk) return s;
    pieces->push_back(piece);
  }
  return Status::kOk;
}

Status Tree::StagePage(const std::shared_ptr<PageImage>& image, Meta* next, ChildRef* ref) {
  PageNo page = 0;
  staged_.reserve(staged_.size() + 1);
  if (!free_list_.Take(&page)) {
    if (next->page_count >= kMaxPageCount) return Status::kFull;
    page = next->page_count++;
  }
  staged_.emplace_back(page, image);
  cache_.Put(page, image);
  PageView view(image->data);
  *ref = ChildRef{page, view.Crc(), view.Txn()};
  return Status::kOk;
}

Status Tree::WriteCommit(const Meta& next) {
  const int slot = 1 - synced_slot_;
  // Pages of a commit often sit next to each other (the file grows at its
  // end, and the pages of the last commit come free together): write each run
  // of neighbours in one call.
  std::sort(staged_.begin(), staged_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t begin = 0, end = 0; begin < staged_.size(); begin = end) {
    end = begin + 1;
    while (end < staged_.size() && staged_[end].first == staged_[end - 1].first + 1) ++end;
    const uint8_t* data = staged_[begin].second->data;
    if (end - begin > 1) {
      write_buffer_.resize((end - begin) * kPageSize);
      for (size_t i = begin; i < end; ++i) {
        std::memcpy(&write_buffer_[(i - begin) * kPageSize], staged_[i].second->data, kPageSize);
      }
      data = write_buffer_.data();
    }
    if (file_->WriteAt(uint64_t{staged_[begin].first} * kPageSize, data,
                       (end - begin) * kPageSize) != Status::kOk) {
      broken_ = true;
      return Status::kIoError;
    }
  }
  if (WriteMeta(next, slot) != Status::kOk) {
    broken_ = true;
    return Status::kIoError;
  }
  const bool synced = sync_each_insert_;
  if (synced && file_->Sync() != Status::kOk) {
    // The insert may or may not survive a crash now; either way the file
    // stays sound. Refuse further commits: after a failed sync the system
    // may have dropped written pages.
    broken_ = true;
    return Status::kIoError;
  }
  free_list_.Commit();
  meta_ = next;
  latest_slot_ = slot;
  latest_clean_ = false;
  modified_ = true;
  if (synced) {
    synced_txn_ = next.txn;
    synced_slot_ = slot;
    free_list_.Synced();
  }
  return Status::kOk;
}

Status Tree::WriteMeta(const Meta& meta, int slot) {
  uint8_t image[kPageSize];
  EncodeMeta(meta, image);
  return file_->WriteAt(uint64_t(slot) * kPageSize, image, kPageSize);
}

Status Tree::Sync() {
  if (latest_clean_ || !modified_) return Status::kOk;
  if (broken_) return Status::kIoError;
  if (synced_txn_ < meta_.txn) {
    if (file_->Sync() != Status::kOk) {
      broken_ = true;
      return Status::kIoError;
    }
    synced_txn_ = meta_.txn;
    synced_slot_ = latest_slot_;
    free_list_.Synced();
  }
  // Record that the state is synced, in the other slot, so that a later
  // open can tell damage from an interrupted commit (see Load).
  Meta clean = meta_;
  clean.txn = meta_.txn + 1;
  clean.synced_txn = clean.txn;
  const int slot = 1 - latest_slot_;
  if (WriteMeta(clean, slot) != Status::kOk || file_->Sync() != Status::kOk) {
    broken_ = true;
    return Status::kIoError;
  }
  meta_ = clean;
  synced_txn_ = clean.txn;
  synced_slot_ = latest_slot_ = slot;
  latest_clean_ = true;
  return Status::kOk;
}

Status Tree::Close() {
  Status s = Sync();
  file_.reset();
  return s;
}

}  // namespace qkbt
