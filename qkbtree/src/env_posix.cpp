// The file layer on POSIX: pread/pwrite, fdatasync, and flock for the
// single-writer lock. flock locks belong to the open file description, so a
// second open in the same process conflicts too, unlike fcntl record locks.
// Where flock is emulated with fcntl locks (NFS), that no longer holds, so
// the files this process has open are also kept in a table of its own.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <mutex>
#include <set>
#include <utility>

#include "env.h"

namespace qkbt {
namespace {

using FileId = std::pair<dev_t, ino_t>;

// The files that this process holds locked.
class OpenFiles {
 public:
  bool Add(FileId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_.insert(id).second;
  }
  bool Has(FileId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_.count(id) != 0;
  }
  void Remove(FileId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.erase(id);
  }

 private:
  std::mutex mutex_;
  std::set<FileId> ids_;
};

OpenFiles& OpenFileTable() {
  static OpenFiles* table = new OpenFiles;  // outlives every static destructor
  return *table;
}

class PosixFile final : public File {
 public:
  PosixFile(int fd, FileId id) : fd_(fd), id_(id) {}
  ~PosixFile() override {
    // Closing the descriptor also releases the flock.
    ::close(fd_);
    OpenFileTable().Remove(id_);
  }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  Status ReadAt(uint64_t offset, uint8_t* buf, size_t n, size_t* read) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, buf + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Status::kIoError;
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
        return Status::kIoError;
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
    return Status::kIoError;
  }

  Status Size(uint64_t* size) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Status::kIoError;
    *size = static_cast<uint64_t>(st.st_size);
    return Status::kOk;
  }

 private:
  int fd_;
  FileId id_;
};

class PosixEnv final : public Env {
 public:
  bool Exists(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  Status OpenLocked(const std::string& path, bool create, std::unique_ptr<File>* file) override {
    // Refuse a file this process holds before opening it at all: where locks
    // are fcntl locks underneath, closing a second descriptor of the file
    // would drop the first one's lock.
    struct stat before;
    if (::stat(path.c_str(), &before) == 0 && OpenFileTable().Has({before.st_dev, before.st_ino})) {
      return Status::kInUse;
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 && errno == EEXIST) {
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);  // lost a race to create
      }
    }
    if (fd < 0) return Status::kIoError;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Status::kIoError;
    }
    const FileId id{st.st_dev, st.st_ino};
    bool added = false;
    try {
      added = OpenFileTable().Add(id);
    } catch (const std::bad_alloc&) {
      ::close(fd);
      return Status::kNoMemory;
    }
    if (!added) {
      ::close(fd);  // only a race with another thread of ours gets here
      return Status::kInUse;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      Status s = (errno == EWOULDBLOCK) ? Status::kInUse : Status::kIoError;
      ::close(fd);
      OpenFileTable().Remove(id);
      return s;
    }
    file->reset(new (std::nothrow) PosixFile(fd, id));
    if (*file == nullptr) {
      ::close(fd);
      OpenFileTable().Remove(id);
      return Status::kNoMemory;
    }
    return Status::kOk;
  }

  Status SyncParentDirectory(const std::string& path) override {
    std::string dir = ".";
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos) dir = (slash == 0) ? "/" : path.substr(0, slash);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Status::kIoError;
    int rc = ::fsync(fd);
    ::close(fd);
    return rc == 0 ? Status::kOk : Status::kIoError;
  }
};

}  // namespace

Env* DefaultEnv() {
  static PosixEnv env;
  return &env;
}

}  // namespace qkbt
