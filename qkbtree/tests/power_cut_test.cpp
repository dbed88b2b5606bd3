// Power cuts and I/O errors, through the in-memory file layer.
//
// A run of changes is recorded write by write: inserts that grow a tree of
// three levels, then a mix of deletes, updates, inserts (of new keys and of
// deleted ones) and calls that find nothing, deletes most, so that the tree
// shrinks again (changes.h). For a cut right after every write of the run,
// several damaged images are built (unsynced writes lost, reordered, one
// torn) and each must reopen as a sound index that holds every durably
// committed change. Changes are atomic and ordered, so the recovered index
// must hold exactly what the first k changes of the run leave, k between the
// durable count and the attempted count: nothing durable lost, no key
// deleted durably back, no durable update undone. With every write made on
// disk (what a killed process leaves), k is at least the count of changes
// that had returned. Now and then a recovered file takes the next changes
// and is cut again at every write of that session: what it recovered first
// stays. A shorter run is made in transactions, and then only prefixes that
// end with a whole committed transaction will do.
//
// I/O errors: the Nth write or sync of a run fails; the change reports it,
// the handle refuses further changes, and the file as the system holds it
// reopens sound with every acknowledged change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "changes.h"
#include "checker.h"
#include "durable_mark.h"
#include "fault_env.h"
#include "meta.h"
#include "tree.h"

namespace qkbt {
namespace {

using qkbt_test::Change;
using qkbt_test::ChangeKind;
using qkbt_test::ChangeState;
using qkbt_test::FaultEnv;
using qkbt_test::FileHistory;
using qkbt_test::PowerCut;

constexpr int32_t kWidth = qkbt::kMaxKeyWidth;
const std::string kPath = "cut.ndx";

// A run of changes and the keys they name. Long keys keep few cells per
// page, so a few hundred inserts build a tree of three levels in which every
// level has split; the deletes that follow empty most of its leaves again.
struct ChangeRun {
  std::vector<Change> changes;
  std::vector<std::string> keys;  // key number -> bytes
  std::unordered_map<std::string, uint64_t> numbers;
  // For a run made in units (transactions): whether k changes end a unit,
  // for k = 0 .. changes.size(). Empty: every change is a unit of its own.
  std::vector<bool> boundary;
};

bool Boundary(const ChangeRun& run, size_t k) { return run.boundary.empty() || run.boundary[k]; }

// The end of the unit that begins at change k.
size_t UnitEnd(const ChangeRun& run, size_t k) {
  do {
    ++k;
  } while (!Boundary(run, k));
  return k;
}

// Cuts run into units (changes.h's UnitLength), from its first change on.
void CutIntoUnits(ChangeRun* run) {
  const size_t n = run->changes.size();
  run->boundary.assign(n + 1, false);
  for (size_t k = 0; k < n; k += qkbt_test::UnitLength(k)) run->boundary[k] = true;
  run->boundary[n] = true;
}

ChangeRun MakeRun(size_t inserts, size_t mixed) {
  ChangeRun run;
  std::mt19937 rng(7);
  ChangeState state;
  std::vector<uint64_t> present, deleted;
  auto take = [&](std::vector<uint64_t>& from) {
    const size_t at = rng() % from.size();
    const uint64_t key = from[at];
    from[at] = from.back();
    from.pop_back();
    return key;
  };
  uint64_t next_key = 0;
  for (size_t j = 0; j < inserts + mixed; ++j) {
    const uint32_t record = static_cast<uint32_t>(j);
    const unsigned dice = j < inserts ? 0 : 1 + rng() % 20;
    Change c;
    if (dice <= 1 || present.empty() || (dice == 2 && deleted.empty())) {
      c = {ChangeKind::kInsert, next_key++, record, true};
      present.push_back(c.key);
    } else if (dice == 2) {  // a deleted key inserted again
      c = {ChangeKind::kInsert, take(deleted), record, true};
      present.push_back(c.key);
    } else if (dice <= 5) {
      c = {ChangeKind::kUpdate, present[rng() % present.size()], record, true};
    } else if (dice <= 6 && !deleted.empty()) {  // finds nothing
      c = {dice % 2 == 0 ? ChangeKind::kDelete : ChangeKind::kUpdate,
           deleted[rng() % deleted.size()], record, false};
    } else {
      const uint64_t key = take(present);
      c = {ChangeKind::kDelete, key, state.at(key), true};
      deleted.push_back(key);
    }
    Apply(c, &state);
    run.changes.push_back(c);
  }
  for (uint64_t key = 0; key < next_key; ++key) {
    run.keys.push_back(qkbt_test::WorkloadKey(key, kWidth));
    run.numbers.emplace(run.keys.back(), key);
  }
  return run;
}

// Makes change through tree; the status it gives.
// *removed (when given) gets the record a delete gave back.
Status Make(Tree& tree, const ChangeRun& run, size_t j, uint32_t* removed_out = nullptr) {
  const Change& c = run.changes[j];
  const std::string& key = run.keys[c.key];
  Status s = Status::kOk;
  uint32_t removed = 0;
  switch (c.kind) {
    case ChangeKind::kNone:
      return Status::kOk;
    case ChangeKind::kInsert:
      return tree.Insert(key, c.record);
    case ChangeKind::kUpdate:
      s = tree.Update(key, c.record);
      break;
    case ChangeKind::kDelete:
      s = tree.Delete(key, &removed);
      if (removed_out != nullptr) *removed_out = removed;
      if (s == Status::kOk && removed != c.record) {
        ADD_FAILURE() << "change " << j << ": the delete gave record " << removed << ", not "
                      << c.record;
      }
      break;
  }
  // A call that must find nothing and does counts as done.
  return !c.found && s == Status::kNotFound ? Status::kOk : s;
}

// Makes change j, which must do what the run says.
void ExpectMade(Tree& tree, const ChangeRun& run, size_t j) {
  ASSERT_EQ(Make(tree, run, j), Status::kOk) << "change " << j;
}

// The record numbers of a transaction that is given up: other than the
// run's, so that a file holding any of them is told apart.
constexpr uint32_t kGivenUpRecords = 0x40000000;

// Makes the unit that begins at change k (run cut into units) and returns
// its end. A unit of one change is now and then a change of its own; every
// other is a transaction. One in five is first tried in a transaction that
// is given up: the same calls with other record numbers (a delete's record
// number is not checked, as it may be one set in that transaction) and a
// key the run never names, ended by Abort or, every other time, by closing
// the handle inside it and opening the file again through env. In deferred
// mode a transaction of 6 or more changes syncs inside, halfway.
void MakeUnit(std::unique_ptr<Tree>* tree, FaultEnv* env, bool sync_each, const ChangeRun& run,
              size_t k, size_t* end) {
  *end = UnitEnd(run, k);
  if (*end - k == 1 && k % 3 == 0) {
    ExpectMade(**tree, run, k);
    return;
  }
  if (k % 5 == 1) {
    ASSERT_EQ((*tree)->Begin(), Status::kOk);
    for (size_t j = k; j < *end; ++j) {
      const Change& c = run.changes[j];
      const std::string& key = run.keys[c.key];
      const Status expected = c.found ? Status::kOk : Status::kNotFound;
      uint32_t removed = 0;
      switch (c.kind) {
        case ChangeKind::kNone:
          break;
        case ChangeKind::kInsert:
          ASSERT_EQ((*tree)->Insert(key, c.record ^ kGivenUpRecords), Status::kOk) << j;
          break;
        case ChangeKind::kUpdate:
          ASSERT_EQ((*tree)->Update(key, c.record ^ kGivenUpRecords), expected) << j;
          break;
        case ChangeKind::kDelete:
          ASSERT_EQ((*tree)->Delete(key, &removed), expected) << j;
          break;
      }
    }
    ASSERT_EQ((*tree)->Insert("given up " + std::to_string(k), 1), Status::kOk);
    if (k % 10 == 1) {
      ASSERT_EQ((*tree)->Close(), Status::kOk);
      tree->reset();
      ASSERT_EQ(Tree::Open(env, kPath, kWidth, tree), Status::kOk);
      (*tree)->SetSyncEachChange(sync_each);
    } else {
      ASSERT_EQ((*tree)->Abort(), Status::kOk);
    }
  }
  ASSERT_EQ((*tree)->Begin(), Status::kOk);
  for (size_t j = k; j < *end; ++j) {
    ExpectMade(**tree, run, j);
    if (::testing::Test::HasFatalFailure()) return;
    if (!sync_each && *end - k >= 6 && j == k + (*end - k) / 2) {
      ASSERT_EQ((*tree)->Sync(), Status::kOk);
    }
  }
  ASSERT_EQ((*tree)->Commit(), Status::kOk) << "the unit at " << k;
}

// How held differs from expected, for a failure's message.
std::string Difference(const ChangeState& expected, const ChangeState& held) {
  std::string missing, extra, other;
  for (const auto& [key, record] : expected) {
    const auto it = held.find(key);
    if (it == held.end()) {
      missing += " " + std::to_string(key);
    } else if (it->second != record) {
      other += " " + std::to_string(key) + " (" + std::to_string(it->second) + " for " +
               std::to_string(record) + ")";
    }
  }
  for (const auto& [key, record] : held) {
    if (expected.count(key) == 0) extra += " " + std::to_string(key);
  }
  return "keys missing:" + missing + "; keys that should be absent:" + extra +
         "; other records:" + other;
}

// Checks that tree is sound and holds exactly what changes [0, k) leave for
// some k in [lo, hi], in both directions; stores the smallest such k.
// check: also with the checker (a handle whose write failed keeps no sound
// free list, as it writes no more).
void ExpectPrefix(Tree& tree, const ChangeRun& run, size_t lo, size_t hi, size_t* k,
                  bool check = true) {
  if (check) {
    CheckReport report;
    ASSERT_EQ(CheckTree(tree, &report), Status::kOk) << report.problem;
  }

  ChangeState held;
  std::vector<uint64_t> forward;
  Entry entry;
  Status s = tree.First(&entry);
  for (; s == Status::kOk; s = tree.Next(std::string(entry.key), &entry)) {
    const auto number = run.numbers.find(std::string(entry.key));
    ASSERT_NE(number, run.numbers.end()) << "a key that was never inserted";
    ASSERT_TRUE(held.emplace(number->second, entry.record).second) << "a key twice";
    forward.push_back(number->second);
  }
  ASSERT_EQ(s, Status::kNotFound);
  ASSERT_EQ(tree.entry_count(), held.size());
  size_t back = forward.size();
  for (s = tree.Last(&entry); s == Status::kOk; s = tree.Prev(std::string(entry.key), &entry)) {
    ASSERT_GT(back, 0u) << "more entries backwards than forwards";
    ASSERT_EQ(run.numbers.at(std::string(entry.key)), forward[--back]);
  }
  ASSERT_EQ(s, Status::kNotFound);
  ASSERT_EQ(back, 0u);

  ChangeState state;
  size_t j = 0;
  for (; j < lo; ++j) Apply(run.changes[j], &state);
  // Only whole units: a prefix that ends inside one is no answer.
  for (; state != held || !Boundary(run, j); ++j) {
    ASSERT_LT(j, hi) << held.size() << " entries: not what the first " << lo << " to " << hi
                     << " changes leave (durably committed changes missing, a deleted key back, "
                        "an update undone, or a later change without an earlier one); against "
                     << hi << ": " << Difference(state, held);
    Apply(run.changes[j], &state);
  }
  *k = j;
}

// A run of changes recorded write by write: the file's history is in env,
// and change i started when env.writes() was begin[i] and returned when it
// was end[i].
struct RecordedRun {
  FaultEnv env;
  uint64_t created = 0;  // writes made by the open that created the file
  std::vector<uint64_t> begin;
  std::vector<uint64_t> end;
  uint32_t deepest = 0;  // the tree's greatest depth along the run
  uint32_t final_depth = 0;
};

// Makes the run's changes in order. Deferred mode syncs now and
// then. Halfway the handle goes away and the file is reopened: closed in
// sync-each mode, dropped without a close in deferred mode (as a process that
// exits without closing leaves it).
//
// With a reader (with_reader), a read-only handle beside the writer holds a
// snapshot all along, moved to the newest published state every
// kReaderEvery changes: the writer keeps that state's pages, and does not
// cut the file, while the reader holds it, which changes what it writes
// where. Each snapshot holds a prefix of the run: at least what the writer
// had made durable, at most what it had made.
constexpr size_t kReaderEvery = 150;

void RecordRun(bool sync_each, const ChangeRun& changes, RecordedRun* run,
               bool with_reader = false) {
  std::unique_ptr<Tree> tree;
  if (with_reader) run->env.ShareFiles();
  ASSERT_EQ(Tree::Open(&run->env, kPath, kWidth, &tree), Status::kOk);
  run->created = run->env.writes();
  tree->SetSyncEachChange(sync_each);
  std::unique_ptr<Tree> reader;
  if (with_reader) {
    ASSERT_EQ(Tree::OpenRead(&run->env, kPath, 0, &reader), Status::kOk);
    // Its snapshot is read again from the file, not from what it cached.
    reader->SetCachePages(1);
  }
  size_t durable = 0;   // changes a power cut cannot take back
  size_t snapshot = 0;  // the changes the reader's snapshot holds
  std::mt19937 rng(sync_each ? 11 : 12);
  size_t until_sync = 10 + rng() % 60;
  const size_t n = changes.changes.size();
  for (size_t i = 0; i < n; ++i) {
    if (i == n / 2) {
      if (sync_each) {
        ASSERT_EQ(tree->Close(), Status::kOk);
      }
      tree.reset();
      ASSERT_EQ(Tree::Open(&run->env, kPath, kWidth, &tree), Status::kOk);
      tree->SetSyncEachChange(sync_each);
      durable = i;  // the open made every change of the last session durable
    }
    if (reader != nullptr && i % kReaderEvery == 0) {
      SCOPED_TRACE("the reader's snapshot before change " + std::to_string(i));
      size_t k = 0;
      if (reader->in_transaction()) {
        // Still what it was, after kReaderEvery changes beside it.
        ExpectPrefix(*reader, changes, snapshot, snapshot, &k, false);
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_EQ(reader->Commit(), Status::kOk);
      }
      ASSERT_EQ(reader->Begin(), Status::kOk);
      ExpectPrefix(*reader, changes, durable, i, &snapshot, false);
      if (::testing::Test::HasFatalFailure()) return;
    }
    run->begin.push_back(run->env.writes());
    ExpectMade(*tree, changes, i);
    if (::testing::Test::HasFatalFailure()) return;
    run->end.push_back(run->env.writes());
    run->deepest = std::max(run->deepest, tree->meta().depth);
    if (sync_each) durable = i + 1;
    if (!sync_each && --until_sync == 0) {
      ASSERT_EQ(tree->Sync(), Status::kOk);
      durable = i + 1;
      until_sync = 10 + rng() % 60;
    }
  }
  EXPECT_GE(run->deepest, 3u);
  run->final_depth = tree->meta().depth;
  ASSERT_EQ(tree->Close(), Status::kOk);
  if (reader != nullptr) {
    ASSERT_EQ(reader->Close(), Status::kOk);
  }
}

// How a run's images are checked.
struct CutPlan {
  bool sync_each = true;
  uint64_t seeds = 6;       // at least 3; seeds 0 and 1: every pending write / none
  size_t nested_every = 0;  // every this many cuts, cut the recovery too
  size_t images = 0;        // images checked so far
  size_t cut_every = 1;     // cut after every this many writes (and after all)
  // For the cuts of a recovery: the changes the session that left the image
  // had attempted. Its last commit may be one that the recovery found
  // incomplete and went back from; the new session's first commit writes
  // the same pages with the same bytes (the same changes on the same state,
  // the same txn) until it overwrites that commit's meta, and a cut in
  // between finds it whole again, with the rest of that session's log: a
  // longer prefix of the same run, never anything else.
  size_t ceiling = 0;
  // Nonzero: in every other damaged image, the writes pending from before
  // this one never reached the disk (those of a writer killed inside its
  // sync), whatever the session's own did.
  size_t lost_before = 0;
};

void CheckEveryCut(const FileHistory& history, const std::vector<uint64_t>& begin,
                   const std::vector<uint64_t>& end, size_t base, size_t from_write,
                   const ChangeRun& run, CutPlan* plan);

// A session on a recovered file holding what changes [0, k) leave: opens
// it, makes the next changes in plan's mode and closes it; then cuts that
// session after every write. Whatever the cut, changes [0, k) stay.
void CheckCutsOfRecovery(const std::vector<uint8_t>& image, size_t k, size_t attempted,
                         const ChangeRun& run, CutPlan* plan) {
  FaultEnv env;
  env.SetContents(kPath, image);
  std::unique_ptr<Tree> tree;
  ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), Status::kOk);
  tree->SetSyncEachChange(plan->sync_each);
  std::vector<uint64_t> begin, end;
  for (size_t i = k; i < std::min(run.changes.size(), k + 4);) {
    const uint64_t began = env.writes();
    size_t unit_end = i + 1;
    if (run.boundary.empty()) {
      ExpectMade(*tree, run, i);
    } else {
      MakeUnit(&tree, &env, plan->sync_each, run, i, &unit_end);
    }
    if (::testing::Test::HasFatalFailure()) return;
    // Each change of a unit begins and returns with it.
    for (; i < unit_end; ++i) {
      begin.push_back(began);
      end.push_back(env.writes());
    }
  }
  ASSERT_EQ(tree->Close(), Status::kOk);
  tree.reset();
  CutPlan inner = *plan;
  inner.nested_every = 0;
  inner.ceiling = attempted;
  CheckEveryCut(env.History(kPath), begin, end, k, 0, run, &inner);
  plan->images = inner.images;
}

// The image with the durable marks of both metas' logs zeroed.
std::vector<uint8_t> WithoutMarks(std::vector<uint8_t> image) {
  for (int slot = 0; slot < kMetaSlots; ++slot) {
    if (image.size() < uint64_t(slot + 1) * kPageSize) break;
    Meta meta;
    if (DecodeMeta(image.data() + uint64_t(slot) * kPageSize, &meta) != MetaSlotState::kValid) {
      continue;
    }
    const std::optional<uint64_t> header = LogHeaderOffset(meta);
    if (!header || *header + kMarkBytes > image.size()) continue;
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(*header), kMarkBytes, 0);
  }
  return image;
}

// Opens a power-cut image: it must be a sound index holding what the first
// k changes leave, lo <= k <= hi. A session that only reads leaves the bytes
// as they were; with keep_using, the file then takes the next changes and
// keeps them across a reopen.
void CheckImage(const std::vector<uint8_t>& image, const ChangeRun& run, size_t lo, size_t hi,
                bool keep_using, size_t* recovered) {
  FaultEnv env;
  env.SetContents(kPath, image);
  std::unique_ptr<Tree> tree;
  size_t read_only_k = 0;
  if (!image.empty()) {
    // A reader sees what a writer's open recovers, without a write or sync.
    ASSERT_EQ(Tree::OpenRead(&env, kPath, 0, &tree), Status::kOk);
    ExpectPrefix(*tree, run, lo, hi, &read_only_k);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(tree->Close(), Status::kOk);
    tree.reset();
    ASSERT_EQ(env.writes() + env.syncs(), 0u) << "a reader wrote or synced";
  }
  ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), Status::kOk);
  size_t k = 0;
  ExpectPrefix(*tree, run, lo, hi, &k);
  if (::testing::Test::HasFatalFailure()) return;
  if (!image.empty()) {
    ASSERT_EQ(k, read_only_k) << "the reader saw another state";
  }
  *recovered = k;
  if (!keep_using) {
    ASSERT_EQ(tree->Close(), Status::kOk);
    tree.reset();
    if (!image.empty()) {
      // A writer's open tells readers the state it made durable (a mark in
      // its log's header, when the cut took the last one): nothing else.
      ASSERT_TRUE(WithoutMarks(env.Contents(kPath)) == WithoutMarks(image))
          << "a read-only session wrote";
    }
    return;
  }
  size_t more = std::min(run.changes.size(), k + 3);
  if (run.boundary.empty()) {
    for (size_t i = k; i < more; ++i) {
      ExpectMade(*tree, run, i);
      if (::testing::Test::HasFatalFailure()) return;
    }
  } else if (k < run.changes.size()) {
    MakeUnit(&tree, &env, true, run, k, &more);
    if (::testing::Test::HasFatalFailure()) return;
  }
  ASSERT_EQ(tree->Close(), Status::kOk);
  tree.reset();
  ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), Status::kOk);
  ExpectPrefix(*tree, run, more, more, &k);
}

// Cuts a recorded session right after each of its writes from from_write
// on, and once after everything. The file held what changes [0, base) leave
// before the session; change i of the session (change base + i of the run)
// started when the session had made begin[i] writes and returned at end[i].
void CheckEveryCut(const FileHistory& history, const std::vector<uint64_t>& begin,
                   const std::vector<uint64_t>& end, size_t base, size_t from_write,
                   const ChangeRun& run, CutPlan* plan) {
  PowerCut cut(history);
  const size_t session_changes = begin.size();
  for (size_t n = from_write; n <= cut.WriteCount() + 1; ++n) {
    const bool after_all = n > cut.WriteCount();
    if (!after_all && (n - from_write) % plan->cut_every != 0) continue;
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
    // file) must hold every change that had returned.
    const size_t returned = base + (after_all ? session_changes : count_le(end, n));
    // A change that writes nothing (one that finds nothing) has returned at
    // the write it began at.
    const size_t attempted = std::max({plan->ceiling, returned,
                                       base + (after_all ? session_changes
                                               : n == 0  ? 0
                                                         : count_le(begin, n - 1))});
    for (uint64_t seed = 0; seed < plan->seeds; ++seed) {
      SCOPED_TRACE("cut after write " + std::to_string(n) + " of " +
                   std::to_string(cut.WriteCount()) + ", " + std::to_string(cut.PendingCount()) +
                   " pending, damage seed " + std::to_string(seed) + ", durable changes " +
                   std::to_string(durable) + ", returned " + std::to_string(returned) +
                   ", attempted " + std::to_string(attempted));
      const std::vector<uint8_t> image = cut.Image(
          seed, plan->lost_before != 0 && seed >= 2 && seed % 2 == 1 ? plan->lost_before : 0);
      const bool keep_using = seed == 2 + n % (plan->seeds - 2);
      size_t k = 0;
      CheckImage(image, run, seed == 0 ? returned : durable, attempted, keep_using, &k);
      if (::testing::Test::HasFatalFailure()) return;
      ++plan->images;
      if (plan->nested_every != 0 && seed >= 2 && (n + seed) % plan->nested_every == 0) {
        SCOPED_TRACE("a cut while the recovered file takes the next changes");
        CheckCutsOfRecovery(image, k, attempted, run, plan);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

// Records the run of 700 inserts and 300 changes after them (beside a
// reader when with_reader) and checks every cut that plan asks for.
void RecordAndCheckCuts(CutPlan* plan, bool with_reader, RecordedRun* run) {
  const ChangeRun changes = MakeRun(700, 300);
  RecordRun(plan->sync_each, changes, run, with_reader);
  if (::testing::Test::HasFatalFailure()) return;
  CheckEveryCut(run->env.History(kPath), run->begin, run->end, 0, run->created + 1, changes, plan);
}

class PowerCutTest : public ::testing::TestWithParam<bool> {};

TEST_P(PowerCutTest, EveryCutRecoversACommittedPrefix) {
  CutPlan plan;
  plan.sync_each = GetParam();
  plan.seeds = qkbt_test::kSanitizedBuild ? 3 : 6;
  plan.nested_every = qkbt_test::kSanitizedBuild ? 300 : 100;
  RecordedRun run;
  RecordAndCheckCuts(&plan, false, &run);
  if (HasFatalFailure()) return;
  const size_t cut_points = PowerCut(run.env.History(kPath)).WriteCount() + 1 - run.created;
  RecordProperty("cut_points", static_cast<int>(cut_points));
  RecordProperty("images", static_cast<int>(plan.images));
  std::printf("%zu cut points, %zu images checked; depth %u at most, %u at the end\n", cut_points,
              plan.images, run.deepest, run.final_depth);
}

// The same beside a reader that holds a snapshot all along (RecordRun),
// cut after every third write.
TEST_P(PowerCutTest, EveryCutRecoversACommittedPrefixBesideAReader) {
  CutPlan plan;
  plan.sync_each = GetParam();
  plan.seeds = qkbt_test::kSanitizedBuild ? 3 : 4;
  plan.cut_every = qkbt_test::kSanitizedBuild ? 7 : 3;
  RecordedRun run;
  RecordAndCheckCuts(&plan, true, &run);
  if (HasFatalFailure()) return;
  std::printf("%zu images checked\n", plan.images);
}

std::string ModeName(const ::testing::TestParamInfo<bool>& mode) {
  return mode.param ? "SyncEachInsert" : "Deferred";
}

INSTANTIATE_TEST_SUITE_P(BothModes, PowerCutTest, ::testing::Values(true, false), ModeName);

// Runs made in transactions (MakeUnit: some given up first, by abort or by
// a close inside; in deferred mode some syncing inside): every cut recovers
// whole committed units only, in order, every one committed before the last
// sync in effect, and, with every write made (what a killed process
// leaves), every one whose commit returned.
class TransactionPowerCutTest : public ::testing::TestWithParam<bool> {
 protected:
  // Makes changes' units in order, recording them; halfway the handle goes
  // away and the file is reopened, as RecordRun does. Deferred mode syncs
  // after a unit that ends at a multiple of 7 changes. Then cuts the
  // recording after every write.
  void RecordAndCut(const ChangeRun& changes, CutPlan* plan) {
    RecordedRun run;
    std::unique_ptr<Tree> tree;
    ASSERT_EQ(Tree::Open(&run.env, kPath, kWidth, &tree), Status::kOk);
    run.created = run.env.writes();
    tree->SetSyncEachChange(plan->sync_each);
    const size_t n = changes.changes.size();
    bool reopened = false;
    for (size_t k = 0; k < n;) {
      if (!reopened && k >= n / 2) {
        reopened = true;
        if (plan->sync_each) {
          ASSERT_EQ(tree->Close(), Status::kOk);
        }
        tree.reset();
        ASSERT_EQ(Tree::Open(&run.env, kPath, kWidth, &tree), Status::kOk);
        tree->SetSyncEachChange(plan->sync_each);
      }
      const uint64_t began = run.env.writes();
      size_t end = k;
      MakeUnit(&tree, &run.env, plan->sync_each, changes, k, &end);
      if (HasFatalFailure()) return;
      // Each change of a unit begins and returns with it.
      for (; k < end; ++k) {
        run.begin.push_back(began);
        run.end.push_back(run.env.writes());
      }
      run.deepest = std::max(run.deepest, tree->meta().depth);
      if (!plan->sync_each && k % 7 == 0) {
        ASSERT_EQ(tree->Sync(), Status::kOk);
      }
    }
    ASSERT_EQ(tree->Close(), Status::kOk);
    tree.reset();
    const FileHistory& history = run.env.History(kPath);
    CheckEveryCut(history, run.begin, run.end, 0, run.created + 1, changes, plan);
    const size_t cut_points = PowerCut(history).WriteCount() + 1 - run.created;
    std::printf("%zu changes, %zu cut points, %zu images checked; depth %u at most\n", n,
                cut_points, plan->images, run.deepest);
  }
};

// Transactions of 1 to 24 changes; under sanitizers, cut every few writes.
TEST_P(TransactionPowerCutTest, EveryCutRecoversWholeCommittedUnits) {
  CutPlan plan;
  plan.sync_each = GetParam();
  plan.seeds = qkbt_test::kSanitizedBuild ? 3 : 4;
  plan.nested_every = qkbt_test::kSanitizedBuild ? 300 : 100;
  plan.cut_every = qkbt_test::kSanitizedBuild ? 3 : 1;
  ChangeRun changes = MakeRun(300, 200);
  CutIntoUnits(&changes);
  RecordAndCut(changes, &plan);
}

// One transaction of thousands of changes, more than a log takes, between
// small ones: first tried and given up by a close inside it, then
// committed. A cut anywhere in its commit (every few writes under
// sanitizers) finds all of it or none.
TEST_P(TransactionPowerCutTest, ALargeTransactionRecoversWholeOrNotAtAll) {
  CutPlan plan;
  plan.sync_each = GetParam();
  plan.seeds = 3;
  plan.cut_every = qkbt_test::kSanitizedBuild ? 6 : 1;
  ChangeRun changes = MakeRun(2400, 100);
  const size_t n = changes.changes.size();
  changes.boundary.assign(n + 1, true);
  // The large unit begins at change 51, one that MakeUnit gives up first
  // with a close inside.
  size_t key_bytes = 0;
  for (size_t k = 52; k < n - 20; ++k) {
    changes.boundary[k] = false;
    key_bytes += changes.keys[changes.changes[k].key].size();
  }
  ASSERT_GT(key_bytes, 64 * kPageSize) << "a unit the log would take";
  RecordAndCut(changes, &plan);
}

INSTANTIATE_TEST_SUITE_P(BothModes, TransactionPowerCutTest, ::testing::Values(true, false),
                         ModeName);

// Deferred changes that cancel out (a key inserted, then deleted) leave
// nothing pending, but their records are in the log after a clean sync: the
// next sync must still leave a file in which no prefix of them comes back
// (the insert's record on disk without the delete's).
TEST(DeferredSync, ChangesThatCancelOutStayUndoneAfterAPowerCut) {
  FaultEnv env;
  std::unique_ptr<Tree> tree;
  ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), Status::kOk);
  tree->SetSyncEachChange(false);
  ASSERT_EQ(tree->Insert("kept", 1), Status::kOk);
  ASSERT_EQ(tree->Sync(), Status::kOk);
  uint32_t removed = 0;
  for (int i = 0; i < 8; ++i) {
    const std::string key = "gone" + std::to_string(i);
    ASSERT_EQ(tree->Insert(key, 2), Status::kOk);
    ASSERT_EQ(tree->Delete(key, &removed), Status::kOk);
  }
  ASSERT_EQ(tree->pending_count(), 0u);
  ASSERT_EQ(tree->Sync(), Status::kOk);
  PowerCut cut(env.History(kPath));
  cut.MoveToEnd();
  for (uint64_t seed = 0; seed < 32; ++seed) {
    SCOPED_TRACE("damage seed " + std::to_string(seed));
    FaultEnv after;
    after.SetContents(kPath, cut.Image(seed));
    std::unique_ptr<Tree> reopened;
    ASSERT_EQ(Tree::Open(&after, kPath, kWidth, &reopened), Status::kOk);
    EXPECT_EQ(reopened->entry_count(), 1u);
    ASSERT_EQ(reopened->Close(), Status::kOk);
  }
  ASSERT_EQ(tree->Close(), Status::kOk);
}

// I/O errors. A run opens a new file and makes a run of changes; deferred
// mode syncs every 25 changes. The run stops at the first failure.
struct IoRun {
  size_t acked = 0;     // inserts that returned kOk
  bool failed = false;  // an insert, sync or the close reported kIoError
  // The change that failed (none: a sync or the close did), and whether the
  // handle showed it made afterwards.
  std::optional<size_t> failed_change;
  bool shown_made = false;
  // The env's counts once the open was done, from which the failing write
  // or sync is counted.
  uint64_t writes_from = 0;
  uint64_t syncs_from = 0;
};

void RunUntilIoError(FaultEnv& env, bool sync_each, const ChangeRun& changes, uint64_t fail_write,
                     uint64_t fail_sync, IoRun* run) {
  std::unique_ptr<Tree> tree;
  ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), Status::kOk);
  tree->SetSyncEachChange(sync_each);
  // Counted from here: the open's writes and syncs never fail.
  run->writes_from = env.writes();
  run->syncs_from = env.syncs();
  if (fail_write != 0) env.FailWrite(env.writes() + fail_write, (fail_write % 3) * 1500);
  if (fail_sync != 0) env.FailSync(env.syncs() + fail_sync);
  const size_t n = changes.changes.size();
  for (size_t i = 0; i < n && !run->failed; ++i) {
    uint32_t removed = 0;
    Status s = Make(*tree, changes, i, &removed);
    if (s == Status::kIoError) {
      // Whether the handle shows the change made: it must agree with what a
      // reopen finds (ExpectReopensAfterIoError).
      const Change& c = changes.changes[i];
      uint32_t record = 0;
      const Status found = tree->Search(changes.keys[c.key], &record);
      run->failed_change = i;
      run->shown_made = c.kind == ChangeKind::kDelete ? found == Status::kNotFound
                                                      : found == Status::kOk && record == c.record;
      // A delete that may be in the file still tells which record it took.
      if (c.kind == ChangeKind::kDelete && run->shown_made) {
        EXPECT_EQ(removed, c.record) << "change " << i;
      }
    }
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
    // The handle refuses every change from now on: the next of the run, a
    // fresh key, and a delete or update of a key it holds or never held.
    if (run->acked < n) {
      ASSERT_EQ(Make(*tree, changes, run->acked), Status::kIoError);
    }
    ASSERT_EQ(tree->Insert("never stored", 7), Status::kIoError);
    ASSERT_EQ(tree->Update(changes.keys[0], 7), Status::kIoError);
    ASSERT_EQ(tree->Update("never stored", 7), Status::kIoError);
    uint32_t removed = 0;
    ASSERT_EQ(tree->Delete(changes.keys[0], &removed), Status::kIoError);
    ASSERT_EQ(tree->Delete("never stored", &removed), Status::kIoError);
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
// acknowledged change (and perhaps the one that failed, exactly when the
// failing handle showed it made), and takes more.
void ExpectReopensAfterIoError(FaultEnv& env, const ChangeRun& changes, const IoRun& run) {
  const size_t acked = run.acked;
  std::unique_ptr<Tree> tree;
  ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), Status::kOk);
  const size_t n = changes.changes.size();
  size_t k = 0;
  ExpectPrefix(*tree, changes, acked, std::min(acked + 1, n), &k);
  if (::testing::Test::HasFatalFailure()) return;
  if (run.failed_change && changes.changes[*run.failed_change].kind != ChangeKind::kNone) {
    EXPECT_EQ(k > acked, run.shown_made)
        << "the failed change " << *run.failed_change
        << (run.shown_made ? " was shown made, but the reopened file lacks it"
                           : " was taken back, but the reopened file holds it");
  }
  if (k == n) return;
  ExpectMade(*tree, changes, k);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(tree->Close(), Status::kOk);
  tree.reset();
  ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), Status::kOk);
  ExpectPrefix(*tree, changes, k + 1, k + 1, &k);
}

class IoErrorTest : public ::testing::TestWithParam<bool> {
 protected:
  // Writes and syncs of an undisturbed run, counted after the open.
  void CountOperations(const ChangeRun& changes, uint64_t* writes, uint64_t* syncs) {
    FaultEnv env;
    std::unique_ptr<Tree> tree;
    ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), Status::kOk);
    tree.reset();
    IoRun run;
    RunUntilIoError(env, GetParam(), changes, 0, 0, &run);
    ASSERT_FALSE(run.failed);
    ASSERT_EQ(run.acked, changes.changes.size());
    *writes = env.writes() - run.writes_from;
    *syncs = env.syncs() - run.syncs_from;
  }
};

// The Nth write, or the Nth sync, of a run fails, for every N (every few
// under sanitizers).
TEST_P(IoErrorTest, EveryFailedWriteOrSyncLeavesASoundFile) {
  const ChangeRun changes = MakeRun(130, 120);
  uint64_t writes = 0, syncs = 0;
  CountOperations(changes, &writes, &syncs);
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
      RunUntilIoError(env, GetParam(), changes, c.write ? n : 0, c.write ? 0 : n, &run);
      if (HasFatalFailure()) return;
      ASSERT_TRUE(run.failed);
      ExpectReopensAfterIoError(env, changes, run);
      if (HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, IoErrorTest, ::testing::Values(true, false), ModeName);

// Transactions meeting I/O errors. A run of units (transactions, and now
// and then a change of its own; deferred mode syncs after a unit that ends
// at a multiple of 7 changes) stops at the first kIoError.
struct UnitIoRun {
  size_t acked = 0;       // changes of the units that returned kOk
  size_t failed_end = 0;  // the end of the unit that failed (acked: none did)
  bool failed = false;
  size_t shown = 0;  // the prefix the failing handle shows
  // The env's counts once the open was done (see IoRun).
  uint64_t writes_from = 0;
  uint64_t syncs_from = 0;
};

void RunUnitsUntilIoError(FaultEnv& env, bool sync_each, const ChangeRun& changes,
                          uint64_t fail_write, uint64_t fail_sync, UnitIoRun* run) {
  std::unique_ptr<Tree> tree;
  ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), Status::kOk);
  tree->SetSyncEachChange(sync_each);
  run->writes_from = env.writes();
  run->syncs_from = env.syncs();
  if (fail_write != 0) env.FailWrite(env.writes() + fail_write, (fail_write % 3) * 1500);
  if (fail_sync != 0) env.FailSync(env.syncs() + fail_sync);
  const size_t n = changes.changes.size();
  for (size_t k = 0; k < n && !run->failed;) {
    const size_t end = UnitEnd(changes, k);
    Status s = Status::kOk;
    if (end - k == 1 && k % 3 == 0) {
      s = Make(*tree, changes, k);
    } else {
      ASSERT_EQ(tree->Begin(), Status::kOk);
      for (size_t j = k; j < end; ++j) ASSERT_EQ(Make(*tree, changes, j), Status::kOk) << j;
      s = tree->Commit();
      // A commit ends the transaction, also when it fails.
      ASSERT_FALSE(tree->in_transaction());
    }
    if (s == Status::kOk) {
      run->acked = k = end;
      if (!sync_each && k % 7 == 0) s = tree->Sync();
    } else {
      run->failed_end = end;
    }
    if (s != Status::kOk) {
      ASSERT_EQ(s, Status::kIoError);
      run->failed = true;
    }
  }
  if (!run->failed) {
    const Status closed = tree->Close();
    if (closed == Status::kOk) return;
    ASSERT_EQ(closed, Status::kIoError);
    // Every unit was acknowledged before the close; the file keeps them.
    run->failed = true;
    run->failed_end = run->shown = run->acked;
    return;
  }
  if (run->failed_end == 0) run->failed_end = run->acked;
  // What the handle shows: the failed unit whole or not at all.
  ExpectPrefix(*tree, changes, run->acked, run->failed_end, &run->shown, false);
  if (::testing::Test::HasFatalFailure()) return;
  // No more transactions or changes on it.
  EXPECT_EQ(tree->Begin(), Status::kIoError);
  EXPECT_FALSE(tree->in_transaction());
  EXPECT_EQ(tree->Insert("never stored", 7), Status::kIoError);
  tree->Close();
}

class TransactionIoErrorTest : public ::testing::TestWithParam<bool> {};

// The Nth write or sync of the run fails, for every N (every few under
// sanitizers): the handle shows the unit that failed whole or not at all,
// takes nothing more, and the file reopens sound with every acknowledged
// unit, and with the failed one exactly when the handle showed it.
TEST_P(TransactionIoErrorTest, AFailedCommitEndsTheTransactionWholeOrNotAtAll) {
  const bool sync_each = GetParam();
  ChangeRun changes = MakeRun(130, 120);
  CutIntoUnits(&changes);
  uint64_t writes = 0, syncs = 0;
  {
    FaultEnv env;
    std::unique_ptr<Tree> tree;
    ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), Status::kOk);
    tree.reset();
    UnitIoRun run;
    RunUnitsUntilIoError(env, sync_each, changes, 0, 0, &run);
    if (HasFatalFailure()) return;
    ASSERT_FALSE(run.failed);
    ASSERT_EQ(run.acked, changes.changes.size());
    writes = env.writes() - run.writes_from;
    syncs = env.syncs() - run.syncs_from;
  }
  struct Failing {
    const char* what;
    uint64_t count;
    uint64_t step;
    bool write;
  };
  const Failing cases[] = {
      {"write", writes, qkbt_test::kSanitizedBuild ? 4u : 1u, true},
      {"sync", syncs, qkbt_test::kSanitizedBuild ? 3u : 1u, false},
  };
  for (const Failing& c : cases) {
    for (uint64_t n = 1; n <= c.count; n += c.step) {
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(n) + " of " +
                   std::to_string(c.count) + " fails");
      FaultEnv env;
      UnitIoRun run;
      RunUnitsUntilIoError(env, sync_each, changes, c.write ? n : 0, c.write ? 0 : n, &run);
      if (HasFatalFailure()) return;
      ASSERT_TRUE(run.failed);
      std::unique_ptr<Tree> tree;
      ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), Status::kOk);
      size_t k = 0;
      ExpectPrefix(*tree, changes, run.acked, run.failed_end, &k);
      if (HasFatalFailure()) return;
      EXPECT_EQ(k, run.shown) << "the failing handle showed the first " << run.shown
                              << " changes, the file holds the first " << k;
      ASSERT_EQ(tree->Close(), Status::kOk);
    }
  }
  std::printf("%llu writes and %llu syncs failed in turn\n",
              static_cast<unsigned long long>(writes), static_cast<unsigned long long>(syncs));
}

INSTANTIATE_TEST_SUITE_P(BothModes, TransactionIoErrorTest, ::testing::Values(true, false),
                         ModeName);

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

// A writer killed inside a sync it had begun leaves writes that only the
// system's cache holds, the newest meta among them, which may carry the
// clean marker and an empty log. The next writer must make that state
// durable before it builds on it: its first commit overwrites the other
// slot, which may hold the only meta a completed sync made durable. Two
// first lives: one that syncs 300 inserts, deletes 250 of them and is
// killed in the close's last sync (after its clean meta was written), and
// one killed in the sync of the creation. Then a second writer opens,
// inserts 60 keys without a sync and stops. Every power cut from there on
// must leave a file that opens sound with everything a completed sync
// acknowledged: the 300 inserts, then the deletes in order, and from the
// second writer's open on, everything that open found.
TEST(WriterLives, TheNextWriterMakesTheStateAKilledSyncLeftDurable) {
  constexpr int32_t kShortWidth = 16;
  constexpr int kInserts = 300, kDeletes = 250, kLater = 250;
  auto first_key = [](int i) { return qkbt_test::WorkloadKey(uint64_t(i), kShortWidth); };
  auto later_key = [](int i) { return qkbt_test::WorkloadKey(100000 + uint64_t(i), kShortWidth); };
  // The first life up to its close; kill_in_close: the sync of the close
  // that is killed, counted from the close's first (0: none).
  auto first_life = [&](FaultEnv& env, uint64_t kill_in_close, uint64_t* close_syncs) {
    std::unique_ptr<Tree> tree;
    ASSERT_EQ(Tree::Open(&env, kPath, kShortWidth, &tree), Status::kOk);
    tree->SetSyncEachChange(false);
    for (int i = 0; i < kInserts; ++i) ASSERT_EQ(tree->Insert(first_key(i), i), Status::kOk);
    ASSERT_EQ(tree->Sync(), Status::kOk);
    uint32_t removed = 0;
    for (int i = 0; i < kDeletes; ++i) ASSERT_EQ(tree->Delete(first_key(i), &removed), Status::kOk);
    const uint64_t before = env.syncs();
    if (kill_in_close != 0) env.KillAtSync(before + kill_in_close);
    const Status closed = tree->Close();
    *close_syncs = env.syncs() - before;
    ASSERT_EQ(closed == Status::kOk, kill_in_close == 0);
  };
  FaultEnv rehearsal;
  uint64_t close_syncs = 0;
  first_life(rehearsal, 0, &close_syncs);
  if (HasFatalFailure()) return;
  ASSERT_GE(close_syncs, 2u) << "the close syncs its last fold, then its clean meta";
  // The close's k-th sync for k = 1, 2, ...; last, the creation's sync.
  for (uint64_t row = 1; row <= close_syncs + 1; ++row) {
    const uint64_t kill = row % (close_syncs + 1);
    const bool in_creation = kill == 0;
    SCOPED_TRACE(in_creation ? "killed in the creation's sync"
                             : "killed in sync " + std::to_string(kill) + " of the close");
    FaultEnv env;
    if (in_creation) {
      env.KillAtSync(1);
      std::unique_ptr<Tree> tree;
      ASSERT_EQ(Tree::Open(&env, kPath, kShortWidth, &tree), Status::kIoError);
      ASSERT_TRUE(env.Exists(kPath)) << "a killed creation removes nothing";
    } else {
      uint64_t syncs = 0;
      first_life(env, kill, &syncs);
      if (HasFatalFailure()) return;
    }
    ASSERT_TRUE(env.killed());
    env.Revive();

    // The second writer: what it finds, then 60 inserts it never syncs.
    // Counted in the file's history, which holds only writes that were made.
    const size_t second_began = PowerCut(env.History(kPath)).WriteCount();
    std::set<std::string> found;
    {
      std::unique_ptr<Tree> tree;
      ASSERT_EQ(Tree::Open(&env, kPath, kShortWidth, &tree), Status::kOk);
      Entry entry;
      for (Status s = tree->First(&entry); s == Status::kOk; s = tree->Next(entry.key, &entry)) {
        found.emplace(entry.key);
      }
      tree->SetSyncEachChange(false);
      for (int i = 0; i < kLater; ++i) ASSERT_EQ(tree->Insert(later_key(i), i), Status::kOk);
      env.KillAtWrite(env.writes() + 1);  // stopped: it writes nothing more
    }
    PowerCut cut(env.History(kPath));
    ASSERT_GT(cut.WriteCount(), second_began) << "the second writer committed nothing";
    // Cut after every write of a whole page or more (a commit's pages and
    // meta), and after every eighth record.
    std::vector<bool> page_write;
    for (const qkbt_test::FileOp& op : env.History(kPath).ops) {
      if (op.kind == qkbt_test::FileOp::Kind::kWrite)
        page_write.push_back(op.data.size() >= kPageSize);
    }
    size_t images = 0;
    for (size_t n = second_began; n <= cut.WriteCount(); ++n) {
      if (n > second_began && !page_write[n - 1] && n % 8 != 0) continue;
      cut.MoveTo(n);
      for (uint64_t seed = 0; seed < 10; ++seed) {
        SCOPED_TRACE("cut after write " + std::to_string(n) + ", damage seed " +
                     std::to_string(seed));
        FaultEnv after;
        after.SetContents(kPath, cut.Image(seed));
        std::unique_ptr<Tree> tree;
        ASSERT_EQ(Tree::Open(&after, kPath, kShortWidth, &tree), Status::kOk);
        CheckReport report;
        ASSERT_EQ(CheckTree(*tree, &report), Status::kOk) << report.problem;
        std::set<std::string> held;
        Entry entry;
        Status s = tree->First(&entry);
        for (; s == Status::kOk; s = tree->Next(entry.key, &entry)) held.emplace(entry.key);
        ASSERT_EQ(s, Status::kNotFound);
        // The first life's part: its synced inserts, less a prefix of its
        // deletes; and past the second open's sync, just what that open found.
        std::set<std::string> first;
        int later = 0;
        for (int i = 0; i < kInserts; ++i) {
          if (held.count(first_key(i))) first.insert(first_key(i));
        }
        while (later < kLater && held.count(later_key(later))) ++later;
        ASSERT_EQ(held.size(), first.size() + size_t(later)) << "later inserts with a gap";
        if (!in_creation) {
          int deleted = 0;
          while (deleted < kDeletes && !first.count(first_key(deleted))) ++deleted;
          ASSERT_EQ(first.size(), size_t(kInserts - deleted))
              << "a synced insert lost, or deletes out of order";
        } else {
          ASSERT_TRUE(first.empty());
        }
        if (n > second_began) {
          ASSERT_TRUE(first == found) << "the state the second writer opened was not kept";
        }
        ++images;
      }
    }
    EXPECT_GT(images, 0u);
  }
}

// Power cuts over several writer lives. A first writer makes changes
// [0, 50) of a run (deferred mode syncs every 15) and closes, and is killed
// at one of its writes or syncs, every one in turn, the creation's and the
// close's included: that call and everything after it fail and change
// nothing, its earlier writes stay in the system's cache. A second writer
// opens what it left, which holds a prefix of the run from every change
// that returned on; it makes the next changes (10, or 40 in deferred mode,
// where they fill the log and fold) beside a reader that holds a snapshot
// of what the open found, and stops without a sync or a close. Then the
// power fails after any write of the second life (the first life's writes
// pending at its kill reaching the disk, or, in every other damaged image,
// not): the image must open, to a reader and to a writer, as a sound index
// (the checker's walk) holding a prefix of the run from everything the
// second writer's open found (that open made it durable) on.
class WriterLivesTest : public ::testing::TestWithParam<bool> {};

// How a first life ended.
struct FirstLife {
  size_t returned = 0;   // changes that returned kOk
  size_t attempted = 0;  // changes begun
};

void LiveFirstLife(FaultEnv& env, bool sync_each, const ChangeRun& run, size_t changes,
                   FirstLife* life) {
  std::unique_ptr<Tree> tree;
  if (Tree::Open(&env, kPath, kWidth, &tree) != Status::kOk) {
    ASSERT_TRUE(env.killed()) << "the creation failed";
    return;
  }
  tree->SetSyncEachChange(sync_each);
  for (size_t i = 0; i < changes; ++i) {
    life->attempted = i + 1;
    const Status s = Make(*tree, run, i);
    if (s != Status::kOk) {
      ASSERT_EQ(s, Status::kIoError) << "change " << i;
      ASSERT_TRUE(env.killed()) << "change " << i;
      return;
    }
    life->returned = i + 1;
    if (!sync_each && (i + 1) % 15 == 0 && tree->Sync() != Status::kOk) {
      ASSERT_TRUE(env.killed());
      return;
    }
  }
  if (tree->Close() != Status::kOk) {
    ASSERT_TRUE(env.killed());
  }
}

TEST_P(WriterLivesTest, AWriterKilledAnywhereThenAnotherWriterThenAPowerCut) {
  const bool sync_each = GetParam();
  constexpr size_t kFirst = 50;
  const size_t kSecond = sync_each ? 10 : 40;
  const ChangeRun run = MakeRun(60, 40);
  uint64_t writes = 0, syncs = 0;
  {
    FaultEnv env;
    FirstLife life;
    LiveFirstLife(env, sync_each, run, kFirst, &life);
    if (HasFatalFailure()) return;
    ASSERT_EQ(life.returned, kFirst);
    writes = env.writes();
    syncs = env.syncs();
  }
  const uint64_t step = qkbt_test::kSanitizedBuild ? 3 : 1;
  CutPlan plan;
  plan.sync_each = sync_each;
  plan.seeds = qkbt_test::kSanitizedBuild ? 4 : 6;
  plan.cut_every = qkbt_test::kSanitizedBuild ? 3 : 1;
  size_t kills = 0;
  for (uint64_t kill = 1; kill <= writes + syncs; kill += step) {
    const bool at_write = kill <= writes;
    const uint64_t n = at_write ? kill : kill - writes;
    SCOPED_TRACE(std::string("the first writer killed at its ") + (at_write ? "write " : "sync ") +
                 std::to_string(n));
    FaultEnv env;
    if (at_write) {
      env.KillAtWrite(n);
    } else {
      env.KillAtSync(n);
    }
    FirstLife life;
    LiveFirstLife(env, sync_each, run, kFirst, &life);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(env.killed());
    env.Revive();
    ++kills;

    // The second life. Its writes are counted as the file's history counts
    // them (the killed calls made none).
    const size_t history_began = PowerCut(env.History(kPath)).WriteCount();
    const uint64_t offset = env.writes() - history_began;
    std::unique_ptr<Tree> tree;
    ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), Status::kOk);
    size_t k = 0;
    ExpectPrefix(*tree, run, life.returned, life.attempted, &k);
    if (HasFatalFailure()) return;
    tree->SetSyncEachChange(sync_each);
    // A reader beside it holds a snapshot of the state its open published
    // all along; the writer keeps that state's pages.
    env.ShareFiles();
    std::unique_ptr<Tree> reader;
    ASSERT_EQ(Tree::OpenRead(&env, kPath, 0, &reader), Status::kOk);
    reader->SetCachePages(1);
    ASSERT_EQ(reader->Begin(), Status::kOk);
    size_t seen = 0;
    ExpectPrefix(*reader, run, k, k, &seen, false);
    if (HasFatalFailure()) return;
    std::vector<uint64_t> begin, end;
    for (size_t i = k; i < k + kSecond; ++i) {
      begin.push_back(env.writes() - offset);
      ExpectMade(*tree, run, i);
      if (HasFatalFailure()) return;
      end.push_back(env.writes() - offset);
    }
    ExpectPrefix(*reader, run, k, k, &seen, false);
    if (HasFatalFailure()) return;
    ASSERT_EQ(reader->Close(), Status::kOk);
    env.KillAtWrite(env.writes() + 1);  // it stops: nothing more is written
    tree.reset();
    plan.ceiling = life.attempted;
    plan.lost_before = history_began + 1;
    // From the second writer's first write on, the sync of its open is in
    // effect.
    CheckEveryCut(env.History(kPath), begin, end, k, history_began + 1, run, &plan);
    if (HasFatalFailure()) return;
  }
  std::printf("%zu kills, %zu images checked\n", kills, plan.images);
}

INSTANTIATE_TEST_SUITE_P(BothModes, WriterLivesTest, ::testing::Values(true, false), ModeName);

}  // namespace
}  // namespace qkbt
