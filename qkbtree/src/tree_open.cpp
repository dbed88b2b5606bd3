// Opening an index: creating a new file, or choosing the newest whole state
// of an existing one (recovery after a crash) and finding its free pages.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>

#include "tree.h"

namespace qkbt {

Tree::Tree(Env* env, std::unique_ptr<File> file, Access access)
    : env_(env), file_(std::move(file)), access_(access) {
  std::random_device entropy;
  salt_state_ = (uint64_t{entropy()} << 32) ^ entropy() ^
                static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

Tree::~Tree() = default;

Status Tree::Open(Env* env, const std::string& path, int32_t key_width, std::unique_ptr<Tree>* tree,
                  Cause* cause) {
  if (key_width < 1 || key_width > kMaxKeyWidth) return Status::kBadKeyWidth;
  return OpenFile(env, path, static_cast<uint32_t>(key_width), Access::kWrite, tree, cause);
}

Status Tree::OpenExisting(Env* env, const std::string& path, std::unique_ptr<Tree>* tree,
                          Cause* cause) {
  return OpenFile(env, path, std::nullopt, Access::kWrite, tree, cause);
}

Status Tree::OpenRead(Env* env, const std::string& path, int32_t key_width,
                      std::unique_ptr<Tree>* tree, Cause* cause) {
  if (key_width < 0 || key_width > kMaxKeyWidth) return Status::kBadKeyWidth;
  std::optional<uint32_t> width;
  if (key_width != 0) width = static_cast<uint32_t>(key_width);
  return OpenFile(env, path, width, Access::kRead, tree, cause);
}

Status Tree::OpenForDiagnosis(Env* env, const std::string& path, std::unique_ptr<Tree>* tree,
                              Cause* cause) {
  return OpenFile(env, path, std::nullopt, Access::kDiagnose, tree, cause);
}

Status Tree::OpenFile(Env* env, const std::string& path, std::optional<uint32_t> key_width,
                      Access access, std::unique_ptr<Tree>* tree, Cause* cause) {
  Cause ignored;
  if (cause == nullptr) cause = &ignored;
  // Only a writer's open that names the width may create an index.
  const bool create = access == Access::kWrite && key_width.has_value();
  const OpenMode mode = access != Access::kWrite ? OpenMode::kReadOnly
                        : create                 ? OpenMode::kCreate
                                                 : OpenMode::kReadWrite;
  std::unique_ptr<File> file;
  bool created = false;
  Status s = env->OpenLocked(path, mode, &file, &created, cause);
  if (s != Status::kOk) return s;
  std::unique_ptr<Tree> t(new Tree(env, std::move(file), access));
  uint64_t size = 0;
  s = t->file_->Size(&size);
  if (s != Status::kOk) {
    // Nothing to report on a file that cannot even be measured.
  } else if (size == 0 && !create) {
    s = Status::kNotAnIndex;
  } else if (size == 0) {
    s = t->Create(*key_width);
    if (s == Status::kOk) s = env->SyncParentDirectory(path, cause);
  } else {
    s = t->Load(key_width, size);
  }
  if (s == Status::kOk) {
    *tree = std::move(t);
    return s;
  }
  if (t->file_->last_cause().operation != nullptr) *cause = t->file_->last_cause();
  if (created) {
    // A file left empty, or half written, by a creation that failed (a full
    // disk, say) would pass for an existing index on the next run: remove
    // it. Only a file this open created; an existing one is never removed.
    t->file_->RemoveAndClose();
  }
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
  key_width_ = key_width;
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
  if (file_size > kPageSize || file_size % kSector != 0) return false;
  uint8_t fresh[kPageSize];
  EncodeMeta(NewIndexMeta(key_width), fresh);
  for (size_t i = 0; i < file_size; ++i) {
    if (image[i] != 0 && image[i] != fresh[i]) return false;
  }
  return true;
}

Status Tree::Load(std::optional<uint32_t> key_width, uint64_t size) {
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
    // What a crash while creating leaves holds no data: a writer that named
    // the width creates the index anew; a reader finds no index there.
    if (key_width && IsInterruptedCreation(image.data(), size, *key_width)) {
      return access_ == Access::kWrite ? Create(*key_width) : Status::kNotAnIndex;
    }
    auto any = [&](MetaSlotState st) { return states[0] == st || states[1] == st; };
    if (any(MetaSlotState::kDamaged)) return Status::kCorrupt;
    return Status::kNotAnIndex;
  }
  // The width is fixed for the index's life: every meta must carry the same
  // one, and every page read is checked against it.
  const uint32_t width = metas[order[0]].key_width;
  if (key_width && *key_width != width) return Status::kWidthMismatch;
  key_width_ = width;

  for (int slot : order) {
    if (states[slot] != MetaSlotState::kValid) break;
    const Meta& m = metas[slot];
    if (m.key_width != width) return Status::kCorrupt;
    bool usable = false;
    std::vector<PageNo> free;
    if (access_ == Access::kDiagnose) {
      // Taken as it is, for the checker to say what is wrong with it.
      meta_ = m;
      synced_txn_ = m.txn;
      synced_slot_ = latest_slot_ = slot;
      return Status::kOk;
    }
    s = Verify(m, size, &usable, &free);
    if (s != Status::kOk) return s;
    if (!usable) {
      // A meta recorded as synced whose pages are not whole was damaged
      // after the fact: say so rather than quietly go back to older data.
      if (m.synced_txn == m.txn) return Status::kCorrupt;
      continue;
    }
    meta_ = m;
    synced_txn_ = m.txn;
    synced_slot_ = latest_slot_ = slot;
    latest_clean_ = m.synced_txn == m.txn;
    free_list_.Reset(std::move(free));
    // Inserts logged since the meta was written: pending again, for the
    // next fold (a writer's) or just to be read (a reader's).
    s = ReplayLog();
    if (s != Status::kOk) return s;
    if ((m.synced_txn != m.txn || !pending_.empty()) && access_ == Access::kWrite) {
      // The state, or its log, comes from writes that may not have reached
      // the disk (the last writer stopped without syncing): make it durable
      // before anything is built on it. This writes no byte. A reader
      // builds nothing on it and reads what the system holds.
      if (file_->Sync() != Status::kOk) return Status::kIoError;
      // The replayed records are now part of the synced state: the log's
      // pages must not take new records before a synced commit holds them.
      replayed_durable_ = !pending_.empty();
    }
    return Status::kOk;
  }
  return Status::kCorrupt;
}

Status Tree::ReadMetaPage(int slot, uint8_t* page) {
  size_t read = 0;
  const Status s = file_->ReadAt(uint64_t(slot) * kPageSize, page, kPageSize, &read);
  if (s != Status::kOk) return s;
  std::memset(page + read, 0, kPageSize - read);
  return Status::kOk;
}

Status Tree::Verify(const Meta& m, uint64_t file_size, bool* usable, std::vector<PageNo>* free) {
  *usable = false;
  // The file must hold every tree page; the meta slots may lie past its end
  // (a new index has only slot 0 until its first commit).
  if (m.page_count > kFirstTreePage && file_size / kPageSize < m.page_count) return Status::kOk;
  std::vector<bool> used(m.page_count, false);
  for (uint32_t i = 0; i < m.log_pages; ++i) used[m.log_page + i] = true;
  if (m.root.page != 0) {
    if (used[m.root.page]) return Status::kOk;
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

}  // namespace qkbt
