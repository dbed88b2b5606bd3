// The C++ interface (qkbtree.hpp) against the C calls it wraps, through
// libqkbtree.so: the same operation through both gives the same status and
// leaves the same index.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qkbtree.hpp"
#include "test_util.h"

namespace {

using qkbt::Errc;
using qkbt_test::Copy;
using qkbt_test::TempDir;
using qkbt_test::Text;

using namespace std::string_literals;

// Eight bytes, so that kWideKey fills a key exactly and kWideKey + "9" is the shortest key that is
// too long. A change here must change kWideKey as well, or the boundary cases below test nothing
// at the boundary.
constexpr int32_t kWidth = 8;
// The s suffix keeps all three bytes. A plain literal would turn into a string through a const
// char* and stop at the NUL, leaving "a", the very key one case expects not to find.
const std::string kNulKey = "a\0b"s;      // keys are bytes, NUL included
const std::string kLongKey(300, 'k');     // longer than any index's width
const std::string kWideKey = "12345678";  // exactly the width

// Every entry of an index through the C traversal, as "key=record" lines.
std::vector<std::string> CEntries(int32_t handle) {
  std::vector<std::string> entries;
  Text key;
  int32_t record = 0;
  // key carries the position: each call overwrites it with the entry it found, and QKBTNEXT goes
  // on from there. Any status but QKBT_OK ends the loop, so a failed step shows only as a shorter
  // list.
  for (int32_t status = QKBTFIRST(handle, key.ref(), &record, nullptr); status == QKBT_OK;
       status = QKBTNEXT(handle, key.ref(), &record, nullptr)) {
    // Records cross the C interface as signed 32-bit numbers. Without the cast, 0xFFFFFFFF would
    // print as -1 here and as 4294967295 in the wrapper's list.
    entries.push_back(key.str() + "=" + std::to_string(static_cast<uint32_t>(record)));
  }
  return entries;
}

// The same through the wrapper; a failed walk adds a line naming its status.
std::vector<std::string> Entries(qkbt::Range range) {
  std::vector<std::string> entries;
  for (const qkbt::Entry& entry : range) {
    entries.push_back(std::string(entry.key) + "=" + std::to_string(entry.record));
  }
  // The loop ends the same way at the last entry and at a failure; only the range's status, read
  // afterwards, tells them apart. That is why the range is a named parameter that outlives the
  // loop.
  if (range.status()) entries.push_back("failed: " + range.status().message());
  return entries;
}

// Like Entries but without the records, for tests about order and position. The line for a failed
// walk means that an expected empty list also proves that the walk ended without an error.
std::vector<std::string> Keys(qkbt::Range range) {
  std::vector<std::string> keys;
  for (const qkbt::Entry& entry : range) keys.emplace_back(entry.key);
  if (range.status()) keys.push_back("failed: " + range.status().message());
  return keys;
}

// Chooses the call in both CCall and the test's own switch, so a new operation needs a case in
// each.
enum class Op { kInsert, kSearch, kDelete, kUpdate };

// One operation, tried on an index that holds just kStart. A single status column serves both
// interfaces, which is how the table states that they agree.
struct OpCase {
  const char* what;
  Op op;
  std::string key;
  uint32_t record;      // given to insert and update
  int32_t status;       // what both interfaces give
  uint32_t got_record;  // what search and delete hand back on QKBT_OK
};

// Both files start with these entries.
const std::vector<std::pair<std::string, uint32_t>> kStart = {
    {"fig", 3}, {"pear", 7}, {kNulKey, 9}};

// Each row gets fresh files, so rows don't build on each other: "plum" is inserted by the first
// row and still absent for the later delete. The key constants must stay defined above this table,
// since objects in one source file are initialized in the order of their definitions.
const OpCase kOpCases[] = {
    {"insert a new key", Op::kInsert, "plum", 11, QKBT_OK, 0},
    {"insert a key of exactly the width", Op::kInsert, kWideKey, 12, QKBT_OK, 0},
    {"insert the largest record number", Op::kInsert, "max", 0xFFFFFFFFu, QKBT_OK, 0},
    {"insert a key that is there", Op::kInsert, "fig", 1, QKBT_DUPLICATE, 0},
    {"insert the empty key", Op::kInsert, "", 1, QKBT_BAD_KEY, 0},
    {"insert a key one byte too long", Op::kInsert, kWideKey + "9", 1, QKBT_BAD_KEY, 0},
    {"insert a key longer than any width", Op::kInsert, kLongKey, 1, QKBT_BAD_KEY, 0},
    {"search a key that is there", Op::kSearch, "fig", 0, QKBT_OK, 3},
    {"search a key holding a NUL byte", Op::kSearch, kNulKey, 0, QKBT_OK, 9},
    {"search the key before the NUL", Op::kSearch, "a", 0, QKBT_NOT_FOUND, 0},
    {"search an absent key", Op::kSearch, "figs", 0, QKBT_NOT_FOUND, 0},
    {"search the empty key", Op::kSearch, "", 0, QKBT_BAD_KEY, 0},
    {"search a key longer than any width", Op::kSearch, kLongKey, 0, QKBT_BAD_KEY, 0},
    {"delete a key that is there", Op::kDelete, "pear", 0, QKBT_OK, 7},
    {"delete an absent key", Op::kDelete, "plum", 0, QKBT_NOT_FOUND, 0},
    {"delete a key too long", Op::kDelete, kWideKey + "9", 0, QKBT_BAD_KEY, 0},
    {"update a key that is there", Op::kUpdate, "fig", 30, QKBT_OK, 0},
    {"update an absent key", Op::kUpdate, "kiwi", 30, QKBT_NOT_FOUND, 0},
    {"update the empty key", Op::kUpdate, "", 30, QKBT_BAD_KEY, 0},
};

// The C call of an operation on handle; *record in and out as the call has it.
int32_t CCall(Op op, int32_t handle, const std::string& key, int32_t* record) {
  Text text(key);
  // QKBT_OK is 0, so a start value of 0 would let a call that never stored its status pass for a
  // success. The status is taken from this argument, not from the call's return value.
  int32_t status = -99;
  switch (op) {
    case Op::kInsert:
      QKBTINSERT(handle, text.ref(), record, &status);
      break;
    case Op::kSearch:
      QKBTSEARCH(handle, text.ref(), record, &status);
      break;
    case Op::kDelete:
      QKBTDELETE(handle, text.ref(), record, &status);
      break;
    case Op::kUpdate:
      QKBTUPDATE(handle, text.ref(), record, &status);
      break;
  }
  return status;
}

// Makes two indexes per case, one through each interface, loads both with kStart, applies the
// operation to both, then compares the statuses and the full contents. The contents are compared
// after refused operations too, so a call that fails but still changes its index is noticed.
TEST(CxxInterface, EachOperationGivesTheStatusAndIndexOfTheCCall) {
  for (const OpCase& c : kOpCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto opened = qkbt::Index::Open(dir.File("cxx.ndx"), kWidth);
    ASSERT_TRUE(opened) << opened.error().message();
    qkbt::Index index = std::move(opened).value();
    int32_t c_handle = 0;
    ASSERT_EQ(QKBTOPEN(Copy(dir.File("c.ndx")), kWidth, &c_handle, nullptr), QKBT_OK);
    for (const auto& [key, record] : kStart) {
      ASSERT_FALSE(index.Insert(key, record));
      int32_t number = static_cast<int32_t>(record);
      ASSERT_EQ(CCall(Op::kInsert, c_handle, key, &number), QKBT_OK);
    }

    // The same 32 bits as a signed number: 0xFFFFFFFF goes in as -1, and CEntries casts it back.
    // It is a copy because the call takes a pointer it may write through.
    int32_t c_record = static_cast<int32_t>(c.record);
    int32_t c_status = CCall(c.op, c_handle, c.key, &c_record);
    // Checked before the wrapper is called, so that a wrong row in the table or a failing C call
    // isn't taken for a fault of the wrapper.
    ASSERT_EQ(c_status, c.status) << "the C call itself";

    std::error_code error;
    switch (c.op) {
      case Op::kInsert:
        error = index.Insert(c.key, c.record);
        break;
      case Op::kUpdate:
        error = index.Update(c.key, c.record);
        break;
      case Op::kSearch: {
        auto found = index.Search(c.key);
        // Search is where the two interfaces differ in form: an absent key is no error in C++ but
        // a good Result holding an empty optional. So "figs" gives ok and no value, while the
        // empty key gives an error.
        if (c.status == QKBT_OK || c.status == QKBT_NOT_FOUND) {
          ASSERT_TRUE(found) << found.error().message();
          EXPECT_EQ(found->has_value(), c.status == QKBT_OK) << "absent: an empty optional";
          if (c.status == QKBT_OK) {
            // The first star opens the Result, the second the optional inside it.
            EXPECT_EQ(**found, c.got_record);
          }
        } else {
          error = found.error();
        }
        break;
      }
      case Op::kDelete: {
        // A value that no entry of kStart has (they are 3, 7 and 9), so finding it unchanged shows
        // that a failed Delete wrote nothing.
        uint32_t had = 12345;
        error = index.Delete(c.key, &had);
        EXPECT_EQ(had, c.status == QKBT_OK ? c.got_record : 12345u)
            << "the record number only when the key was removed";
        break;
      }
    }
    // A search that ended in found or not found was judged above and left error empty. Comparing
    // it here would set 0 against QKBT_NOT_FOUND.
    if (c.op != Op::kSearch || (c.status != QKBT_OK && c.status != QKBT_NOT_FOUND)) {
      EXPECT_EQ(error.value(), c.status) << error.message();
      // An empty error_code made by default belongs to the system category, so the category is
      // only compared when there is an error.
      if (error) {
        EXPECT_EQ(error.category(), qkbt::category());
      }
    }
    EXPECT_EQ(Entries(index.Entries()), CEntries(c_handle));
    EXPECT_FALSE(index.Close());
    EXPECT_EQ(QKBTCLOSE(&c_handle), QKBT_OK);
  }
}

// walk is a plain function pointer, so the lambdas in the table can't capture anything. Some of
// them pass a temporary string as the start key; it is gone once the lambda returns, so the Range
// must not refer to it.
struct WalkCase {
  const char* what;
  qkbt::Range (*walk)(const qkbt::Index&);
  std::vector<std::string> keys;
};

// Over b, d, f.
const WalkCase kWalkCases[] = {
    {"all, ascending", [](const qkbt::Index& i) { return i.Entries(); }, {"b", "d", "f"}},
    {"all, descending", [](const qkbt::Index& i) { return i.Reverse(); }, {"f", "d", "b"}},
    {"up from a key there", [](const qkbt::Index& i) { return i.From("d"); }, {"d", "f"}},
    {"up from an absent key", [](const qkbt::Index& i) { return i.From("c"); }, {"d", "f"}},
    {"up from the empty key", [](const qkbt::Index& i) { return i.From(""); }, {"b", "d", "f"}},
    {"up from past the end", [](const qkbt::Index& i) { return i.From("g"); }, {}},
    {"up from a key longer than the width",
     [](const qkbt::Index& i) { return i.From("b" + kLongKey); },
     {"d", "f"}},
    {"down from a key there", [](const qkbt::Index& i) { return i.ReverseFrom("d"); }, {"d", "b"}},
    {"down from an absent key",
     [](const qkbt::Index& i) { return i.ReverseFrom("e"); },
     {"d", "b"}},
    {"down from the empty key", [](const qkbt::Index& i) { return i.ReverseFrom(""); }, {}},
    {"down from before the start", [](const qkbt::Index& i) { return i.ReverseFrom("a"); }, {}},
    {"down from a key longer than the width",
     [](const qkbt::Index& i) { return i.ReverseFrom("f" + kLongKey); },
     {"f", "d", "b"}},
};

class CxxIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { index_ = OpenOrDie(path_, kWidth); }

  // Doesn't stop the test in spite of its name: a failed open is recorded and a closed Index
  // returned, on which later calls give bad_handle. gtest's ASSERT macros need a function
  // returning void, hence EXPECT.
  static qkbt::Index OpenOrDie(const std::string& path, int32_t width) {
    auto opened = qkbt::Index::Open(path, width);
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? std::move(opened).value() : qkbt::Index();
  }

  // The order of these members matters: path_ is built from dir_, and destruction runs backwards,
  // so index_ goes before the directory that holds its file.
  TempDir dir_;
  std::string path_ = dir_.File("index.ndx");
  qkbt::Index index_;
};

TEST_F(CxxIndexTest, WalksBothWaysFromAnyKey) {
  for (const WalkCase& c : kWalkCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Keys(c.walk(index_)), std::vector<std::string>{}) << "an empty index";
  }
  // Inserted out of order, so that the sorted lists can't come from the order of insertion.
  for (const char* key : {"d", "b", "f"}) ASSERT_FALSE(index_.Insert(key, 1));
  // A start key too long to be stored still marks a position. "b" followed by 300 k's sorts after
  // "b" and before "d", so the walk up gives d, f; "f" followed by them sorts after "f", so the
  // walk down begins with "f" itself.
  for (const WalkCase& c : kWalkCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Keys(c.walk(index_)), c.keys);
  }
  // A walk begun again starts again.
  qkbt::Range range = index_.Reverse();
  EXPECT_EQ(range.begin()->key, "f");
  EXPECT_EQ(Keys(std::move(range)), (std::vector<std::string>{"f", "d", "b"}));
}

TEST_F(CxxIndexTest, AWalkGoesOnPastTheKeyItDeletes) {
  for (const char* key : {"a", "b", "c"}) ASSERT_FALSE(index_.Insert(key, 1));
  std::vector<std::string> seen;
  auto range = index_.Entries();
  for (const qkbt::Entry& entry : range) {
    seen.emplace_back(entry.key);
    // The next step has to start from a key that is no longer in the index: after "a" is deleted
    // it must still land on "b". The key is copied into seen first, since the entry may not
    // outlast the step.
    EXPECT_FALSE(index_.Delete(entry.key));
  }
  EXPECT_FALSE(range.status());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Keys(index_.Entries()), std::vector<std::string>{});
}

TEST_F(CxxIndexTest, AFailureMidWalkEndsTheLoopAndStaysInItsStatus) {
  for (const char* key : {"a", "b", "c"}) ASSERT_FALSE(index_.Insert(key, 1));
  // A copy, so that the close goes behind the wrapper's back: index_ keeps its number and still
  // takes itself for open.
  int32_t handle = index_.handle();
  int steps = 0;
  auto range = index_.Entries();
  for (const qkbt::Entry& entry : range) {
    (void)entry;
    ++steps;
    ASSERT_EQ(QKBTCLOSE(&handle), QKBT_OK);  // the next step meets a closed handle
  }
  // The first entry was read before the close, so the body runs once; the step to "b" fails and
  // ends the loop instead of giving an entry.
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(range.status(), Errc::bad_handle);
  // The Index's own close then finds the handle gone, which the C call ignores.
  EXPECT_FALSE(index_.Close());
}

TEST_F(CxxIndexTest, TransactionsAbortOnScopeExitAndKeepWhatIsCommitted) {
  auto reader_opened = qkbt::Index::OpenRead(path_);
  ASSERT_TRUE(reader_opened) << reader_opened.error().message();
  qkbt::Index reader = std::move(reader_opened).value();
  {
    // The transaction belongs to the handle: changes still go through index_, and txn only decides
    // how they end. The braces are part of the test, since leaving them without a Commit is what
    // aborts.
    auto txn = index_.Begin();
    ASSERT_TRUE(txn) << txn.error().message();
    ASSERT_FALSE(index_.Insert("gone", 1));
    // value_or(0) makes an absent key differ from the stored record, which is never 0 in this
    // test.
    EXPECT_EQ(index_.Search("gone")->value_or(0), 1u) << "the handle sees its own change";
    EXPECT_EQ(index_.Begin().error(), Errc::out_of_turn);
    EXPECT_EQ(index_.SetSyncMode(qkbt::SyncMode::deferred), Errc::out_of_turn);
    EXPECT_FALSE(reader.Search("gone")->has_value()) << "no other handle sees it";
  }
  EXPECT_FALSE(index_.Search("gone")->has_value()) << "aborted when the object went";
  {
    auto txn = index_.Begin();
    ASSERT_TRUE(txn);
    ASSERT_FALSE(index_.Insert("kept", 2));
    EXPECT_FALSE(txn->Commit());
    EXPECT_FALSE(txn->is_open());
    EXPECT_EQ(txn->Commit(), Errc::out_of_turn);
    EXPECT_EQ(txn->Abort(), Errc::out_of_turn);
  }
  EXPECT_EQ(index_.Search("kept")->value_or(0), 2u);
  // The reader was opened before this commit and sees it without being opened again.
  EXPECT_EQ(reader.Search("kept")->value_or(0), 2u);
  // Ended explicitly, then gone: nothing is aborted twice.
  {
    auto txn = index_.Begin();
    ASSERT_TRUE(txn);
    ASSERT_FALSE(index_.Insert("dropped", 3));
    EXPECT_FALSE(txn->Abort());
    // txn is still in scope here, so it is the explicit Abort that frees the handle, not the end
    // of the object.
    auto next = index_.Begin();
    ASSERT_TRUE(next) << "the handle is free for another";
    ASSERT_FALSE(index_.Insert("later", 4));
    EXPECT_FALSE(next->Commit());
  }
  EXPECT_EQ(Keys(index_.Entries()), (std::vector<std::string>{"kept", "later"}));
}

TEST_F(CxxIndexTest, AReadOnlyHandleRefusesChangesAndHoldsASnapshot) {
  ASSERT_FALSE(index_.Insert("a", 1));
  auto opened = qkbt::Index::OpenRead(path_, kWidth);
  ASSERT_TRUE(opened) << opened.error().message();
  qkbt::Index reader = std::move(opened).value();
  EXPECT_EQ(reader.Insert("b", 2), Errc::read_only);
  EXPECT_EQ(reader.Update("a", 2), Errc::read_only);
  EXPECT_EQ(reader.Delete("a"), Errc::read_only);
  EXPECT_EQ(reader.Sync(), Errc::read_only);
  EXPECT_EQ(reader.SetSyncMode(qkbt::SyncMode::deferred), Errc::read_only);
  // The cache size is a setting of the handle and changes nothing in the file, so a reader may set
  // it, unlike the sync mode.
  EXPECT_FALSE(reader.SetCacheSize(16));
  {
    auto snapshot = reader.Begin();
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    // Falls between the reader's Begin and its first read, so the list below shows that the
    // snapshot is fixed at Begin and not at the first read.
    ASSERT_FALSE(index_.Insert("b", 2));
    EXPECT_EQ(Keys(reader.Entries()), std::vector<std::string>{"a"}) << "the snapshot's state";
  }
  EXPECT_EQ(Keys(reader.Entries()), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(reader.Close());
}

TEST_F(CxxIndexTest, AMovedFromIndexIsClosedAndItsEndDoesNothing) {
  ASSERT_FALSE(index_.Insert("a", 1));
  qkbt::Index moved;
  {
    // Goes through both kinds of move: construction here, assignment at the end of the block.
    // Using index_ after the move is deliberate; a moved-from Index must act as a closed one, with
    // handle 0.
    qkbt::Index middle = std::move(index_);
    EXPECT_FALSE(index_.is_open());
    EXPECT_EQ(index_.handle(), 0);
    EXPECT_EQ(index_.Search("a").error(), Errc::bad_handle);
    EXPECT_EQ(index_.Insert("b", 2), Errc::bad_handle);
    EXPECT_EQ(Keys(index_.Entries()), std::vector<std::string>{"failed: bad handle"s});
    EXPECT_EQ(index_.Begin().error(), Errc::bad_handle);
    EXPECT_FALSE(index_.Close()) << "closing a closed Index is ok";
    moved = std::move(middle);
  }  // middle, moved from, ends here
  ASSERT_TRUE(moved.is_open());
  EXPECT_EQ(moved.Search("a")->value_or(0), 1u) << "the handle outlived the moved-from object";
  // The file is still locked, so the end of middle did not close the handle that moved now owns.
  EXPECT_EQ(qkbt::Index::Open(path_, kWidth).error(), Errc::in_use);

  // Assigning over an open Index closes the handle it had.
  moved = OpenOrDie(dir_.File("other.ndx"), kWidth);
  auto again = qkbt::Index::Open(path_, kWidth);
  EXPECT_TRUE(again) << again.error().message();
}

TEST_F(CxxIndexTest, OpenAndCloseStatuses) {
  EXPECT_EQ(qkbt::Index::Open(path_, kWidth).error(), Errc::in_use);
  // The index must be closed before the table below is built: while a handle has the file open, a
  // second open is refused as in_use before the width is looked at, and width_mismatch would never
  // show.
  EXPECT_FALSE(index_.Close());
  EXPECT_FALSE(index_.is_open());
  EXPECT_FALSE(index_.Close()) << "a second close is ok";
  EXPECT_TRUE(qkbt::Index::Exists(path_));
  EXPECT_FALSE(qkbt::Index::Exists(dir_.File("missing.ndx")));

  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the table opens it.
  std::ofstream(dir_.File("text.ndx")) << std::string(8192, 'x');
  const struct {
    const char* what;
    qkbt::Result<qkbt::Index> result;
    Errc status;
  } cases[] = {
      {"another width", qkbt::Index::Open(path_, kWidth + 1), Errc::width_mismatch},
      {"a width too large", qkbt::Index::Open(dir_.File("w.ndx"), QKBT_MAX_KEY_WIDTH + 1),
       Errc::bad_key_width},
      {"an empty name", qkbt::Index::Open("", kWidth), Errc::bad_argument},
      {"a name holding NUL", qkbt::Index::Open(dir_.File("a\0b"s), kWidth), Errc::bad_argument},
      {"not an index", qkbt::Index::Open(dir_.File("text.ndx"), kWidth), Errc::not_an_index},
      {"read-only, missing", qkbt::Index::OpenRead(dir_.File("missing.ndx")), Errc::io_error},
      {"read-only, another width", qkbt::Index::OpenRead(path_, kWidth + 1), Errc::width_mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.result.ok());
    EXPECT_EQ(c.result.error(), c.status) << c.result.error().message();
  }
  EXPECT_FALSE(qkbt::Index::Exists(dir_.File("missing.ndx"))) << "a read-only open creates nothing";

  auto reopened = qkbt::Index::Open(path_, 0);
  ASSERT_TRUE(reopened) << "0 takes the index's own width";
  // Nine bytes refused and eight accepted: together they show that the width taken from the file
  // is 8.
  EXPECT_EQ(reopened->Insert(kWideKey + "9", 1), Errc::bad_key);
  EXPECT_FALSE(reopened->Insert(kWideKey, 1));
}

TEST_F(CxxIndexTest, SettingsAndTheirStatuses) {
  EXPECT_EQ(index_.SetCacheSize(0), Errc::bad_argument);
  EXPECT_EQ(index_.SetCacheSize(QKBT_MAX_CACHE_PAGES + 1), Errc::bad_argument);
  EXPECT_FALSE(index_.SetCacheSize(1));
  // The compiler accepts any number through the cast, so an unknown mode has to be refused at run
  // time.
  EXPECT_EQ(index_.SetSyncMode(static_cast<qkbt::SyncMode>(7)), Errc::bad_argument);
  EXPECT_FALSE(index_.SetSyncMode(qkbt::SyncMode::deferred));
  ASSERT_FALSE(index_.Insert("a", 1));
  EXPECT_FALSE(index_.Sync());
  EXPECT_FALSE(index_.SetSyncMode(qkbt::SyncMode::each_change));
}

TEST(CxxStatus, EveryStatusIsAnErrorCodeWithTheCText) {
  EXPECT_FALSE(qkbt::ToError(QKBT_OK)) << "ok is the empty error_code";
  // Relies on the status codes being consecutive between these two; a status added after the last
  // one needs the bound moved to be covered.
  for (int32_t status = QKBT_NOT_FOUND; status <= QKBT_OUT_OF_TURN; ++status) {
    std::error_code error = qkbt::ToError(status);
    EXPECT_TRUE(error);
    EXPECT_EQ(error.value(), status);
    // Compares category as well as value, through the conversion of Errc to an error_code.
    EXPECT_EQ(error, static_cast<Errc>(status));
    EXPECT_EQ(error.message(), QKBTSTATUSTEXT(status));
    EXPECT_STREQ(error.category().name(), "qkbtree");
  }
  qkbt::Result<int> made_from_ok = std::error_code();
  EXPECT_FALSE(made_from_ok.ok()) << "a Result is ok only with a value";
}

}  // namespace
