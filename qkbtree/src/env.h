// The file layer: every operating-system call the library makes goes through
// these two interfaces, one implementation per platform (env_posix.cpp,
// env_win32.cpp). Tests substitute their own to simulate crashes, power cuts
// and I/O errors.
//
// A failure keeps its cause: which operation failed and the operating
// system's error code (errno on POSIX, GetLastError() on Windows), so that
// a user is told "cannot open BTREE.NDX: Permission denied", not only that
// an I/O error happened.
#ifndef QKBTREE_SRC_ENV_H
#define QKBTREE_SRC_ENV_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "mutex.h"
#include "status.h"
#include "thread_annotations.h"

namespace qkbt {

// Why a file operation failed.
struct Cause {
  const char* operation = nullptr;  // "open", "lock", "read", "write", "sync", ...; null: none
  int os_error = 0;                 // errno / GetLastError(); 0 when the system gave none
};

// The system's text for an error code ("Permission denied").
std::string OsErrorText(int os_error);
// Leaves an error code where the platform's callers look for the last one
// (errno / SetLastError), for users of the C interface.
void SetLastOsError(int os_error);

// A read-only view of a file's first size() bytes, mapped into memory. It
// shows what the file holds now, the writes of its own File included (the
// system's page cache is shared), and stays valid after the File closes;
// unmapped when it goes. Reading a byte past the file's end faults (SIGBUS
// on POSIX), so a reader keeps to what the file is known to hold.
class FileView {
 public:
  virtual ~FileView() = default;
  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

 protected:
  FileView(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}

 private:
  const uint8_t* data_;
  uint64_t size_;
};

// A writable view of bytes [offset, offset + size) of a file, mapped shared:
// a store into data() is in the system's page cache at once, as the bytes of
// a WriteAt are, so it outlives the process (a kill loses nothing) and every
// other view and ReadAt of the file sees it. The range lies inside the file
// (a store past the file's end would fault: SIGBUS on POSIX), and the file's
// Sync is not promised to make the stores durable (on Windows only
// FlushViewOfFile does, for a view still mapped). Unmapped when it goes; while
// it exists, Windows refuses to cut the file short.
class WritableFileView {
 public:
  virtual ~WritableFileView() = default;
  uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }
  // Hands the stores made through the view to the file, so that the file's
  // Sync covers them: nothing to do on POSIX, where the view's pages are the
  // file's page cache; FlushViewOfFile on Windows. false when it fails.
  virtual bool Flush() { return true; }

 protected:
  WritableFileView(uint8_t* data, uint64_t size) : data_(data), size_(size) {}

 private:
  uint8_t* data_;
  uint64_t size_;
};

// Where the locks lie (see File::HoldSnapshot).
constexpr uint64_t kWholeFileLockByte = uint64_t{1} << 62;
constexpr uint64_t kWriterLockByte = kWholeFileLockByte + 1;
constexpr uint64_t kSnapshotLockBase = kWholeFileLockByte + (uint64_t{1} << 32);

// An open index file, locked for this handle: one writer and any number of
// readers share it (see HoldSnapshot).
class File {
 public:
  virtual ~File() = default;

  // Reads n bytes at offset into buf. Stores how many bytes were read in
  // *read: fewer than n only at the end of the file.
  virtual Status ReadAt(uint64_t offset, uint8_t* buf, size_t n, size_t* read) = 0;
  // Writes n bytes at offset, extending the file when needed.
  virtual Status WriteAt(uint64_t offset, const uint8_t* buf, size_t n) = 0;
  // Makes every write made so far durable (data and the file's size).
  virtual Status Sync() = 0;
  virtual Status Size(uint64_t* size) = 0;
  // Cuts the file to size bytes (size is at most its length). A writer cuts
  // the free pages at the end of the file after a synced commit, and a
  // failed creation leaves a file that existed at its old length. Readers
  // of the file, in this process or another, must expect it to shrink.
  virtual Status Truncate(uint64_t size) = 0;
  // Removes the file from its folder, then releases it: only for a file this
  // handle created and still holds exclusively, so that no other opener can
  // have taken it in between. The File must not be used afterwards.
  virtual Status RemoveAndClose() = 0;

  // Maps the file read-only: a view of at least its first `size` bytes
  // and at most `reserve` (the part past the file's end, where the system
  // allows one, takes the file's growth without a new view). Null when the
  // file layer cannot map or the system refuses: then the caller reads
  // with ReadAt, which is always right, only slower.
  virtual std::unique_ptr<FileView> Map(uint64_t size, uint64_t reserve) {
    (void)size;
    (void)reserve;
    return nullptr;
  }

  // Maps bytes [offset, offset + size) of the file for writing. Null when
  // the range does not lie inside the file, the file layer cannot map, the
  // file is open for reading only or the system refuses: then the caller
  // writes with WriteAt.
  virtual std::unique_ptr<WritableFileView> MapWritable(uint64_t offset, uint64_t size) {
    (void)offset;
    (void)size;
    return nullptr;
  }

  // Sharing the file between one writer and readers, with no file beside
  // it: every handle holds the whole file shared, the writer also byte
  // kWriterLockByte exclusively, and a reader announces the state it reads
  // with a shared lock on byte kSnapshotLockBase + txn (txn: the commit
  // number of that state's meta), which the writer probes before it reuses
  // pages that state may read or cuts the file under it. Every lock lies at
  // byte 2^62 or beyond, past any index's data (Windows locks are mandatory
  // on the bytes they cover). No call here waits. The defaults suit a file
  // layer that one handle at a time uses (tests' in-memory files).

  // Announces that this handle reads the state of commit txn. kInUse when
  // the lock is refused for the moment (on Windows, a writer's probe holds
  // the byte): try again; kIoError when the system refuses it.
  virtual Status HoldSnapshot(uint64_t txn) {
    (void)txn;
    return Status::kOk;
  }
  // Lets go of a snapshot that HoldSnapshot took.
  virtual void ReleaseSnapshot(uint64_t txn) { (void)txn; }
  // Whether a handle other than this one holds a snapshot of a commit in
  // [first, last] (first <= last). true when the system cannot tell: a
  // page is then kept, which is always safe.
  virtual bool SnapshotsHeld(uint64_t first, uint64_t last) {
    (void)first;
    (void)last;
    return false;
  }
  // Whether a writer has the file open (another handle holds the writer's
  // byte). false when the system cannot tell.
  virtual bool WriterPresent() { return false; }
  // Takes the whole file exclusively, for a writer that converts a file of
  // an earlier format, which builds that know no snapshots may be reading:
  // kInUse when any other handle has the file open.
  virtual Status LockWholeFile() { return Status::kOk; }

  // The cause of the last failed call on this file. Reads of one file
  // from several threads at once may fail at once: each failure's cause is
  // recorded whole, under a mutex, and this gives the last one.
  Cause last_cause() const {
    MutexLock lock(cause_mutex_);
    return cause_;
  }

 protected:
  // Records a cause that a file this one passes calls on gave.
  void SetCause(const Cause& cause) {
    MutexLock lock(cause_mutex_);
    cause_ = cause;
  }
  // Records a failure's cause; gives kIoError.
  Status Fail(const char* operation, int os_error) {
    SetCause(Cause{operation, os_error});
    return Status::kIoError;
  }

 private:
  mutable Mutex cause_mutex_;
  Cause cause_ GUARDED_BY(cause_mutex_);
};

// A File that passes every call on to another one it owns, with the cause
// of a failure; a layer over a file overrides only the calls it changes.
class FileWrapper : public File {
 public:
  explicit FileWrapper(std::unique_ptr<File> file) : file_(std::move(file)) {}

  File* inner() const { return file_.get(); }

  Status ReadAt(uint64_t offset, uint8_t* buf, size_t n, size_t* read) override {
    return Pass(file_->ReadAt(offset, buf, n, read));
  }
  Status WriteAt(uint64_t offset, const uint8_t* buf, size_t n) override {
    return Pass(file_->WriteAt(offset, buf, n));
  }
  Status Sync() override { return Pass(file_->Sync()); }
  Status Size(uint64_t* size) override { return Pass(file_->Size(size)); }
  Status Truncate(uint64_t size) override { return Pass(file_->Truncate(size)); }
  Status RemoveAndClose() override { return Pass(file_->RemoveAndClose()); }
  std::unique_ptr<FileView> Map(uint64_t size, uint64_t reserve) override {
    return file_->Map(size, reserve);
  }
  std::unique_ptr<WritableFileView> MapWritable(uint64_t offset, uint64_t size) override {
    return file_->MapWritable(offset, size);
  }
  Status HoldSnapshot(uint64_t txn) override { return Pass(file_->HoldSnapshot(txn)); }
  void ReleaseSnapshot(uint64_t txn) override { file_->ReleaseSnapshot(txn); }
  bool SnapshotsHeld(uint64_t first, uint64_t last) override {
    return file_->SnapshotsHeld(first, last);
  }
  bool WriterPresent() override { return file_->WriterPresent(); }
  Status LockWholeFile() override { return Pass(file_->LockWholeFile()); }

 protected:
  // s, with the cause of the wrapped file's failure when it failed.
  Status Pass(Status s) {
    if (s != Status::kOk) SetCause(file_->last_cause());
    return s;
  }

 private:
  std::unique_ptr<File> file_;
};

// How OpenLocked opens a file.
enum class OpenMode {
  kReadWrite,  // an existing file, for reading and writing: the writer's lock
  kCreate,     // the same, creating the file (empty) when it does not exist
  kReadOnly,   // an existing file, for reading only: a reader's lock
};

class Env {
 public:
  virtual ~Env() = default;

  // Whether a file of that name exists.
  virtual bool Exists(const std::string& path) = 0;

  // Opens the file as mode says and locks it (see File::HoldSnapshot). A
  // writer's lock conflicts with another writer's, from this process or
  // another, and with a whole-file lock (File::LockWholeFile, or a build
  // that knows no snapshots); a reader's only with a whole-file lock. Gives
  // kInUse when the lock is held elsewhere, and then the file is not
  // changed; kIoError with *cause set when the system refuses. *created
  // tells whether this call created the file (kCreate only).
  virtual Status OpenLocked(const std::string& path, OpenMode mode, std::unique_ptr<File>* file,
                            bool* created, Cause* cause) = 0;

  // Makes the directory entry of a newly created file durable.
  virtual Status SyncParentDirectory(const std::string& path, Cause* cause) = 0;
};

// The platform's file layer; lives as long as the process.
Env* DefaultEnv();

}  // namespace qkbt

#endif  // QKBTREE_SRC_ENV_H
