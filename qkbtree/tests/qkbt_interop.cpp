// A user of the C interface built for Linux and for Windows alike, for the
// test that one build reads, lists and extends an index the other wrote
// (tests/win32/cross_platform_test.sh).
//
//   qkbt_interop add FILE FIRST COUNT
//     Opens (or creates) the index FILE with keys of up to
//     kNumberedKeyWidth bytes and inserts NumberedKey(i) with record i for
//     i = FIRST .. FIRST + COUNT - 1.
//   qkbt_interop list FILE OUTPUT
//     Writes every entry of FILE to OUTPUT in ascending key order, one line
//     "record<TAB>key" each (LF line ends on every platform).
//
// Exit code 0 when done; otherwise the status of the failed call (2 for bad
// usage, 1 when OUTPUT cannot be written).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "numbered_key.h"
#include "qkbtree.h"

namespace {

BSTR Text(const std::string& bytes) {
  return SysAllocStringByteLen(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

int Add(int32_t handle, uint32_t first, uint32_t count) {
  int32_t error = 0;
  if (QKBTSYNCMODE(handle, QKBT_SYNC_DEFERRED, &error) != QKBT_OK) return error;
  for (uint32_t i = first; i < first + count; ++i) {
    BSTR key = Text(NumberedKey(i));
    int32_t record = static_cast<int32_t>(i);
    QKBTINSERT(handle, &key, &record, &error);
    SysFreeString(key);
    if (error != QKBT_OK) return error;
  }
  return QKBT_OK;
}

int List(int32_t handle, const char* output) {
  FILE* out = std::fopen(output, "wb");
  if (out == nullptr) return 1;
  BSTR key = nullptr;
  int32_t record = 0, error = 0;
  for (int32_t s = QKBTFIRST(handle, &key, &record, &error); s == QKBT_OK;
       s = QKBTNEXT(handle, &key, &record, &error)) {
    std::fprintf(out, "%ld\t%.*s\n", static_cast<long>(record),
                 static_cast<int>(SysStringByteLen(key)), BstrBytes(key));
  }
  SysFreeString(key);
  const bool written = std::fclose(out) == 0;
  if (error != QKBT_NOT_FOUND) return error;
  return written ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool add = argc == 5 && std::strcmp(argv[1], "add") == 0;
  const bool list = argc == 4 && std::strcmp(argv[1], "list") == 0;
  if (!add && !list) return 2;
  int32_t handle = 0, error = 0;
  if (QKBTOPEN(Text(argv[2]), kNumberedKeyWidth, &handle, &error) != QKBT_OK) return error;
  const int result = add ? Add(handle, static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)),
                               static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)))
                         : List(handle, argv[3]);
  const int32_t closed = QKBTCLOSE(&handle);
  return result != 0 ? result : closed;
}
