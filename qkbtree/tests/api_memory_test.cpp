// Changes when memory runs out, through libqkbtree.so: each allocation an
// insert, update or delete makes is made to fail in turn (this program's
// operator new takes the library's allocations too), and every such call must
// give QKBT_NO_MEMORY and leave the index as it was, in both sync modes, in
// a tree of several levels with a cache of a few pages; inside a
// transaction too, where a commit that runs out of memory leaves the
// transaction open.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "qkbtree.h"
#include "failing_allocator.h"
#include "test_util.h"

namespace {

using qkbt_test::Copy;
using qkbt_test::TempDir;
using qkbt_test::Text;

using Entries = std::vector<std::pair<std::string, int32_t>>;

Entries Ascending(int32_t handle) {
  Entries entries;
  Text key;
  int32_t record = 0, error = 0;
  for (QKBTFIRST(handle, key.ref(), &record, &error); error == QKBT_OK;
       QKBTNEXT(handle, key.ref(), &record, &error)) {
    entries.emplace_back(key.str(), record);
  }
  EXPECT_EQ(error, QKBT_NOT_FOUND);
  return entries;
}

class NoMemoryTest : public ::testing::TestWithParam<bool> {};

TEST_P(NoMemoryTest, AChangeThatRunsOutOfMemoryChangesNothing) {
  TempDir dir;
  int32_t handle = 0, error = 0;
  ASSERT_EQ(QKBTOPEN(Copy(dir.File("MEM.NDX")), 40, &handle, &error), QKBT_OK);
  ASSERT_EQ(QKBTCACHESIZE(handle, 4, &error), QKBT_OK);
  if (!GetParam()) {
    ASSERT_EQ(QKBTSYNCMODE(handle, QKBT_SYNC_DEFERRED, &error), QKBT_OK);
  }
  for (int32_t i = 0; i < 600; ++i) {
    Text key("KEY " + std::string(20, 'x') + std::to_string(i * 7919 % 1000));
    int32_t record = i;
    ASSERT_EQ(QKBTINSERT(handle, key.ref(), &record, &error), QKBT_OK);
  }
  if (GetParam()) {
    ASSERT_EQ(QKBTSYNC(handle, &error), QKBT_OK);
  }
  // Keys spread over the index: a new key inserted beside each, then the
  // key updated, then deleted, each once it succeeds; before that, every
  // allocation of the call fails in turn.
  enum class Call { kInsert, kUpdate, kDelete };
  const Entries all = Ascending(handle);
  for (size_t at = 0; at < all.size(); at += 97) {
    for (Call call : {Call::kInsert, Call::kUpdate, Call::kDelete}) {
      const std::string target = all[at].first + (call == Call::kInsert ? "+" : "");
      SCOPED_TRACE((call == Call::kInsert   ? "insert "
                    : call == Call::kUpdate ? "update "
                                            : "delete ") +
                   target);
      const Entries before = Ascending(handle);
      bool done = false;
      for (long fail = 1; !done && fail < 10000; ++fail) {
        Text key(target);
        int32_t record = 4321;
        qkbt_test::FailAllocationAfter(fail);
        const int32_t status =
            call == Call::kInsert   ? QKBTINSERT(handle, key.ref(), &record, &error)
            : call == Call::kUpdate ? QKBTUPDATE(handle, key.ref(), &record, &error)
                                    : QKBTDELETE(handle, key.ref(), &record, &error);
        const bool failed = qkbt_test::DisarmAllocationFailure();
        if (status == QKBT_OK) {
          done = true;
          continue;
        }
        ASSERT_TRUE(failed) << "status " << status << " with no allocation failing";
        ASSERT_EQ(status, QKBT_NO_MEMORY) << "allocation " << fail;
        ASSERT_EQ(key.str(), target);
        ASSERT_EQ(record, 4321);
        ASSERT_EQ(Ascending(handle), before) << "allocation " << fail << " failed";
      }
      ASSERT_TRUE(done);
    }
  }
  // What succeeded is all there is, and stays across a reopen.
  const Entries after = Ascending(handle);
  ASSERT_EQ(QKBTCLOSE(&handle), QKBT_OK);
  ASSERT_EQ(QKBTOPEN(Copy(dir.File("MEM.NDX")), 40, &handle, &error), QKBT_OK);
  EXPECT_EQ(Ascending(handle), after);
  EXPECT_EQ(after.size(), all.size());
  QKBTCLOSE(&handle);
}

// Inside a transaction: a change that runs out of memory changes nothing
// and the transaction goes on; a commit that runs out of memory leaves the
// transaction open as it was, to be committed again. Every allocation of
// each call fails in turn until the call succeeds.
TEST_P(NoMemoryTest, InsideATransactionAFailureChangesNothingAndItGoesOn) {
  TempDir dir;
  int32_t handle = 0, error = 0;
  ASSERT_EQ(QKBTOPEN(Copy(dir.File("MEM.NDX")), 40, &handle, &error), QKBT_OK);
  ASSERT_EQ(QKBTCACHESIZE(handle, 4, &error), QKBT_OK);
  if (!GetParam()) {
    ASSERT_EQ(QKBTSYNCMODE(handle, QKBT_SYNC_DEFERRED, &error), QKBT_OK);
  }
  ASSERT_EQ(QKBTBEGIN(handle, &error), QKBT_OK);
  for (int32_t i = 0; i < 300; ++i) {
    Text key("KEY " + std::string(20, 'x') + std::to_string(i * 7919 % 1000));
    int32_t record = i;
    ASSERT_EQ(QKBTINSERT(handle, key.ref(), &record, &error), QKBT_OK);
  }
  ASSERT_EQ(QKBTCOMMIT(handle, &error), QKBT_OK);
  const Entries all = Ascending(handle);
  enum class Call { kInsert, kUpdate, kDelete, kCommit };
  ASSERT_EQ(QKBTBEGIN(handle, &error), QKBT_OK);
  for (size_t at = 0; at < all.size(); at += 61) {
    for (Call call : {Call::kInsert, Call::kUpdate, Call::kDelete, Call::kCommit}) {
      const std::string target = all[at].first + (call == Call::kInsert ? "+" : "");
      SCOPED_TRACE((call == Call::kInsert   ? "insert "
                    : call == Call::kUpdate ? "update "
                    : call == Call::kDelete ? "delete "
                                            : "commit after ") +
                   target);
      const Entries before = Ascending(handle);
      bool done = false;
      for (long fail = 1; !done && fail < 10000; ++fail) {
        Text key(target);
        int32_t record = 4321;
        qkbt_test::FailAllocationAfter(fail);
        const int32_t status =
            call == Call::kInsert   ? QKBTINSERT(handle, key.ref(), &record, &error)
            : call == Call::kUpdate ? QKBTUPDATE(handle, key.ref(), &record, &error)
            : call == Call::kDelete ? QKBTDELETE(handle, key.ref(), &record, &error)
                                    : QKBTCOMMIT(handle, &error);
        const bool failed = qkbt_test::DisarmAllocationFailure();
        if (status == QKBT_OK) {
          done = true;
          continue;
        }
        ASSERT_TRUE(failed) << "status " << status << " with no allocation failing";
        ASSERT_EQ(status, QKBT_NO_MEMORY) << "allocation " << fail;
        ASSERT_EQ(Ascending(handle), before) << "allocation " << fail << " failed";
        ASSERT_EQ(QKBTBEGIN(handle, &error), QKBT_OUT_OF_TURN) << "the transaction has ended";
      }
      ASSERT_TRUE(done);
      if (call == Call::kCommit) {
        ASSERT_EQ(QKBTBEGIN(handle, &error), QKBT_OK);
      }
    }
  }
  // A transaction with more changes than a commit takes goes into the tree
  // at once, with a commit of its own: one that runs out of memory leaves
  // the transaction open as it was too.
  for (int32_t i = 0; i < 40; ++i) {
    Text key("LARGE " + std::string(20, 'y') + std::to_string(i * 7919 % 1000));
    int32_t record = 5000 + i;
    ASSERT_EQ(QKBTINSERT(handle, key.ref(), &record, &error), QKBT_OK);
  }
  {
    SCOPED_TRACE("commit of a large transaction");
    const Entries before = Ascending(handle);
    bool done = false;
    for (long fail = 1; !done && fail < 100000; ++fail) {
      qkbt_test::FailAllocationAfter(fail);
      const int32_t status = QKBTCOMMIT(handle, &error);
      const bool failed = qkbt_test::DisarmAllocationFailure();
      if (status == QKBT_OK) {
        done = true;
        continue;
      }
      ASSERT_TRUE(failed) << "status " << status << " with no allocation failing";
      ASSERT_EQ(status, QKBT_NO_MEMORY) << "allocation " << fail;
      ASSERT_EQ(Ascending(handle), before) << "allocation " << fail << " failed";
      ASSERT_EQ(QKBTBEGIN(handle, &error), QKBT_OUT_OF_TURN) << "the transaction has ended";
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(Ascending(handle), before);
  }
  // What was committed is all there is, and stays across a reopen.
  const Entries after = Ascending(handle);
  ASSERT_EQ(QKBTCLOSE(&handle), QKBT_OK);
  ASSERT_EQ(QKBTOPEN(Copy(dir.File("MEM.NDX")), 40, &handle, &error), QKBT_OK);
  EXPECT_EQ(Ascending(handle), after);
  EXPECT_EQ(after.size(), all.size() + 40);
  QKBTCLOSE(&handle);
}

// A reader beside a writer that committed a transaction (inserts, an
// update and a delete, one unit in the log): every allocation of the
// reader's next call, which replays the unit, fails in turn. The call
// gives QKBT_NO_MEMORY or shows the whole unit; either way the reader's
// next call, with memory back, shows all of it, as the writer does.
TEST(ReaderNoMemory, AReplayThatRunsOutOfMemoryTakesNoPartOfATransaction) {
  const std::string added[] = {"KEY added 1", "KEY added 2", "KEY added 3"};
  bool done = false;
  for (long fail = 1; !done && fail < 10000; ++fail) {
    SCOPED_TRACE("allocation " + std::to_string(fail));
    TempDir dir;
    int32_t writer = 0, reader = 0, error = 0;
    ASSERT_EQ(QKBTOPEN(Copy(dir.File("MEM.NDX")), 40, &writer, &error), QKBT_OK);
    for (int32_t i = 0; i < 20; ++i) {
      Text key("KEY " + std::to_string(100 + i));
      int32_t record = i;
      ASSERT_EQ(QKBTINSERT(writer, key.ref(), &record, &error), QKBT_OK);
    }
    ASSERT_EQ(QKBTOPENREAD(Copy(dir.File("MEM.NDX")), 0, &reader, &error), QKBT_OK);
    const Entries before = Ascending(reader);
    ASSERT_EQ(before.size(), 20u);
    ASSERT_EQ(QKBTBEGIN(writer, &error), QKBT_OK);
    for (const std::string& k : added) {
      Text key(k);
      int32_t record = 500;
      ASSERT_EQ(QKBTINSERT(writer, key.ref(), &record, &error), QKBT_OK);
    }
    Text updated("KEY 105"), deleted("KEY 110");
    int32_t record = 600;
    ASSERT_EQ(QKBTUPDATE(writer, updated.ref(), &record, &error), QKBT_OK);
    ASSERT_EQ(QKBTDELETE(writer, deleted.ref(), &record, &error), QKBT_OK);
    ASSERT_EQ(QKBTCOMMIT(writer, &error), QKBT_OK);
    const Entries all = Ascending(writer);

    Text key(added[2]);
    record = -1;
    qkbt_test::FailAllocationAfter(fail);
    const int32_t status = QKBTSEARCH(reader, key.ref(), &record, &error);
    done = !qkbt_test::DisarmAllocationFailure();
    if (status == QKBT_OK) {
      EXPECT_EQ(record, 500) << "the unit's last insert";
    } else {
      ASSERT_EQ(status, QKBT_NO_MEMORY);
      ASSERT_FALSE(done) << "status " << status << " with no allocation failing";
    }
    EXPECT_EQ(Ascending(reader), all) << "after the call, with memory back";
    QKBTCLOSE(&reader);
    QKBTCLOSE(&writer);
  }
  EXPECT_TRUE(done);
}

INSTANTIATE_TEST_SUITE_P(BothModes, NoMemoryTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& mode) {
                           return mode.param ? "SyncEachChange" : "Deferred";
                         });

}  // namespace
