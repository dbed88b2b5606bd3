// The file layer on Win32: ReadFile/WriteFile at an explicit offset,
// FlushFileBuffers for a sync, and LockFileEx for the single-writer lock.
// Every Windows call the library makes is in this file.
//
// The lock. Windows byte-range locks belong to the handle, so a second
// handle of the same process conflicts too, as on POSIX with flock. They are
// also mandatory: a locked byte cannot be read through any other handle. The
// lock therefore covers one byte far past any page an index can have (the
// largest index is below 2^44 bytes), so it guards the file against a second
// index handle without keeping other programs (a backup, `qkbt check`) from
// reading it. Every lock on an index file, shared or exclusive, must use
// this byte.
#include <windows.h>

#include <new>

#include "env.h"

namespace qkbt {
namespace {

constexpr uint64_t kLockOffset = uint64_t{1} << 62;

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return ov;
}

// Takes the exclusive lock on the lock byte without waiting.
Status LockExclusive(HANDLE h) {
  OVERLAPPED ov = At(kLockOffset);
  if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    return Status::kOk;
  }
  return ::GetLastError() == ERROR_LOCK_VIOLATION ? Status::kInUse : Status::kIoError;
}

class Win32File final : public File {
 public:
  explicit Win32File(HANDLE h) : h_(h) {}
  ~Win32File() override {
    // Locks do not reliably go with the handle at once: release it first.
    OVERLAPPED ov = At(kLockOffset);
    ::UnlockFileEx(h_, 0, 1, 0, &ov);
    ::CloseHandle(h_);
  }
  Win32File(const Win32File&) = delete;
  Win32File& operator=(const Win32File&) = delete;

  Status ReadAt(uint64_t offset, uint8_t* buf, size_t n, size_t* read) override {
    size_t done = 0;
    while (done < n) {
      OVERLAPPED ov = At(offset + done);
      DWORD got = 0;
      if (!::ReadFile(h_, buf + done, Chunk(n - done), &got, &ov)) {
        if (::GetLastError() == ERROR_HANDLE_EOF) break;
        return Status::kIoError;
      }
      if (got == 0) break;
      done += got;
    }
    *read = done;
    return Status::kOk;
  }

  Status WriteAt(uint64_t offset, const uint8_t* buf, size_t n) override {
    size_t done = 0;
    while (done < n) {
      OVERLAPPED ov = At(offset + done);
      DWORD put = 0;
      if (!::WriteFile(h_, buf + done, Chunk(n - done), &put, &ov) || put == 0) {
        return Status::kIoError;
      }
      done += put;
    }
    return Status::kOk;
  }

  Status Sync() override { return ::FlushFileBuffers(h_) ? Status::kOk : Status::kIoError; }

  Status Size(uint64_t* size) override {
    LARGE_INTEGER li;
    if (!::GetFileSizeEx(h_, &li)) return Status::kIoError;
    *size = static_cast<uint64_t>(li.QuadPart);
    return Status::kOk;
  }

 private:
  // One ReadFile or WriteFile moves at most a DWORD's worth of bytes.
  static DWORD Chunk(size_t n) { return n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n); }

  HANDLE h_;
};

class Win32Env final : public Env {
 public:
  bool Exists(const std::string& path) override {
    return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  Status OpenLocked(const std::string& path, bool create, std::unique_ptr<File>* file) override {
    // Other handles may open the file (sharing read and write), so that a
    // second index handle reaches the lock and gets kInUse, as on POSIX.
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      // Another program holding the file without sharing it is a user too.
      return ::GetLastError() == ERROR_SHARING_VIOLATION ? Status::kInUse : Status::kIoError;
    }
    // Only a plain disk file is an index (not a device, pipe or console).
    if (::GetFileType(h) != FILE_TYPE_DISK) {
      ::CloseHandle(h);
      return Status::kIoError;
    }
    Status s = LockExclusive(h);
    if (s != Status::kOk) {
      ::CloseHandle(h);
      return s;
    }
    file->reset(new (std::nothrow) Win32File(h));
    if (*file == nullptr) {
      OVERLAPPED ov = At(kLockOffset);
      ::UnlockFileEx(h, 0, 1, 0, &ov);
      ::CloseHandle(h);
      return Status::kNoMemory;
    }
    return Status::kOk;
  }

  // Win32 has no call that makes a directory entry durable for an ordinary
  // user (a directory handle cannot be flushed without write access to it);
  // NTFS journals the entry itself, and the file's FlushFileBuffers writes
  // its size and allocation.
  Status SyncParentDirectory(const std::string& /*path*/) override { return Status::kOk; }
};

}  // namespace

Env* DefaultEnv() {
  static Win32Env env;
  return &env;
}

}  // namespace qkbt
