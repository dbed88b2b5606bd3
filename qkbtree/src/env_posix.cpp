// The file layer on POSIX: pread/pwrite, fdatasync, mmap for views (read-only
// ones of the file for reads, writable ones of the change log), and locks
// that belong to the open file description, not to the process: flock for
// the whole file (LOCK_SH for every handle, LOCK_EX for a writer converting
// a file of an earlier format), and open-file-description record locks
// (F_OFD_SETLK, Linux 3.15 on) for the writer's byte and readers'
// snapshots. fcntl's classic record locks would not do: they belong to the
// process, a second open in the same process would not conflict, and
// closing any descriptor of the file drops them all. A mapping holds the
// description, and with it the locks, until it goes. Where flock is
// emulated with fcntl locks (NFS) that no longer holds, so the files this
// process has open are also kept in a table of its own; where OFD locks are
// missing, a writer takes the whole file exclusively and readers wait for
// it to close, as before snapshots existed.
//
// Files are opened with O_NONBLOCK, so that a FIFO or a device without a
// peer cannot hold the open up; anything but a regular file is then refused,
// and the flag is cleared before the file is used.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "env.h"

namespace qkbt {
namespace {

using FileId = std::pair<dev_t, ino_t>;

// The files that this process holds open, and how: whether a writer has
// one, and how many handles do.
class OpenFiles {
 public:
  // Whether an open for writing (shared false) or reading could take id.
  bool CanTake(FileId id, bool shared) {
    MutexLock lock(mutex_);
    auto it = holders_.find(id);
    return shared || it == holders_.end() || !it->second.writer;
  }
  // Records an open; false when it conflicts with one already recorded.
  bool Take(FileId id, bool shared) {
    MutexLock lock(mutex_);
    Holders& holders = holders_[id];
    if (!shared && holders.writer) {
      if (holders.handles == 0) holders_.erase(id);
      return false;
    }
    holders.writer = holders.writer || !shared;
    ++holders.handles;
    return true;
  }
  void Release(FileId id, bool shared) {
    MutexLock lock(mutex_);
    auto it = holders_.find(id);
    if (it == holders_.end()) return;
    if (!shared) it->second.writer = false;
    if (--it->second.handles == 0) holders_.erase(it);
  }

 private:
  struct Holders {
    bool writer = false;
    int handles = 0;
  };
  Mutex mutex_;
  std::map<FileId, Holders> holders_ GUARDED_BY(mutex_);
};

// Sets (F_RDLCK, F_WRLCK) or clears (F_UNLCK) an open-file-description lock
// on bytes [start, start + length), never waiting; the errno of a refusal,
// or 0.
int SetRangeLock(int fd, short type, uint64_t start, uint64_t length) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(start);
  lock.l_len = static_cast<off_t>(length);
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

OpenFiles& OpenFileTable() {
  static OpenFiles* table = new OpenFiles;  // outlives every static destructor
  return *table;
}

// A shared read-only mapping: it sees the pwrite calls of any descriptor of
// the file as they are made.
class PosixFileView final : public FileView {
 public:
  PosixFileView(void* base, size_t length)
      : FileView(static_cast<const uint8_t*>(base), length), base_(base) {}
  ~PosixFileView() override { ::munmap(base_, size()); }
  PosixFileView(const PosixFileView&) = delete;
  PosixFileView& operator=(const PosixFileView&) = delete;

 private:
  void* base_;
};

// A shared writable mapping of a page-aligned range that holds the view's
// bytes: its stores are the file's bytes in the page cache, as a pwrite's
// are, and fdatasync writes the pages they dirtied with the others.
class PosixWritableView final : public WritableFileView {
 public:
  PosixWritableView(void* base, size_t length, size_t lead, uint64_t size)
      : WritableFileView(static_cast<uint8_t*>(base) + lead, size), base_(base), length_(length) {}
  ~PosixWritableView() override { ::munmap(base_, length_); }
  PosixWritableView(const PosixWritableView&) = delete;
  PosixWritableView& operator=(const PosixWritableView&) = delete;

 private:
  void* base_;
  size_t length_;
};

class PosixFile final : public File {
 public:
  PosixFile(int fd, FileId id, std::string path, bool shared, bool exclusive)
      : fd_(fd), id_(id), path_(std::move(path)), shared_(shared), exclusive_(exclusive) {}
  ~PosixFile() override { Close(); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  Status ReadAt(uint64_t offset, uint8_t* buf, size_t n, size_t* read) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, buf + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail("read", errno);
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    *read = done;
    return Status::kOk;
  }

  Status WriteAt(uint64_t offset, const uint8_t* buf, size_t n) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pwrite(fd_, buf + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail("write", errno);
      }
      done += static_cast<size_t>(r);
    }
    return Status::kOk;
  }

  Status Sync() override {
#if defined(__APPLE__)
    // Only F_FULLFSYNC reaches the disk on macOS.
    if (::fcntl(fd_, F_FULLFSYNC) == 0) return Status::kOk;
#endif
#if defined(__linux__)
    if (::fdatasync(fd_) == 0) return Status::kOk;
#else
    if (::fsync(fd_) == 0) return Status::kOk;
#endif
    return Fail("sync", errno);
  }

  Status Size(uint64_t* size) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Fail("examine", errno);
    *size = static_cast<uint64_t>(st.st_size);
    return Status::kOk;
  }

  Status Truncate(uint64_t size) override {
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return Fail("truncate", errno);
    }
    return Status::kOk;
  }

  std::unique_ptr<FileView> Map(uint64_t size, uint64_t reserve) override {
    // A mapping may reach past the file's end (only touching those bytes
    // faults), so the reserve is mapped at once: the file grows into it.
    const uint64_t length = reserve > size ? reserve : size;
    if (length == 0 || length > SIZE_MAX) return nullptr;
    void* base = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd_, 0);
    if (base == MAP_FAILED) return nullptr;
    auto* view = new (std::nothrow) PosixFileView(base, static_cast<size_t>(length));
    if (view == nullptr) ::munmap(base, static_cast<size_t>(length));
    return std::unique_ptr<FileView>(view);
  }

  std::unique_ptr<WritableFileView> MapWritable(uint64_t offset, uint64_t size) override {
    // Only inside the file: a store past its end would fault.
    struct stat st;
    if (size == 0 || ::fstat(fd_, &st) != 0) return nullptr;
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);
    if (offset > file_size || size > file_size - offset) return nullptr;
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t start = offset / page * page;
    const uint64_t length = offset - start + size;
    if (length > SIZE_MAX) return nullptr;
    void* base = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ | PROT_WRITE, MAP_SHARED,
                        fd_, static_cast<off_t>(start));
    if (base == MAP_FAILED) return nullptr;
    auto* view = new (std::nothrow) PosixWritableView(base, static_cast<size_t>(length),
                                                      static_cast<size_t>(offset - start), size);
    if (view == nullptr) ::munmap(base, static_cast<size_t>(length));
    return std::unique_ptr<WritableFileView>(view);
  }

  Status HoldSnapshot(uint64_t txn) override {
    if (exclusive_ || txn >= kMaxSnapshotTxn) return Status::kOk;  // nobody else reads
    const int error = SetRangeLock(fd_, F_RDLCK, kSnapshotLockBase + txn, 1);
    // Without OFD locks a writer holds the whole file, so no writer is
    // beside this reader: nothing to announce.
    if (error == 0 || error == EINVAL) return Status::kOk;
    return error == EAGAIN || error == EACCES ? Status::kInUse : Fail("lock", error);
  }

  void ReleaseSnapshot(uint64_t txn) override {
    if (!exclusive_ && txn < kMaxSnapshotTxn) {
      SetRangeLock(fd_, F_UNLCK, kSnapshotLockBase + txn, 1);
    }
  }

  bool SnapshotsHeld(uint64_t first, uint64_t last) override {
    if (exclusive_) return false;
    last = std::min(last, kMaxSnapshotTxn - 1);
    if (first > last) return false;
    // F_OFD_GETLK takes nothing: it describes a lock that would conflict
    // with a write lock on the range, held by another description, or
    // answers F_UNLCK.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(kSnapshotLockBase + first);
    lock.l_len = static_cast<off_t>(last - first + 1);
    while (::fcntl(fd_, F_OFD_GETLK, &lock) != 0) {
      if (errno != EINTR) return true;
    }
    return lock.l_type != F_UNLCK;
  }

  bool WriterPresent() override {
    if (!shared_) return false;  // this handle is the writer
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(kWriterLockByte);
    lock.l_len = 1;
    while (::fcntl(fd_, F_OFD_GETLK, &lock) != 0) {
      if (errno != EINTR) return false;
    }
    return lock.l_type != F_UNLCK;
  }

  Status LockWholeFile() override {
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      // A refused conversion may have let go of the shared lock; the caller
      // gives the file up.
      return error == EWOULDBLOCK ? Status::kInUse : Fail("lock", error);
    }
    exclusive_ = true;
    return Status::kOk;
  }

  Status RemoveAndClose() override {
    // Unlinked while the exclusive lock is held: an opener that got the
    // name before sees, once it has the lock, that the name is gone (see
    // OpenLocked) and does not use the orphan.
    const Status s = ::unlink(path_.c_str()) == 0 ? Status::kOk : Fail("remove", errno);
    Close();
    return s;
  }

 private:
  void Close() {
    if (fd_ < 0) return;
    // Closing the descriptor also releases the flock.
    ::close(fd_);
    fd_ = -1;
    OpenFileTable().Release(id_, shared_);
  }

  // Snapshot bytes run from kSnapshotLockBase up to the largest offset.
  static constexpr uint64_t kMaxSnapshotTxn = (uint64_t{1} << 62) - (uint64_t{1} << 33);

  int fd_;
  FileId id_;
  std::string path_;
  bool shared_;     // a reader's handle
  bool exclusive_;  // the whole file is this handle's: no snapshot to announce or probe
};

// Opens path as mode says, without waiting for a peer (O_NONBLOCK); the
// descriptor, or -1 with errno set.
int OpenDescriptor(const std::string& path, OpenMode mode, bool* created) {
  *created = false;
  const int access = (mode == OpenMode::kReadOnly ? O_RDONLY : O_RDWR) | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(path.c_str(), access);
  if (fd < 0 && errno == ENOENT && mode == OpenMode::kCreate) {
    fd = ::open(path.c_str(), access | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      *created = true;
    } else if (errno == EEXIST) {
      fd = ::open(path.c_str(), access);  // lost a race to create
    }
  }
  return fd;
}

// Checks that fd is a regular file (not a directory, FIFO, socket or
// device), then makes its reads and writes blocking again; *st is what
// fstat said. Gives the reason in *cause otherwise.
Status UseAsRegularFile(int fd, struct stat* st, Cause* cause) {
  if (::fstat(fd, st) != 0) {
    *cause = Cause{"examine", errno};
    return Status::kIoError;
  }
  if (!S_ISREG(st->st_mode)) {
    *cause = Cause{"open", S_ISDIR(st->st_mode) ? EISDIR : EINVAL};
    return Status::kIoError;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    *cause = Cause{"open", errno};
    return Status::kIoError;
  }
  return Status::kOk;
}

class PosixEnv final : public Env {
 public:
  bool Exists(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  Status OpenLocked(const std::string& path, OpenMode mode, std::unique_ptr<File>* file,
                    bool* created, Cause* cause) override {
    const bool shared = mode == OpenMode::kReadOnly;
    // The PosixFile's copy of the name, made before a descriptor exists that
    // a failed copy would leak.
    std::string own_path;
    try {
      own_path = path;
    } catch (const std::bad_alloc&) {
      return Status::kNoMemory;
    }
    // Opens in this process take turns, so that a descriptor that loses a
    // race for the table below is never closed while another thread's
    // descriptor of the same file holds the lock: where locks are fcntl
    // locks underneath, closing any descriptor of a file drops them all.
    // Nothing in here waits: the open does not block, nor does the lock.
    std::lock_guard<std::mutex> turn(open_mutex_);
    // The file may be removed (by a creation that failed) between opening
    // and locking it; then the name is looked up again, a few times.
    for (int attempt = 0; attempt < 3; ++attempt) {
      // Refuse a file this process holds before opening it at all, for the
      // same reason.
      struct stat before;
      if (::stat(path.c_str(), &before) == 0 &&
          !OpenFileTable().CanTake({before.st_dev, before.st_ino}, shared)) {
        return Status::kInUse;
      }
      const int fd = OpenDescriptor(path, mode, created);
      if (fd < 0) {
        *cause = Cause{"open", errno};
        return Status::kIoError;
      }
      struct stat st;
      const Status usable = UseAsRegularFile(fd, &st, cause);
      if (usable != Status::kOk) {
        ::close(fd);
        return usable;
      }
      const FileId id{st.st_dev, st.st_ino};
      bool taken = false;
      try {
        taken = OpenFileTable().Take(id, shared);
      } catch (const std::bad_alloc&) {
        ::close(fd);
        return Status::kNoMemory;
      }
      if (!taken) {
        ::close(fd);  // the file was replaced by one this process holds
        return Status::kInUse;
      }
      auto release = [&]() {
        ::close(fd);
        OpenFileTable().Release(id, shared);
      };
      // Every handle holds the whole file shared, which keeps out writers
      // of builds that know no snapshots (they lock it exclusively).
      bool exclusive = false;
      while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        release();
        if (error == EWOULDBLOCK) return Status::kInUse;
        *cause = Cause{"lock", error};
        return Status::kIoError;
      }
      if (!shared) {
        // One writer: its byte, exclusively. Without OFD locks, the whole
        // file instead, as before readers could share it with a writer.
        int error = SetRangeLock(fd, F_WRLCK, kWriterLockByte, 1);
        if (error == EINVAL) {
          error = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
          if (error == EWOULDBLOCK) error = EAGAIN;
          exclusive = error == 0;
        }
        if (error != 0) {
          release();
          if (error == EAGAIN || error == EACCES) return Status::kInUse;
          *cause = Cause{"lock", error};
          return Status::kIoError;
        }
      }
      // Locked: is the name still this file?
      struct stat now;
      if (::stat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        release();
        continue;
      }
      file->reset(new (std::nothrow) PosixFile(fd, id, std::move(own_path), shared, exclusive));
      if (*file == nullptr) {
        release();
        return Status::kNoMemory;
      }
      return Status::kOk;
    }
    return Status::kInUse;
  }

  Status SyncParentDirectory(const std::string& path, Cause* cause) override {
    std::string dir = ".";
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos) dir = (slash == 0) ? "/" : path.substr(0, slash);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      *cause = Cause{"open the folder of", errno};
      return Status::kIoError;
    }
    const int rc = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (rc == 0) return Status::kOk;
    *cause = Cause{"sync the folder of", error};
    return Status::kIoError;
  }

 private:
  std::mutex open_mutex_;
};

}  // namespace

std::string OsErrorText(int os_error) { return std::strerror(os_error); }

void SetLastOsError(int os_error) { errno = os_error; }

Env* DefaultEnv() {
  static PosixEnv env;
  return &env;
}

}  // namespace qkbt
