// The contract of the calls, through libqkbtree.so.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "qkbtree.h"
#include "test_util.h"

namespace {

using qkbt_test::Copy;
using qkbt_test::ReadBytes;
using qkbt_test::TempDir;
using qkbt_test::Text;

using KeyCall = int32_t(QKBT_CALL*)(int32_t, BSTR*, int32_t*, int32_t*);

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override { QKBTCLOSE(&handle_); }

  int32_t Open(int32_t width = 20) {
    int32_t error = -99;
    QKBTOPEN(Copy(path_), width, &handle_, &error);
    return error;
  }

  int32_t Insert(const std::string& key, int32_t record) {
    Text text(key);
    int32_t error = -99;
    int32_t result = QKBTINSERT(handle_, text.ref(), &record, &error);
    EXPECT_EQ(result, error);
    return error;
  }

  // Every entry, walked with first/step.
  std::vector<std::pair<std::string, int32_t>> Walk(KeyCall first, KeyCall step) {
    std::vector<std::pair<std::string, int32_t>> entries;
    Text key;
    int32_t record = 0, error = -99;
    for (int32_t result = first(handle_, key.ref(), &record, &error); result == 0 && error == 0;
         result = step(handle_, key.ref(), &record, &error)) {
      entries.emplace_back(key.str(), record);
    }
    EXPECT_EQ(error, QKBT_NOT_FOUND);
    return entries;
  }
  std::vector<std::pair<std::string, int32_t>> Ascending() { return Walk(QKBTFIRST, QKBTNEXT); }

  TempDir dir_;
  std::string path_ = dir_.File("BTREE.NDX");
  int32_t handle_ = 0;
};

TEST_F(IndexTest, EmptyIndexHasNothingToDeliver) {
  EXPECT_NE(handle_, 0);
  for (KeyCall call : {QKBTFIRST, QKBTLAST, QKBTNEXT, QKBTPREV, QKBTSEARCH}) {
    Text key(call == QKBTSEARCH ? "ANY" : "");
    BSTR before = key.get();
    int32_t record = 77, error = -99;
    EXPECT_EQ(call(handle_, key.ref(), &record, &error), QKBT_NOT_FOUND);
    EXPECT_EQ(error, QKBT_NOT_FOUND);
    EXPECT_EQ(key.get(), before) << "the caller's text is left alone";
    EXPECT_EQ(record, 77);
  }
}

TEST_F(IndexTest, OneKeyIsBothEnds) {
  ASSERT_EQ(Insert("ONLY", 5), QKBT_OK);
  for (KeyCall end : {QKBTFIRST, QKBTLAST}) {
    Text key("stale");
    int32_t record = 0, error = -99;
    EXPECT_EQ(end(handle_, key.ref(), &record, &error), QKBT_OK);
    EXPECT_EQ(key.str(), "ONLY");
    EXPECT_EQ(record, 5);
  }
  for (KeyCall step : {QKBTNEXT, QKBTPREV}) {
    Text key("ONLY");
    int32_t record = 5, error = -99;
    EXPECT_NE(step(handle_, key.ref(), &record, &error), 0);
    EXPECT_EQ(error, QKBT_NOT_FOUND);
    EXPECT_EQ(key.str(), "ONLY");
  }
}

TEST_F(IndexTest, KeysAreOrderedAsUnsignedBytesPrefixFirst) {
  const std::vector<std::string> sorted = {std::string("\x00", 1),
                                           std::string("\x00\x00", 2),
                                           "A",
                                           std::string("A\x00", 2),
                                           "AB",
                                           "B",
                                           "\x7F",
                                           "\x80",
                                           "\xFF",
                                           "\xFF\xFF"};
  std::vector<std::string> shuffled = sorted;
  std::reverse(shuffled.begin(), shuffled.end());
  std::swap(shuffled[1], shuffled[6]);
  for (size_t i = 0; i < shuffled.size(); ++i) {
    ASSERT_EQ(Insert(shuffled[i], static_cast<int32_t>(i)), QKBT_OK) << i;
  }
  std::vector<std::string> ascending, descending;
  for (auto& [key, record] : Ascending()) ascending.push_back(key);
  for (auto& [key, record] : Walk(QKBTLAST, QKBTPREV)) descending.push_back(key);
  EXPECT_EQ(ascending, sorted);
  std::reverse(descending.begin(), descending.end());
  EXPECT_EQ(descending, sorted);
}

TEST_F(IndexTest, SearchGivesTheStoredRecordNumber) {
  const int32_t records[] = {0, -1, INT32_MIN, INT32_MAX, 16};
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Insert("K" + std::to_string(i), records[i]), QKBT_OK);
  for (int i = 0; i < 5; ++i) {
    Text key("K" + std::to_string(i));
    int32_t record = 12345, error = -99;
    EXPECT_EQ(QKBTSEARCH(handle_, key.ref(), &record, &error), QKBT_OK);
    EXPECT_EQ(record, records[i]);
    EXPECT_EQ(key.str(), "K" + std::to_string(i));
  }
  Text absent("K9");
  int32_t record = 12345, error = -99;
  EXPECT_EQ(QKBTSEARCH(handle_, absent.ref(), &record, &error), QKBT_NOT_FOUND);
  EXPECT_EQ(record, 12345) << "an absent key leaves the record number alone";
}

TEST_F(IndexTest, RefusedInsertsChangeNothing) {
  ASSERT_EQ(Insert("PRESENT", 1), QKBT_OK);
  struct Case {
    const char* what;
    bool null_text;
    std::string key;
    int32_t expected;
  } cases[] = {
      {"duplicate", false, "PRESENT", QKBT_DUPLICATE},
      {"null text", true, "", QKBT_BAD_KEY},
      {"zero-length text", false, "", QKBT_BAD_KEY},
      {"one byte too long", false, std::string(21, 'X'), QKBT_BAD_KEY},
      {"far too long", false, std::string(100000, 'X'), QKBT_BAD_KEY},
  };
  for (const Case& c : cases) {
    Text key;
    if (!c.null_text) key.Set(c.key);
    BSTR before = key.get();
    int32_t record = 9, error = -99;
    EXPECT_EQ(QKBTINSERT(handle_, key.ref(), &record, &error), c.expected) << c.what;
    EXPECT_EQ(error, c.expected) << c.what;
    EXPECT_EQ(key.get(), before) << c.what;
  }
  EXPECT_EQ(Insert(std::string(20, 'W'), 2), QKBT_OK) << "exactly the key width is accepted";
  auto entries = Ascending();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], std::make_pair(std::string("PRESENT"), 1));
}

TEST_F(IndexTest, BadHandlesAndNullPointersAreRefused) {
  int32_t closed = handle_;
  int32_t other = 0, error = -99;
  ASSERT_EQ(QKBTOPEN(Copy(dir_.File("OTHER.NDX")), 20, &other, &error), QKBT_OK);
  ASSERT_EQ(QKBTCLOSE(&closed), QKBT_OK);
  EXPECT_EQ(closed, 0);
  const int32_t stale = handle_;
  handle_ = 0;
  for (int32_t bad : {stale, 0, -1, INT32_MAX}) {
    for (KeyCall call : {QKBTINSERT, QKBTSEARCH, QKBTFIRST, QKBTNEXT, QKBTLAST, QKBTPREV}) {
      Text key("KEY");
      int32_t record = 1;
      error = -99;
      EXPECT_EQ(call(bad, key.ref(), &record, &error), QKBT_BAD_HANDLE);
      EXPECT_EQ(error, QKBT_BAD_HANDLE);
    }
  }
  Text key("KEY");
  int32_t record = 1;
  EXPECT_EQ(QKBTINSERT(other, nullptr, &record, &error), QKBT_BAD_ARGUMENT);
  EXPECT_EQ(QKBTINSERT(other, key.ref(), nullptr, &error), QKBT_BAD_ARGUMENT);
  EXPECT_EQ(QKBTINSERT(other, key.ref(), &record, nullptr), QKBT_BAD_ARGUMENT);
  EXPECT_EQ(QKBTOPEN(Copy(path_), 20, nullptr, &error), QKBT_BAD_ARGUMENT);
  // Closing twice, closing 0 and closing null are harmless.
  int32_t again = stale;
  EXPECT_EQ(QKBTCLOSE(&again), QKBT_OK);
  EXPECT_EQ(QKBTCLOSE(nullptr), QKBT_OK);
  EXPECT_EQ(QKBTCLOSE(&other), QKBT_OK);
  EXPECT_EQ(other, 0);
}

// The handle used last is remembered for the next call; closing it must
// forget it, whichever handle was used last when it closes.
TEST_F(IndexTest, EveryCallOnAClosedHandleFindsNoIndexEvenRightAfterUse) {
  int32_t other = 0, error = -99, record = 0;
  ASSERT_EQ(QKBTOPEN(Copy(dir_.File("OTHER.NDX")), 20, &other, &error), QKBT_OK);
  ASSERT_EQ(Insert("KEY", 1), QKBT_OK);
  Text key("KEY");
  ASSERT_EQ(QKBTSEARCH(other, key.ref(), &record, &error), QKBT_NOT_FOUND);
  ASSERT_EQ(QKBTSEARCH(handle_, key.ref(), &record, &error), QKBT_OK);
  // other closes while handle_ is the one used last, then handle_ closes
  // right after its own use.
  const std::vector<int32_t> closed = {other, handle_};
  QKBTCLOSE(&other);
  ASSERT_EQ(QKBTSEARCH(handle_, key.ref(), &record, &error), QKBT_OK);
  QKBTCLOSE(&handle_);
  for (int32_t stale : closed) {
    SCOPED_TRACE(stale);
    for (KeyCall call : {QKBTSEARCH, QKBTINSERT, QKBTFIRST, QKBTNEXT, QKBTLAST, QKBTPREV}) {
      key.Set("KEY");
      record = 9;
      EXPECT_EQ(call(stale, key.ref(), &record, &error), QKBT_BAD_HANDLE);
      EXPECT_EQ(error, QKBT_BAD_HANDLE);
      EXPECT_EQ(key.str(), "KEY");
      EXPECT_EQ(record, 9);
    }
    EXPECT_EQ(QKBTSYNC(stale, &error), QKBT_BAD_HANDLE);
    EXPECT_EQ(QKBTSYNCMODE(stale, QKBT_SYNC_DEFERRED, &error), QKBT_BAD_HANDLE);
    EXPECT_EQ(QKBTCACHESIZE(stale, 16, &error), QKBT_BAD_HANDLE);
  }
}

TEST_F(IndexTest, FileNamesAreTakenAsGiven) {
  int32_t handle = 7, error = -99;
  EXPECT_EQ(QKBTOPEN(nullptr, 20, &handle, &error), QKBT_BAD_ARGUMENT);
  EXPECT_EQ(handle, 0);
  std::string cut = dir_.File("A.NDX") + std::string("\0/../escape", 11);
  EXPECT_EQ(QKBTOPEN(Copy(cut), 20, &handle, &error), QKBT_BAD_ARGUMENT)
      << "a NUL inside a name must not silently shorten it";
  EXPECT_EQ(QKEXIST(Copy(cut)), 0);
  EXPECT_EQ(QKBTOPEN(Copy(dir_.File("no/such/dir.NDX")), 20, &handle, &error), QKBT_IO_ERROR);
  EXPECT_EQ(handle, 0);
}

// Only a regular file can hold an index; a device is refused by both opens
// without being read or written.
TEST_F(IndexTest, ADeviceIsNoIndexFile) {
#ifdef _WIN32
  const std::string device = "NUL";
#else
  const std::string device = "/dev/null";
#endif
  for (auto open : {QKBTOPEN, QKBTOPENREAD}) {
    int32_t handle = 7, error = -99;
    EXPECT_EQ(open(Copy(device), 20, &handle, &error), QKBT_IO_ERROR);
    EXPECT_EQ(error, QKBT_IO_ERROR);
    EXPECT_EQ(handle, 0);
  }
}

TEST_F(IndexTest, ExistTellsWhetherTheFileIsThere) {
  EXPECT_EQ(QKEXIST(Copy(path_)), -1);
  EXPECT_EQ(QKEXIST(Copy(dir_.File("ABSENT.NDX"))), 0);
  EXPECT_EQ(QKEXIST(nullptr), 0);
  EXPECT_EQ(QKEXIST(Copy("")), 0);
}

TEST_F(IndexTest, ReopenKeepsKeysAndChecksTheWidth) {
  ASSERT_EQ(Insert("KEPT", 3), QKBT_OK);
  QKBTCLOSE(&handle_);
  const std::vector<uint8_t> image = ReadBytes(path_);
  for (int32_t width : {0, -1, QKBT_MAX_KEY_WIDTH + 1, INT32_MIN}) {
    EXPECT_EQ(Open(width), QKBT_BAD_KEY_WIDTH) << width;
    EXPECT_EQ(handle_, 0);
  }
  EXPECT_EQ(Open(19), QKBT_WIDTH_MISMATCH);
  EXPECT_EQ(handle_, 0);
  EXPECT_EQ(ReadBytes(path_), image) << "a refused open writes nothing";
  ASSERT_EQ(Open(20), QKBT_OK);
  auto entries = Ascending();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], std::make_pair(std::string("KEPT"), 3));
  int32_t error = -99, handle = 5;
  EXPECT_EQ(QKBTOPEN(Copy(dir_.File("NEW.NDX")), 300, &handle, &error), QKBT_BAD_KEY_WIDTH);
  EXPECT_EQ(QKEXIST(Copy(dir_.File("NEW.NDX"))), 0) << "a refused width creates no file";
}

TEST_F(IndexTest, OneHandlePerFile) {
  int32_t second = 5, error = -99;
  EXPECT_EQ(QKBTOPEN(Copy(path_), 20, &second, &error), QKBT_IN_USE);
  EXPECT_EQ(second, 0);
  ASSERT_EQ(Insert("STILL FINE", 1), QKBT_OK);
  QKBTCLOSE(&handle_);
  ASSERT_EQ(QKBTOPEN(Copy(path_), 20, &second, &error), QKBT_OK) << "free again once closed";
  QKBTCLOSE(&second);
}

TEST_F(IndexTest, ReadingSessionsWriteNothing) {
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(Insert("KEY" + std::to_string(i * 7919 % 1000), i), QKBT_OK);
  QKBTCLOSE(&handle_);
  const std::vector<uint8_t> image = ReadBytes(path_);
  ASSERT_EQ(Open(), QKBT_OK);
  Ascending();
  Walk(QKBTLAST, QKBTPREV);
  Text key("KEY0");
  int32_t record = 0, error = -99;
  QKBTSEARCH(handle_, key.ref(), &record, &error);
  EXPECT_EQ(Insert("KEY0", 1), QKBT_DUPLICATE);
  QKBTSYNC(handle_, &error);
  QKBTCLOSE(&handle_);
  EXPECT_EQ(ReadBytes(path_), image);
}

TEST_F(IndexTest, StepsFromAnyKeyAndSeeInsertsBetweenSteps) {
  for (const char* k : {"B", "D", "F"}) ASSERT_EQ(Insert(k, k[0]), QKBT_OK);
  struct Case {
    KeyCall step;
    std::string from;
    int32_t status;
    std::string delivered;
  } cases[] = {
      {QKBTNEXT, "", QKBT_OK, "B"},
      {QKBTNEXT, "A", QKBT_OK, "B"},
      {QKBTNEXT, "B", QKBT_OK, "D"},
      {QKBTNEXT, "C", QKBT_OK, "D"},
      {QKBTNEXT, "F", QKBT_NOT_FOUND, ""},
      {QKBTNEXT, std::string(300, 'Z'), QKBT_NOT_FOUND, ""},
      {QKBTPREV, "", QKBT_NOT_FOUND, ""},
      {QKBTPREV, "B", QKBT_NOT_FOUND, ""},
      {QKBTPREV, "C", QKBT_OK, "B"},
      {QKBTPREV, "F", QKBT_OK, "D"},
      {QKBTPREV, std::string(300, 'Z'), QKBT_OK, "F"},
  };
  for (const Case& c : cases) {
    Text key(c.from);
    int32_t record = 0, error = -99;
    EXPECT_EQ(c.step(handle_, key.ref(), &record, &error), c.status) << c.from;
    if (c.status == QKBT_OK) {
      EXPECT_EQ(key.str(), c.delivered) << c.from;
      EXPECT_EQ(record, c.delivered[0]);
    }
  }
  // A walk that meets an insert between its steps delivers the new key.
  Text key;
  int32_t record = 0, error = -99;
  ASSERT_EQ(QKBTFIRST(handle_, key.ref(), &record, &error), QKBT_OK);
  ASSERT_EQ(Insert("C", 'C'), QKBT_OK);
  ASSERT_EQ(QKBTNEXT(handle_, key.ref(), &record, &error), QKBT_OK);
  EXPECT_EQ(key.str(), "C");
  ASSERT_EQ(Insert("E", 'E'), QKBT_OK);
  ASSERT_EQ(QKBTNEXT(handle_, key.ref(), &record, &error), QKBT_OK);
  EXPECT_EQ(key.str(), "D");
  ASSERT_EQ(QKBTNEXT(handle_, key.ref(), &record, &error), QKBT_OK);
  EXPECT_EQ(key.str(), "E");
}

// A step remembers where it delivered the last key and goes on from there
// only when handed that very key; a key of the same length differing in any
// one byte (bytes compared in words, the last word overlapping) must be
// looked up afresh, in both directions.
TEST_F(IndexTest, AStepFromAKeyOneByteAwayFromTheLastDeliveredOneIsLookedUp) {
  const size_t lengths[] = {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 20};
  std::set<std::string> keys;
  for (size_t length : lengths) {
    const std::string base(length, 'm');
    keys.insert(base);
    for (size_t at = 0; at < length; ++at) {
      std::string higher = base;
      higher[at] = 'o';
      keys.insert(higher);
    }
  }
  for (const std::string& k : keys) ASSERT_EQ(Insert(k, static_cast<int32_t>(k.size())), QKBT_OK);
  for (size_t length : lengths) {
    const std::string base(length, 'm');
    const auto found = keys.find(base);
    for (size_t at = 0; at < length; ++at) {
      std::string other = base;
      other[at] = 'n';
      int32_t record = 0, error = -99;
      // Deliver base with a step that looks it up, then step from other.
      Text key(found == keys.begin() ? std::string() : *std::prev(found));
      ASSERT_EQ(QKBTNEXT(handle_, key.ref(), &record, &error), QKBT_OK);
      ASSERT_EQ(key.str(), base);
      key.Set(other);
      ASSERT_EQ(QKBTNEXT(handle_, key.ref(), &record, &error), QKBT_OK) << other;
      EXPECT_EQ(key.str(), *keys.upper_bound(other)) << other;

      key.Set(*std::next(found));
      ASSERT_EQ(QKBTPREV(handle_, key.ref(), &record, &error), QKBT_OK);
      ASSERT_EQ(key.str(), base);
      key.Set(other);
      ASSERT_EQ(QKBTPREV(handle_, key.ref(), &record, &error), QKBT_OK) << other;
      EXPECT_EQ(key.str(), *std::prev(keys.lower_bound(other))) << other;
    }
  }
}

TEST_F(IndexTest, SeveralIndexesAtOnceStayApart) {
  int32_t other = 0, error = -99;
  ASSERT_EQ(QKBTOPEN(Copy(dir_.File("OTHER.NDX")), 8, &other, &error), QKBT_OK);
  EXPECT_NE(other, handle_);
  ASSERT_EQ(Insert("MINE", 1), QKBT_OK);
  Text key("THEIRS");
  int32_t record = 2;
  ASSERT_EQ(QKBTINSERT(other, key.ref(), &record, &error), QKBT_OK);
  key.Set("MINE");
  EXPECT_EQ(QKBTSEARCH(other, key.ref(), &record, &error), QKBT_NOT_FOUND);
  key.Set("TOO LONG FOR 8");
  EXPECT_EQ(QKBTINSERT(other, key.ref(), &record, &error), QKBT_BAD_KEY);
  QKBTCLOSE(&other);
  auto entries = Ascending();
  ASSERT_EQ(entries.size(), 1u);
}

TEST_F(IndexTest, DeferredSyncKeepsEverythingAcrossClose) {
  int32_t error = -99;
  EXPECT_EQ(QKBTSYNCMODE(handle_, 42, &error), QKBT_BAD_ARGUMENT);
  EXPECT_EQ(QKBTCACHESIZE(handle_, 0, &error), QKBT_BAD_ARGUMENT);
  EXPECT_EQ(QKBTCACHESIZE(handle_, QKBT_MAX_CACHE_PAGES + 1, &error), QKBT_BAD_ARGUMENT);
  EXPECT_EQ(QKBTCACHESIZE(handle_ + 1000, 16, &error), QKBT_BAD_HANDLE);
  ASSERT_EQ(QKBTCACHESIZE(handle_, 1, &error), QKBT_OK) << "a one-page cache still works";
  ASSERT_EQ(QKBTSYNCMODE(handle_, QKBT_SYNC_DEFERRED, &error), QKBT_OK);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(Insert("D" + std::to_string(i), i), QKBT_OK);
  ASSERT_EQ(QKBTSYNC(handle_, &error), QKBT_OK);
  for (int i = 2000; i < 4000; ++i) ASSERT_EQ(Insert("D" + std::to_string(i), i), QKBT_OK);
  ASSERT_EQ(QKBTCLOSE(&handle_), QKBT_OK);
  ASSERT_EQ(Open(), QKBT_OK);
  EXPECT_EQ(Ascending().size(), 4000u);
}

}  // namespace

namespace {

TEST(StatusText, EveryStatusHasATextOfItsOwnAndOthersAFixedOne) {
  std::set<std::string> texts;
  for (int32_t status = QKBT_OK; status <= QKBT_READ_ONLY; ++status) {
    const char* text = QKBTSTATUSTEXT(status);
    ASSERT_NE(text, nullptr);
    EXPECT_STRNE(text, "unknown status") << status;
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), static_cast<size_t>(QKBT_READ_ONLY + 1)) << "two statuses share a text";
  EXPECT_STREQ(QKBTSTATUSTEXT(QKBT_NOT_AN_INDEX), "not an index file");
  for (int32_t status : {-1, QKBT_READ_ONLY + 1, INT32_MIN, INT32_MAX}) {
    EXPECT_STREQ(QKBTSTATUSTEXT(status), "unknown status") << status;
  }
}

}  // namespace
