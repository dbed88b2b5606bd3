/*
 * Simulates files in memory and works out what a disk could hold after losing power. A FaultFile
 * handle changes its FileState's contents at once and, when the operation succeeds, appends it to
 * that state's history; handles opened on the same entry share the state, which also carries the
 * lock and snapshot bookkeeping. The write and sync counters live in FaultEnv, so armed failures
 * and kills count across its files. PowerCut then replays a history forward: writes and
 * truncations wait as pending until a sync folds them into the durable image, and Image lays a
 * seeded choice of the pending ones over a copy of it.
 */
#include "fault_env.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

namespace qkbt_test {

using qkbt::Status;

namespace {

// Grows the image with zeros where needed: 4 bytes at offset 10 of a 3-byte image make it 14 bytes
// long, with 3 to 9 zero. An empty write returns first, so it never extends the image.
void WriteInto(std::vector<uint8_t>& image, uint64_t offset, const uint8_t* data, size_t n) {
  if (n == 0) return;
  if (image.size() < offset + n) image.resize(offset + n, 0);
  std::memcpy(image.data() + offset, data, n);
}

// A recorded write or truncation, made on image.
void ApplyOp(std::vector<uint8_t>& image, const FileOp& op) {
  // Only shrinks, as FaultFile::Truncate does with the live contents, so a replay of the whole
  // history agrees with them.
  if (op.kind == FileOp::Kind::kTruncate) {
    if (op.offset < image.size()) image.resize(op.offset);
    return;
  }
  WriteInto(image, op.offset, op.data.data(), op.data.size());
}

}  // namespace

// One open handle. The constructor takes the lock without checking it, so OpenLocked must have
// ruled out a conflict first; Release gives it back.
class FaultEnv::FaultFile final : public qkbt::File {
 public:
  FaultFile(FaultEnv* env, std::string path, std::shared_ptr<FileState> state, bool read_only)
      : env_(env), path_(std::move(path)), state_(std::move(state)), read_only_(read_only) {
    if (read_only_) {
      ++state_->readers;
    } else {
      state_->writer = true;
    }
  }
  ~FaultFile() override { Release(); }
  FaultFile(const FaultFile&) = delete;
  FaultFile& operator=(const FaultFile&) = delete;

  Status ReadAt(uint64_t offset, uint8_t* buf, size_t n, size_t* read) override {
    const std::vector<uint8_t>& c = state_->contents;
    // A read past the end is short, not an error: 8 bytes asked at offset 6 of a 10-byte file give
    // *read = 4.
    size_t available = offset >= c.size() ? 0 : static_cast<size_t>(c.size() - offset);
    *read = std::min(n, available);
    if (*read > 0) std::memcpy(buf, c.data() + offset, *read);
    env_->bytes_read_ += *read;
    return Status::kOk;
  }

  Status WriteAt(uint64_t offset, const uint8_t* buf, size_t n) override {
    // Counted before any check, so refused and failed attempts count too. The count is at least 1
    // when compared below, which is why 0 in kill_write_ or fail_write_ means not armed.
    ++env_->writes_;
    if (read_only_) return Fail("write", EBADF);
    if (env_->writes_ == env_->kill_write_) env_->killed_ = true;
    if (env_->killed_) return Fail("write", EIO);
    if (env_->writes_ == env_->fail_write_) {
      // The part that was applied goes into the contents only; the history receives just the
      // writes that succeed.
      WriteInto(state_->contents, offset, buf, std::min(n, env_->fail_write_applied_));
      return Fail("write", EIO);
    }
    WriteInto(state_->contents, offset, buf, n);
    FileOp op;
    op.kind = FileOp::Kind::kWrite;
    op.offset = offset;
    op.data.assign(buf, buf + n);
    state_->history.ops.push_back(std::move(op));
    return Status::kOk;
  }

  Status Sync() override {
    ++env_->syncs_;
    if (read_only_) return Fail("sync", EBADF);
    // A kill at a sync sets the same flag that writes, truncations and removals test. The sync is
    // not recorded, so the writes before it stay pending for PowerCut.
    if (env_->syncs_ == env_->kill_sync_) env_->killed_ = true;
    if (env_->killed_) return Fail("sync", EIO);
    if (env_->syncs_ == env_->fail_sync_) return Fail("sync", EIO);
    state_->history.ops.push_back(FileOp{FileOp::Kind::kSync, 0, {}});
    return Status::kOk;
  }

  Status Size(uint64_t* size) override {
    *size = state_->contents.size();
    return Status::kOk;
  }

  // Recorded like a write: it reaches the disk at the next sync, or at a
  // power cut before it, or not at all.
  Status Truncate(uint64_t size) override {
    if (read_only_) return Fail("truncate", EBADF);
    if (env_->killed_) return Fail("truncate", EIO);
    if (size < state_->contents.size()) state_->contents.resize(size);
    state_->history.ops.push_back(FileOp{FileOp::Kind::kTruncate, size, {}});
    return Status::kOk;
  }

  Status HoldSnapshot(uint64_t txn) override {
    state_->snapshots.insert(txn);
    held_.insert(txn);
    return Status::kOk;
  }

  void ReleaseSnapshot(uint64_t txn) override {
    // Erases through an iterator to drop one entry. Erasing by value would drop every equal one,
    // including those that other handles announced for the same txn.
    if (auto it = held_.find(txn); it != held_.end()) {
      held_.erase(it);
      state_->snapshots.erase(state_->snapshots.find(txn));
    }
  }

  bool SnapshotsHeld(uint64_t first, uint64_t last) override {
    // Another handle's: this one's own do not count.
    for (auto it = state_->snapshots.lower_bound(first);
         it != state_->snapshots.end() && *it <= last; ++it) {
      // The shared set counts all handles' announcements and held_ only this one's: with txn 7 in
      // the first twice and in held_ once, another handle holds it too.
      if (state_->snapshots.count(*it) > held_.count(*it)) return true;
    }
    return false;
  }

  bool WriterPresent() override { return read_only_ && state_->writer; }

  Status RemoveAndClose() override {
    if (read_only_) return Fail("remove", EBADF);
    if (env_->killed_) return Fail("remove", EIO);
    // Leaves state_ null, so the handle must not be used again, though its destructor still runs
    // harmlessly. A reader with the file open keeps the old state alive through its own pointer,
    // while a later create of the path starts a new one.
    Release();
    env_->files_.erase(path_);
    return Status::kOk;
  }

 private:
  void Release() {
    if (state_ == nullptr) return;
    for (const uint64_t txn : held_) state_->snapshots.erase(state_->snapshots.find(txn));
    held_.clear();
    if (read_only_) {
      --state_->readers;
    } else {
      state_->writer = false;
    }
    state_.reset();
  }

  FaultEnv* env_;
  std::string path_;
  std::shared_ptr<FileState> state_;
  bool read_only_;
  std::multiset<uint64_t> held_;  // the snapshots this handle announced
};

bool FaultEnv::Exists(const std::string& path) { return files_.count(path) != 0; }

Status FaultEnv::OpenLocked(const std::string& path, qkbt::OpenMode mode,
                            std::unique_ptr<qkbt::File>* file, bool* created, qkbt::Cause* cause) {
  *created = false;
  auto it = files_.find(path);
  if (it == files_.end()) {
    if (mode != qkbt::OpenMode::kCreate) {
      *cause = qkbt::Cause{"open", ENOENT};
      return Status::kIoError;
    }
    it = files_.emplace(path, std::make_shared<FileState>()).first;
    *created = true;
  }
  FileState& state = *it->second;
  const bool read_only = mode == qkbt::OpenMode::kReadOnly;
  // When sharing, only a second writer is refused. Otherwise a writer excludes everyone, and
  // readers exclude a writer but not each other.
  const bool refused =
      share_ ? !read_only && state.writer : state.writer || (!read_only && state.readers > 0);
  if (refused) return Status::kInUse;
  *file = std::make_unique<FaultFile>(this, path, it->second, read_only);
  return Status::kOk;
}

Status FaultEnv::SyncParentDirectory(const std::string&, qkbt::Cause*) { return Status::kOk; }

void FaultEnv::SetContents(const std::string& path, std::vector<uint8_t> bytes) {
  auto& state = files_[path];
  // The lookup above inserts a null pointer for a new path; it is filled before anything can throw
  // over an open file, since the other methods dereference entries unchecked.
  if (state == nullptr) state = std::make_shared<FileState>();
  if (state->writer || state->readers > 0) throw std::logic_error("SetContents on an open file");
  state->history.base = bytes;
  state->history.ops.clear();
  state->contents = std::move(bytes);
}

std::vector<uint8_t> FaultEnv::Contents(const std::string& path) const {
  return files_.at(path)->contents;
}

const FileHistory& FaultEnv::History(const std::string& path) const {
  return files_.at(path)->history;
}

bool FaultEnv::IsOpen(const std::string& path) const {
  auto it = files_.find(path);
  return it != files_.end() && (it->second->writer || it->second->readers > 0);
}

// Keeps a reference to the history and, in pending_, pointers to its ops, so the file must not be
// written, synced, truncated or reset while this object is in use.
PowerCut::PowerCut(const FileHistory& history) : history_(history), durable_(history.base) {
  for (const FileOp& op : history.ops) write_count_ += op.kind == FileOp::Kind::kWrite;
}

void PowerCut::Apply(const FileOp& op) {
  if (op.kind != FileOp::Kind::kSync) {
    pending_.push_back(&op);
    writes_seen_ += op.kind == FileOp::Kind::kWrite;
    // A truncation takes the number of the last write before it: write, truncate, write are
    // numbered 1, 1, 2, so a lost_before of 2 drops the first two.
    pending_numbers_.push_back(writes_seen_);
    return;
  }
  for (const FileOp* w : pending_) ApplyOp(durable_, *w);
  pending_.clear();
  pending_numbers_.clear();
  durable_writes_ = writes_seen_;
}

void PowerCut::MoveTo(size_t n) {
  // The upper bound also keeps the loop below from running past the last op.
  if (n < writes_seen_ || n > write_count_) throw std::logic_error("PowerCut::MoveTo out of order");
  // Take every op up to write n; the syncs after it have not happened yet.
  while (writes_seen_ < n) Apply(history_.ops[next_op_++]);
  // A cut before any write still sees the syncs made before it.
  if (n == 0) {
    while (next_op_ < history_.ops.size() && history_.ops[next_op_].kind == FileOp::Kind::kSync) {
      Apply(history_.ops[next_op_++]);
    }
  }
}

void PowerCut::MoveToEnd() {
  while (next_op_ < history_.ops.size()) Apply(history_.ops[next_op_++]);
}

std::vector<uint8_t> PowerCut::Image(uint64_t seed, size_t lost_before) const {
  std::vector<uint8_t> image = durable_;
  if (seed == 1) return image;
  // The pending ops that may reach the disk.
  std::vector<const FileOp*> pending;
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (pending_numbers_[i] >= lost_before) pending.push_back(pending_[i]);
  }
  if (seed == 0) {
    for (const FileOp* w : pending) ApplyOp(image, *w);
    return image;
  }
  std::mt19937_64 rng(seed);
  // The share to keep is drawn once per image, so some seeds lose nearly everything and others
  // nearly nothing.
  const double keep = std::uniform_real_distribution<double>(0, 1)(rng);
  std::vector<const FileOp*> chosen;
  for (const FileOp* w : pending) {
    if (std::uniform_real_distribution<double>(0, 1)(rng) < keep) chosen.push_back(w);
  }
  // Writes reach the disk in any order, but not across a truncation: each
  // run of writes between truncations is shuffled in its place.
  for (auto begin = chosen.begin(); begin != chosen.end();) {
    // With W1, W2, a truncation and W3 chosen, W1 and W2 may swap, but W3 stays after the
    // truncation.
    auto end = std::find_if(begin, chosen.end(),
                            [](const FileOp* op) { return op->kind == FileOp::Kind::kTruncate; });
    std::shuffle(begin, end, rng);
    begin = end == chosen.end() ? end : end + 1;
  }

  // Which chosen write, if any, is torn.
  size_t torn = chosen.size();
  if (rng() % 2 == 0) {
    std::vector<size_t> candidates;
    for (size_t i = 0; i < chosen.size(); ++i) {
      // Only a write of more than one sector can tear; truncations carry no data and so never
      // qualify.
      if (chosen[i]->data.size() > kSectorSize) candidates.push_back(i);
    }
    if (!candidates.empty()) torn = candidates[rng() % candidates.size()];
  }

  for (size_t i = 0; i < chosen.size(); ++i) {
    const FileOp& w = *chosen[i];
    if (i != torn) {
      ApplyOp(image, w);
      continue;
    }
    // Some sectors reach the disk and some do not: a prefix (the drive
    // stopped midway) or any subset (it wrote out of order).
    const size_t sectors = (w.data.size() + kSectorSize - 1) / kSectorSize;
    std::vector<bool> written(sectors, false);
    if (rng() % 2 == 0) {
      // A candidate has at least 2 sectors, so the modulus is not zero and the last sector is
      // always missing: 1300 bytes make 3 sectors, and the prefix is 1 or 2.
      const size_t prefix = 1 + rng() % (sectors - 1);
      for (size_t s = 0; s < prefix; ++s) written[s] = true;
    } else {
      for (size_t s = 0; s < sectors; ++s) written[s] = rng() % 2 == 0;
    }
    // A write that extends the file may leave the new size with zeros in
    // the sectors that did not make it, or end after its last written sector.
    if (rng() % 2 == 0 && image.size() < w.offset + w.data.size()) {
      image.resize(w.offset + w.data.size(), 0);
    }
    for (size_t s = 0; s < sectors; ++s) {
      if (!written[s]) continue;
      const size_t begin = s * kSectorSize;
      // The last sector may be partial: for 1300 bytes it starts at 1024 and holds 276.
      const size_t n = std::min(kSectorSize, w.data.size() - begin);
      WriteInto(image, w.offset + begin, w.data.data() + begin, n);
    }
  }
  return image;
}

std::string WorkloadKey(uint64_t i, size_t max_len) {
  // splitmix64: its finalizer is a bijection, so distinct i give distinct
  // first 8 bytes.
  auto mix = [](uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  };
  uint64_t head = mix(i + 0x9E3779B97F4A7C15ULL);
  std::string key(8, '\0');
  // Most significant byte first, so keys compared as unsigned bytes sort in the numeric order of
  // head.
  for (int b = 0; b < 8; ++b) key[b] = static_cast<char>(head >> (56 - 8 * b));
  // The remainder runs from 0 to max_len - 8: a max_len of 20 gives 8 to 20 bytes. A max_len below
  // 8 still gives 8, as the distinct head needs them all.
  const size_t length = max_len <= 8 ? 8 : 8 + mix(head) % (max_len - 7);
  std::mt19937_64 rng(head);
  while (key.size() < length) key.push_back(static_cast<char>(rng()));
  return key;
}

}  // namespace qkbt_test
