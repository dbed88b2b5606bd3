// Opening an index: creating a new one, or choosing the newest whole state
// of an existing file (recovery after a crash) and adopting it.
#include <algorithm>
#include <optional>

#include "recovery.h"
#include "tree.h"

namespace qkbt {

Tree::Tree(std::unique_ptr<File> file, Access access) : ReadCore(std::move(file), access) {
  if (access == Access::kWrite) {
    writer_ = std::make_unique<WriterSession>(this, &txn_);
  } else {
    reader_ = std::make_unique<ReaderSession>(this);
  }
}

Status Tree::Begin() { return writer_ != nullptr ? writer_->Begin() : reader_->BeginSnapshot(); }

Status Tree::Commit() {
  // A snapshot has nothing to write: its commit ends it as an abort does.
  return writer_ != nullptr ? writer_->Commit() : reader_->EndSnapshot();
}

Status Tree::Abort() { return writer_ != nullptr ? writer_->Abort() : reader_->EndSnapshot(); }

Status Tree::Close() {
  if (file() == nullptr) return Status::kOk;
  // A reader has nothing to make durable; its snapshot ends with the file.
  Status s = Status::kOk;
  if (writer_ != nullptr) {
    s = writer_->Close();
  } else {
    reader_->Close();
  }
  ReleaseFile();
  return s;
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
  std::unique_ptr<Tree> t(new Tree(std::move(file), access));
  uint64_t size = 0;
  s = t->file()->Size(&size);
  if (s == Status::kOk) {
    t->mapped().Start(t->watched_file()->inner(), size, access == Access::kWrite);
  }
  if (s != Status::kOk) {
    // Nothing to report on a file that cannot even be measured.
  } else if (size == 0 && !create) {
    s = Status::kNotAnIndex;
  } else if (size == 0) {
    s = t->writer_->Create(*key_width);
  } else {
    s = t->Load(key_width, size);
  }
  t->FileIsPages((size + kPageSize - 1) / kPageSize);
  // A file of an earlier format is converted by this session's first
  // change, which builds that know no snapshots, reading it beside, would
  // not expect: the whole file is this writer's until it closes.
  if (s == Status::kOk && access == Access::kWrite && t->meta().version < kFormatVersion) {
    s = t->file()->LockWholeFile();
  }
  if (s == Status::kOk && t->creation_written()) s = env->SyncParentDirectory(path, cause);
  if (s == Status::kOk) {
    *tree = std::move(t);
    return s;
  }
  if (t->file()->last_cause().operation != nullptr) *cause = t->file()->last_cause();
  if (created) {
    // A file left empty, or half written, by a creation that failed (a full
    // disk, say) would pass for an existing index on the next run: remove
    // it. Only a file this open created; an existing one is never removed.
    t->file()->RemoveAndClose();
  } else if (t->creation_written()) {
    // A file that was there goes back to its old length: it was empty, or
    // held what an interrupted creation leaves, and still does.
    t->file()->Truncate(size);
  }
  return s;
}

Status Tree::Load(std::optional<uint32_t> key_width, uint64_t size) {
  // A reader looks at the meta slots again when a writer changed them
  // while it announced their states (AnnounceSlots), and at the file's
  // size, which the writer's commits changed too.
  for (int look = 0; look < kMaxOpenLooks; ++look) {
    if (look > 0) {
      if (Status s = file()->Size(&size); s != Status::kOk) return s;
    }
    bool again = false;
    const Status s = LoadSlots(key_width, size, &again);
    if (!again) return s;
  }
  return kNeverSettled;
}

Status Tree::LoadSlots(std::optional<uint32_t> key_width, uint64_t size, bool* again) {
  MetaSlots slots;
  Status s = ReadMetaSlots(file(), &slots);
  if (s != Status::kOk) return s;
  // A reader announces the states of both slots before it reads anything
  // they name: a writer that opens meanwhile then neither reuses their
  // pages nor cuts them off the file. seen: the look that found the slots
  // unchanged once announced, which later calls compare with.
  uint8_t seen[ReaderSession::kSeenBytes];
  if (access() == Access::kRead) {
    s = reader_->AnnounceSlots(slots, seen, again);
    if (s != Status::kOk || *again) return s;
  }
  // A meta of a later format version means a newer writer has had the file.
  // Its state may be the newest: neither read the file nor fall back to the
  // other slot, whose state the next commit would build on while overwriting
  // the newer one.
  if (slots.Any(MetaSlotState::kNewVersion)) return Status::kBadVersion;
  const std::vector<int> valid = slots.ValidNewestFirst();
  if (valid.empty()) return LoadWithoutMeta(slots, key_width, size);
  // The width is fixed for the index's life: every meta must carry the same
  // one, and every page read is checked against it.
  const Meta& newest = slots.metas[valid[0]];
  if (key_width && *key_width != newest.key_width) return Status::kWidthMismatch;
  set_key_width(newest.key_width);
  switch (access()) {
    case Access::kDiagnose: {
      // Taken as it is, for the checker to say what is wrong with it.
      StateChange change;
      change.meta = &newest;
      change.slot = valid[0];
      change.durability = DurableState::Durability::kSynced;
      return InstallState(change);
    }
    case Access::kRead:
      return reader_->Open(slots, size, seen, again);
    case Access::kWrite:
      break;
  }
  int slot = 0;
  s = ChooseState(slots, size, &slot);
  if (s == Status::kOk) s = AdoptState(slots, slot);
  if (s == Status::kOk) s = writer_->MakeOpenedStateDurable();
  return s;
}

Status Tree::LoadWithoutMeta(const MetaSlots& slots, std::optional<uint32_t> key_width,
                             uint64_t size) {
  // What a crash while creating leaves holds no data: a writer that named
  // the width creates the index anew; a reader finds no index there.
  if (key_width && IsInterruptedCreation(slots.image.data(), size, *key_width)) {
    return writer_ != nullptr ? writer_->Create(*key_width) : Status::kNotAnIndex;
  }
  return slots.Any(MetaSlotState::kDamaged) ? Status::kCorrupt : Status::kNotAnIndex;
}

}  // namespace qkbt
