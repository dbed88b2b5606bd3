// The process that the crash test starts, and kills: a user of the C
// interface (libqkbtree.so).
//
//   crash_child insert PATH each|deferred FIRST
//     Opens the index at PATH and inserts workload key i with record i for
//     i = FIRST, FIRST + 1, ...; after each insert that returned 0 it writes
//     i (4 bytes, native order) to standard output. In deferred mode it syncs
//     every 64 inserts. Every 300 inserts it closes and reopens the index, so
//     that kills also land in a close or an open. After kMaxInserts inserts
//     it waits to be killed.
//   crash_child open PATH WIDTH
//     Opens the index at PATH with WIDTH, closes it if that worked, and exits
//     with the status the open gave.
//
// Exit codes of insert: 2 bad usage, 10 + status when an open fails, 40 +
// status when an insert or sync fails, 90 when standard output fails.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fault_env.h"
#include "qkbtree.h"

namespace {

constexpr int32_t kWidth = QKBT_MAX_KEY_WIDTH;
constexpr uint32_t kMaxInserts = 6000;

BSTR Text(const std::string& bytes) {
  return SysAllocStringByteLen(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

int32_t OpenIndex(const std::string& path, bool deferred) {
  int32_t handle = 0, error = 0;
  if (QKBTOPEN(Text(path), kWidth, &handle, &error) != QKBT_OK) std::_Exit(10 + error);
  if (deferred && QKBTSYNCMODE(handle, QKBT_SYNC_DEFERRED, &error) != QKBT_OK) {
    std::_Exit(40 + error);
  }
  return handle;
}

int Insert(const std::string& path, bool deferred, uint32_t first) {
  int32_t handle = OpenIndex(path, deferred);
  for (uint32_t i = first; i < first + kMaxInserts; ++i) {
    BSTR key = Text(qkbt_test::WorkloadKey(i, kWidth));
    int32_t record = static_cast<int32_t>(i), error = 0;
    const int32_t status = QKBTINSERT(handle, &key, &record, &error);
    SysFreeString(key);
    if (status != QKBT_OK) std::_Exit(40 + status);
    if (::write(STDOUT_FILENO, &i, sizeof i) != sizeof i) std::_Exit(90);
    if (deferred && i % 64 == 63 && QKBTSYNC(handle, &error) != QKBT_OK) std::_Exit(40 + error);
    if (i % 300 == 299) {
      QKBTCLOSE(&handle);
      handle = OpenIndex(path, deferred);
    }
  }
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "insert") == 0) {
    return Insert(argv[2], std::strcmp(argv[3], "deferred") == 0,
                  static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)));
  }
  if (argc == 4 && std::strcmp(argv[1], "open") == 0) {
    int32_t handle = 0, error = 0;
    QKBTOPEN(Text(argv[2]), std::atoi(argv[3]), &handle, &error);
    QKBTCLOSE(&handle);
    return error;
  }
  return 2;
}
