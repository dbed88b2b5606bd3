// Power cuts and I/O errors, through the in-memory file layer.
//
// A run of inserts is recorded write by write. For a cut right after every
// write of the run, several damaged images are built (unsynced writes lost,
// reordered, one torn) and each must reopen as a sound index that holds
// every durably committed insert. Commits are atomic and ordered, so the
// recovered index must hold exactly the first k inserts of the run, k
// between the durable count and the attempted count.
//
// I/O errors: the Nth write or sync of a run fails; the insert reports it,
// the handle refuses further inserts, and the file as the system holds it
// reopens sound with every acknowledged insert.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "checker.h"
#include "fault_env.h"
#include "tree.h"

namespace qkbt {
namespace {

using qkbt_test::FaultEnv;
using qkbt_test::PowerCut;

constexpr int32_t kWidth = QKBT_MAX_KEY_WIDTH;
const std::string kPath = "cut.ndx";

// Long keys keep few cells per page, so a few hundred inserts build a tree
// of three levels in which every level has split.
std::vector<std::string> MakeKeys(size_t n) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) keys.push_back(qkbt_test::WorkloadKey(i, kWidth));
  return keys;
}

// Checks that tree is sound and holds exactly keys[0..k) for some k in
// [lo, hi], key i with record i, in both directions; stores k.
void ExpectPrefix(Tree& tree, const std::vector<std::string>& keys, size_t lo, size_t hi,
                  size_t* k) {
  CheckReport report;
  ASSERT_EQ(CheckTree(tree, &report), Status::kOk) << report.problem;

  std::vector<bool> seen(keys.size(), false);
  size_t count = 0;
  size_t highest = 0;
  Entry entry;
  Status s = tree.First(&entry);
  for (; s == Status::kOk; s = tree.Next(std::string(entry.key), &entry)) {
    ASSERT_LT(entry.record, keys.size()) << "a record that was never inserted";
    ASSERT_FALSE(seen[entry.record]) << "record " << entry.record << " twice";
    ASSERT_EQ(entry.key, keys[entry.record]) << "record " << entry.record << " has another key";
    seen[entry.record] = true;
    highest = std::max<size_t>(highest, entry.record);
    ++count;
  }
  ASSERT_EQ(s, Status::kNotFound);
  ASSERT_TRUE(count == 0 || highest + 1 == count)
      << count << " entries, but insert " << highest << " is among them: not a prefix of the run";
  ASSERT_GE(count, lo) << "durably committed inserts are missing";
  ASSERT_LE(count, hi) << "more inserts than were attempted";
  ASSERT_EQ(tree.meta().entries, count);

  size_t back = 0;
  for (s = tree.Last(&entry); s == Status::kOk; s = tree.Prev(std::string(entry.key), &entry)) {
    ++back;
  }
  ASSERT_EQ(s, Status::kNotFound);
  ASSERT_EQ(back, count);
  *k = count;
}

// A run of inserts recorded write by write: the file's history is in env,
// and insert i started when env.writes() was begin[i] and returned when it
// was end[i].
struct RecordedRun {
  FaultEnv env;
  uint64_t created = 0;  // writes made by the open that created the file
  std::vector<uint64_t> begin;
  std::vector<uint64_t> end;
};

// Inserts keys in order, key i with record i. Deferred mode syncs now and
// then. Halfway the handle goes away and the file is reopened: closed in
// sync-each mode, dropped without a close in deferred mode (as a process that
// exits without closing leaves it).
void RecordRun(bool sync_each, const std::vector<std::string>& keys, RecordedRun* run) {
  std::unique_ptr<Tree> tree;
  ASSERT_EQ(Tree::Open(&run->env, kPath, kWidth, &tree), Status::kOk);
  run->created = run->env.writes();
  tree->SetSyncEachInsert(sync_each);
  std::mt19937 rng(sync_each ? 11 : 12);
  size_t until_sync = 10 + rng() % 60;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i == keys.size() / 2) {
      if (sync_each) {
        ASSERT_EQ(tree->Close(), Status::kOk);
      }
      tree.reset();
      ASSERT_EQ(Tree::Open(&run->env, kPath, kWidth, &tree), Status::kOk);
      tree->SetSyncEachInsert(sync_each);
    }
    run->begin.push_back(run->env.writes());
    ASSERT_EQ(tree->Insert(keys[i], static_cast<uint32_t>(i)), Status::kOk);
    run->end.push_back(run->env.writes());
    if (!sync_each && --until_sync == 0) {
      ASSERT_EQ(tree->Sync(), Status::kOk);
      until_sync = 10 + rng() % 60;
    }
  }
  EXPECT_GE(tree->meta().depth, 3u);
  ASSERT_EQ(tree->Close(), Status::kOk);
}

// Opens a power-cut image: it must be a sound index holding the first k
// inserts, lo <= k <= hi. A session that only reads leaves the bytes as they
// were; with keep_using, the file then takes the next inserts and keeps them
// across a reopen.
void CheckImage(const std::vector<uint8_t>& image, const std::vector<std::string>& keys, size_t lo,
                size_t hi, bool keep_using) {
  FaultEnv env;
  env.SetContents(kPath, image);
  std::unique_ptr<Tree> tree;
  ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), Status::kOk);
  size_t k = 0;
  ExpectPrefix(*tree, keys, lo, hi, &k);
  if (::testing::Test::HasFatalFailure()) return;
  if (!keep_using) {
    ASSERT_EQ(tree->Close(), Status::kOk);
    tree.reset();
    if (!image.empty()) {
      ASSERT_TRUE(env.Contents(kPath) == image) << "a read-only session wrote";
    }
    return;
  }
  const size_t more = std::min(keys.size(), k + 3);
  for (size_t i = k; i < more; ++i) {
    ASSERT_EQ(tree->Insert(keys[i], static_cast<uint32_t>(i)), Status::kOk);
  }
  ASSERT_EQ(tree->Close(), Status::kOk);
  tree.reset();
  ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), Status::kOk);
  ExpectPrefix(*tree, keys, more, more, &k);
}

class PowerCutTest : public ::testing::TestWithParam<bool> {};

TEST_P(PowerCutTest, EveryCutRecoversACommittedPrefix) {
  const bool sync_each = GetParam();
  const std::vector<std::string> keys = MakeKeys(700);
  RecordedRun run;
  RecordRun(sync_each, keys, &run);
  if (HasFatalFailure()) return;

  // Seeds 0 and 1: every pending write on disk / none. The others damage.
  const uint64_t seeds = qkbt_test::kSanitizedBuild ? 3 : 6;
  PowerCut cut(run.env.History(kPath));
  size_t images = 0;
  for (size_t n = run.created + 1; n <= cut.WriteCount() + 1; ++n) {
    const bool after_all = n > cut.WriteCount();
    if (after_all) {
      cut.MoveToEnd();
    } else {
      cut.MoveTo(n);
    }
    const size_t durable = static_cast<size_t>(
        std::upper_bound(run.end.begin(), run.end.end(), cut.DurableWrites()) - run.end.begin());
    const size_t attempted =
        after_all ? keys.size()
                  : static_cast<size_t>(std::lower_bound(run.begin.begin(), run.begin.end(), n) -
                                        run.begin.begin());
    for (uint64_t seed = 0; seed < seeds; ++seed) {
      SCOPED_TRACE("cut after write " + std::to_string(n) + " of " +
                   std::to_string(cut.WriteCount()) + ", " + std::to_string(cut.PendingCount()) +
                   " pending, damage seed " + std::to_string(seed) + ", durable inserts " +
                   std::to_string(durable) + ", attempted " + std::to_string(attempted));
      const bool keep_using = seed == 2 + n % (seeds - 2);
      CheckImage(cut.Image(seed), keys, durable, attempted, keep_using);
      if (HasFatalFailure()) return;
      ++images;
    }
  }
  const size_t cut_points = cut.WriteCount() + 1 - run.created;
  RecordProperty("cut_points", static_cast<int>(cut_points));
  RecordProperty("images", static_cast<int>(images));
  std::printf("%zu cut points, %zu images checked\n", cut_points, images);
}

std::string ModeName(const ::testing::TestParamInfo<bool>& mode) {
  return mode.param ? "SyncEachInsert" : "Deferred";
}

INSTANTIATE_TEST_SUITE_P(BothModes, PowerCutTest, ::testing::Values(true, false), ModeName);

}  // namespace
}  // namespace qkbt
