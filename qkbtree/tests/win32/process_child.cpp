// The process that process_test starts: a user of QKBTREE.DLL.
//
//   process_child open PATH
//     Opens the index at PATH, closes it if that worked, and exits with the
//     status the open gave.
//   process_child hold PATH
//     Opens the index at PATH (exit code 10 + status on failure), writes one
//     byte to standard output, and keeps the index open until standard
//     input ends; then closes it and exits with 0.
//   process_child change PATH FIRST
//     Opens the index at PATH and makes changes j = FIRST, FIRST + 1, ... of
//     the run in changes.h (inserts, updates, deletes, and calls that must
//     find nothing), key number k being NumberedKey(k); after each call
//     that gave what the run says it must, it writes j (4 bytes, native
//     order) to standard output. After 100000 changes it waits to be
//     killed. Exit code 10 + status when the open fails, 40 + status when a
//     change gives another status than the run says, 70 when a delete gives
//     back another record number, 90 when the output fails.
//   process_child write PATH
//     A writer that stays: opens the index at PATH, then reads counts (4
//     bytes, native order) from standard input; for each, makes the run's
//     changes up to that count and writes one byte. Closes the index and
//     exits with 0 when standard input ends; exit codes as for change.
//   process_child snapshot PATH TXN
//     Opens the file at PATH for reading through the file layer and
//     announces a snapshot of commit TXN on it, writes one byte, and holds
//     both until standard input ends; then exits with 0. Exit code 10 +
//     status when the open fails, 30 + status when the snapshot does.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "change_call.h"
#include "changes.h"
#include "env.h"
#include "numbered_key.h"
#include "qkbtree.h"

namespace {

BSTR Text(const std::string& bytes) {
  return SysAllocStringByteLen(bytes.data(), static_cast<UINT>(bytes.size()));
}

bool WriteOut(const void* bytes, DWORD n) {
  DWORD written = 0;
  return ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), bytes, n, &written, nullptr) &&
         written == n;
}

int32_t OpenOrExit(const char* path) {
  int32_t handle = 0, error = 0;
  if (QKBTOPEN(Text(path), kNumberedKeyWidth, &handle, &error) != QKBT_OK) std::exit(10 + error);
  return handle;
}

int Hold(const char* path) {
  int32_t handle = OpenOrExit(path);
  if (!WriteOut("R", 1)) return 90;
  char buf[64];
  DWORD got = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) {
  }
  QKBTCLOSE(&handle);
  return 0;
}

// Makes change j of the run; 0, or the exit code of a change that gave
// another status or record than the run says.
int MakeChange(int32_t handle, uint32_t j) {
  const qkbt_test::Change change = qkbt_test::ScheduledChange(j);
  if (change.kind == qkbt_test::ChangeKind::kNone) return 0;
  BSTR key = Text(NumberedKey(static_cast<uint32_t>(change.key)));
  int32_t record = static_cast<int32_t>(change.record), error = 0;
  const int32_t status = qkbt_test::CallFor(change.kind, handle, &key, &record, &error);
  SysFreeString(key);
  if (status != (change.found ? QKBT_OK : QKBT_NOT_FOUND)) return 40 + status;
  if (record != static_cast<int32_t>(change.record)) return 70;
  return 0;
}

int Change(const char* path, uint32_t first) {
  int32_t handle = OpenOrExit(path);
  for (uint32_t j = first; j < first + 100000; ++j) {
    if (const int failed = MakeChange(handle, j)) return failed;
    if (!WriteOut(&j, sizeof j)) return 90;
  }
  ::Sleep(INFINITE);
  return 0;
}

int Write(const char* path) {
  int32_t handle = OpenOrExit(path);
  uint32_t made = 0, wanted = 0;
  DWORD got = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &wanted, sizeof wanted, &got, nullptr) &&
         got == sizeof wanted) {
    for (; made < wanted; ++made) {
      if (const int failed = MakeChange(handle, made)) return failed;
    }
    if (!WriteOut("W", 1)) return 90;
  }
  QKBTCLOSE(&handle);
  return 0;
}

int Snapshot(const char* path, uint64_t txn) {
  std::unique_ptr<qkbt::File> file;
  bool created = false;
  qkbt::Cause cause;
  const qkbt::Status opened =
      qkbt::DefaultEnv()->OpenLocked(path, qkbt::OpenMode::kReadOnly, &file, &created, &cause);
  if (opened != qkbt::Status::kOk) return 10 + static_cast<int>(opened);
  qkbt::Status held = file->HoldSnapshot(txn);
  // Refused only for the moment a writer's probe takes.
  for (int tries = 0; held == qkbt::Status::kInUse && tries < 1000; ++tries) {
    held = file->HoldSnapshot(txn);
  }
  if (held != qkbt::Status::kOk) return 30 + static_cast<int>(held);
  if (!WriteOut("R", 1)) return 90;
  char buf[64];
  DWORD got = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "open") == 0) {
    int32_t handle = 0, error = 0;
    QKBTOPEN(Text(argv[2]), kNumberedKeyWidth, &handle, &error);
    QKBTCLOSE(&handle);
    return error;
  }
  if (argc == 3 && std::strcmp(argv[1], "hold") == 0) return Hold(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "change") == 0) {
    return Change(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  }
  if (argc == 3 && std::strcmp(argv[1], "write") == 0) return Write(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "snapshot") == 0) {
    return Snapshot(argv[2], std::strtoull(argv[3], nullptr, 10));
  }
  return 2;
}
