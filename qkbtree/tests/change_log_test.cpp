// The change log through the tree: what open replays (the rule that keeps a
// crash's leftovers out of a later generation, and the rule that each record
// fits the state before it), and files of earlier format versions. The
// records' codec has its tests in log_record_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "assertion.h"
#include "checker.h"
#include "coding.h"
#include "change_log.h"
#include "log_writer.h"
#include "logged_records.h"
#include "meta.h"
#include "numbered_key.h"
#include "test_util.h"
#include "tree.h"

namespace qkbt {
namespace {

// The writer's stated precondition, checked in the builds that check them
// (the sanitizer builds among them): a record goes only into a log this
// handle began and that has room for it.
TEST(LogWriterDeathTest, ARecordWhereHasRoomForSaysNoStopsTheProgram) {
  if (!QKBT_ASSERTIONS_ON) GTEST_SKIP() << "this build does not check preconditions";
  LogWriter writer(nullptr);  // reaches no file: the check comes first
  PendingOverlay pending;
  const Meta meta{};
  EXPECT_DEATH(writer.Append(meta, ChangeKind::kInsert, "a", 1, &pending), "HasRoomFor");
}

class LoggedTreeTest : public ::testing::Test {
 protected:
  std::unique_ptr<Tree> OpenWriter() {
    std::unique_ptr<Tree> tree;
    EXPECT_EQ(Tree::Open(DefaultEnv(), path_, 20, &tree), Status::kOk);
    return tree;
  }
  // Every key of tree, in order, checked sound on the way.
  static std::vector<std::string> Keys(Tree& tree) {
    CheckReport report;
    EXPECT_EQ(CheckTree(tree, &report), Status::kOk) << report.problem;
    std::vector<std::string> keys;
    Entry entry;
    for (Status s = tree.First(&entry); s == Status::kOk; s = tree.Next(entry.key, &entry)) {
      keys.emplace_back(entry.key);
    }
    EXPECT_EQ(keys.size(), tree.entry_count());
    return keys;
  }

  qkbt_test::TempDir dir_;
  std::string path_ = dir_.File("log.ndx");
};

// A writer that stops without closing leaves its deferred inserts in the
// log only; readers and the next writer see them, in order with the tree's.
TEST_F(LoggedTreeTest, LoggedInsertsOfAWriterThatStoppedAreReadBack) {
  std::unique_ptr<Tree> tree = OpenWriter();
  ASSERT_EQ(tree->Insert("m", 1), Status::kOk);  // in the log, synced: default mode
  tree->SetSyncEachChange(false);
  for (const char* key : {"z", "a", "q"}) ASSERT_EQ(tree->Insert(key, 2), Status::kOk);
  EXPECT_EQ(tree->pending_count(), 4u);
  EXPECT_EQ(tree->Insert("q", 9), Status::kDuplicate);
  EXPECT_EQ(tree->Insert("m", 9), Status::kDuplicate);
  tree.reset();  // no close: what a killed process leaves

  const std::vector<std::string> all{"a", "m", "q", "z"};
  std::unique_ptr<Tree> reader;
  ASSERT_EQ(Tree::OpenRead(DefaultEnv(), path_, 0, &reader), Status::kOk);
  EXPECT_EQ(Keys(*reader), all);
  uint32_t record = 0;
  EXPECT_EQ(reader->Search("q", &record), Status::kOk);
  EXPECT_EQ(record, 2u);
  Entry entry;
  ASSERT_EQ(reader->Last(&entry), Status::kOk);
  EXPECT_EQ(entry.key, "z");
  ASSERT_EQ(reader->Prev("q", &entry), Status::kOk);
  EXPECT_EQ(entry.key, "m");
  reader.reset();

  // A writer folds them into the tree with its first insert, which goes
  // into a new log.
  tree = OpenWriter();
  EXPECT_EQ(tree->pending_count(), 4u);
  ASSERT_EQ(tree->Insert("b", 3), Status::kOk);
  EXPECT_EQ(tree->pending_count(), 1u);
  EXPECT_EQ(tree->meta().entries, 4u);
  EXPECT_EQ(tree->entry_count(), 5u);
  ASSERT_EQ(tree->Close(), Status::kOk);
}

// A torn record ends the log on open, even with whole records of the same
// generation behind it; those must not come back once new records are
// written over the torn one.
TEST_F(LoggedTreeTest, RecordsBehindATornOneNeverComeBack) {
  std::unique_ptr<Tree> tree = OpenWriter();
  tree->SetSyncEachChange(false);
  for (const char* key : {"aaaa", "bbbb", "cccc"}) ASSERT_EQ(tree->Insert(key, 1), Status::kOk);
  const uint64_t log_at = LogRecordsOffset(tree->meta());
  ASSERT_NE(log_at, 0u);
  tree.reset();
  std::vector<uint8_t> bytes = qkbt_test::ReadBytes(path_);
  bytes[log_at + 6] ^= 0x20;  // inside the first record's key
  qkbt_test::WriteBytes(path_, bytes);

  tree = OpenWriter();
  EXPECT_EQ(tree->entry_count(), 0u);
  tree->SetSyncEachChange(false);
  ASSERT_EQ(tree->Insert("dddd", 2), Status::kOk);  // as long as the torn record
  tree.reset();
  tree = OpenWriter();
  EXPECT_EQ(Keys(*tree), std::vector<std::string>{"dddd"});
  ASSERT_EQ(tree->Close(), Status::kOk);
}

// Replay takes a record only when it fits the state before it (the tree
// and the records before it): an insert's key absent, a delete's or
// update's present. The first that does not ends the log, like a torn one:
// recovery is always a prefix of the acknowledged operations.
TEST_F(LoggedTreeTest, ReplayEndsAtTheFirstRecordThatDoesNotFitTheStateBeforeIt) {
  using Map = std::map<std::string, uint32_t>;
  const ChangeKind ins = ChangeKind::kInsert, del = ChangeKind::kDelete, upd = ChangeKind::kUpdate;
  struct Case {
    const char* name;
    std::vector<Logged> log;
    Map expect;
  };
  // The tree holds m -> 1 and n -> 2.
  const std::vector<Case> cases{
      {"every record fits",
       {{ins, "a", 3}, {del, "m", 1}, {upd, "n", 4}, {ins, "m", 5}, {del, "a", 3}, {ins, "a", 6}},
       {{"a", 6}, {"m", 5}, {"n", 4}}},
      {"a delete of an absent key",
       {{ins, "a", 3}, {del, "b", 0}, {ins, "c", 4}},
       {{"a", 3}, {"m", 1}, {"n", 2}}},
      {"an update of a deleted key", {{del, "m", 1}, {upd, "m", 7}, {ins, "c", 4}}, {{"n", 2}}},
      {"an insert of a present key",
       {{upd, "n", 8}, {ins, "n", 9}, {ins, "c", 4}},
       {{"m", 1}, {"n", 8}}},
      {"a second delete of a key", {{del, "n", 2}, {del, "n", 2}}, {{"m", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path_.c_str());
    std::unique_ptr<Tree> tree = OpenWriter();
    ASSERT_EQ(tree->Insert("m", 1), Status::kOk);
    ASSERT_EQ(tree->Insert("n", 2), Status::kOk);
    ASSERT_EQ(tree->Sync(), Status::kOk);  // into the tree
    tree->SetSyncEachChange(false);
    ASSERT_EQ(tree->Insert("z", 0), Status::kOk);
    const Meta meta = tree->meta();
    tree.reset();
    // The case's records in place of the log's, under its salt.
    std::vector<uint8_t> bytes = qkbt_test::ReadBytes(path_);
    const std::vector<uint8_t> log = Encode(meta.log_salt, c.log);
    const auto records = bytes.begin() + static_cast<std::ptrdiff_t>(LogRecordsOffset(meta));
    std::fill_n(records, LogRecordsCapacity(meta), 0);
    std::copy(log.begin(), log.end(), records);
    qkbt_test::WriteBytes(path_, bytes);

    tree = OpenWriter();
    Map found;
    Entry entry;
    for (Status s = tree->First(&entry); s == Status::kOk; s = tree->Next(entry.key, &entry)) {
      found.emplace(entry.key, entry.record);
    }
    EXPECT_EQ(found, c.expect);
    EXPECT_EQ(tree->entry_count(), c.expect.size());
    // The next writer folds exactly that.
    tree->SetSyncEachChange(false);
    ASSERT_EQ(tree->Insert("zz", 0), Status::kOk);
    ASSERT_EQ(tree->Close(), Status::kOk);
    tree = OpenWriter();
    Map expect = c.expect;
    expect.emplace("zz", 0);
    Map after;
    for (Status s = tree->First(&entry); s == Status::kOk; s = tree->Next(entry.key, &entry)) {
      after.emplace(entry.key, entry.record);
    }
    EXPECT_EQ(after, expect);
    EXPECT_EQ(Keys(*tree).size(), expect.size());
  }
}

// Files of earlier format versions (1: no log; 2: a log of inserts only,
// without the kind byte; 3: no transactions, no log header) open as they
// are, unchanged by reading, and take deletes, updates and inserts, written
// in today's version from their first commit on. format2_log.ndx holds keys
// 600..604 in its log (its writer stopped without closing); format3_log.ndx
// holds in its log the inserts of 600..604, deletes of 605..609 and updates
// of 590..594 back to record i (its writer was killed).
TEST_F(LoggedTreeTest, EarlierFormatsAreReadAndConvertedOnTheFirstWrite) {
  struct Fixture {
    const char* file;
    uint32_t version;
    uint32_t count;  // keys 0..count-1, key i with record i
  };
  for (const Fixture& f : {Fixture{"format1_600.ndx", 1, 600}, Fixture{"format2_600.ndx", 2, 600},
                           Fixture{"format2_log.ndx", 2, 605}, Fixture{"format3_600.ndx", 3, 600},
                           Fixture{"format3_log.ndx", 3, 605}}) {
    SCOPED_TRACE(f.file);
    const std::vector<uint8_t> original =
        qkbt_test::ReadBytes(std::string(QKBT_TEST_DATA_DIR) + "/" + f.file);
    ASSERT_FALSE(original.empty());
    ASSERT_EQ(Get32(original.data() + 8), f.version);
    qkbt_test::WriteBytes(path_, original);
    // Key i holds record i, but for the deleted (i < 100) and updated ones.
    auto expect = [&](Tree& tree, uint32_t count, bool changed) {
      ASSERT_EQ(tree.entry_count(), changed ? count - 100 : count);
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t record = 0;
        const Status s = tree.Search(NumberedKey(i), &record);
        if (changed && i < 100) {
          ASSERT_EQ(s, Status::kNotFound) << i;
          continue;
        }
        ASSERT_EQ(s, Status::kOk) << i;
        ASSERT_EQ(record, changed && i < 200 ? i + 1000 : i);
      }
      CheckReport report;
      ASSERT_EQ(CheckTree(tree, &report), Status::kOk) << report.problem;
    };

    std::unique_ptr<Tree> tree;
    ASSERT_EQ(Tree::Open(DefaultEnv(), path_, kNumberedKeyWidth, &tree), Status::kOk);
    EXPECT_EQ(tree->meta().version, f.version);
    expect(*tree, f.count, false);
    ASSERT_EQ(tree->Close(), Status::kOk);
    EXPECT_EQ(qkbt_test::ReadBytes(path_), original) << "reading changed the file";

    ASSERT_EQ(Tree::Open(DefaultEnv(), path_, kNumberedKeyWidth, &tree), Status::kOk);
    tree->SetSyncEachChange(false);
    for (uint32_t i = 0; i < 100; ++i) {
      uint32_t record = 0;
      ASSERT_EQ(tree->Delete(NumberedKey(i), &record), Status::kOk);
      ASSERT_EQ(record, i);
      ASSERT_EQ(tree->Update(NumberedKey(i + 100), i + 1100), Status::kOk);
    }
    for (uint32_t i = f.count; i < 900; ++i)
      ASSERT_EQ(tree->Insert(NumberedKey(i), i), Status::kOk);
    ASSERT_EQ(tree->Close(), Status::kOk);
    ASSERT_EQ(Tree::Open(DefaultEnv(), path_, kNumberedKeyWidth, &tree), Status::kOk);
    EXPECT_EQ(tree->meta().version, kFormatVersion);
    expect(*tree, 900, true);
    ASSERT_EQ(tree->Close(), Status::kOk);
  }
}

}  // namespace
}  // namespace qkbt
