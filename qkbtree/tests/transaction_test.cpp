// Transactions through the C interface (libqkbtree.so, or QKBTREE.DLL under
// Wine): calls out of turn, what the handle sees inside a transaction and
// after its commit or abort, a reader's transactions, a close and a sync
// inside one, a transaction shared by the threads of its handle, and a
// commit that meets a damaged page.
//
// What a process killed at some moment leaves is checked by copying the
// file as the system holds it and opening the copy: it must hold nothing of
// a transaction that has not committed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qkbtree.h"
#include "test_util.h"

namespace {

using qkbt_test::Copy;
using qkbt_test::ReadBytes;
using qkbt_test::TempDir;
using qkbt_test::Text;

using Index = std::map<std::string, int32_t>;

constexpr int32_t kWidth = 16;

int32_t Insert(int32_t handle, const std::string& key, int32_t record) {
  Text text(key);
  int32_t error = -99;
  EXPECT_EQ(QKBTINSERT(handle, text.ref(), &record, &error), error);
  return error;
}

int32_t Delete(int32_t handle, const std::string& key) {
  Text text(key);
  int32_t record = 0, error = -99;
  EXPECT_EQ(QKBTDELETE(handle, text.ref(), &record, &error), error);
  return error;
}

int32_t Update(int32_t handle, const std::string& key, int32_t record) {
  Text text(key);
  int32_t error = -99;
  EXPECT_EQ(QKBTUPDATE(handle, text.ref(), &record, &error), error);
  return error;
}

// QKBTBEGIN, QKBTCOMMIT, QKBTABORT, QKBTSYNC: the status, which must also be
// the one stored in error_code.
int32_t Call(int32_t(QKBT_CALL* call)(int32_t, int32_t*), int32_t handle) {
  int32_t error = -99;
  const int32_t status = call(handle, &error);
  EXPECT_EQ(status, error);
  return status;
}

// What the handle sees: every entry walked forwards, which a walk
// backwards and a search of each key must agree with.
Index Seen(int32_t handle) {
  Index index;
  Text key;
  int32_t record = 0, error = -99;
  for (int32_t s = QKBTFIRST(handle, key.ref(), &record, &error); s == QKBT_OK;
       s = QKBTNEXT(handle, key.ref(), &record, &error)) {
    index.emplace(key.str(), record);
  }
  EXPECT_EQ(error, QKBT_NOT_FOUND);
  auto back = index.rbegin();
  for (int32_t s = QKBTLAST(handle, key.ref(), &record, &error); s == QKBT_OK;
       s = QKBTPREV(handle, key.ref(), &record, &error), ++back) {
    if (back == index.rend()) {
      ADD_FAILURE() << "more keys backwards than forwards";
      break;
    }
    EXPECT_EQ(key.str(), back->first);
    EXPECT_EQ(record, back->second);
  }
  EXPECT_TRUE(back == index.rend()) << "fewer keys backwards than forwards";
  for (const auto& [bytes, expected] : index) {
    Text text(bytes);
    record = -1;
    EXPECT_EQ(QKBTSEARCH(handle, text.ref(), &record, &error), QKBT_OK) << bytes;
    EXPECT_EQ(record, expected) << bytes;
  }
  return index;
}

Index With(Index index, const Index& more) {
  for (const auto& [key, record] : more) index[key] = record;
  return index;
}

class TransactionTest : public ::testing::Test {
 protected:
  void TearDown() override { QKBTCLOSE(&handle_); }

  // Opens path_ into handle_: a writer in the given mode, or a reader.
  void OpenWriter(bool deferred = false) {
    int32_t error = -99;
    ASSERT_EQ(QKBTOPEN(Copy(path_), kWidth, &handle_, &error), QKBT_OK);
    if (deferred) {
      ASSERT_EQ(QKBTSYNCMODE(handle_, QKBT_SYNC_DEFERRED, &error), QKBT_OK);
    }
  }
  void OpenReader() {
    int32_t error = -99;
    ASSERT_EQ(QKBTOPENREAD(Copy(path_), 0, &handle_, &error), QKBT_OK);
  }
  // A new index at path_ holding index, closed.
  void Create(const Index& index) {
    OpenWriter();
    for (const auto& [key, record] : index) ASSERT_EQ(Insert(handle_, key, record), QKBT_OK);
    ASSERT_EQ(QKBTCLOSE(&handle_), QKBT_OK);
  }
  // What a new reader of path_ finds; the file must not be open in a writer.
  Index Stored() {
    int32_t reader = 0, error = -99;
    EXPECT_EQ(QKBTOPENREAD(Copy(path_), 0, &reader, &error), QKBT_OK);
    Index index = Seen(reader);
    EXPECT_EQ(QKBTCLOSE(&reader), QKBT_OK);
    return index;
  }
  // What a process killed now would leave: the file as the system holds it,
  // copied and opened while path_ stays open here.
  Index InACopy() {
    const std::string copy = dir_.File("COPY.NDX");
    qkbt_test::WriteBytes(copy, ReadBytes(path_));
    int32_t reader = 0, error = -99;
    EXPECT_EQ(QKBTOPENREAD(Copy(copy), 0, &reader, &error), QKBT_OK);
    Index index = Seen(reader);
    EXPECT_EQ(QKBTCLOSE(&reader), QKBT_OK);
    return index;
  }

  TempDir dir_;
  std::string path_ = dir_.File("TXN.NDX");
  int32_t handle_ = 0;
};

const Index kBase = {{"A", 1}, {"B", 2}, {"C", 3}};

// Each call on a writer or a reader, outside a transaction or inside one
// (a writer's holding one insert), and the status it must give. A call
// refused writes nothing and leaves the handle as it was: inside or outside
// a transaction, seeing what it saw; what the index holds in the end tells
// whether the transaction's insert was committed.
TEST_F(TransactionTest, OutOfTurnChangesNothing) {
  enum class Op {
    kBegin,
    kCommit,
    kAbort,
    kSync,
    kModeEach,
    kModeDeferred,
    kModeUnknown,
    kInsert,
    kDelete,
    kUpdate
  };
  struct Case {
    const char* what;
    bool reader;
    bool inside;
    Op op;
    int32_t expected;
    bool open_after;  // a transaction is open after the call
  };
  const Case cases[] = {
      {"writer, BEGIN", false, false, Op::kBegin, QKBT_OK, true},
      {"writer, COMMIT outside", false, false, Op::kCommit, QKBT_OUT_OF_TURN, false},
      {"writer, ABORT outside", false, false, Op::kAbort, QKBT_OUT_OF_TURN, false},
      {"writer, BEGIN inside", false, true, Op::kBegin, QKBT_OUT_OF_TURN, true},
      {"writer, COMMIT", false, true, Op::kCommit, QKBT_OK, false},
      {"writer, ABORT", false, true, Op::kAbort, QKBT_OK, false},
      {"writer, SYNC inside", false, true, Op::kSync, QKBT_OK, true},
      {"writer, SYNCMODE each inside", false, true, Op::kModeEach, QKBT_OUT_OF_TURN, true},
      {"writer, SYNCMODE deferred inside", false, true, Op::kModeDeferred, QKBT_OUT_OF_TURN, true},
      {"writer, SYNCMODE unknown inside", false, true, Op::kModeUnknown, QKBT_BAD_ARGUMENT, true},
      {"reader, BEGIN", true, false, Op::kBegin, QKBT_OK, true},
      {"reader, COMMIT outside", true, false, Op::kCommit, QKBT_OUT_OF_TURN, false},
      {"reader, ABORT outside", true, false, Op::kAbort, QKBT_OUT_OF_TURN, false},
      {"reader, BEGIN inside", true, true, Op::kBegin, QKBT_OUT_OF_TURN, true},
      {"reader, COMMIT", true, true, Op::kCommit, QKBT_OK, false},
      {"reader, ABORT", true, true, Op::kAbort, QKBT_OK, false},
      {"reader, INSERT inside", true, true, Op::kInsert, QKBT_READ_ONLY, true},
      {"reader, DELETE inside", true, true, Op::kDelete, QKBT_READ_ONLY, true},
      {"reader, UPDATE inside", true, true, Op::kUpdate, QKBT_READ_ONLY, true},
      {"reader, SYNC inside", true, true, Op::kSync, QKBT_READ_ONLY, true},
      {"reader, SYNCMODE inside", true, true, Op::kModeDeferred, QKBT_READ_ONLY, true},
  };
  const Index inserted = With(kBase, {{"T", 20}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(path_.c_str());
    Create(kBase);
    if (HasFatalFailure()) return;
    if (c.reader) {
      OpenReader();
    } else {
      OpenWriter();
    }
    if (HasFatalFailure()) return;
    if (c.inside) {
      ASSERT_EQ(Call(QKBTBEGIN, handle_), QKBT_OK);
      if (!c.reader) {
        ASSERT_EQ(Insert(handle_, "T", 20), QKBT_OK);
      }
    }
    const Index before = Seen(handle_);
    const std::vector<uint8_t> bytes = ReadBytes(path_);
    int32_t status = -99, error = -99;
    Text key("A");
    int32_t record = 9;
    switch (c.op) {
      case Op::kBegin:
        status = QKBTBEGIN(handle_, &error);
        break;
      case Op::kCommit:
        status = QKBTCOMMIT(handle_, &error);
        break;
      case Op::kAbort:
        status = QKBTABORT(handle_, &error);
        break;
      case Op::kSync:
        status = QKBTSYNC(handle_, &error);
        break;
      case Op::kModeEach:
        status = QKBTSYNCMODE(handle_, QKBT_SYNC_EACH_CHANGE, &error);
        break;
      case Op::kModeDeferred:
        status = QKBTSYNCMODE(handle_, QKBT_SYNC_DEFERRED, &error);
        break;
      case Op::kModeUnknown:
        status = QKBTSYNCMODE(handle_, 7, &error);
        break;
      case Op::kInsert:
        key.Set("N");
        status = QKBTINSERT(handle_, key.ref(), &record, &error);
        break;
      case Op::kDelete:
        status = QKBTDELETE(handle_, key.ref(), &record, &error);
        break;
      case Op::kUpdate:
        status = QKBTUPDATE(handle_, key.ref(), &record, &error);
        break;
    }
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(error, c.expected);
    EXPECT_EQ(record, 9) << "the caller's record number is left alone";
    const bool committed = !c.reader && c.inside && c.op == Op::kCommit;
    if (!committed && c.op != Op::kSync) {
      EXPECT_TRUE(ReadBytes(path_) == bytes) << "the call wrote to the file";
    }
    // The handle sees what it saw (the transaction's insert while it is
    // open or once committed), or, once the transaction is aborted, what
    // it saw before it.
    const bool aborted = !c.reader && c.inside && c.op == Op::kAbort;
    EXPECT_EQ(Seen(handle_), aborted ? kBase : before);
    // Whether a transaction is open: an abort ends one, and is out of turn
    // otherwise; the handle then sees the index without what was aborted.
    EXPECT_EQ(Call(QKBTABORT, handle_), c.open_after ? QKBT_OK : QKBT_OUT_OF_TURN);
    EXPECT_EQ(Seen(handle_), committed ? inserted : kBase);
    ASSERT_EQ(QKBTCLOSE(&handle_), QKBT_OK);
    EXPECT_EQ(Stored(), committed ? inserted : kBase);
  }
}

// Inside a transaction the handle sees each change at once; a change that
// fails changes nothing and the transaction goes on. A copy of the file
// taken before the commit (what a process killed then leaves) holds none of
// it. Abort brings back what the handle saw at BEGIN; commit makes it all
// part of the index, which a reopen finds.
TEST_F(TransactionTest, SeenAtOnceDiscardedByAbortKeptByCommit) {
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred" : "default mode");
    std::remove(path_.c_str());
    Create(kBase);
    OpenWriter(deferred);
    if (HasFatalFailure()) return;
    const Index after = {{"A", 1}, {"B", 20}, {"C", 30}, {"D", 4}};
    for (const bool commit : {false, true}) {
      SCOPED_TRACE(commit ? "committed" : "aborted");
      ASSERT_EQ(Call(QKBTBEGIN, handle_), QKBT_OK);
      ASSERT_EQ(Insert(handle_, "D", 4), QKBT_OK);
      EXPECT_EQ(Seen(handle_), With(kBase, {{"D", 4}}));
      ASSERT_EQ(Delete(handle_, "B"), QKBT_OK);
      ASSERT_EQ(Update(handle_, "C", 30), QKBT_OK);
      // Failures inside: nothing changes, the transaction goes on.
      EXPECT_EQ(Insert(handle_, "A", 99), QKBT_DUPLICATE);
      EXPECT_EQ(Insert(handle_, "D", 99), QKBT_DUPLICATE) << "a key the transaction inserted";
      EXPECT_EQ(Delete(handle_, "B"), QKBT_NOT_FOUND) << "a key the transaction deleted";
      EXPECT_EQ(Update(handle_, "B", 99), QKBT_NOT_FOUND) << "a key the transaction deleted";
      EXPECT_EQ(Delete(handle_, "Z"), QKBT_NOT_FOUND);
      EXPECT_EQ(Seen(handle_), (Index{{"A", 1}, {"C", 30}, {"D", 4}}));
      // Deleted and inserted again in the same transaction.
      ASSERT_EQ(Insert(handle_, "B", 20), QKBT_OK);
      EXPECT_EQ(Seen(handle_), after);
      EXPECT_EQ(InACopy(), kBase) << "a process killed inside leaves none of the transaction";
      if (commit) {
        ASSERT_EQ(Call(QKBTCOMMIT, handle_), QKBT_OK);
        EXPECT_EQ(Seen(handle_), after);
        EXPECT_EQ(InACopy(), after) << "committed, yet a process killed now loses it";
      } else {
        ASSERT_EQ(Call(QKBTABORT, handle_), QKBT_OK);
        EXPECT_EQ(Seen(handle_), kBase);
        EXPECT_EQ(InACopy(), kBase);
      }
      ASSERT_EQ(Call(QKBTABORT, handle_), QKBT_OUT_OF_TURN) << "the transaction has ended";
    }
    ASSERT_EQ(QKBTCLOSE(&handle_), QKBT_OK);
    EXPECT_EQ(Stored(), after);
  }
}

// A transaction with no changes, committed or aborted, writes nothing.
TEST_F(TransactionTest, AnEmptyTransactionWritesNothing) {
  Create(kBase);
  OpenWriter();
  if (HasFatalFailure()) return;
  const std::vector<uint8_t> bytes = ReadBytes(path_);
  for (auto end : {QKBTCOMMIT, QKBTABORT}) {
    ASSERT_EQ(Call(QKBTBEGIN, handle_), QKBT_OK);
    EXPECT_EQ(Seen(handle_), kBase);
    EXPECT_EQ(Call(end, handle_), QKBT_OK);
  }
  EXPECT_TRUE(ReadBytes(path_) == bytes);
}

// A reader's transaction: every call sees the index, and changes are still
// refused; ended by COMMIT or ABORT, after which another may begin. Several
// readers may each have one open at once.
TEST_F(TransactionTest, ReadersBeginAndEndTransactions) {
  Create(kBase);
  int32_t first = 0, second = 0, error = -99;
  ASSERT_EQ(QKBTOPENREAD(Copy(path_), 0, &first, &error), QKBT_OK);
  ASSERT_EQ(QKBTOPENREAD(Copy(path_), 0, &second, &error), QKBT_OK);
  for (auto end : {QKBTCOMMIT, QKBTABORT}) {
    ASSERT_EQ(Call(QKBTBEGIN, first), QKBT_OK);
    ASSERT_EQ(Call(QKBTBEGIN, second), QKBT_OK);
    EXPECT_EQ(Seen(first), kBase);
    EXPECT_EQ(Insert(first, "N", 1), QKBT_READ_ONLY);
    EXPECT_EQ(Seen(second), kBase);
    EXPECT_EQ(Call(end, first), QKBT_OK);
    EXPECT_EQ(Call(QKBTBEGIN, second), QKBT_OUT_OF_TURN) << "the other reader's is still open";
    EXPECT_EQ(Call(end, second), QKBT_OK);
    EXPECT_EQ(Seen(first), kBase);
  }
  // A reader closed inside a transaction releases the file for a writer.
  ASSERT_EQ(Call(QKBTBEGIN, first), QKBT_OK);
  EXPECT_EQ(QKBTCLOSE(&first), QKBT_OK);
  EXPECT_EQ(QKBTCLOSE(&second), QKBT_OK);
  OpenWriter();
}

// QKBTCLOSE inside a transaction aborts it: a reopen finds what was
// committed before, in either mode (deferred: also what was not yet
// synced, which the close makes durable), and none of the transaction.
TEST_F(TransactionTest, CloseInsideATransactionAbortsIt) {
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred" : "default mode");
    std::remove(path_.c_str());
    Create(kBase);
    OpenWriter(deferred);
    if (HasFatalFailure()) return;
    ASSERT_EQ(Insert(handle_, "E", 5), QKBT_OK);  // outside, and in deferred mode not synced
    ASSERT_EQ(Call(QKBTBEGIN, handle_), QKBT_OK);
    ASSERT_EQ(Insert(handle_, "F", 6), QKBT_OK);
    ASSERT_EQ(Delete(handle_, "A"), QKBT_OK);
    ASSERT_EQ(Update(handle_, "E", 50), QKBT_OK);
    EXPECT_EQ(QKBTCLOSE(&handle_), QKBT_OK);
    EXPECT_EQ(handle_, 0);
    EXPECT_EQ(Stored(), With(kBase, {{"E", 5}}));
    // The reopened handle has no transaction open.
    OpenWriter(deferred);
    if (HasFatalFailure()) return;
    EXPECT_EQ(Call(QKBTCOMMIT, handle_), QKBT_OUT_OF_TURN);
    ASSERT_EQ(QKBTCLOSE(&handle_), QKBT_OK);
  }
}

// QKBTSYNC inside a transaction makes durable what was committed before it
// and leaves the transaction open, its changes held back: a copy of the
// file then holds the committed changes and none of the transaction's. The
// transaction goes on and commits; one closed after a sync leaves nothing.
TEST_F(TransactionTest, SyncInsideATransactionLeavesItOpenAndHeldBack) {
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred" : "default mode");
    std::remove(path_.c_str());
    Create(kBase);
    OpenWriter(deferred);
    if (HasFatalFailure()) return;
    ASSERT_EQ(Insert(handle_, "E", 5), QKBT_OK);
    ASSERT_EQ(Call(QKBTBEGIN, handle_), QKBT_OK);
    ASSERT_EQ(Insert(handle_, "F", 6), QKBT_OK);
    ASSERT_EQ(Update(handle_, "E", 50), QKBT_OK);
    ASSERT_EQ(Delete(handle_, "A"), QKBT_OK);
    const Index inside = {{"B", 2}, {"C", 3}, {"E", 50}, {"F", 6}};
    ASSERT_EQ(Call(QKBTSYNC, handle_), QKBT_OK);
    EXPECT_EQ(Seen(handle_), inside);
    EXPECT_EQ(InACopy(), With(kBase, {{"E", 5}}));
    EXPECT_EQ(Call(QKBTBEGIN, handle_), QKBT_OUT_OF_TURN) << "the transaction is still open";
    ASSERT_EQ(Insert(handle_, "G", 7), QKBT_OK);
    ASSERT_EQ(Call(QKBTCOMMIT, handle_), QKBT_OK);
    const Index committed = With(inside, {{"G", 7}});
    EXPECT_EQ(Seen(handle_), committed);
    EXPECT_EQ(InACopy(), committed);

    ASSERT_EQ(Call(QKBTBEGIN, handle_), QKBT_OK);
    ASSERT_EQ(Insert(handle_, "H", 8), QKBT_OK);
    ASSERT_EQ(Call(QKBTSYNC, handle_), QKBT_OK);
    ASSERT_EQ(QKBTCLOSE(&handle_), QKBT_OK);
    EXPECT_EQ(Stored(), committed) << "what was only in the transaction is gone";
  }
}

// A transaction belongs to its handle: changes another thread makes on the
// handle while it is open are part of it, and go with its abort or commit.
TEST_F(TransactionTest, ChangesFromEveryThreadOfTheHandleAreInTheTransaction) {
  Create(kBase);
  OpenWriter();
  if (HasFatalFailure()) return;
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "aborted");
    ASSERT_EQ(Call(QKBTBEGIN, handle_), QKBT_OK);
    int32_t status = -99;
    std::thread other([&] {
      status = Insert(handle_, "X", 24);
      if (status == QKBT_OK) status = Delete(handle_, "A");
    });
    other.join();
    ASSERT_EQ(status, QKBT_OK);
    EXPECT_EQ(InACopy(), kBase) << "nothing of it before its commit";
    ASSERT_EQ(Call(commit ? QKBTCOMMIT : QKBTABORT, handle_), QKBT_OK);
  }
  const Index committed = {{"B", 2}, {"C", 3}, {"X", 24}};
  EXPECT_EQ(Seen(handle_), committed);
  ASSERT_EQ(QKBTCLOSE(&handle_), QKBT_OK);
  EXPECT_EQ(Stored(), committed);
}

// Writes bytes over the file at offset in place: the file keeps its size,
// and a handle that has it open goes on reading it.
void Overwrite(const std::string& path, uint64_t offset, const uint8_t* bytes, size_t n) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(n));
  file.flush();
  EXPECT_TRUE(file.good()) << "could not write " << path;
}

// A commit that meets a damaged page gives QKBT_CORRUPT and leaves the
// transaction open and unchanged, whether the transaction is small (its
// records go into the log, which the first change after an open places
// with a commit that reads every branch to find the free pages) or as
// large as a commit takes (it goes into the tree at once, and the fold
// reads leaves beside the ones it changes). Each page of a three-level
// index is damaged in turn; for each one the commit meets and the
// transaction's own changes did not, the commit writes nothing and the
// transaction is still open, showing its changes. Then, the page mended
// in place, the transaction is either aborted (the handle sees the index
// as before, and the file is as it was) or committed again, with all its
// changes, in a file no longer than a first commit leaves (the failed one
// gave back the pages it took).
TEST_F(TransactionTest, ACommitThatMeetsADamagedPageLeavesTheTransactionOpen) {
  constexpr size_t kPageBytes = 4096;
  constexpr int kKeys = 800;
  auto key = [](int i) {
    char head[16];
    std::snprintf(head, sizeof head, "K%04d", i);
    return std::string(head) + std::string(200, 'x');  // long keys: few to a page
  };
  Index base;
  for (int i = 0; i < kKeys; ++i) base[key(i)] = i;
  int32_t error = -99;
  ASSERT_EQ(QKBTOPEN(Copy(path_), QKBT_MAX_KEY_WIDTH, &handle_, &error), QKBT_OK);
  ASSERT_EQ(QKBTSYNCMODE(handle_, QKBT_SYNC_DEFERRED, &error), QKBT_OK);
  for (const auto& [k, record] : base) ASSERT_EQ(Insert(handle_, k, record), QKBT_OK);
  ASSERT_EQ(QKBTCLOSE(&handle_), QKBT_OK);
  const std::vector<uint8_t> sound = ReadBytes(path_);
  ASSERT_EQ(sound.size() % kPageBytes, 0u);

  struct Change {
    enum Kind { kInsert, kDelete, kUpdate } kind;
    std::string key;
    int32_t record;
  };
  // Keys next to one another, under one branch of the root.
  std::vector<Change> small = {{Change::kInsert, key(100) + "+", 9000},
                               {Change::kDelete, key(101), 0},
                               {Change::kUpdate, key(102), 9002}};
  // More changes than a commit takes: a run of keys deleted (their leaves
  // run empty or join neighbours the transaction never read), keys
  // inserted and updated elsewhere.
  std::vector<Change> large;
  for (int i = 200; i < 280; ++i) large.push_back({Change::kDelete, key(i), 0});
  for (int i = 600; i < 610; ++i) large.push_back({Change::kInsert, key(i) + "+", 10000 + i});
  for (int i = 700; i < 710; ++i) large.push_back({Change::kUpdate, key(i), 20000 + i});

  for (const std::vector<Change>* txn : {&small, &large}) {
    SCOPED_TRACE(txn == &small ? "small transaction" : "large transaction");
    Index expected = base;
    for (const Change& c : *txn) {
      if (c.kind == Change::kDelete) {
        expected.erase(c.key);
      } else {
        expected[c.key] = c.record;
      }
    }
    // The size of the file the transaction leaves when committed at once:
    // a commit that failed gave back the pages it took, so committed again
    // it leaves the same.
    size_t committed_size = 0;
    {
      qkbt_test::WriteBytes(path_, sound);
      ASSERT_EQ(QKBTOPEN(Copy(path_), QKBT_MAX_KEY_WIDTH, &handle_, &error), QKBT_OK);
      ASSERT_EQ(Call(QKBTBEGIN, handle_), QKBT_OK);
      for (const Change& c : *txn) {
        ASSERT_EQ(c.kind == Change::kInsert   ? Insert(handle_, c.key, c.record)
                  : c.kind == Change::kDelete ? Delete(handle_, c.key)
                                              : Update(handle_, c.key, c.record),
                  QKBT_OK);
      }
      ASSERT_EQ(Call(QKBTCOMMIT, handle_), QKBT_OK);
      ASSERT_EQ(QKBTCLOSE(&handle_), QKBT_OK);
      committed_size = ReadBytes(path_).size();
    }
    int met = 0;
    for (size_t page = 2; page < sound.size() / kPageBytes; ++page) {
      for (const bool commit_again : {false, true}) {
        SCOPED_TRACE("page " + std::to_string(page) + " damaged, then " +
                     (commit_again ? "committed again" : "aborted"));
        std::vector<uint8_t> damaged = sound;
        damaged[page * kPageBytes + kPageBytes / 2] ^= 0x40;
        qkbt_test::WriteBytes(path_, damaged);
        const int32_t opened = QKBTOPEN(Copy(path_), QKBT_MAX_KEY_WIDTH, &handle_, &error);
        if (opened == QKBT_CORRUPT) continue;  // open met it
        ASSERT_EQ(opened, QKBT_OK);
        ASSERT_EQ(Call(QKBTBEGIN, handle_), QKBT_OK);
        int32_t status = QKBT_OK;
        for (const Change& c : *txn) {
          status = c.kind == Change::kInsert   ? Insert(handle_, c.key, c.record)
                   : c.kind == Change::kDelete ? Delete(handle_, c.key)
                                               : Update(handle_, c.key, c.record);
          if (status != QKBT_OK) break;
        }
        ASSERT_TRUE(status == QKBT_OK || status == QKBT_CORRUPT) << status;
        const bool changed = status == QKBT_OK;
        if (changed) status = Call(QKBTCOMMIT, handle_);
        if (!changed || status == QKBT_OK) {
          // The transaction's own changes met the page, or the commit did
          // not: not a row of this table.
          QKBTCLOSE(&handle_);
          continue;
        }
        ASSERT_EQ(status, QKBT_CORRUPT);
        EXPECT_TRUE(ReadBytes(path_) == damaged) << "the failed commit wrote to the file";
        if (!commit_again) ++met;
        EXPECT_EQ(Call(QKBTBEGIN, handle_), QKBT_OUT_OF_TURN) << "the transaction has ended";
        for (const Change& c : *txn) {
          Text text(c.key);
          int32_t record = -1;
          const bool present = c.kind != Change::kDelete;
          EXPECT_EQ(QKBTSEARCH(handle_, text.ref(), &record, &error),
                    present ? QKBT_OK : QKBT_NOT_FOUND);
          if (present) {
            EXPECT_EQ(record, c.record);
          }
        }
        Overwrite(path_, page * kPageBytes, sound.data() + page * kPageBytes, kPageBytes);
        EXPECT_TRUE(Seen(handle_) == expected) << "the transaction's changes, on the mended index";
        if (commit_again) {
          ASSERT_EQ(Call(QKBTCOMMIT, handle_), QKBT_OK);
          EXPECT_TRUE(Seen(handle_) == expected);
          ASSERT_EQ(QKBTCLOSE(&handle_), QKBT_OK);
          EXPECT_TRUE(Stored() == expected);
          EXPECT_EQ(ReadBytes(path_).size(), committed_size) << "pages the failed commit took";
        } else {
          ASSERT_EQ(Call(QKBTABORT, handle_), QKBT_OK);
          EXPECT_TRUE(Seen(handle_) == base);
          ASSERT_EQ(QKBTCLOSE(&handle_), QKBT_OK);
          EXPECT_TRUE(ReadBytes(path_) == sound) << "the aborted transaction wrote to the file";
        }
        if (HasFailure()) return;
      }
    }
    EXPECT_GT(met, 0) << "no page that only the commit reads";
    std::printf("%d pages met first by the commit\n", met);
  }
}

}  // namespace
