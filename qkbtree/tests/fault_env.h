// A file layer in memory for crash-safety tests.
//
// FaultEnv implements Env and File over byte vectors. It records, per file,
// the contents when its history began and every write and sync since, so a
// test can rebuild what a disk could hold had the power failed at any instant
// (PowerCut). It can also make the Nth write or sync fail (with EIO as the
// cause), and it enforces the locking rule: one writer, or any number of
// readers, per path. A file opened read-only refuses writes and syncs, and
// they are counted all the same, so a test sees any attempt. A truncation is
// recorded as writes are (it is not counted among them): a power cut before
// the next sync may or may not have made it, and writes do not pass it.
//
// Also here: the workload helpers the crash tests share (reproducible keys,
// the scale of a run under sanitizers).
#ifndef QKBTREE_TESTS_FAULT_ENV_H
#define QKBTREE_TESTS_FAULT_ENV_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "env.h"

namespace qkbt_test {

// The unit a disk writes atomically; a torn write keeps some of these.
constexpr size_t kSectorSize = 512;

// One recorded operation on a file.
struct FileOp {
  enum class Kind { kWrite, kSync, kTruncate };
  Kind kind = Kind::kWrite;
  uint64_t offset = 0;        // writes; a truncation's new size
  std::vector<uint8_t> data;  // writes only
};

// A file's recorded past: its contents when the history began (creation, or
// SetContents) and every successful write and sync since, in order.
struct FileHistory {
  std::vector<uint8_t> base;
  std::vector<FileOp> ops;
};

class FaultEnv final : public qkbt::Env {
 public:
  FaultEnv() = default;
  // Files opened through this env must be closed before it goes.
  ~FaultEnv() override = default;
  FaultEnv(const FaultEnv&) = delete;
  FaultEnv& operator=(const FaultEnv&) = delete;

  bool Exists(const std::string& path) override;
  qkbt::Status OpenLocked(const std::string& path, qkbt::OpenMode mode,
                          std::unique_ptr<qkbt::File>* file, bool* created,
                          qkbt::Cause* cause) override;
  qkbt::Status SyncParentDirectory(const std::string& path, qkbt::Cause* cause) override;

  // Makes path hold bytes, as if on stable storage, and starts its history
  // anew. The file must not be open.
  void SetContents(const std::string& path, std::vector<uint8_t> bytes);
  // What the operating system would show: every successful write applied.
  std::vector<uint8_t> Contents(const std::string& path) const;
  const FileHistory& History(const std::string& path) const;
  // Whether any handle, writer or reader, has path open.
  bool IsOpen(const std::string& path) const;
  // Lets read-only handles open beside a writer, announcing the states they
  // read as the system's file layer does (File::HoldSnapshot). Off: one
  // writer or any readers, never both.
  void ShareFiles() { share_ = true; }

  // Writes and syncs attempted through this env so far (failed ones too).
  uint64_t writes() const { return writes_; }
  // Bytes read through this env so far.
  uint64_t bytes_read() const { return bytes_read_; }
  uint64_t syncs() const { return syncs_; }

  // Makes the write that brings writes() to n fail with kIoError. Of that
  // write, the first applied_bytes reach the file (a write cut short).
  void FailWrite(uint64_t n, size_t applied_bytes = 0) {
    fail_write_ = n;
    fail_write_applied_ = applied_bytes;
  }
  // Makes the sync that brings syncs() to n fail with kIoError; the writes
  // before it stay in the file, as they would in the system's cache.
  void FailSync(uint64_t n) { fail_sync_ = n; }
  // Stops the process at the write (or sync) that brings writes() (or
  // syncs()) to n, as a kill there would: that call and every write, sync,
  // truncation and removal after it fail with kIoError and change nothing,
  // until Revive(). The writes before it stay in the file, as they would in
  // the system's cache, and so does a sync that was made.
  void KillAtWrite(uint64_t n) { kill_write_ = n; }
  void KillAtSync(uint64_t n) { kill_sync_ = n; }
  bool killed() const { return killed_; }
  // A new process: every call works again.
  void Revive() {
    killed_ = false;
    kill_write_ = 0;
    kill_sync_ = 0;
  }

 private:
  struct FileState {
    std::vector<uint8_t> contents;
    FileHistory history;
    bool writer = false;                // open for writing
    int readers = 0;                    // open for reading only
    std::multiset<uint64_t> snapshots;  // the states readers announced (File::HoldSnapshot)
  };
  class FaultFile;

  std::map<std::string, std::shared_ptr<FileState>> files_;
  uint64_t writes_ = 0;
  uint64_t bytes_read_ = 0;
  uint64_t syncs_ = 0;
  uint64_t fail_write_ = 0;
  size_t fail_write_applied_ = 0;
  uint64_t fail_sync_ = 0;
  uint64_t kill_write_ = 0;
  uint64_t kill_sync_ = 0;
  bool killed_ = false;
  bool share_ = false;
};

// Rebuilds, from a file's history, the images a power cut can leave.
//
// The instant of the cut is "right after write n" (n counts the writes of
// the history from 1; 0 is before the first): every sync made before that
// write has taken effect, none made after it. Writes since the last such sync
// are pending: the disk may have any of them, in any order, and one may be
// torn (only some of its sectors on disk).
class PowerCut {
 public:
  explicit PowerCut(const FileHistory& history);

  size_t WriteCount() const { return write_count_; }
  // Moves to the instant right after write n. n never decreases.
  void MoveTo(size_t n);
  // Moves past the whole history, trailing syncs included.
  void MoveToEnd();

  // Writes made before the last sync in effect: those are on the disk.
  size_t DurableWrites() const { return durable_writes_; }
  size_t PendingCount() const { return pending_.size(); }

  // An image the disk may hold after a power cut at this instant, chosen by
  // seed. Seed 0: every pending write reached the disk, in order (what a
  // killed process leaves). Seed 1: none did. Other seeds: a random subset in
  // a random order, and in half of them one multi-sector write is torn.
  // lost_before: the pending writes (and truncations) before write number
  // lost_before never reach the disk, whatever the seed (a process killed
  // inside a sync, the next one's writes reaching the disk without them).
  std::vector<uint8_t> Image(uint64_t seed, size_t lost_before = 0) const;

 private:
  void Apply(const FileOp& op);
  const FileHistory& history_;
  size_t write_count_ = 0;
  size_t next_op_ = 0;      // the first op not yet taken into account
  size_t writes_seen_ = 0;  // writes among ops [0, next_op_)
  size_t durable_writes_ = 0;
  std::vector<uint8_t> durable_;
  std::vector<const FileOp*> pending_;
  std::vector<size_t> pending_numbers_;  // for each pending op, the writes before it and it
};

// A reproducible test key for insert number i: 8 to max_len bytes of any
// value. Distinct i give distinct keys (the first 8 bytes are a bijection
// of i), and the keys come in random order.
std::string WorkloadKey(uint64_t i, size_t max_len);

// True in builds with AddressSanitizer, where runs are scaled down.
constexpr bool kSanitizedBuild =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

}  // namespace qkbt_test

#endif  // QKBTREE_TESTS_FAULT_ENV_H
