// The file layer on Win32: ReadFile/WriteFile at an explicit offset,
// FlushFileBuffers for a sync, file mappings for views (read-only ones of the
// file for reads, writable ones of the change log), and LockFileEx for the
// locks. Every Windows call the library makes is in this file; a failure's
// cause carries GetLastError()'s code.
//
// The locks. Windows byte-range locks belong to the handle, so a second
// handle of the same process conflicts too, as on POSIX with flock and OFD
// locks. They are also mandatory: a locked byte cannot be read through any
// other handle. Every lock therefore lies at byte 2^62 or beyond, far past
// any page an index can have (the largest index is below 2^44 bytes), so the
// locks guard the file against a second writer without keeping other
// programs (a backup, `qkbt check`) from reading it. The bytes are those of
// env.h: every handle holds kWholeFileLockByte shared (a writer of a build
// that knows no snapshots takes it exclusively), a writer also holds
// kWriterLockByte exclusively, and a reader holds kSnapshotLockBase + txn
// shared for the state it reads. Windows has no call that asks who holds a
// lock, so the writer's probe of the snapshot bytes is an exclusive lock on
// them that it lets go of at once; a reader that meets the probe is refused
// for that moment and tries again (File::HoldSnapshot).
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "env.h"

namespace qkbt {
namespace {

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return ov;
}

// Locks bytes [offset, offset + length), exclusively or shared, without
// waiting: 0, or GetLastError()'s code (ERROR_LOCK_VIOLATION when another
// lock is in the way).
DWORD LockRange(HANDLE h, uint64_t offset, uint64_t length, bool exclusive) {
  OVERLAPPED ov = At(offset);
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (::LockFileEx(h, flags, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32),
                   &ov)) {
    return 0;
  }
  return ::GetLastError();
}

// Unlocks exactly the range a LockRange took.
void UnlockRange(HANDLE h, uint64_t offset, uint64_t length) {
  OVERLAPPED ov = At(offset);
  ::UnlockFileEx(h, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &ov);
}

// Takes one lock byte for OpenLocked; kInUse when another handle's lock is
// in the way.
Status LockByte(HANDLE h, uint64_t offset, bool exclusive, Cause* cause) {
  const DWORD error = LockRange(h, offset, 1, exclusive);
  if (error == 0) return Status::kOk;
  if (error == ERROR_LOCK_VIOLATION) return Status::kInUse;
  *cause = Cause{"lock", static_cast<int>(error)};
  return Status::kIoError;
}

// The locks a handle holds. Windows does not reliably release a handle's
// locks at once when it closes, so they are released one by one first.
struct HeldLocks {
  bool whole_file = false;          // kWholeFileLockByte
  bool writer = false;              // kWriterLockByte
  std::vector<uint64_t> snapshots;  // txns whose byte kSnapshotLockBase + txn is held
};

void UnlockAndClose(HANDLE h, const HeldLocks& locks) {
  for (const uint64_t txn : locks.snapshots) UnlockRange(h, kSnapshotLockBase + txn, 1);
  if (locks.writer) UnlockRange(h, kWriterLockByte, 1);
  if (locks.whole_file) UnlockRange(h, kWholeFileLockByte, 1);
  ::CloseHandle(h);
}

int LastError() { return static_cast<int>(::GetLastError()); }

// A read-only view of a file mapping. Views and WriteFile share the
// system's cache, so a view sees the writes made after it was mapped. While
// a view exists the file cannot be cut short (SetEndOfFile fails), by this
// process or another.
class Win32FileView final : public FileView {
 public:
  Win32FileView(const void* base, uint64_t size)
      : FileView(static_cast<const uint8_t*>(base), size), base_(base) {}
  ~Win32FileView() override { ::UnmapViewOfFile(base_); }
  Win32FileView(const Win32FileView&) = delete;
  Win32FileView& operator=(const Win32FileView&) = delete;

 private:
  const void* base_;
};

// A writable view of a file mapping, mapped from an offset rounded down to
// the allocation granularity (64 KiB). Its stores are in the system's cache
// as WriteFile's bytes are; FlushViewOfFile would write them out, which the
// change log does not need (see LogWriter::Map).
class Win32WritableView final : public WritableFileView {
 public:
  Win32WritableView(void* base, size_t lead, uint64_t size)
      : WritableFileView(static_cast<uint8_t*>(base) + lead, size), base_(base) {}
  ~Win32WritableView() override { ::UnmapViewOfFile(base_); }
  Win32WritableView(const Win32WritableView&) = delete;
  Win32WritableView& operator=(const Win32WritableView&) = delete;

  // FlushFileBuffers does not reach a view's dirty pages: they are handed
  // to the file first.
  bool Flush() override { return ::FlushViewOfFile(data(), static_cast<SIZE_T>(size())) != 0; }

 private:
  void* base_;
};

class Win32File final : public File {
 public:
  Win32File(HANDLE h, std::string path, HeldLocks locks)
      : h_(h), path_(std::move(path)), locks_(std::move(locks)) {}
  ~Win32File() override { Close(); }
  Win32File(const Win32File&) = delete;
  Win32File& operator=(const Win32File&) = delete;

  Status ReadAt(uint64_t offset, uint8_t* buf, size_t n, size_t* read) override {
    size_t done = 0;
    while (done < n) {
      OVERLAPPED ov = At(offset + done);
      DWORD got = 0;
      if (!::ReadFile(h_, buf + done, Chunk(n - done), &got, &ov)) {
        if (::GetLastError() == ERROR_HANDLE_EOF) break;
        return Fail("read", LastError());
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
      if (!::WriteFile(h_, buf + done, Chunk(n - done), &put, &ov))
        return Fail("write", LastError());
      if (put == 0) return Fail("write", ERROR_WRITE_FAULT);
      done += put;
    }
    return Status::kOk;
  }

  Status Sync() override {
    return ::FlushFileBuffers(h_) ? Status::kOk : Fail("sync", LastError());
  }

  Status Size(uint64_t* size) override {
    LARGE_INTEGER li;
    if (!::GetFileSizeEx(h_, &li)) return Fail("examine", LastError());
    *size = static_cast<uint64_t>(li.QuadPart);
    return Status::kOk;
  }

  std::unique_ptr<FileView> Map(uint64_t size, uint64_t reserve) override {
    // A read-only mapping cannot reach past the file's end: the view is
    // the file as it is now (reserve unused), and a grown file takes a new
    // view.
    (void)reserve;
    LARGE_INTEGER length;
    if (!::GetFileSizeEx(h_, &length) || length.QuadPart <= 0) return nullptr;
    const uint64_t bytes = static_cast<uint64_t>(length.QuadPart);
    if (bytes < size || bytes > SIZE_MAX) return nullptr;
    HANDLE mapping = ::CreateFileMappingA(h_, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) return nullptr;
    const void* base = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(bytes));
    ::CloseHandle(mapping);  // the view keeps the mapping alive
    if (base == nullptr) return nullptr;
    auto* view = new (std::nothrow) Win32FileView(base, bytes);
    if (view == nullptr) ::UnmapViewOfFile(base);
    return std::unique_ptr<FileView>(view);
  }

  std::unique_ptr<WritableFileView> MapWritable(uint64_t offset, uint64_t size) override {
    // Only inside the file: the mapping is the file's present size (a
    // larger one would extend the file), and a view cannot reach past it.
    LARGE_INTEGER length;
    if (size == 0 || !::GetFileSizeEx(h_, &length) || length.QuadPart <= 0) return nullptr;
    const uint64_t file_size = static_cast<uint64_t>(length.QuadPart);
    if (offset > file_size || size > file_size - offset) return nullptr;
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    const uint64_t start = offset / info.dwAllocationGranularity * info.dwAllocationGranularity;
    const uint64_t bytes = offset - start + size;
    if (bytes > SIZE_MAX) return nullptr;
    HANDLE mapping = ::CreateFileMappingA(h_, nullptr, PAGE_READWRITE, 0, 0, nullptr);
    if (mapping == nullptr) return nullptr;
    void* base = ::MapViewOfFile(mapping, FILE_MAP_WRITE, static_cast<DWORD>(start >> 32),
                                 static_cast<DWORD>(start), static_cast<SIZE_T>(bytes));
    ::CloseHandle(mapping);  // the view keeps the mapping alive
    if (base == nullptr) return nullptr;
    auto* view =
        new (std::nothrow) Win32WritableView(base, static_cast<size_t>(offset - start), size);
    if (view == nullptr) ::UnmapViewOfFile(base);
    return std::unique_ptr<WritableFileView>(view);
  }

  Status Truncate(uint64_t size) override {
    // Every read and write names its offset, so moving the file pointer
    // here disturbs nothing.
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFilePointerEx(h_, at, nullptr, FILE_BEGIN) || !::SetEndOfFile(h_)) {
      return Fail("truncate", LastError());
    }
    return Status::kOk;
  }

  Status HoldSnapshot(uint64_t txn) override {
    if (exclusive_ || txn >= kMaxSnapshotTxn) return Status::kOk;  // nobody else reads
    // Held once per handle, as on POSIX: Windows would stack a second
    // shared lock on the byte, and one ReleaseSnapshot would not free it.
    if (std::find(locks_.snapshots.begin(), locks_.snapshots.end(), txn) !=
        locks_.snapshots.end()) {
      return Status::kOk;
    }
    try {
      locks_.snapshots.reserve(locks_.snapshots.size() + 1);
    } catch (const std::bad_alloc&) {
      return Status::kNoMemory;
    }
    const DWORD error = LockRange(h_, kSnapshotLockBase + txn, 1, false);
    if (error == ERROR_LOCK_VIOLATION) return Status::kInUse;  // a writer's probe, for a moment
    if (error != 0) return Fail("lock", static_cast<int>(error));
    locks_.snapshots.push_back(txn);
    return Status::kOk;
  }

  void ReleaseSnapshot(uint64_t txn) override {
    auto it = std::find(locks_.snapshots.begin(), locks_.snapshots.end(), txn);
    if (it == locks_.snapshots.end()) return;
    UnlockRange(h_, kSnapshotLockBase + txn, 1);
    locks_.snapshots.erase(it);
  }

  bool SnapshotsHeld(uint64_t first, uint64_t last) override {
    if (exclusive_) return false;
    last = std::min(last, kMaxSnapshotTxn - 1);
    if (first > last) return false;
    // An exclusive lock on a range is refused while any handle holds a byte
    // of it, this one included: the ranges between this handle's own
    // snapshots are probed one by one.
    std::vector<uint64_t> own;
    try {
      for (const uint64_t txn : locks_.snapshots) {
        if (txn >= first && txn <= last) own.push_back(txn);
      }
    } catch (const std::bad_alloc&) {
      return true;
    }
    std::sort(own.begin(), own.end());
    uint64_t from = first;
    for (const uint64_t txn : own) {
      if (txn > from && ProbeHeld(from, txn - 1)) return true;
      from = txn + 1;
    }
    return from <= last && ProbeHeld(from, last);
  }

  bool WriterPresent() override {
    if (locks_.writer) return false;  // this handle is the writer
    // A shared lock on the writer's byte is refused exactly while a writer
    // holds it; granted, it goes at once (a writer that opens meanwhile
    // tries its byte again: see OpenLocked).
    const DWORD error = LockRange(h_, kWriterLockByte, 1, false);
    if (error != 0) return error == ERROR_LOCK_VIOLATION;
    UnlockRange(h_, kWriterLockByte, 1);
    return false;
  }

  Status LockWholeFile() override {
    if (exclusive_) return Status::kOk;
    // Windows cannot convert a lock: the shared byte is let go of, then
    // taken exclusively. A refusal leaves the handle without it; the caller
    // gives the file up.
    if (locks_.whole_file) {
      UnlockRange(h_, kWholeFileLockByte, 1);
      locks_.whole_file = false;
    }
    const DWORD error = LockRange(h_, kWholeFileLockByte, 1, true);
    if (error == ERROR_LOCK_VIOLATION) return Status::kInUse;
    if (error != 0) return Fail("lock", static_cast<int>(error));
    locks_.whole_file = true;
    exclusive_ = true;
    return Status::kOk;
  }

  Status RemoveAndClose() override {
    // Deleted by name while this handle's locks are held (every opener
    // shares deleting); the name goes when the last handle closes. An opener
    // that got a handle before sees, once it has its locks, that the file is
    // going (see OpenLocked) and does not use it.
    const Status s = ::DeleteFileA(path_.c_str()) ? Status::kOk : Fail("remove", LastError());
    Close();
    return s;
  }

 private:
  // One ReadFile or WriteFile moves at most a DWORD's worth of bytes.
  static DWORD Chunk(size_t n) { return n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n); }

  void Close() {
    if (h_ == INVALID_HANDLE_VALUE) return;
    UnlockAndClose(h_, locks_);
    h_ = INVALID_HANDLE_VALUE;
  }

  // Whether another handle holds a snapshot byte of commits [first, last]:
  // it does when the bytes cannot be locked exclusively. When they can, the
  // lock goes at once (a reader that tried to take one meanwhile was refused
  // and tries again). true when the system refuses for another reason.
  bool ProbeHeld(uint64_t first, uint64_t last) {
    const uint64_t length = last - first + 1;
    if (LockRange(h_, kSnapshotLockBase + first, length, true) != 0) return true;
    UnlockRange(h_, kSnapshotLockBase + first, length);
    return false;
  }

  // Snapshot bytes run from kSnapshotLockBase up to the largest offset.
  static constexpr uint64_t kMaxSnapshotTxn = (uint64_t{1} << 62) - (uint64_t{1} << 33);

  HANDLE h_;
  std::string path_;
  HeldLocks locks_;
  bool exclusive_ = false;  // the whole file is this handle's: no snapshot to announce or probe
};

// Whether the file is marked for deletion (by a failed creation elsewhere).
bool DeletePending(HANDLE h) {
  FILE_STANDARD_INFO info{};
  return ::GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) &&
         info.DeletePending;
}

class Win32Env final : public Env {
 public:
  bool Exists(const std::string& path) override {
    return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  Status OpenLocked(const std::string& path, OpenMode mode, std::unique_ptr<File>* file,
                    bool* created, Cause* cause) override {
    const bool shared = mode == OpenMode::kReadOnly;
    // Every opener shares reading, writing and deleting, so that a second
    // index handle reaches the lock and gets kInUse, as on POSIX, and a
    // failed creation can remove the file it made while others hold it.
    // No DELETE access: a program that opens the file without sharing
    // deletion (the C runtime's fopen) may still read it.
    const DWORD access = shared ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    const DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    auto open = [&](DWORD disposition) {
      return ::CreateFileA(path.c_str(), access, sharing, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    // A file found marked for deletion is looked up again, a few times.
    for (int attempt = 0; attempt < 3; ++attempt) {
      *created = false;
      HANDLE h = open(OPEN_EXISTING);
      if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_NOT_FOUND &&
          mode == OpenMode::kCreate) {
        h = open(CREATE_NEW);
        if (h != INVALID_HANDLE_VALUE) {
          *created = true;
        } else if (::GetLastError() == ERROR_FILE_EXISTS) {
          h = open(OPEN_EXISTING);  // lost a race to create
        }
      }
      if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        // Another program holding the file without sharing it is a user too.
        if (error == ERROR_SHARING_VIOLATION) return Status::kInUse;
        *cause = Cause{"open", static_cast<int>(error)};
        return Status::kIoError;
      }
      // Only a plain disk file is an index (not a device, pipe or console).
      if (::GetFileType(h) != FILE_TYPE_DISK) {
        *cause = Cause{"open", ERROR_INVALID_FUNCTION};
        ::CloseHandle(h);
        return Status::kIoError;
      }
      // Every handle holds the whole file shared, which keeps out writers
      // of builds that know no snapshots (they lock it exclusively); one
      // writer holds its byte exclusively besides.
      HeldLocks locks;
      Status s = LockByte(h, kWholeFileLockByte, false, cause);
      locks.whole_file = s == Status::kOk;
      if (s == Status::kOk && !shared) {
        s = LockByte(h, kWriterLockByte, true, cause);
        // A reader that looks for a writer (WriterPresent) holds the byte
        // for a moment; only a refusal that lasts means another writer.
        for (int tries = 0; s == Status::kInUse && tries < 20; ++tries) {
          ::Sleep(tries < 10 ? 0 : 1);
          s = LockByte(h, kWriterLockByte, true, cause);
        }
        locks.writer = s == Status::kOk;
      }
      if (s != Status::kOk) {
        UnlockAndClose(h, locks);
        return s;
      }
      if (DeletePending(h)) {
        UnlockAndClose(h, locks);
        ::Sleep(1);
        continue;
      }
      try {
        file->reset(new (std::nothrow) Win32File(h, path, locks));
      } catch (const std::bad_alloc&) {
        file->reset();
      }
      if (*file == nullptr) {
        UnlockAndClose(h, locks);
        return Status::kNoMemory;
      }
      return Status::kOk;
    }
    return Status::kInUse;
  }

  // Win32 has no call that makes a directory entry durable for an ordinary
  // user (a directory handle cannot be flushed without write access to it);
  // NTFS journals the entry itself, and the file's FlushFileBuffers writes
  // its size and allocation.
  Status SyncParentDirectory(const std::string& /*path*/, Cause* /*cause*/) override {
    return Status::kOk;
  }
};

}  // namespace

std::string OsErrorText(int os_error) {
  char* text = nullptr;
  const DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(os_error), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string result = n > 0 ? std::string(text, n) : "error " + std::to_string(os_error);
  ::LocalFree(text);
  // "Access is denied.\r\n" reads as strerror's "Permission denied" does.
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' ||
                             result.back() == ' ' || result.back() == '.')) {
    result.pop_back();
  }
  return result;
}

void SetLastOsError(int os_error) { ::SetLastError(static_cast<DWORD>(os_error)); }

Env* DefaultEnv() {
  static Win32Env env;
  return &env;
}

}  // namespace qkbt
