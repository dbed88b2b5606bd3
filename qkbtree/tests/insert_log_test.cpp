// The insert log: its records, what open replays, the rule that keeps a
// crash's leftovers out of a later generation, and files written before the
// log existed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "checker.h"
#include "coding.h"
#include "insert_log.h"
#include "meta.h"
#include "numbered_key.h"
#include "test_util.h"
#include "tree.h"

namespace qkbt {
namespace {

constexpr uint64_t kSalt = 0x0123456789abcdefu;

std::vector<uint8_t> Encode(uint64_t salt, const std::vector<std::string>& keys) {
  std::vector<uint8_t> log;
  for (size_t i = 0; i < keys.size(); ++i) {
    uint8_t record[kMaxLogRecordSize];
    const size_t n = EncodeLogRecord(salt, keys[i], static_cast<uint32_t>(i + 7), record);
    log.insert(log.end(), record, record + n);
  }
  return log;
}

TEST(InsertLogTest, DecodesTheWholeRecordsOfItsGenerationUpToTheFirstThatIsNot) {
  const std::vector<std::string> keys{"a", "bb", std::string(255, 'c'), std::string("\0\xff", 2)};
  const std::vector<uint8_t> whole = Encode(kSalt, keys);
  const size_t first = kLogRecordOverhead + 1;  // where the second record starts
  struct Case {
    const char* name;
    std::vector<uint8_t> log;
    uint32_t key_width;
    size_t expect;  // records decoded
  };
  auto with = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> log = whole;
    log[at] = value;
    return log;
  };
  std::vector<uint8_t> padded = whole;
  padded.resize(padded.size() + 100, 0);
  const std::vector<Case> cases{
      {"all of them, then zeros", padded, 255, 4},
      {"cut inside the last record", {whole.begin(), whole.end() - 1}, 255, 3},
      {"cut inside the first record", {whole.begin(), whole.begin() + 5}, 255, 0},
      {"a flipped key byte in the second", with(first + 5, 'x'), 255, 1},
      {"a flipped checksum byte in the first", with(0, whole[0] ^ 1), 255, 0},
      {"a zero key length in the second", with(first + 4, 0), 255, 1},
      {"a key longer than the width", whole, 254, 2},
      {"another generation", Encode(kSalt + 1, keys), 255, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LogEntry> entries;
    const size_t used = DecodeLog(kSalt, c.log.data(), c.log.size(), c.key_width, &entries);
    ASSERT_EQ(entries.size(), c.expect);
    size_t bytes = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].key, keys[i]);
      EXPECT_EQ(entries[i].record, i + 7);
      bytes += kLogRecordOverhead + keys[i].size();
    }
    EXPECT_EQ(used, bytes);
  }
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
  ASSERT_EQ(tree->Insert("m", 1), Status::kOk);  // in the tree: default mode
  tree->SetSyncEachInsert(false);
  for (const char* key : {"z", "a", "q"}) ASSERT_EQ(tree->Insert(key, 2), Status::kOk);
  EXPECT_EQ(tree->pending_count(), 3u);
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

  // A writer folds them into the tree with its first insert.
  tree = OpenWriter();
  EXPECT_EQ(tree->pending_count(), 3u);
  ASSERT_EQ(tree->Insert("b", 3), Status::kOk);
  EXPECT_EQ(tree->pending_count(), 0u);
  EXPECT_EQ(tree->meta().entries, 5u);
  ASSERT_EQ(tree->Close(), Status::kOk);
}

// A torn record ends the log on open, even with whole records of the same
// generation behind it; those must not come back once new records are
// written over the torn one.
TEST_F(LoggedTreeTest, RecordsBehindATornOneNeverComeBack) {
  std::unique_ptr<Tree> tree = OpenWriter();
  tree->SetSyncEachInsert(false);
  for (const char* key : {"aaaa", "bbbb", "cccc"}) ASSERT_EQ(tree->Insert(key, 1), Status::kOk);
  const uint64_t log_at = uint64_t{tree->meta().log_page} * kPageSize;
  ASSERT_NE(log_at, 0u);
  tree.reset();
  std::vector<uint8_t> bytes = qkbt_test::ReadBytes(path_);
  bytes[log_at + 6] ^= 0x20;  // inside the first record's key
  qkbt_test::WriteBytes(path_, bytes);

  tree = OpenWriter();
  EXPECT_EQ(tree->entry_count(), 0u);
  tree->SetSyncEachInsert(false);
  ASSERT_EQ(tree->Insert("dddd", 2), Status::kOk);  // as long as the torn record
  tree.reset();
  tree = OpenWriter();
  EXPECT_EQ(Keys(*tree), std::vector<std::string>{"dddd"});
  ASSERT_EQ(tree->Close(), Status::kOk);
}

// Files written before the log existed (format version 1) open as they
// are, unchanged by reading, and are written as version 2 from their first
// commit on.
TEST_F(LoggedTreeTest, FormatOneFilesAreReadAndConvertedOnTheFirstWrite) {
  const std::vector<uint8_t> original =
      qkbt_test::ReadBytes(std::string(QKBT_TEST_DATA_DIR) + "/format1_600.ndx");
  ASSERT_FALSE(original.empty());
  ASSERT_EQ(Get32(original.data() + 8), 1u);
  qkbt_test::WriteBytes(path_, original);
  auto expect_numbered = [](Tree& tree, uint32_t count) {
    ASSERT_EQ(tree.entry_count(), count);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t record = 0;
      ASSERT_EQ(tree.Search(NumberedKey(i), &record), Status::kOk) << i;
      ASSERT_EQ(record, i);
    }
  };

  std::unique_ptr<Tree> tree;
  ASSERT_EQ(Tree::Open(DefaultEnv(), path_, kNumberedKeyWidth, &tree), Status::kOk);
  EXPECT_EQ(tree->meta().version, 1u);
  expect_numbered(*tree, 600);
  CheckReport report;
  ASSERT_EQ(CheckTree(*tree, &report), Status::kOk) << report.problem;
  EXPECT_EQ(report.format_version, 1u);
  ASSERT_EQ(tree->Close(), Status::kOk);
  EXPECT_EQ(qkbt_test::ReadBytes(path_), original) << "reading changed the file";

  ASSERT_EQ(Tree::Open(DefaultEnv(), path_, kNumberedKeyWidth, &tree), Status::kOk);
  tree->SetSyncEachInsert(false);
  for (uint32_t i = 600; i < 900; ++i) ASSERT_EQ(tree->Insert(NumberedKey(i), i), Status::kOk);
  ASSERT_EQ(tree->Close(), Status::kOk);
  ASSERT_EQ(Tree::Open(DefaultEnv(), path_, kNumberedKeyWidth, &tree), Status::kOk);
  EXPECT_EQ(tree->meta().version, kFormatVersion);
  expect_numbered(*tree, 900);
  ASSERT_EQ(CheckTree(*tree, &report), Status::kOk) << report.problem;
  ASSERT_EQ(tree->Close(), Status::kOk);
}

}  // namespace
}  // namespace qkbt
