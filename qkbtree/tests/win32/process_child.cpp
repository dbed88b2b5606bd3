// The process that process_test starts: a user of QKBTREE.DLL.
//
//   process_child open PATH
//     Opens the index at PATH, closes it if that worked, and exits with the
//     status the open gave.
//   process_child hold PATH
//     Opens the index at PATH (exit code 10 + status on failure), writes one
//     byte to standard output, and keeps the index open until standard
//     input ends; then closes it and exits with 0.
//   process_child insert PATH FIRST
//     Opens the index at PATH and inserts NumberedKey(i) with record i
//     for i = FIRST, FIRST + 1, ...; after each insert that returned 0 it
//     writes i (4 bytes, native order) to standard output. After 100000
//     inserts it waits to be killed. Exit code 10 + status when the open
//     fails, 40 + status when an insert fails, 90 when the output fails.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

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

int Insert(const char* path, uint32_t first) {
  int32_t handle = OpenOrExit(path);
  for (uint32_t i = first; i < first + 100000; ++i) {
    BSTR key = Text(NumberedKey(i));
    int32_t record = static_cast<int32_t>(i), error = 0;
    const int32_t status = QKBTINSERT(handle, &key, &record, &error);
    SysFreeString(key);
    if (status != QKBT_OK) return 40 + status;
    if (!WriteOut(&i, sizeof i)) return 90;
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
  if (argc == 4 && std::strcmp(argv[1], "insert") == 0) {
    return Insert(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  }
  return 2;
}
