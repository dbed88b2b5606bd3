// The process that process_test starts: a user of QKBTREE.DLL.
//
//   process_child open PATH
//     Opens the index at PATH, closes it if that worked, and exits with the
//     status the open gave.
//   process_child hold PATH
//     Opens the index at PATH (exit code 10 + status on failure), writes one
//     byte to standard output, and keeps the index open until standard
//     input ends; then closes it and exits with 0.
//   process_child read PATH
//     Opens the index at PATH read-only (exit code 10 + status on failure)
//     and writes the number of its entries (4 bytes, native order; -1 when
//     a step fails) to standard output; again for each byte it reads from
//     standard input; closes it and exits with 0 when standard input ends.
//   process_child change PATH FIRST
//     Opens the index at PATH and makes changes j = FIRST, FIRST + 1, ... of
//     the run in changes.h (inserts, updates, deletes, and calls that must
//     find nothing), key number k being NumberedKey(k); after each call
//     that gave what the run says it must, it writes j (4 bytes, native
//     order) to standard output. After 100000 changes it waits to be
//     killed. Exit code 10 + status when the open fails, 40 + status when a
//     change gives another status than the run says, 70 when a delete gives
//     back another record number, 90 when the output fails.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "change_call.h"
#include "changes.h"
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

// The entries of handle, first to last; -1 when a step fails.
int32_t Count(int32_t handle) {
  BSTR key = nullptr;
  int32_t record = 0, error = 0, count = 0;
  for (QKBTFIRST(handle, &key, &record, &error); error == QKBT_OK;
       QKBTNEXT(handle, &key, &record, &error)) {
    ++count;
  }
  SysFreeString(key);
  return error == QKBT_NOT_FOUND ? count : -1;
}

int Read(const char* path) {
  int32_t handle = 0, error = 0;
  if (QKBTOPENREAD(Text(path), 0, &handle, &error) != QKBT_OK) return 10 + error;
  char byte = 0;
  DWORD got = 0;
  do {
    const int32_t count = Count(handle);
    if (!WriteOut(&count, sizeof count)) return 90;
  } while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) && got == 1);
  QKBTCLOSE(&handle);
  return 0;
}

int Change(const char* path, uint32_t first) {
  using qkbt_test::ChangeKind;
  int32_t handle = OpenOrExit(path);
  for (uint32_t j = first; j < first + 100000; ++j) {
    const qkbt_test::Change change = qkbt_test::ScheduledChange(j);
    if (change.kind != ChangeKind::kNone) {
      BSTR key = Text(NumberedKey(static_cast<uint32_t>(change.key)));
      int32_t record = static_cast<int32_t>(change.record), error = 0;
      const int32_t status = qkbt_test::CallFor(change.kind, handle, &key, &record, &error);
      SysFreeString(key);
      if (status != (change.found ? QKBT_OK : QKBT_NOT_FOUND)) return 40 + status;
      if (record != static_cast<int32_t>(change.record)) return 70;
    }
    if (!WriteOut(&j, sizeof j)) return 90;
  }
  ::Sleep(INFINITE);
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
  if (argc == 3 && std::strcmp(argv[1], "read") == 0) return Read(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "change") == 0) {
    return Change(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  }
  return 2;
}
