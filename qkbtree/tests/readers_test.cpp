// Readers beside a writer on one file, through libqkbtree.so, checked
// against the bank model (bank_model.h): reader processes and threads
// check sums in snapshots and a counter that never falls while a writer
// process or thread moves amounts in transactions; then the same with
// readers and the writer killed and stopped at random moments, where
// nobody may wait for a stopped process and the file must open sound
// afterwards. Both sync modes. Also reader threads beside a writer thread
// whose file grows and shrinks, round after round.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bank_model.h"
#include "checker.h"
#include "fault_env.h"
#include "forked_child.h"
#include "qkbtree.h"
#include "test_util.h"
#include "tree.h"

namespace {

using namespace std::chrono_literals;
using qkbt_test::ForkedChild;
using qkbt_test::TempDir;
using qkbt_test::bank::Board;
using qkbt_test::bank::Plan;
using qkbt_test::bank::SharedBoard;

constexpr int kReaders = 2;

Plan PlanFor(bool deferred) {
  Plan plan;
  plan.accounts = 600;  // a tree of two levels, with pages that split and join
  plan.deferred = deferred;
  // Each default-mode commit waits for a sync of its own.
  const uint32_t scale = qkbt_test::kSanitizedBuild ? 2 : 1;
  plan.target = (deferred ? 3000 : 600) / scale;
  plan.sync_every = 16;
  plan.quota = 10;
  return plan;
}

std::string ModeName(const ::testing::TestParamInfo<bool>& mode) {
  return mode.param ? "Deferred" : "SyncEachChange";
}

ForkedChild StartWriter(const std::string& path, const Plan& plan, Board* board) {
  return ForkedChild([&] { return qkbt_test::bank::RunWriter(path, plan, board).empty() ? 0 : 1; });
}

ForkedChild StartReader(const std::string& path, const Plan& plan, Board* board, int slot) {
  return ForkedChild(
      [&] { return qkbt_test::bank::RunReader(path, plan, board, slot).empty() ? 0 : 1; });
}

// Waits for every child until the deadline; a child still running then is
// a hang, and is killed.
void WaitAll(std::vector<ForkedChild*> children, std::chrono::steady_clock::time_point deadline) {
  for (ForkedChild* child : children) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!child->Wait(std::max(left, std::chrono::milliseconds(0)))) {
      ADD_FAILURE() << "process " << child->pid() << " still runs at the time limit: a hang";
      child->Kill();
    }
  }
}

// The bank at path after the run: sound to the checker, whole, at the
// target.
void ExpectFinalBank(const std::string& path, const Plan& plan) {
  std::unique_ptr<qkbt::Tree> tree;
  ASSERT_EQ(qkbt::Tree::Open(qkbt::DefaultEnv(), path, qkbt_test::bank::kWidth, &tree),
            qkbt::Status::kOk);
  qkbt::CheckReport report;
  EXPECT_EQ(qkbt::CheckTree(*tree, &report), qkbt::Status::kOk) << report.problem;
  ASSERT_EQ(tree->Close(), qkbt::Status::kOk);
  uint32_t counter = 0;
  EXPECT_EQ(qkbt_test::bank::CheckBank(path, plan, &counter), "");
  EXPECT_EQ(counter, plan.target);
}

void PrintRun(const char* what, const Plan& plan, const Board& board) {
  std::printf("%s: %u accounts, %u commits (%s), snapshots checked by the readers:", what,
              plan.accounts, board.commits.load(), plan.deferred ? "deferred" : "each synced");
  for (int slot = 0; slot < qkbt_test::bank::kMaxReaders; ++slot) {
    if (board.rounds[slot].load() != 0) std::printf(" %u", board.rounds[slot].load());
  }
  std::printf("\n");
}

class ReadersModelAcrossProcesses : public ::testing::TestWithParam<bool> {};

TEST_P(ReadersModelAcrossProcesses, SumsHoldInSnapshotsAndTheCounterNeverFalls) {
  TempDir dir;
  const std::string path = dir.File("BANK.NDX");
  const Plan plan = PlanFor(GetParam());
  ASSERT_EQ(qkbt_test::bank::MakeBank(path, plan), "");
  SharedBoard board;
  // Forked before anything is open here: no child inherits a handle.
  ForkedChild writer = StartWriter(path, plan, board.get());
  std::vector<ForkedChild> readers;
  for (int slot = 0; slot < kReaders; ++slot) {
    readers.push_back(StartReader(path, plan, board.get(), slot));
  }
  std::vector<ForkedChild*> all{&writer};
  for (ForkedChild& reader : readers) all.push_back(&reader);
  WaitAll(all, std::chrono::steady_clock::now() + 300s);
  ASSERT_EQ(board->Failure(), "");
  for (ForkedChild* child : all) EXPECT_TRUE(child->Succeeded()) << child->Outcome();
  PrintRun("processes", plan, *board.get());
  ExpectFinalBank(path, plan);
}

INSTANTIATE_TEST_SUITE_P(BothModes, ReadersModelAcrossProcesses, ::testing::Bool(), ModeName);

// The same in one process: a writer thread and reader threads, each with a
// handle of its own on the file.
class ReadersModelThreads : public ::testing::TestWithParam<bool> {};

TEST_P(ReadersModelThreads, SumsHoldInSnapshotsAndTheCounterNeverFalls) {
  TempDir dir;
  const std::string path = dir.File("BANK.NDX");
  const Plan plan = PlanFor(GetParam());
  ASSERT_EQ(qkbt_test::bank::MakeBank(path, plan), "");
  SharedBoard board;
  std::vector<std::thread> threads;
  threads.emplace_back([&] { qkbt_test::bank::RunWriter(path, plan, board.get()); });
  for (int slot = 0; slot < kReaders; ++slot) {
    threads.emplace_back([&, slot] { qkbt_test::bank::RunReader(path, plan, board.get(), slot); });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(board->Failure(), "");
  EXPECT_EQ(board->writer_done.load(), 1u);
  PrintRun("threads", plan, *board.get());
  ExpectFinalBank(path, plan);
}

INSTANTIATE_TEST_SUITE_P(BothModes, ReadersModelThreads, ::testing::Bool(), ModeName);

// Readers and the writer killed (SIGKILL) or stopped (SIGSTOP, SIGCONT
// later) at random moments, each replaced when killed. While one is
// stopped the others go on: the writer commits beside a stopped reader,
// readers check snapshots beside a stopped writer. Every reader finishes
// its quota; the file then opens sound and whole. Three readers on two
// cores also race their looks against the writer's publications more than
// the model tests do.
class ReadersKillAndStop : public ::testing::TestWithParam<bool> {};

// Waits until condition holds: false when it still does not after a long
// while, which means somebody waits for a stopped process.
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST_P(ReadersKillAndStop, TheOthersGoOnAndFinishTheirQuotas) {
  constexpr int kKillAndStopReaders = 3;
  TempDir dir;
  const std::string path = dir.File("BANK.NDX");
  Plan plan = PlanFor(GetParam());
  plan.quota = 30;
  ASSERT_EQ(qkbt_test::bank::MakeBank(path, plan), "");
  SharedBoard board;
  ForkedChild writer = StartWriter(path, plan, board.get());
  std::vector<ForkedChild> readers;
  for (int slot = 0; slot < kKillAndStopReaders; ++slot) {
    readers.push_back(StartReader(path, plan, board.get(), slot));
  }
  auto running = [](ForkedChild& child) { return !child.Wait(0ms).has_value(); };
  // The readers' rounds together, but for one slot.
  auto rounds_but = [&](int skip) {
    uint32_t sum = 0;
    for (int slot = 0; slot < kKillAndStopReaders; ++slot) {
      if (slot != skip) sum += board->rounds[slot].load();
    }
    return sum;
  };
  std::mt19937 random(GetParam() ? 2412 : 2413);
  int reader_kills = 0, reader_stops = 0, writer_kills = 0, writer_stops = 0;
  const auto deadline = std::chrono::steady_clock::now() + 400s;
  for (;;) {
    ASSERT_EQ(board->Failure(), "");
    bool any = running(writer);
    ASSERT_TRUE(any || writer.Succeeded()) << "the writer: " << writer.Outcome();
    for (ForkedChild& reader : readers) {
      const bool on = running(reader);
      ASSERT_TRUE(on || reader.Succeeded()) << reader.Outcome();
      any = any || on;
    }
    if (!any) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the run does not end: a hang";
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 80));
    const int slot = static_cast<int>(random() % kKillAndStopReaders);
    ForkedChild& reader = readers[static_cast<size_t>(slot)];
    switch (random() % 6) {
      case 0: {  // a reader stopped, maybe inside a snapshot
        if (!running(reader)) break;
        reader.Signal(SIGSTOP);
        ++reader_stops;
        const uint32_t commits = board->commits.load();
        EXPECT_TRUE(Eventually([&] {
          return board->commits.load() >= commits + 3 || !running(writer);
        })) << "the writer waits for a stopped reader";
        // A replaced reader's rounds count on in its slot: compare the others'.
        const uint32_t others = rounds_but(slot);
        EXPECT_TRUE(Eventually([&] {
          bool other_running = false;
          for (int s = 0; s < kKillAndStopReaders; ++s) {
            other_running =
                other_running || (s != slot && running(readers[static_cast<size_t>(s)]));
          }
          return rounds_but(slot) >= others + 2 || !other_running;
        })) << "readers wait for a stopped reader";
        reader.Signal(SIGCONT);
        break;
      }
      case 1:  // a reader killed and replaced
        if (!running(reader) || reader_kills >= 6) break;
        reader.Kill();
        ++reader_kills;
        reader = StartReader(path, plan, board.get(), slot);
        break;
      case 2: {  // the writer stopped, maybe inside a commit or a sync
        if (!running(writer)) break;
        writer.Signal(SIGSTOP);
        ++writer_stops;
        const uint32_t rounds = board->rounds[slot].load();
        EXPECT_TRUE(Eventually([&] {
          return board->rounds[slot].load() >= rounds + 2 || !running(reader);
        })) << "a reader waits for a stopped writer";
        writer.Signal(SIGCONT);
        break;
      }
      case 3:  // the writer killed and replaced
        if (!running(writer) || writer_kills >= 4) break;
        writer.Kill();
        ++writer_kills;
        writer = StartWriter(path, plan, board.get());
        break;
      default:
        break;
    }
  }
  ASSERT_EQ(board->Failure(), "");
  EXPECT_TRUE(writer.Succeeded()) << "the writer: " << writer.Outcome();
  for (ForkedChild& reader : readers) EXPECT_TRUE(reader.Succeeded()) << reader.Outcome();
  std::printf("readers killed %d, stopped %d; the writer killed %d, stopped %d\n", reader_kills,
              reader_stops, writer_kills, writer_stops);
  PrintRun("kill and stop", plan, *board.get());
  ExpectFinalBank(path, plan);
}

INSTANTIATE_TEST_SUITE_P(BothModes, ReadersKillAndStop, ::testing::Bool(), ModeName);

// Reader threads, each with a handle of its own (QKBTOPENREAD), beside a
// writer thread on the same file that, round after round, fills the index
// and empties nine keys in ten of it, in transactions, syncing after each
// (so each sync's compaction cuts the file's free tail while the readers
// read), and now and then closes and opens again. Published states are
// whole rounds: every key with the round's record, or the tenth kept. In
// snapshots readers find such a state whole; outside them a kept key is
// always found, with a round that never falls; nobody faults.
class ReadersBesideAShrinkingFile : public ::testing::Test {
 protected:
  static constexpr int32_t kWidth = 16;
  static constexpr int kKeys = 2000;
  static constexpr int kReaderThreads = 6;

  static std::string KeyOf(int i) {
    char key[kWidth + 1];
    std::snprintf(key, sizeof key, "key-%012d", i);
    return key;
  }
  static bool Kept(int i) { return i % 10 == 0; }

  void Fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_.empty()) failure_ = what;
    stop_ = true;
  }

  // One round: every key given record round (the kept ones updated, but
  // in the first round, the others inserted), then all but the kept ones deleted; a transaction
  // and a sync each.
  bool Round(int32_t handle, int32_t round) {
    int32_t error = 0;
    for (const bool fill : {true, false}) {
      if (QKBTBEGIN(handle, &error) != QKBT_OK) return false;
      for (int i = 0; i < kKeys; ++i) {
        qkbt_test::Text key(KeyOf(i));
        int32_t record = round;
        int32_t status = QKBT_OK;
        if (fill) {
          status = Kept(i) && round > 0 ? QKBTUPDATE(handle, key.ref(), &record, &error)
                                        : QKBTINSERT(handle, key.ref(), &record, &error);
        } else if (!Kept(i)) {
          status = QKBTDELETE(handle, key.ref(), &record, &error);
        }
        if (status != QKBT_OK) return false;
      }
      if (QKBTCOMMIT(handle, &error) != QKBT_OK || QKBTSYNC(handle, &error) != QKBT_OK) {
        return false;
      }
    }
    return true;
  }

  void RunWriter(const std::string& path, int rounds) {
    int32_t handle = 0, error = 0;
    for (int32_t round = 1; round <= rounds && !stop_; ++round) {
      if (handle == 0 &&
          (QKBTOPEN(qkbt_test::Copy(path), kWidth, &handle, &error) != QKBT_OK ||
           QKBTSYNCMODE(handle, round % 8 < 4 ? QKBT_SYNC_DEFERRED : QKBT_SYNC_EACH_CHANGE,
                        &error) != QKBT_OK)) {
        return Fail("the writer's open gave " + std::to_string(error));
      }
      max_round_ = round;  // before readers can see it
      if (!Round(handle, round)) return Fail("round " + std::to_string(round) + " failed");
      const uint64_t size = std::filesystem::file_size(path);
      smallest_ = std::min(smallest_, size);
      largest_ = std::max(largest_, size);
      if (round % 4 == 0 && QKBTCLOSE(&handle) != QKBT_OK) return Fail("the writer's close");
      handle = round % 4 == 0 ? 0 : handle;
    }
    if (handle != 0 && QKBTCLOSE(&handle) != QKBT_OK) Fail("the writer's close");
  }

  // A snapshot: a whole round, full or thinned, not older than last.
  void CheckSnapshot(int32_t handle, int32_t* last) {
    int32_t error = 0;
    if (QKBTBEGIN(handle, &error) != QKBT_OK) return Fail("a reader's begin");
    qkbt_test::Text key;
    int32_t record = 0, round = -1;
    int count = 0;
    bool thinned = true;
    int32_t s = QKBTFIRST(handle, key.ref(), &record, &error);
    for (; s == QKBT_OK; s = QKBTNEXT(handle, key.ref(), &record, &error)) {
      const int i = std::atoi(key.str().c_str() + 4);
      if (key.str() != KeyOf(i) || (round != -1 && record != round)) {
        return Fail("a snapshot holds " + key.str() + " -> " + std::to_string(record));
      }
      round = record;
      thinned = thinned && Kept(i);
      ++count;
    }
    if (error != QKBT_NOT_FOUND) return Fail("a walk ended with " + std::to_string(error));
    if (count != (thinned ? kKeys / 10 : kKeys) || round < *last || round > max_round_) {
      return Fail("a snapshot of round " + std::to_string(round) + " holds " +
                  std::to_string(count) + " keys");
    }
    *last = round;
    ++snapshots_;
    if (QKBTCOMMIT(handle, &error) != QKBT_OK) Fail("a reader's commit");
  }

  void RunReader(const std::string& path, int seed) {
    int32_t handle = 0, error = 0;
    if (QKBTOPENREAD(qkbt_test::Copy(path), 0, &handle, &error) != QKBT_OK) {
      return Fail("a reader's open gave " + std::to_string(error));
    }
    std::mt19937 random(static_cast<uint32_t>(seed));
    int32_t last = 0;
    while (!stop_ && !writer_done_) {
      if (random() % 4 == 0) {
        CheckSnapshot(handle, &last);
        continue;
      }
      // Outside a snapshot, a kept key is there in every state.
      qkbt_test::Text key(KeyOf(static_cast<int>(random() % (kKeys / 10)) * 10));
      int32_t record = 0;
      if (QKBTSEARCH(handle, key.ref(), &record, &error) != QKBT_OK || record < last ||
          record > max_round_) {
        Fail("searching " + key.str() + " gave " + std::to_string(error) + ", record " +
             std::to_string(record) + " after round " + std::to_string(last));
      }
      last = std::max(last, record);
    }
    QKBTCLOSE(&handle);
  }

  std::mutex mutex_;
  std::string failure_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> writer_done_{false};
  std::atomic<int32_t> max_round_{0};
  std::atomic<uint32_t> snapshots_{0};
  uint64_t smallest_ = UINT64_MAX, largest_ = 0;  // the file after a round (the writer's)
};

TEST_F(ReadersBesideAShrinkingFile, ReadersReadWholeRoundsAndNeverFault) {
  TempDir dir;
  const std::string path = dir.File("SHRINKS.NDX");
  const int rounds = qkbt_test::kSanitizedBuild ? 60 : 300;
  int32_t handle = 0, error = 0;
  ASSERT_EQ(QKBTOPEN(qkbt_test::Copy(path), kWidth, &handle, &error), QKBT_OK);
  ASSERT_EQ(QKBTSYNCMODE(handle, QKBT_SYNC_DEFERRED, &error), QKBT_OK);
  ASSERT_TRUE(Round(handle, 0));
  ASSERT_EQ(QKBTCLOSE(&handle), QKBT_OK);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaderThreads; ++i) {
    readers.emplace_back([&, i] { RunReader(path, 100 + i); });
  }
  std::thread writer([&] {
    RunWriter(path, rounds);
    writer_done_ = true;
  });
  writer.join();
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(failure_, "");
  EXPECT_EQ(max_round_.load(), rounds);
  std::printf("%d rounds, %u snapshots checked; the file after a round: %llu to %llu bytes\n",
              rounds, snapshots_.load(), static_cast<unsigned long long>(smallest_),
              static_cast<unsigned long long>(largest_));
}

}  // namespace
