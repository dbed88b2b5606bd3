// The process that the crash test starts, and kills: a user of the C
// interface (libqkbtree.so).
//
//   crash_child change PATH each|deferred FIRST
//     Opens the index at PATH and makes changes j = FIRST, FIRST + 1, ... of
//     the run in changes.h (ScheduledChange: inserts, updates, deletes, and
//     calls that must find nothing), each key the workload key of its
//     number; after each call that gave what the run says it must, it
//     writes j (4 bytes, native order) to standard output. In deferred mode
//     it syncs every 64 changes. Every 300 changes it closes and reopens the
//     index, so that kills also land in a close or an open. After
//     kMaxChanges changes it waits to be killed.
//   crash_child open PATH WIDTH
//     Opens the index at PATH with WIDTH, closes it if that worked, and exits
//     with the status the open gave.
//
// Exit codes of change: 2 bad usage, 10 + status when an open fails, 40 +
// status when a change or sync gives another status than the run says, 70
// when a delete gives back another record number, 90 when standard output
// fails.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "change_call.h"
#include "changes.h"
#include "fault_env.h"
#include "qkbtree.h"

namespace {

constexpr int32_t kWidth = QKBT_MAX_KEY_WIDTH;
constexpr uint32_t kMaxChanges = 6000;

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

// Makes change, which must give what it says; exits otherwise.
void Make(int32_t handle, const qkbt_test::Change& change) {
  using qkbt_test::ChangeKind;
  if (change.kind == ChangeKind::kNone) return;
  BSTR key = Text(qkbt_test::WorkloadKey(change.key, kWidth));
  int32_t record = static_cast<int32_t>(change.record), error = 0;
  const int32_t status = qkbt_test::CallFor(change.kind, handle, &key, &record, &error);
  SysFreeString(key);
  if (status != (change.found ? QKBT_OK : QKBT_NOT_FOUND)) std::_Exit(40 + status);
  if (record != static_cast<int32_t>(change.record)) std::_Exit(70);
}

int Change(const std::string& path, bool deferred, uint32_t first) {
  int32_t handle = OpenIndex(path, deferred);
  for (uint32_t j = first; j < first + kMaxChanges; ++j) {
    Make(handle, qkbt_test::ScheduledChange(j));
    if (::write(STDOUT_FILENO, &j, sizeof j) != sizeof j) std::_Exit(90);
    int32_t error = 0;
    if (deferred && j % 64 == 63 && QKBTSYNC(handle, &error) != QKBT_OK) std::_Exit(40 + error);
    if (j % 300 == 299) {
      QKBTCLOSE(&handle);
      handle = OpenIndex(path, deferred);
    }
  }
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "change") == 0) {
    return Change(argv[2], std::strcmp(argv[3], "deferred") == 0,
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
