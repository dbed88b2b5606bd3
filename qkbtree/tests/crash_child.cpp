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
//   crash_child units PATH each|deferred FIRST
//     The same run in units (changes.h's UnitLength), from FIRST, the first
//     change of a unit. A unit of one change is now and then a change of its
//     own; every other unit is a transaction (QKBTBEGIN, its changes,
//     QKBTCOMMIT), after whose commit it writes each of the unit's change
//     numbers, all in one write. One unit in five is first tried in a
//     transaction that is given up: the same calls with other record numbers
//     and one key the run never names, ended by QKBTABORT or, half the time,
//     by QKBTCLOSE inside it (and an open). In deferred mode it syncs when a
//     unit crosses a multiple of 64 changes, and, every 97 changes, inside
//     the transaction. It closes and reopens the index when a unit crosses a
//     multiple of 300. After kMaxChanges changes it waits to be killed.
//   crash_child open PATH WIDTH
//     Opens the index at PATH with WIDTH, closes it if that worked, and exits
//     with the status the open gave.
//
// Exit codes of change and units: 2 bad usage, 10 + status when an open
// fails, 40 + status when a change, sync or transaction call gives another
// status than the run says, 70 when a delete gives back another record
// number, 90 when standard output fails.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// The record numbers of a unit's calls when it is tried and given up: other
// than the run's, so that a file holding any of them is told apart.
constexpr uint32_t kGivenUpRecords = 0x40000000;

// Makes change as part of a transaction that will be given up: the run's
// call, with another record number; a delete may give back a record number
// such a call set earlier in the transaction, so it is not checked.
void MakeGivenUp(int32_t handle, qkbt_test::Change change) {
  if (change.kind == qkbt_test::ChangeKind::kDelete) {
    BSTR key = Text(qkbt_test::WorkloadKey(change.key, kWidth));
    int32_t record = 0, error = 0;
    const int32_t status = QKBTDELETE(handle, &key, &record, &error);
    SysFreeString(key);
    if (status != (change.found ? QKBT_OK : QKBT_NOT_FOUND)) std::_Exit(40 + status);
    return;
  }
  change.record ^= kGivenUpRecords;
  Make(handle, change);
}

void Call(int32_t(QKBT_CALL* call)(int32_t, int32_t*), int32_t handle) {
  int32_t error = 0;
  if (call(handle, &error) != QKBT_OK) std::_Exit(40 + error);
}

int Units(const std::string& path, bool deferred, uint32_t first) {
  int32_t handle = OpenIndex(path, deferred);
  std::vector<uint32_t> done;
  for (uint32_t j = first; j < first + kMaxChanges;) {
    const uint32_t end = j + qkbt_test::UnitLength(j);
    if (end - j == 1 && j % 3 == 0) {
      Make(handle, qkbt_test::ScheduledChange(j));
    } else {
      if (j % 5 == 1) {
        Call(QKBTBEGIN, handle);
        for (uint32_t i = j; i < end; ++i) MakeGivenUp(handle, qkbt_test::ScheduledChange(i));
        qkbt_test::Change ghost{qkbt_test::ChangeKind::kInsert, 1000000000u + j, j, true};
        Make(handle, ghost);
        if (j % 10 == 1) {
          QKBTCLOSE(&handle);
          handle = OpenIndex(path, deferred);
        } else {
          Call(QKBTABORT, handle);
        }
      }
      Call(QKBTBEGIN, handle);
      for (uint32_t i = j; i < end; ++i) {
        Make(handle, qkbt_test::ScheduledChange(i));
        if (deferred && i % 97 == 96) Call(QKBTSYNC, handle);
      }
      Call(QKBTCOMMIT, handle);
    }
    done.clear();
    for (uint32_t i = j; i < end; ++i) done.push_back(i);
    const ssize_t bytes = static_cast<ssize_t>(done.size() * sizeof(uint32_t));
    if (::write(STDOUT_FILENO, done.data(), static_cast<size_t>(bytes)) != bytes) std::_Exit(90);
    if (deferred && j / 64 != end / 64) Call(QKBTSYNC, handle);
    if (j / 300 != end / 300) {
      QKBTCLOSE(&handle);
      handle = OpenIndex(path, deferred);
    }
    j = end;
  }
  for (;;) ::pause();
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
  if (argc == 5 && std::strcmp(argv[1], "units") == 0) {
    return Units(argv[2], std::strcmp(argv[3], "deferred") == 0,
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
