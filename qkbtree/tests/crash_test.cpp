// Real processes killed at random moments, on the real file layer.
//
// A child process (crash_child) makes a run of changes through the C
// interface (inserts, updates, deletes, and calls that must find nothing;
// changes.h) and reports each acknowledged one through a pipe; the parent
// kills it with SIGKILL after a random delay, then opens the file: it must be
// sound and hold exactly what the acknowledged changes leave, or that plus
// the one in flight: no acknowledged change lost, no deleted key back, no
// update undone. Later rounds continue on the same file, so each opens a
// file that a killed process left. A second run makes the changes in
// transactions, and the file must hold whole committed ones only. Half the rounds run the child
// with mappings (pages read in place, log records stored into a mapping of the log), half without
// (pread, pwrite). Also here: the single-writer rule across handles and processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "changes.h"
#include "checker.h"
#include "fault_env.h"
#include "qkbtree.h"
#include "test_util.h"
#include "tree.h"

namespace qkbt {
namespace {

using qkbt_test::ChangeState;
using qkbt_test::ScheduledChange;
using qkbt_test::WorkloadKey;

constexpr int32_t kWidth = QKBT_MAX_KEY_WIDTH;

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of the child's standard output
};

// Starts crash_child with args; its standard output goes to a pipe.
// positioned: without mappings (QKBTREE_MAPPED_READS=0 in its environment),
// so that it reads with pread and writes log records with pwrite.
Child Spawn(const std::vector<std::string>& args, bool positioned = false) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  std::vector<std::string> all{QKBT_CRASH_CHILD_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string no_mapping = "QKBTREE_MAPPED_READS=0";
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "QKBTREE_MAPPED_READS=", 21) != 0) envp.push_back(*e);
  }
  if (positioned) envp.push_back(no_mapping.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// Reads what the child writes into bytes: until its end, or until bytes
// holds at least want bytes. Returns false at the end.
bool ReadFrom(int fd, std::vector<uint8_t>* bytes, size_t want = SIZE_MAX) {
  uint8_t buf[4096];
  while (bytes->size() < want) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes->insert(bytes->end(), buf, buf + n);
  }
  return true;
}

// Everything the child wrote until its end, as 4-byte values.
std::vector<uint32_t> ReadAll(int fd, std::vector<uint8_t> bytes = {}) {
  ReadFrom(fd, &bytes);
  ::close(fd);
  std::vector<uint32_t> values(bytes.size() / 4);
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Whether tree holds exactly state, each key with its record: as many
// entries as a traversal meets and the tree counts, each key of state found.
bool Holds(Tree& tree, const ChangeState& state) {
  size_t count = 0;
  Entry entry;
  for (Status s = tree.First(&entry); s == Status::kOk;
       s = tree.Next(std::string(entry.key), &entry)) {
    ++count;
  }
  if (count != state.size() || tree.entry_count() != state.size()) return false;
  for (const auto& [key, record] : state) {
    uint32_t found = 0;
    if (tree.Search(WorkloadKey(key, kWidth), &found) != Status::kOk || found != record) {
      return false;
    }
  }
  return true;
}

// The index at path is sound and holds exactly what changes [0, k) leave for
// k = acknowledged or in_flight_end (those and the unit in flight, whole).
// On entry *k is the count of changes *state holds; on return both have
// moved to what the file holds. Also stores the tree's depth.
void ExpectPrefix(const std::string& path, size_t acknowledged, size_t in_flight_end, size_t* k,
                  ChangeState* state, uint32_t* depth) {
  std::unique_ptr<Tree> tree;
  ASSERT_EQ(Tree::Open(DefaultEnv(), path, kWidth, &tree), Status::kOk);
  CheckReport report;
  ASSERT_EQ(CheckTree(*tree, &report), Status::kOk) << report.problem;
  for (; *k < acknowledged; ++*k) ASSERT_TRUE(Apply(ScheduledChange(*k), state)) << *k;
  if (!Holds(*tree, *state)) {
    for (; *k < in_flight_end; ++*k) ASSERT_TRUE(Apply(ScheduledChange(*k), state)) << *k;
    ASSERT_TRUE(Holds(*tree, *state))
        << "the file holds neither what the " << acknowledged
        << " acknowledged changes leave nor that and the " << in_flight_end - acknowledged
        << " in flight (" << tree->entry_count() << " entries, " << state->size() << " expected)";
  }
  *depth = tree->meta().depth;
  ASSERT_EQ(tree->Close(), Status::kOk);
}

class CrashTest : public ::testing::TestWithParam<bool> {
 protected:
  // Rounds of a child running command (change or units) in this test's
  // mode, each killed at a random moment, the file checked after each.
  // units: the child acknowledges whole units (UnitLength), and the one in
  // flight at the kill is in the file whole or not at all.
  void KillRounds(const char* command, bool units, int rounds, uint32_t seed) {
    const bool sync_each = GetParam();
    std::mt19937 rng(seed);
    size_t held = 0;    // changes the file holds, as of the last check
    ChangeState state;  // what they leave
    uint32_t depth = 0;
    for (int round = 0; round < rounds; ++round) {
      // Every other pair of rounds the child maps nothing: in deferred mode
      // its log records go with pwrite rather than stores into a mapping.
      const bool positioned = round / 2 % 2 == 1;
      Child child = Spawn({command, path_, sync_each ? "each" : "deferred", std::to_string(held)},
                          positioned);
      ASSERT_GT(child.pid, 0);
      // Half the rounds first let the child acknowledge up to 60 changes, so
      // the file grows however slow the disk's sync is; the other half kill
      // from the start, often in the open.
      std::vector<uint8_t> early;
      const size_t wait_for = round % 2 == 0 ? rng() % 61 : 0;
      ReadFrom(child.out, &early, 4 * wait_for);
      const int delay_us = static_cast<int>(rng() % 20001);
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      ::kill(child.pid, SIGKILL);
      const int status = WaitFor(child.pid);
      const std::vector<uint32_t> acked = ReadAll(child.out, std::move(early));
      SCOPED_TRACE("round " + std::to_string(round) + (positioned ? " (positioned)" : " (mapped)") +
                   ", killed " + std::to_string(delay_us) + " us after " +
                   std::to_string(wait_for) + " acknowledgements, " + std::to_string(acked.size()) +
                   " changes acknowledged after the " + std::to_string(held) + " held");
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "the child ended by itself, exit code " << WEXITSTATUS(status);
      for (size_t i = 0; i < acked.size(); ++i) ASSERT_EQ(acked[i], held + i);
      const size_t acknowledged = held + acked.size();
      size_t in_flight_end = acknowledged + 1;
      if (units) {
        size_t boundary = held;
        while (boundary < acknowledged) boundary += qkbt_test::UnitLength(boundary);
        ASSERT_EQ(boundary, acknowledged) << "the child acknowledged part of a unit";
        in_flight_end = acknowledged + qkbt_test::UnitLength(acknowledged);
      }
      ExpectPrefix(path_, acknowledged, in_flight_end, &held, &state, &depth);
      if (HasFatalFailure()) return;
    }
    RecordProperty("changes", static_cast<int>(held));
    std::printf("%d kills, %zu changes survived, %zu keys, depth %u\n", rounds, held, state.size(),
                depth);
  }

  qkbt_test::TempDir dir_;
  std::string path_ = dir_.File("crash.ndx");
};

TEST_P(CrashTest, KilledWriterLeavesExactlyTheAcknowledgedChanges) {
  KillRounds("change", false, qkbt_test::kSanitizedBuild ? 30 : 100, GetParam() ? 31 : 32);
}

// The same with the changes in transactions, of 1 to 24 changes, some tried
// and given up first (aborted, or closed inside), so that kills land inside
// open transactions, in commits, aborts and closes. The file holds whole
// committed transactions only: every acknowledged one, perhaps the one
// committing, nothing of one given up or still open.
TEST_P(CrashTest, KilledInsideOrCommittingATransactionLeavesWholeUnitsOnly) {
  KillRounds("units", true, qkbt_test::kSanitizedBuild ? 20 : 60, GetParam() ? 33 : 34);
}

std::string ModeName(const ::testing::TestParamInfo<bool>& mode) {
  return mode.param ? "SyncEachInsert" : "Deferred";
}

INSTANTIATE_TEST_SUITE_P(BothModes, CrashTest, ::testing::Values(true, false), ModeName);

// One writer per file: while a handle has the index open, a second open from
// this process or from another gets QKBT_IN_USE, and the file is unchanged.
TEST(SingleWriter, SecondOpenFromThisOrAnotherProcessIsRefused) {
  qkbt_test::TempDir dir;
  const std::string path = dir.File("locked.ndx");
  int32_t handle = 0, error = -1;
  ASSERT_EQ(QKBTOPEN(qkbt_test::Copy(path), kWidth, &handle, &error), QKBT_OK);
  for (uint32_t i = 0; i < 50; ++i) {
    qkbt_test::Text key(WorkloadKey(i, kWidth));
    int32_t record = static_cast<int32_t>(i);
    ASSERT_EQ(QKBTINSERT(handle, key.ref(), &record, &error), QKBT_OK);
  }
  const std::vector<uint8_t> before = qkbt_test::ReadBytes(path);

  int32_t second = 77;
  EXPECT_EQ(QKBTOPEN(qkbt_test::Copy(path), kWidth, &second, &error), QKBT_IN_USE);
  EXPECT_EQ(error, QKBT_IN_USE);
  EXPECT_EQ(second, 0);
  std::unique_ptr<Tree> tree;
  EXPECT_EQ(Tree::Open(DefaultEnv(), path, kWidth, &tree), Status::kInUse);
  // Another process, and another width: the lock is checked first.
  for (const char* width : {"255", "10"}) {
    Child child = Spawn({"open", path, width});
    ASSERT_GT(child.pid, 0);
    ReadAll(child.out);
    const int status = WaitFor(child.pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), QKBT_IN_USE) << "width " << width;
  }
  EXPECT_TRUE(qkbt_test::ReadBytes(path) == before) << "a refused open changed the file";

  // Closed, the file opens again, here and elsewhere.
  ASSERT_EQ(QKBTCLOSE(&handle), QKBT_OK);
  Child child = Spawn({"open", path, "255"});
  ASSERT_GT(child.pid, 0);
  ReadAll(child.out);
  const int status = WaitFor(child.pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), QKBT_OK);
  ASSERT_EQ(QKBTOPEN(qkbt_test::Copy(path), kWidth, &handle, &error), QKBT_OK);
  EXPECT_EQ(QKBTCLOSE(&handle), QKBT_OK);
}

}  // namespace
}  // namespace qkbt
