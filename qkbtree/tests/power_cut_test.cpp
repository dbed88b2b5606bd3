// Power cuts and I/O errors, through the in-memory file layer.
//
// A run of inserts is recorded write by write. For a cut right after every
// write of the run, several damaged images are built (unsynced writes lost,
// reordered, one torn) and each must reopen as a sound index that holds
// every durably committed insert. Commits are atomic and ordered, so the
// recovered index must hold exactly the first k inserts of the run, k
// between the durable count and the attempted count. With every write made
// on disk (what a killed process leaves), k is at least the count of inserts
// that had returned. Now and then a recovered file takes new inserts and is
// cut again at every write of that session: what it recovered first stays.
//
// I/O errors: the Nth write or sync of a run fails; the insert reports it,
// the handle refuses further inserts, and the file as the system holds it
// reopens sound with every acknowledged insert.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "checker.h"
#include "fault_env.h"
#include "meta.h"
#include "tree.h"

namespace qkbt {
namespace {

using qkbt_test::FaultEnv;
using qkbt_test::FileHistory;
using qkbt_test::PowerCut;

constexpr int32_t kWidth = qkbt::kMaxKeyWidth;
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
  ASSERT_EQ(tree.entry_count(), count);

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

// How a run's images are checked.
struct CutPlan {
  bool sync_each = true;
  uint64_t seeds = 6;       // seeds 0 and 1: every pending write / none
  size_t nested_every = 0;  // every this many cuts, cut the recovery too
  size_t images = 0;        // images checked so far
};

void CheckEveryCut(const FileHistory& history, const std::vector<uint64_t>& begin,
                   const std::vector<uint64_t>& end, size_t base, size_t from_write,
                   const std::vector<std::string>& keys, CutPlan* plan);

// A session on a recovered file holding keys [0, k): opens it, inserts the
// next keys in plan's mode and closes it; then cuts that session after every
// write. Whatever the cut, keys [0, k) stay.
void CheckCutsOfRecovery(const std::vector<uint8_t>& image, size_t k,
                         const std::vector<std::string>& keys, CutPlan* plan) {
  FaultEnv env;
  env.SetContents(kPath, image);
  std::unique_ptr<Tree> tree;
  ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), Status::kOk);
  tree->SetSyncEachInsert(plan->sync_each);
  std::vector<uint64_t> begin, end;
  for (size_t i = k; i < std::min(keys.size(), k + 4); ++i) {
    begin.push_back(env.writes());
    ASSERT_EQ(tree->Insert(keys[i], static_cast<uint32_t>(i)), Status::kOk);
    end.push_back(env.writes());
  }
  ASSERT_EQ(tree->Close(), Status::kOk);
  tree.reset();
  CutPlan inner = *plan;
  inner.nested_every = 0;
  CheckEveryCut(env.History(kPath), begin, end, k, 0, keys, &inner);
  plan->images = inner.images;
}

// Opens a power-cut image: it must be a sound index holding the first k
// inserts, lo <= k <= hi. A session that only reads leaves the bytes as they
// were; with keep_using, the file then takes the next inserts and keeps them
// across a reopen.
void CheckImage(const std::vector<uint8_t>& image, const std::vector<std::string>& keys, size_t lo,
                size_t hi, bool keep_using, size_t* recovered) {
  FaultEnv env;
  env.SetContents(kPath, image);
  std::unique_ptr<Tree> tree;
  size_t read_only_k = 0;
  if (!image.empty()) {
    // A reader sees what a writer's open recovers, without a write or sync.
    ASSERT_EQ(Tree::OpenRead(&env, kPath, 0, &tree), Status::kOk);
    ExpectPrefix(*tree, keys, lo, hi, &read_only_k);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(tree->Close(), Status::kOk);
    tree.reset();
    ASSERT_EQ(env.writes() + env.syncs(), 0u) << "a reader wrote or synced";
  }
  ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), Status::kOk);
  size_t k = 0;
  ExpectPrefix(*tree, keys, lo, hi, &k);
  if (::testing::Test::HasFatalFailure()) return;
  if (!image.empty()) {
    ASSERT_EQ(k, read_only_k) << "the reader saw another state";
  }
  *recovered = k;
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

// Cuts a recorded session right after each of its writes from from_write
// on, and once after everything. The file held keys [0, base) before the
// session; insert i of the session (key base + i) started when the session
// had made begin[i] writes and returned at end[i].
void CheckEveryCut(const FileHistory& history, const std::vector<uint64_t>& begin,
                   const std::vector<uint64_t>& end, size_t base, size_t from_write,
                   const std::vector<std::string>& keys, CutPlan* plan) {
  PowerCut cut(history);
  const size_t session_keys = begin.size();
  for (size_t n = from_write; n <= cut.WriteCount() + 1; ++n) {
    const bool after_all = n > cut.WriteCount();
    if (after_all) {
      cut.MoveToEnd();
    } else {
      cut.MoveTo(n);
    }
    auto count_le = [](const std::vector<uint64_t>& v, uint64_t x) {
      return static_cast<size_t>(std::upper_bound(v.begin(), v.end(), x) - v.begin());
    };
    const size_t durable = base + count_le(end, cut.DurableWrites());
    // What a killed process leaves (seed 0: every write made reached the
    // file) must hold every insert that had returned.
    const size_t returned = base + (after_all ? session_keys : count_le(end, n));
    const size_t attempted = base + (after_all ? session_keys
                                     : n == 0  ? 0
                                               : count_le(begin, n - 1));
    for (uint64_t seed = 0; seed < plan->seeds; ++seed) {
      SCOPED_TRACE("cut after write " + std::to_string(n) + " of " +
                   std::to_string(cut.WriteCount()) + ", " + std::to_string(cut.PendingCount()) +
                   " pending, damage seed " + std::to_string(seed) + ", durable inserts " +
                   std::to_string(durable) + ", returned " + std::to_string(returned) +
                   ", attempted " + std::to_string(attempted));
      const std::vector<uint8_t> image = cut.Image(seed);
      const bool keep_using = seed == 2 + n % (plan->seeds - 2);
      size_t k = 0;
      CheckImage(image, keys, seed == 0 ? returned : durable, attempted, keep_using, &k);
      if (::testing::Test::HasFatalFailure()) return;
      ++plan->images;
      if (plan->nested_every != 0 && seed >= 2 && (n + seed) % plan->nested_every == 0) {
        SCOPED_TRACE("a cut while the recovered file takes new inserts");
        CheckCutsOfRecovery(image, k, keys, plan);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

class PowerCutTest : public ::testing::TestWithParam<bool> {};

TEST_P(PowerCutTest, EveryCutRecoversACommittedPrefix) {
  CutPlan plan;
  plan.sync_each = GetParam();
  plan.seeds = qkbt_test::kSanitizedBuild ? 3 : 6;
  plan.nested_every = qkbt_test::kSanitizedBuild ? 300 : 100;
  const std::vector<std::string> keys = MakeKeys(700);
  RecordedRun run;
  RecordRun(plan.sync_each, keys, &run);
  if (HasFatalFailure()) return;
  const FileHistory& history = run.env.History(kPath);
  CheckEveryCut(history, run.begin, run.end, 0, run.created + 1, keys, &plan);
  const size_t cut_points = PowerCut(history).WriteCount() + 1 - run.created;
  RecordProperty("cut_points", static_cast<int>(cut_points));
  RecordProperty("images", static_cast<int>(plan.images));
  std::printf("%zu cut points, %zu images checked\n", cut_points, plan.images);
}

std::string ModeName(const ::testing::TestParamInfo<bool>& mode) {
  return mode.param ? "SyncEachInsert" : "Deferred";
}

INSTANTIATE_TEST_SUITE_P(BothModes, PowerCutTest, ::testing::Values(true, false), ModeName);

// I/O errors. A run opens a new file and inserts keys, key i with record i;
// deferred mode syncs every 25 inserts. The run stops at the first failure.
struct IoRun {
  size_t acked = 0;     // inserts that returned kOk
  bool failed = false;  // an insert, sync or the close reported kIoError
};

void RunUntilIoError(FaultEnv& env, bool sync_each, const std::vector<std::string>& keys,
                     uint64_t fail_write, uint64_t fail_sync, IoRun* run) {
  std::unique_ptr<Tree> tree;
  ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), Status::kOk);
  tree->SetSyncEachInsert(sync_each);
  // Counted from here: the open's writes and syncs never fail.
  if (fail_write != 0) env.FailWrite(env.writes() + fail_write, (fail_write % 3) * 1500);
  if (fail_sync != 0) env.FailSync(env.syncs() + fail_sync);
  for (size_t i = 0; i < keys.size() && !run->failed; ++i) {
    Status s = tree->Insert(keys[i], static_cast<uint32_t>(i));
    if (s == Status::kOk) {
      ++run->acked;
      if (!sync_each && run->acked % 25 == 0) s = tree->Sync();
    }
    if (s != Status::kOk) {
      ASSERT_EQ(s, Status::kIoError);
      run->failed = true;
    }
  }
  if (run->failed) {
    // The handle refuses every insert from now on, even a fresh key.
    if (run->acked < keys.size()) {
      ASSERT_EQ(tree->Insert(keys[run->acked], static_cast<uint32_t>(run->acked)),
                Status::kIoError);
    }
    ASSERT_EQ(tree->Insert("never stored", 7), Status::kIoError);
    tree->Close();
    return;
  }
  const Status closed = tree->Close();
  if (closed != Status::kOk) {
    ASSERT_EQ(closed, Status::kIoError);
    run->failed = true;
  }
}

// The file as the system holds it after the failure reopens sound with every
// acknowledged insert (and perhaps the one that failed), and takes more.
void ExpectReopensAfterIoError(FaultEnv& env, const std::vector<std::string>& keys, size_t acked) {
  std::unique_ptr<Tree> tree;
  ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), Status::kOk);
  size_t k = 0;
  ExpectPrefix(*tree, keys, acked, std::min(acked + 1, keys.size()), &k);
  if (::testing::Test::HasFatalFailure() || k == keys.size()) return;
  ASSERT_EQ(tree->Insert(keys[k], static_cast<uint32_t>(k)), Status::kOk);
  ASSERT_EQ(tree->Close(), Status::kOk);
  tree.reset();
  ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), Status::kOk);
  ExpectPrefix(*tree, keys, k + 1, k + 1, &k);
}

class IoErrorTest : public ::testing::TestWithParam<bool> {
 protected:
  // Writes and syncs of an undisturbed run, counted after the open.
  void CountOperations(const std::vector<std::string>& keys, uint64_t* writes, uint64_t* syncs) {
    FaultEnv env;
    std::unique_ptr<Tree> tree;
    ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), Status::kOk);
    const uint64_t w0 = env.writes(), s0 = env.syncs();
    tree.reset();
    IoRun run;
    RunUntilIoError(env, GetParam(), keys, 0, 0, &run);
    ASSERT_FALSE(run.failed);
    ASSERT_EQ(run.acked, keys.size());
    *writes = env.writes() - w0;
    *syncs = env.syncs() - s0;
  }
};

// The Nth write, or the Nth sync, of a run fails, for every N (every few
// under sanitizers).
TEST_P(IoErrorTest, EveryFailedWriteOrSyncLeavesASoundFile) {
  const std::vector<std::string> keys = MakeKeys(250);
  uint64_t writes = 0, syncs = 0;
  CountOperations(keys, &writes, &syncs);
  if (HasFatalFailure()) return;
  struct Failing {
    const char* what;
    uint64_t count;  // of a run that does not fail
    uint64_t step;
    bool write;
  };
  const Failing cases[] = {
      {"write", writes, qkbt_test::kSanitizedBuild ? 5u : 1u, true},
      {"sync", syncs, qkbt_test::kSanitizedBuild ? 3u : 1u, false},
  };
  for (const Failing& c : cases) {
    for (uint64_t n = 1; n <= c.count; n += c.step) {
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(n) + " of " +
                   std::to_string(c.count) + " fails");
      FaultEnv env;
      IoRun run;
      RunUntilIoError(env, GetParam(), keys, c.write ? n : 0, c.write ? 0 : n, &run);
      if (HasFatalFailure()) return;
      ASSERT_TRUE(run.failed);
      ExpectReopensAfterIoError(env, keys, run.acked);
      if (HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, IoErrorTest, ::testing::Values(true, false), ModeName);

// Creating a file: when its first write or sync fails (a full disk, say),
// the open reports it with the cause and removes the file it created, so the
// next run does not take an empty file for an existing index. A file that
// was there before (empty, or what an interrupted creation left) is never
// removed, and goes back to its old length, whatever part of the page the
// failed write left in it. Either way the next open makes a sound empty
// index.
TEST(IoErrorOnCreate, FailedCreationRemovesTheFileItCreatedAndTruncatesAnyOther) {
  struct Case {
    uint64_t fail_write, fail_sync;
    size_t applied;  // bytes of the failing write that reach the file
    int existing;    // -1: no file; otherwise its length, all zeros
  };
  const Case cases[] = {
      {1, 0, 0, -1},   {0, 1, 0, -1},   {1, 0, 0, 0},       {0, 1, 0, 0},
      {1, 0, 50, 0},   {1, 0, 4096, 0}, {1, 0, 50, 1024},   {1, 0, 4096, 1024},
      {0, 1, 0, 1024}, {0, 1, 0, 4096}, {1, 0, 2000, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fail_write != 0 ? "write" : "sync") + " fails after " +
                 std::to_string(c.applied) + " bytes, " +
                 (c.existing < 0 ? "no file existed"
                                 : "a file of " + std::to_string(c.existing) + " zeros existed"));
    FaultEnv env;
    const std::vector<uint8_t> before(c.existing < 0 ? 0 : static_cast<size_t>(c.existing), 0);
    if (c.existing >= 0) env.SetContents(kPath, before);
    if (c.fail_write != 0) env.FailWrite(c.fail_write, c.applied);
    if (c.fail_sync != 0) env.FailSync(c.fail_sync);
    std::unique_ptr<Tree> tree;
    Cause cause;
    ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree, &cause), Status::kIoError);
    EXPECT_STREQ(cause.operation, c.fail_write != 0 ? "write" : "sync");
    EXPECT_EQ(cause.os_error, EIO);
    ASSERT_FALSE(env.IsOpen(kPath)) << "a failed open keeps the file locked";
    ASSERT_EQ(env.Exists(kPath), c.existing >= 0);
    if (c.existing >= 0) {
      EXPECT_EQ(env.Contents(kPath).size(), before.size()) << "the file keeps what creation wrote";
    }
    ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), Status::kOk);
    ASSERT_EQ(tree->entry_count(), 0u);
    ASSERT_EQ(tree->Insert("a", 1), Status::kOk);
  }
}

// What a creation cut short leaves (whole sectors of the first page, at
// most one page, each holding the new page's bytes or still zeros) holds no
// data: a writer creates the index in it anew, a reader finds no index.
// Past its meta record the new page is zeros, so once the first sector is
// missing the file is all zeros; with the first sector there, the meta is
// whole and the file is an empty index. Anything else without a valid meta
// is left alone.
TEST(CreationCut, OnlyWhatAnInterruptedCreationLeavesIsCreatedAnew) {
  struct Case {
    size_t length;
    bool first_sector;  // the new page's first sector is there; zeros otherwise
    size_t nonzero_at;  // a byte that is not zero there (SIZE_MAX: none)
    Status writer, reader;
  };
  constexpr size_t kNone = SIZE_MAX;
  const Status kOk = Status::kOk, kNotAnIndex = Status::kNotAnIndex;
  const Case cases[] = {
      {512, false, kNone, kOk, kNotAnIndex},
      {1024, false, kNone, kOk, kNotAnIndex},
      {1536, false, kNone, kOk, kNotAnIndex},
      {2048, false, kNone, kOk, kNotAnIndex},
      {3584, false, kNone, kOk, kNotAnIndex},
      {4096, false, kNone, kOk, kNotAnIndex},
      {512, true, kNone, kOk, kOk},
      {2560, true, kNone, kOk, kOk},
      {100, false, kNone, kNotAnIndex, kNotAnIndex},
      {4608, false, kNone, kNotAnIndex, kNotAnIndex},
      {8192, false, kNone, kNotAnIndex, kNotAnIndex},
      {1024, false, 700, kNotAnIndex, kNotAnIndex},
  };
  uint8_t fresh[kPageSize];
  EncodeMeta(NewIndexMeta(kWidth), fresh);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes" +
                 (c.first_sector ? ", the first sector written" : "") +
                 (c.nonzero_at == kNone ? "" : ", one not zero"));
    std::vector<uint8_t> image(c.length, 0);
    if (c.first_sector) std::copy(fresh, fresh + 512, image.begin());
    if (c.nonzero_at != kNone) image[c.nonzero_at] = 1;
    FaultEnv env;
    env.SetContents(kPath, image);
    std::unique_ptr<Tree> tree;
    EXPECT_EQ(Tree::OpenRead(&env, kPath, kWidth, &tree), c.reader);
    tree.reset();
    EXPECT_EQ(env.Contents(kPath), image) << "a reader wrote to the file";
    ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), c.writer);
    if (c.writer != Status::kOk) {
      EXPECT_EQ(env.Contents(kPath), image) << "a refusing open wrote to the file";
      continue;
    }
    ASSERT_EQ(tree->entry_count(), 0u);
    ASSERT_EQ(tree->Insert("a", 1), Status::kOk);
    ASSERT_EQ(tree->Close(), Status::kOk);
    ASSERT_EQ(Tree::OpenRead(&env, kPath, kWidth, &tree), Status::kOk);
    EXPECT_EQ(tree->entry_count(), 1u);
  }
}

// Creating an index writes its first page and syncs. A power cut before
// that sync, or a creating write cut short, leaves part of that page, zeros
// included: the next open must take it for what it is (no index yet) and
// create the index anew, not refuse the file.
TEST(CreationCut, CutOrFailedWriteDuringCreationLeavesAFileThatOpens) {
  FaultEnv recorded;
  {
    std::unique_ptr<Tree> tree;
    ASSERT_EQ(Tree::Open(&recorded, kPath, kWidth, &tree), Status::kOk);
  }
  PowerCut cut(recorded.History(kPath));
  for (size_t n = 0; n <= cut.WriteCount(); ++n) {
    cut.MoveTo(n);
    for (uint64_t seed = 0; seed < 40; ++seed) {
      SCOPED_TRACE("cut after write " + std::to_string(n) + ", damage seed " +
                   std::to_string(seed));
      FaultEnv env;
      env.SetContents(kPath, cut.Image(seed));
      std::unique_ptr<Tree> tree;
      ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), Status::kOk);
      ASSERT_EQ(tree->entry_count(), 0u);
    }
  }
  for (size_t applied : {100, 4096, 5000}) {
    SCOPED_TRACE("creating write fails after " + std::to_string(applied) + " bytes");
    FaultEnv env;
    env.SetContents(kPath, {});  // existing, so the failed creation leaves it
    env.FailWrite(1, applied);
    std::unique_ptr<Tree> tree;
    ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), Status::kIoError);
    ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), Status::kOk);
  }
}

}  // namespace
}  // namespace qkbt
