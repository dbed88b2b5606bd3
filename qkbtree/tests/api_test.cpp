// The contract of the calls, through libqkbtree.so.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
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

// Fixture for tests of one index: SetUp opens a new file of key width 20 in a temporary directory
// and TearDown closes it. The helpers make one call each on handle_, check that the returned
// status and the stored one agree, and give that status back for the test to judge. A test may
// close handle_ itself and call Open again to see what the file kept. A successful close sets the
// handle to 0, and closing 0 is accepted, so TearDown can follow in either case.
class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override { QKBTCLOSE(&handle_); }

  int32_t Open(int32_t width = 20) {
    // The starting value -99 is no status of the library, so a call that stores nothing cannot
    // pass for QKBT_OK.
    int32_t error = -99;
    // Opens path_ whatever the width, so a second call after a close reopens the same file. A
    // refused open leaves handle_ at 0.
    QKBTOPEN(Copy(path_), width, &handle_, &error);
    return error;
  }

  int32_t Insert(const std::string& key, int32_t record) {
    Text text(key);
    int32_t error = -99;
    int32_t result = QKBTINSERT(handle_, text.ref(), &record, &error);
    // The status arrives twice, as the result and through the error pointer, and both must match.
    // Being an EXPECT, a mismatch is reported while the caller still gets the stored status.
    EXPECT_EQ(result, error);
    return error;
  }

  // QKBTDELETE: the status; the removed key's record number in *record.
  int32_t Delete(const std::string& key, int32_t* record = nullptr) {
    Text text(key);
    // The odd starting value shows up in *record when the call stored no record number, so it
    // cannot be taken for a removed one.
    int32_t removed = -12345, error = -99;
    EXPECT_EQ(QKBTDELETE(handle_, text.ref(), &removed, &error), error);
    EXPECT_EQ(text.str(), key) << "the caller's key is left alone";
    if (record != nullptr) *record = removed;
    return error;
  }

  int32_t Update(const std::string& key, int32_t record) {
    Text text(key);
    int32_t error = -99;
    EXPECT_EQ(QKBTUPDATE(handle_, text.ref(), &record, &error), error);
    EXPECT_EQ(text.str(), key) << "the caller's key is left alone";
    return error;
  }

  // Every entry, walked with first/step.
  std::vector<std::pair<std::string, int32_t>> Walk(KeyCall first, KeyCall step) {
    // The key text is both input and output: each step reads the key delivered last from it and
    // replaces it with the neighbour. That is why one Text serves the whole walk and is never
    // reset between steps.
    std::vector<std::pair<std::string, int32_t>> entries;
    Text key;
    int32_t record = 0, error = -99;
    for (int32_t result = first(handle_, key.ref(), &record, &error); result == 0 && error == 0;
         result = step(handle_, key.ref(), &record, &error)) {
      entries.emplace_back(key.str(), record);
    }
    // The walk has to end because the keys ran out. Any other status would also stop the loop, and
    // would otherwise look like a shorter index.
    EXPECT_EQ(error, QKBT_NOT_FOUND);
    return entries;
  }
  std::vector<std::pair<std::string, int32_t>> Ascending() { return Walk(QKBTFIRST, QKBTNEXT); }

  // Must stay declared before path_, whose initializer calls dir_.File: members are initialized in
  // the order of their declaration. TearDown runs before the members are destroyed, so the index
  // is closed before its directory object goes.
  TempDir dir_;
  std::string path_ = dir_.File("BTREE.NDX");
  int32_t handle_ = 0;
};

TEST_F(IndexTest, EmptyIndexHasNothingToDeliver) {
  EXPECT_NE(handle_, 0);
  for (KeyCall call : {QKBTFIRST, QKBTLAST, QKBTNEXT, QKBTPREV, QKBTSEARCH}) {
    // The steps take empty text as a starting point, so an empty index answers them with not
    // found. The search is given a real key to look for.
    Text key(call == QKBTSEARCH ? "ANY" : "");
    // The BSTR pointer itself is compared later, so replacing the text by an equal copy would fail
    // the test too.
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
    // Starts with other text to show that a delivery replaces whatever the caller's key held.
    Text key("stale");
    int32_t record = 0, error = -99;
    EXPECT_EQ(end(handle_, key.ref(), &record, &error), QKBT_OK);
    EXPECT_EQ(key.str(), "ONLY");
    EXPECT_EQ(record, 5);
  }
  // Stepping off either end from the only key finds nothing, and the key handed in stays in place.
  for (KeyCall step : {QKBTNEXT, QKBTPREV}) {
    Text key("ONLY");
    int32_t record = 5, error = -99;
    EXPECT_NE(step(handle_, key.ref(), &record, &error), 0);
    EXPECT_EQ(error, QKBT_NOT_FOUND);
    EXPECT_EQ(key.str(), "ONLY");
  }
}

TEST_F(IndexTest, KeysAreOrderedAsUnsignedBytesPrefixFirst) {
  // This list is both the input and the expected order. Strings that contain a NUL are built with
  // an explicit length, since a plain literal would end at the NUL and "A\x00" would become "A".
  // The entry "\x80" tells unsigned from signed comparison: as a signed byte it would be negative
  // and sort before "A".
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
  // Reversed input alone would be a purely descending insertion. The swap moves "A\x00" to second
  // place and "\xFF" to seventh, so keys also arrive between ones already stored.
  std::swap(shuffled[1], shuffled[6]);
  for (size_t i = 0; i < shuffled.size(); ++i) {
    ASSERT_EQ(Insert(shuffled[i], static_cast<int32_t>(i)), QKBT_OK) << i;
  }
  std::vector<std::string> ascending, descending;
  for (auto& [key, record] : Ascending()) ascending.push_back(key);
  for (auto& [key, record] : Walk(QKBTLAST, QKBTPREV)) descending.push_back(key);
  EXPECT_EQ(ascending, sorted);
  // The backward walk is turned round so that both directions are held against the same sorted
  // list.
  std::reverse(descending.begin(), descending.end());
  EXPECT_EQ(descending, sorted);
}

TEST_F(IndexTest, SearchGivesTheStoredRecordNumber) {
  // Zero, -1 and both ends of the 32-bit range have to come back unchanged, so no record number
  // can be reserved to mean something special.
  const int32_t records[] = {0, -1, INT32_MIN, INT32_MAX, 16};
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Insert("K" + std::to_string(i), records[i]), QKBT_OK);
  for (int i = 0; i < 5; ++i) {
    Text key("K" + std::to_string(i));
    // 12345 is none of the stored numbers, so a search that leaves the record untouched cannot
    // match by chance.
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
    // A Text that is never Set stands for null text, while Set with an empty string gives the
    // zero-length case. The table tests both.
    Text key;
    if (!c.null_text) key.Set(c.key);
    BSTR before = key.get();
    int32_t record = 9, error = -99;
    EXPECT_EQ(QKBTINSERT(handle_, key.ref(), &record, &error), c.expected) << c.what;
    EXPECT_EQ(error, c.expected) << c.what;
    EXPECT_EQ(key.get(), before) << c.what;
  }
  // The boundary from the accepted side: 20 bytes fit the width of 20, where the 21 bytes in the
  // table were refused.
  EXPECT_EQ(Insert(std::string(20, 'W'), 2), QKBT_OK) << "exactly the key width is accepted";
  auto entries = Ascending();
  ASSERT_EQ(entries.size(), 2u);
  // PRESENT sorts before the row of W's. Its record is still 1, so the refused duplicate, which
  // carried record 9, did not overwrite it.
  EXPECT_EQ(entries[0], std::make_pair(std::string("PRESENT"), 1));
}

TEST_F(IndexTest, BadHandlesAndNullPointersAreRefused) {
  // The close works on a copy, which it sets to 0, while handle_ keeps the old number for use as a
  // stale handle below.
  int32_t closed = handle_;
  int32_t other = 0, error = -99;
  ASSERT_EQ(QKBTOPEN(Copy(dir_.File("OTHER.NDX")), 20, &other, &error), QKBT_OK);
  ASSERT_EQ(QKBTCLOSE(&closed), QKBT_OK);
  EXPECT_EQ(closed, 0);
  const int32_t stale = handle_;
  // Cleared so that TearDown closes 0 and not the stale number.
  handle_ = 0;
  // The second index stays open during these calls, so a bad handle is refused while the library
  // still has a live index it might wrongly reach.
  for (int32_t bad : {stale, 0, -1, INT32_MAX}) {
    for (KeyCall call : {QKBTINSERT, QKBTSEARCH, QKBTDELETE, QKBTUPDATE, QKBTFIRST, QKBTNEXT,
                         QKBTLAST, QKBTPREV}) {
      Text key("KEY");
      int32_t record = 1;
      error = -99;
      EXPECT_EQ(call(bad, key.ref(), &record, &error), QKBT_BAD_HANDLE);
      EXPECT_EQ(error, QKBT_BAD_HANDLE);
    }
  }
  Text key("KEY");
  int32_t record = 1;
  // The null pointers go to the handle that is still open, so a bad handle cannot be the reason
  // for the refusal.
  EXPECT_EQ(QKBTINSERT(other, nullptr, &record, &error), QKBT_BAD_ARGUMENT);
  EXPECT_EQ(QKBTINSERT(other, key.ref(), nullptr, &error), QKBT_BAD_ARGUMENT);
  EXPECT_EQ(QKBTOPEN(Copy(path_), 20, nullptr, &error), QKBT_BAD_ARGUMENT);
  // Closing twice, closing 0 and closing null are harmless.
  int32_t again = stale;
  EXPECT_EQ(QKBTCLOSE(&again), QKBT_OK);
  EXPECT_EQ(QKBTCLOSE(nullptr), QKBT_OK);
  EXPECT_EQ(QKBTCLOSE(&other), QKBT_OK);
  EXPECT_EQ(other, 0);
}

// error_code may be null in every call that takes it: the call does its work
// and returns the status it would store. Other pointers stay required.
TEST_F(IndexTest, ErrorCodeMayBeNullInEveryCall) {
  Text a("A"), out;
  // Each result has a variable of its own, which the lambdas below capture by reference and the
  // checks after the loop read. The variable refused starts at 7 so that the 0 stored by a failed
  // open is visible.
  int32_t one = 1, two = 2, found = 0, delivered = 0, removed = 0, opened = 0, refused = 7;
  const std::string other = dir_.File("OTHER.NDX"), never = dir_.File("NEVER.NDX");
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    int32_t expected;
  };
  // In order: each row builds on the ones before.
  const Case cases[] = {
      {"insert", [&] { return QKBTINSERT(handle_, a.ref(), &one, nullptr); }, QKBT_OK},
      {"insert again", [&] { return QKBTINSERT(handle_, a.ref(), &one, nullptr); }, QKBT_DUPLICATE},
      {"search", [&] { return QKBTSEARCH(handle_, a.ref(), &found, nullptr); }, QKBT_OK},
      {"update", [&] { return QKBTUPDATE(handle_, a.ref(), &two, nullptr); }, QKBT_OK},
      {"first", [&] { return QKBTFIRST(handle_, out.ref(), &delivered, nullptr); }, QKBT_OK},
      {"next", [&] { return QKBTNEXT(handle_, out.ref(), &delivered, nullptr); }, QKBT_NOT_FOUND},
      {"prev", [&] { return QKBTPREV(handle_, out.ref(), &delivered, nullptr); }, QKBT_NOT_FOUND},
      {"last", [&] { return QKBTLAST(handle_, out.ref(), &delivered, nullptr); }, QKBT_OK},
      {"deferred", [&] { return QKBTSYNCMODE(handle_, QKBT_SYNC_DEFERRED, nullptr); }, QKBT_OK},
      {"unknown mode", [&] { return QKBTSYNCMODE(handle_, 42, nullptr); }, QKBT_BAD_ARGUMENT},
      {"cache", [&] { return QKBTCACHESIZE(handle_, 16, nullptr); }, QKBT_OK},
      {"cache of 0", [&] { return QKBTCACHESIZE(handle_, 0, nullptr); }, QKBT_BAD_ARGUMENT},
      {"delete", [&] { return QKBTDELETE(handle_, a.ref(), &removed, nullptr); }, QKBT_OK},
      {"delete absent", [&] { return QKBTDELETE(handle_, a.ref(), &removed, nullptr); },
       QKBT_NOT_FOUND},
      {"sync", [&] { return QKBTSYNC(handle_, nullptr); }, QKBT_OK},
      {"each change", [&] { return QKBTSYNCMODE(handle_, QKBT_SYNC_EACH_CHANGE, nullptr); },
       QKBT_OK},
      {"stale handle", [&] { return QKBTSYNC(handle_ + 1000, nullptr); }, QKBT_BAD_HANDLE},
      {"null key", [&] { return QKBTSEARCH(handle_, nullptr, &found, nullptr); },
       QKBT_BAD_ARGUMENT},
      {"null record", [&] { return QKBTNEXT(handle_, out.ref(), nullptr, nullptr); },
       QKBT_BAD_ARGUMENT},
      {"open", [&] { return QKBTOPEN(Copy(other), 20, &opened, nullptr); }, QKBT_OK},
      {"open missing", [&] { return QKBTOPENREAD(Copy(never), 0, &refused, nullptr); },
       QKBT_IO_ERROR},
      {"null handle", [&] { return QKBTOPEN(Copy(never), 20, nullptr, nullptr); },
       QKBT_BAD_ARGUMENT},
  };
  // Runs the rows in table order, which must be kept: the insert stores 1, the search reads it,
  // the update makes it 2, the traversals deliver it, and the delete removes it.
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
  EXPECT_EQ(found, 1);
  EXPECT_EQ(out.str(), "A");
  // Last written by the QKBTLAST row, after the update from 1 to 2. The rows that find nothing or
  // are refused leave the value alone.
  EXPECT_EQ(delivered, 2);
  EXPECT_EQ(removed, 2);
  EXPECT_TRUE(Ascending().empty());
  EXPECT_NE(opened, 0);
  EXPECT_EQ(refused, 0);
  // Two rows name this file: a reading open of a missing file and an open with a null handle
  // pointer. The second passes width 20, with which a valid open would have created it.
  EXPECT_EQ(QKEXIST(Copy(never)), 0) << "nothing was created for the null handle";
  QKBTCLOSE(&opened);
}

// The handle used last is remembered for the next call; closing it must
// forget it, whichever handle was used last when it closes.
TEST_F(IndexTest, EveryCallOnAClosedHandleFindsNoIndexEvenRightAfterUse) {
  int32_t other = 0, error = -99, record = 0;
  ASSERT_EQ(QKBTOPEN(Copy(dir_.File("OTHER.NDX")), 20, &other, &error), QKBT_OK);
  ASSERT_EQ(Insert("KEY", 1), QKBT_OK);
  Text key("KEY");
  // Both handles are used before either is closed, this one first, so that handle_ is the one used
  // last when other closes.
  ASSERT_EQ(QKBTSEARCH(other, key.ref(), &record, &error), QKBT_NOT_FOUND);
  ASSERT_EQ(QKBTSEARCH(handle_, key.ref(), &record, &error), QKBT_OK);
  // other closes while handle_ is the one used last, then handle_ closes
  // right after its own use.
  const std::vector<int32_t> closed = {other, handle_};
  QKBTCLOSE(&other);
  // Shows that closing other did not disturb handle_, and makes handle_ the handle used last just
  // before it is closed.
  ASSERT_EQ(QKBTSEARCH(handle_, key.ref(), &record, &error), QKBT_OK);
  QKBTCLOSE(&handle_);
  for (int32_t stale : closed) {
    SCOPED_TRACE(stale);
    for (KeyCall call : {QKBTSEARCH, QKBTINSERT, QKBTDELETE, QKBTUPDATE, QKBTFIRST, QKBTNEXT,
                         QKBTLAST, QKBTPREV}) {
      // Key and record are set again before each call, so a call that wrote to either is caught by
      // its own checks.
      key.Set("KEY");
      record = 9;
      EXPECT_EQ(call(stale, key.ref(), &record, &error), QKBT_BAD_HANDLE);
      EXPECT_EQ(error, QKBT_BAD_HANDLE);
      EXPECT_EQ(key.str(), "KEY");
      EXPECT_EQ(record, 9);
    }
    // These calls have other parameter lists than KeyCall, so they cannot be part of the loop
    // above.
    EXPECT_EQ(QKBTSYNC(stale, &error), QKBT_BAD_HANDLE);
    EXPECT_EQ(QKBTSYNCMODE(stale, QKBT_SYNC_DEFERRED, &error), QKBT_BAD_HANDLE);
    EXPECT_EQ(QKBTCACHESIZE(stale, 16, &error), QKBT_BAD_HANDLE);
  }
}

// Every way QKBTDELETE and QKBTUPDATE can be refused or find nothing: the
// status in both places, the caller's key text (the same BSTR, the same
// bytes) and record number untouched, and the index unchanged, on a writing
// handle and then on a read-only one.
TEST_F(IndexTest, RefusedOrAbsentDeletesAndUpdatesChangeNothing) {
  ASSERT_EQ(Insert("PRESENT", 1), QKBT_OK);
  ASSERT_EQ(Insert("OTHER", 2), QKBT_OK);
  // The reference for every later comparison: after the refusals, through the reader, after a
  // reopen and after the null pointer calls.
  const auto before = Ascending();
  int32_t stale = 0, error = -99;
  ASSERT_EQ(QKBTOPEN(Copy(dir_.File("STALE.NDX")), 20, &stale, &error), QKBT_OK);
  QKBTCLOSE(&stale);
  enum class On { kWriter, kStale, kZero, kReader };
  struct Case {
    const char* what;
    KeyCall call;
    On on;
    bool null_text;
    std::string key;
    int32_t expected;
  } cases[] = {
      {"delete absent", QKBTDELETE, On::kWriter, false, "ABSENT", QKBT_NOT_FOUND},
      {"update absent", QKBTUPDATE, On::kWriter, false, "ABSENT", QKBT_NOT_FOUND},
      {"delete a prefix of a key", QKBTDELETE, On::kWriter, false, "PRES", QKBT_NOT_FOUND},
      {"update a longer key", QKBTUPDATE, On::kWriter, false, "PRESENTS", QKBT_NOT_FOUND},
      {"delete null text", QKBTDELETE, On::kWriter, true, "", QKBT_BAD_KEY},
      {"update null text", QKBTUPDATE, On::kWriter, true, "", QKBT_BAD_KEY},
      {"delete zero-length", QKBTDELETE, On::kWriter, false, "", QKBT_BAD_KEY},
      {"update zero-length", QKBTUPDATE, On::kWriter, false, "", QKBT_BAD_KEY},
      {"delete too long", QKBTDELETE, On::kWriter, false, std::string(21, 'P'), QKBT_BAD_KEY},
      {"update too long", QKBTUPDATE, On::kWriter, false, std::string(100000, 'P'), QKBT_BAD_KEY},
      {"delete on a closed handle", QKBTDELETE, On::kStale, false, "PRESENT", QKBT_BAD_HANDLE},
      {"update on a closed handle", QKBTUPDATE, On::kStale, false, "PRESENT", QKBT_BAD_HANDLE},
      {"delete on handle 0", QKBTDELETE, On::kZero, false, "PRESENT", QKBT_BAD_HANDLE},
      {"update on handle 0", QKBTUPDATE, On::kZero, false, "PRESENT", QKBT_BAD_HANDLE},
      {"delete on a reader", QKBTDELETE, On::kReader, false, "PRESENT", QKBT_READ_ONLY},
      {"update on a reader", QKBTUPDATE, On::kReader, false, "PRESENT", QKBT_READ_ONLY},
      {"delete absent on a reader", QKBTDELETE, On::kReader, false, "ABSENT", QKBT_READ_ONLY},
  };
  int32_t reader = 0;
  // The table is walked twice: first for the rows that do not need a reader, then, with the writer
  // closed, for those that do.
  for (bool read_only : {false, true}) {
    if (read_only) {
      QKBTCLOSE(&handle_);
      // Width 0 takes the width from the file, so the reader does not have to name it.
      ASSERT_EQ(QKBTOPENREAD(Copy(path_), 0, &reader, &error), QKBT_OK);
    }
    for (const Case& c : cases) {
      if ((c.on == On::kReader) != read_only) continue;
      const int32_t handle = c.on == On::kWriter   ? handle_
                             : c.on == On::kStale  ? stale
                             : c.on == On::kReader ? reader
                                                   : 0;
      Text key;
      if (!c.null_text) key.Set(c.key);
      // Taken before the call so that the pointer can be compared as well as the bytes.
      const BSTR text = key.get();
      int32_t record = 777;
      error = -99;
      EXPECT_EQ(c.call(handle, key.ref(), &record, &error), c.expected) << c.what;
      EXPECT_EQ(error, c.expected) << c.what;
      EXPECT_EQ(key.get(), text) << c.what;
      EXPECT_EQ(key.str(), c.key) << c.what;
      EXPECT_EQ(record, 777) << c.what;
    }
  }
  // Ascending walks handle_, so the reader's handle is moved there for the check. The closed
  // writer's 0 goes to reader in exchange, and the close below then ends the reading session.
  std::swap(handle_, reader);
  EXPECT_EQ(Ascending(), before);
  QKBTCLOSE(&handle_);
  ASSERT_EQ(Open(), QKBT_OK);
  EXPECT_EQ(Ascending(), before) << "after a reopen";
  // Null pointers: refused before the index is looked at.
  for (KeyCall call : {QKBTDELETE, QKBTUPDATE}) {
    // The key exists and the handle can write, so the null pointer is the only ground for refusal.
    Text key("PRESENT");
    int32_t record = 5;
    EXPECT_EQ(call(handle_, nullptr, &record, &error), QKBT_BAD_ARGUMENT);
    EXPECT_EQ(call(handle_, key.ref(), nullptr, &error), QKBT_BAD_ARGUMENT);
    EXPECT_EQ(record, 5);
  }
  EXPECT_EQ(Ascending(), before);
}

// Deletes and updates against a map, in both sync modes, with a cache of a
// few pages and enough keys for a tree of several levels; searches and both
// traversals agree with the map at every stage and after a reopen.
class ChangeTest : public IndexTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // The base opens the index first, because the cache size and the sync mode are set through its
    // handle.
    IndexTest::SetUp();
    int32_t error = -99;
    ASSERT_EQ(QKBTCACHESIZE(handle_, 4, &error), QKBT_OK);
    // The parameter true keeps the mode a new handle starts in, and false switches to deferred
    // sync.
    if (!GetParam()) {
      ASSERT_EQ(QKBTSYNCMODE(handle_, QKBT_SYNC_DEFERRED, &error), QKBT_OK);
    }
  }

  // Compares the whole index with the model in both directions. A std::map of strings iterates in
  // the unsigned byte order the index uses, so no sorting is needed. The ASSERTs leave only this
  // helper on failure, which is why callers look at HasFatalFailure and return themselves.
  void ExpectIndexIs(const std::map<std::string, int32_t>& model) {
    const std::vector<std::pair<std::string, int32_t>> expected(model.begin(), model.end());
    ASSERT_EQ(Ascending(), expected);
    auto descending = Walk(QKBTLAST, QKBTPREV);
    std::reverse(descending.begin(), descending.end());
    ASSERT_EQ(descending, expected);
  }
};

TEST_P(ChangeTest, DeletesAndUpdatesAgreeWithAMap) {
  std::map<std::string, int32_t> model;
  // Fixed seeds make a failure repeatable, and each mode gets a sequence of its own.
  std::mt19937 rng(GetParam() ? 5 : 6);
  // Scatters the insertion order without repeating a key: 7919 and 100003 share no factor, so
  // different i below 100003 give different keys. For example, i = 13 gives 102947 % 100003, which
  // is KEY2944.
  auto key_of = [](int i) { return "KEY" + std::to_string(i * 7919 % 100003); };
  const int n = GetParam() ? 600 : 3000;  // each durable change costs a sync
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(Insert(key_of(i), i), QKBT_OK);
    model[key_of(i)] = i;
  }
  for (int round = 0; round < 3; ++round) {
    for (int j = 0; j < n / 2; ++j) {
      // With n = 600 the range is 0 to 749, and the keys for 600 to 749 start out absent. They
      // exercise the not-found results and, when the insert case draws them, add new keys.
      const int i = static_cast<int>(rng() % (n + n / 4));  // some never inserted
      const std::string key = key_of(i);
      const auto it = model.find(key);
      int32_t removed = 0;
      // A second draw picks the operation, with about equal chances for delete, update and insert.
      switch (rng() % 3) {
        case 0:
          // The iterator was looked up before the call, so the expected status comes from the
          // model as it stood before the change. The model is erased only afterwards, once the
          // removed record number has been compared.
          ASSERT_EQ(Delete(key, &removed), it == model.end() ? QKBT_NOT_FOUND : QKBT_OK) << key;
          if (it != model.end()) {
            EXPECT_EQ(removed, it->second) << key;
            model.erase(it);
          }
          break;
        case 1: {
          const int32_t record = static_cast<int32_t>(rng());
          ASSERT_EQ(Update(key, record), it == model.end() ? QKBT_NOT_FOUND : QKBT_OK) << key;
          if (it != model.end()) it->second = record;
          break;
        }
        default:
          // A key that is present must be refused as a duplicate and keep its record. The emplace
          // below behaves the same way, leaving an existing entry alone, so the model needs no
          // branch.
          ASSERT_EQ(Insert(key, -i), it == model.end() ? QKBT_OK : QKBT_DUPLICATE) << key;
          model.emplace(key, -i);
      }
      Text text(key);
      int32_t record = 4242, error = -99;
      // Looked up afresh, because the delete case may have erased the entry that the earlier
      // iterator pointed to.
      const auto now = model.find(key);
      ASSERT_EQ(QKBTSEARCH(handle_, text.ref(), &record, &error),
                now == model.end() ? QKBT_NOT_FOUND : QKBT_OK);
      if (now != model.end()) {
        ASSERT_EQ(record, now->second) << key;
      }
    }
    ExpectIndexIs(model);
    if (HasFatalFailure()) return;
    int32_t error = -99;
    // Round 1 syncs and goes on with the same handle, while rounds 0 and 2 close it and open the
    // file again. The model must match after both.
    ASSERT_EQ(round == 1 ? QKBTSYNC(handle_, &error) : QKBTCLOSE(&handle_), QKBT_OK);
    if (round != 1) {
      ASSERT_EQ(Open(), QKBT_OK);
      // The new handle gets the small cache and the sync mode again, as in SetUp, so that later
      // rounds run under the same conditions.
      ASSERT_EQ(QKBTCACHESIZE(handle_, 4, &error), QKBT_OK);
      if (!GetParam()) {
        ASSERT_EQ(QKBTSYNCMODE(handle_, QKBT_SYNC_DEFERRED, &error), QKBT_OK);
      }
    }
    ExpectIndexIs(model);
    if (HasFatalFailure()) return;
  }
  // Everything deleted: an empty index, which takes keys again.
  for (const auto& [key, record] : model) {
    // The model is only read in this loop, which keeps its iteration valid, and it supplies the
    // record number each delete must report.
    int32_t removed = 0;
    ASSERT_EQ(Delete(key, &removed), QKBT_OK) << key;
    ASSERT_EQ(removed, record) << key;
  }
  ExpectIndexIs({});
  // The emptied state must also survive a close, and the reopened file has to accept a first key
  // again.
  ASSERT_EQ(QKBTCLOSE(&handle_), QKBT_OK);
  ASSERT_EQ(Open(), QKBT_OK);
  ExpectIndexIs({});
  ASSERT_EQ(Insert("AGAIN", 1), QKBT_OK);
  ExpectIndexIs({{"AGAIN", 1}});
}

// A traversal that deletes or updates the key it stands on goes on from that
// key: QKBTNEXT and QKBTPREV are defined by the key handed in, not by where
// the last step left off.
TEST_P(ChangeTest, ATraversalThatDeletesOrUpdatesTheKeyItStandsOnGoesOn) {
  std::map<std::string, int32_t> model;
  for (int i = 0; i < 400; ++i) {
    // As 37 and 400 share no factor, the 400 values of i give 400 different keys, T1000 to T1399,
    // in scattered order. For example, i = 11 gives 407 % 400 = 7, so T1007. The equal number of
    // digits makes text order and numeric order agree.
    const std::string key = "T" + std::to_string(1000 + i * 37 % 400);
    ASSERT_EQ(Insert(key, i), QKBT_OK);
    model[key] = i;
  }
  struct Pass {
    const char* what;
    KeyCall first, step;
  } passes[] = {{"ascending", QKBTFIRST, QKBTNEXT}, {"descending", QKBTLAST, QKBTPREV}};
  for (const Pass& pass : passes) {
    SCOPED_TRACE(pass.what);
    // Every other key deleted, the others given a new record number.
    const size_t size_before = model.size();
    Text key;
    int32_t record = 0, error = -99;
    size_t visited = 0;
    std::vector<std::string> seen;
    // The step is handed the key just deleted or updated, since nothing resets the text in
    // between. Each pass halves the index: the ascending one visits 400 keys and leaves 200, the
    // descending one visits those and leaves 100.
    for (int32_t s = pass.first(handle_, key.ref(), &record, &error); s == QKBT_OK;
         s = pass.step(handle_, key.ref(), &record, &error), ++visited) {
      seen.push_back(key.str());
      // The model holds the newest record numbers, so the descending pass also checks that it
      // reads what the ascending pass stored.
      ASSERT_EQ(record, model.at(key.str()));
      int32_t removed = 0;
      if (visited % 2 == 0) {
        ASSERT_EQ(QKBTDELETE(handle_, key.ref(), &removed, &error), QKBT_OK);
        EXPECT_EQ(removed, record);
        model.erase(key.str());
      } else {
        // Adding 100000 makes the new number differ from the old one. A key that survives both
        // passes has been raised by 200000.
        int32_t fresh = record + 100000;
        ASSERT_EQ(QKBTUPDATE(handle_, key.ref(), &fresh, &error), QKBT_OK);
        model[key.str()] = fresh;
      }
    }
    EXPECT_EQ(error, QKBT_NOT_FOUND);
    // Together with the order check below, the count shows that no key was skipped or delivered
    // twice.
    EXPECT_EQ(seen.size(), size_before) << "every key visited once";
    EXPECT_TRUE(pass.step == QKBTNEXT ? std::is_sorted(seen.begin(), seen.end())
                                      : std::is_sorted(seen.rbegin(), seen.rend()));
    ExpectIndexIs(model);
    if (HasFatalFailure()) return;
  }
  // The last keys, deleted one by one from the front: each step from a
  // deleted key finds the next, and then nothing.
  Text key;
  int32_t record = 0, error = -99, removed = 0;
  ASSERT_EQ(QKBTFIRST(handle_, key.ref(), &record, &error), QKBT_OK);
  // The text still holds the deleted key when QKBTNEXT runs in the loop condition. The last round
  // deletes the only key left, so the step searches an empty index and ends the loop.
  do {
    ASSERT_EQ(QKBTDELETE(handle_, key.ref(), &removed, &error), QKBT_OK);
    model.erase(key.str());
  } while (QKBTNEXT(handle_, key.ref(), &record, &error) == QKBT_OK);
  EXPECT_EQ(error, QKBT_NOT_FOUND);
  EXPECT_TRUE(model.empty());
  ExpectIndexIs({});
}

INSTANTIATE_TEST_SUITE_P(BothModes, ChangeTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& mode) {
                           return mode.param ? "SyncEachChange" : "Deferred";
                         });

TEST_F(IndexTest, FileNamesAreTakenAsGiven) {
  // A non-zero start shows that a refused open sets the handle to 0.
  int32_t handle = 7, error = -99;
  EXPECT_EQ(QKBTOPEN(nullptr, 20, &handle, &error), QKBT_BAD_ARGUMENT);
  EXPECT_EQ(handle, 0);
  // The length 11 covers the NUL and the ten characters after it, so the NUL really becomes part
  // of the name. Without the length the literal would add nothing, and the name would be plain
  // A.NDX.
  std::string cut = dir_.File("A.NDX") + std::string("\0/../escape", 11);
  EXPECT_EQ(QKBTOPEN(Copy(cut), 20, &handle, &error), QKBT_BAD_ARGUMENT)
      << "a NUL inside a name must not silently shorten it";
  EXPECT_EQ(QKEXIST(Copy(cut)), 0);
  // The open does not create missing directories on the way to the file.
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
  // Both opens take the same parameters, so one loop can cover them.
  for (auto open : {QKBTOPEN, QKBTOPENREAD}) {
    int32_t handle = 7, error = -99;
    EXPECT_EQ(open(Copy(device), 20, &handle, &error), QKBT_IO_ERROR);
    EXPECT_EQ(error, QKBT_IO_ERROR);
    EXPECT_EQ(handle, 0);
  }
}

TEST_F(IndexTest, ExistTellsWhetherTheFileIsThere) {
  // A file that is there is answered with -1, not 1. A null or empty name gets 0 like an absent
  // file, as this call has no status to report.
  EXPECT_EQ(QKEXIST(Copy(path_)), -1);
  EXPECT_EQ(QKEXIST(Copy(dir_.File("ABSENT.NDX"))), 0);
  EXPECT_EQ(QKEXIST(nullptr), 0);
  EXPECT_EQ(QKEXIST(Copy("")), 0);
}

TEST_F(IndexTest, ReopenKeepsKeysAndChecksTheWidth) {
  ASSERT_EQ(Insert("KEPT", 3), QKBT_OK);
  QKBTCLOSE(&handle_);
  // Read after the close, so that it holds everything the session wrote. The refused opens below
  // must leave these bytes as they are.
  const std::vector<uint8_t> image = ReadBytes(path_);
  // Widths outside the permitted range are refused as such. Zero is not in the list, because it
  // asks for the file's own width.
  for (int32_t width : {-1, QKBT_MAX_KEY_WIDTH + 1, INT32_MIN}) {
    EXPECT_EQ(Open(width), QKBT_BAD_KEY_WIDTH) << width;
    EXPECT_EQ(handle_, 0);
  }
  // A width of 19 is valid in itself but differs from the 20 in the file, so it gets a status of
  // its own.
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

// Width 0 opens an existing index with its own width, for changing too, and
// never makes one.
TEST_F(IndexTest, WidthZeroOpensOnlyAnExistingIndex) {
  ASSERT_EQ(Insert("KEPT", 3), QKBT_OK);
  QKBTCLOSE(&handle_);
  ASSERT_EQ(Open(0), QKBT_OK);
  EXPECT_EQ(Insert(std::string(20, 'W'), 4), QKBT_OK) << "the file's width, 20";
  EXPECT_EQ(Insert(std::string(21, 'W'), 5), QKBT_BAD_KEY);
  EXPECT_EQ(Ascending().size(), 2u);
  QKBTCLOSE(&handle_);

  const std::string missing = dir_.File("MISSING.NDX"), empty = dir_.File("EMPTY.NDX");
  // A file of zero bytes exists but holds no index, so width 0 must report it as no index and must
  // not fill it in as a new one.
  qkbt_test::WriteBytes(empty, {});
  const struct {
    // Refers to the two local strings above, which outlive the table.
    const std::string& path;
    int32_t expected;
  } cases[] = {{missing, QKBT_IO_ERROR}, {empty, QKBT_NOT_AN_INDEX}};
  for (const auto& c : cases) {
    int32_t handle = 7, error = -99;
    EXPECT_EQ(QKBTOPEN(Copy(c.path), 0, &handle, &error), c.expected) << c.path;
#ifndef _WIN32
    if (c.expected == QKBT_IO_ERROR) {
      // The system's reason for the failure must still be in errno when the call returns, so the
      // library's cleanup may not overwrite it.
      EXPECT_EQ(errno, ENOENT);
    }
#endif
    EXPECT_EQ(error, c.expected) << c.path;
    EXPECT_EQ(handle, 0) << c.path;
  }
  EXPECT_EQ(QKEXIST(Copy(missing)), 0) << "no file is created";
  EXPECT_TRUE(ReadBytes(empty).empty()) << "an empty file stays empty";
}

TEST_F(IndexTest, OneHandlePerFile) {
  int32_t second = 5, error = -99;
  EXPECT_EQ(QKBTOPEN(Copy(path_), 20, &second, &error), QKBT_IN_USE);
  EXPECT_EQ(second, 0);
  // The refused second open must not have harmed the handle that holds the file.
  ASSERT_EQ(Insert("STILL FINE", 1), QKBT_OK);
  QKBTCLOSE(&handle_);
  ASSERT_EQ(QKBTOPEN(Copy(path_), 20, &second, &error), QKBT_OK) << "free again once closed";
  QKBTCLOSE(&second);
}

TEST_F(IndexTest, ReadingSessionsWriteNothing) {
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(Insert("KEY" + std::to_string(i * 7919 % 1000), i), QKBT_OK);
  QKBTCLOSE(&handle_);
  // The session below uses an ordinary writing handle, but it only reads, tries a duplicate and
  // syncs with nothing to sync. The file is compared after the close, so a write made while
  // closing would be seen too.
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
  // Each record number is the key's own letter code, so the check on a delivered key can derive
  // the record from its first byte.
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
    // The starting key need not be in the index, nor be one it could store: empty text comes
    // before every key, and 300 Z's, far over the width of 20, come after them all.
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
  // The walk starts on B. C is inserted ahead of it and delivered next, and E, inserted while the
  // walk stands on C, follows after D.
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
      // The bytes m, n and o put each probe strictly between two stored keys: the base is all m,
      // this key has an o at one position, and the probe has an n there.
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
      // The key handed in is the stored key before the base, or empty text when the base is the
      // first, so this step must deliver the base and leave the index standing on it.
      ASSERT_EQ(QKBTNEXT(handle_, key.ref(), &record, &error), QKBT_OK);
      ASSERT_EQ(key.str(), base);
      key.Set(other);
      // A step that took the probe for the base would usually go elsewhere. For length 3 and
      // position 1 the probe is mnm, whose next key is mom, while the key after the base mmm is
      // mmmm.
      ASSERT_EQ(QKBTNEXT(handle_, key.ref(), &record, &error), QKBT_OK) << other;
      EXPECT_EQ(key.str(), *keys.upper_bound(other)) << other;

      key.Set(*std::next(found));
      ASSERT_EQ(QKBTPREV(handle_, key.ref(), &record, &error), QKBT_OK);
      ASSERT_EQ(key.str(), base);
      key.Set(other);
      ASSERT_EQ(QKBTPREV(handle_, key.ref(), &record, &error), QKBT_OK) << other;
      // The base is smaller than the probe, so lower_bound is never the first key and std::prev is
      // valid.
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
  // These 14 bytes exceed the other index's width of 8 but would fit the 20 of the first, so each
  // index must apply its own width.
  key.Set("TOO LONG FOR 8");
  EXPECT_EQ(QKBTINSERT(other, key.ref(), &record, &error), QKBT_BAD_KEY);
  QKBTCLOSE(&other);
  auto entries = Ascending();
  // One entry means that the insert through the other handle did not land here.
  ASSERT_EQ(entries.size(), 1u);
}

TEST_F(IndexTest, DeferredSyncKeepsEverythingAcrossClose) {
  int32_t error = -99;
  // The refused settings come first, and the handle must still accept valid ones and work after
  // them.
  EXPECT_EQ(QKBTSYNCMODE(handle_, 42, &error), QKBT_BAD_ARGUMENT);
  EXPECT_EQ(QKBTCACHESIZE(handle_, 0, &error), QKBT_BAD_ARGUMENT);
  EXPECT_EQ(QKBTCACHESIZE(handle_, QKBT_MAX_CACHE_PAGES + 1, &error), QKBT_BAD_ARGUMENT);
  EXPECT_EQ(QKBTCACHESIZE(handle_ + 1000, 16, &error), QKBT_BAD_HANDLE);
  ASSERT_EQ(QKBTCACHESIZE(handle_, 1, &error), QKBT_OK) << "a one-page cache still works";
  ASSERT_EQ(QKBTSYNCMODE(handle_, QKBT_SYNC_DEFERRED, &error), QKBT_OK);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(Insert("D" + std::to_string(i), i), QKBT_OK);
  // The first 2000 keys are covered by an explicit sync. The next 2000 have only the close to make
  // them last, and the reopen must find all 4000.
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
  // Relies on the statuses being consecutive, with QKBT_OK the lowest and QKBT_OUT_OF_TURN the
  // highest. A status added beyond that needs this bound and the ones below moved.
  for (int32_t status = QKBT_OK; status <= QKBT_OUT_OF_TURN; ++status) {
    const char* text = QKBTSTATUSTEXT(status);
    ASSERT_NE(text, nullptr);
    EXPECT_STRNE(text, "unknown status") << status;
    // The set drops repeated texts, so its size falls short of the number of statuses if two of
    // them share one.
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), static_cast<size_t>(QKBT_OUT_OF_TURN + 1)) << "two statuses share a text";
  EXPECT_STREQ(QKBTSTATUSTEXT(QKBT_NOT_AN_INDEX), "not an index file");
  // The values just outside the range on both sides, and the extremes of the type, must get the
  // fixed text and not an entry from beyond the known ones.
  for (int32_t status : {-1, QKBT_OUT_OF_TURN + 1, INT32_MIN, INT32_MAX}) {
    EXPECT_STREQ(QKBTSTATUSTEXT(status), "unknown status") << status;
  }
}

}  // namespace
