// Changes from several threads on one tree, which let go of the call lock
// while a sync is in flight (group commit). The races are made to happen
// every time: the file's sync is held back until the other threads' calls
// have let go of the lock part way through (the test's call lock sees
// that), and only then returns, or throws.
//
// A change that waits, letting go of the lock, must not write a record
// built on what it looked up before the wait: another thread may have
// changed the same key meanwhile. And however the sync returns, the call
// that issued it holds the lock again when it returns, and the calls that
// wait for that sync wake.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "env.h"
#include "status.h"
#include "test_util.h"
#include "tree.h"
#include "wrapping_env.h"

namespace {

using qkbt::CallLock;
using qkbt::Cause;
using qkbt::DefaultEnv;
using qkbt::Env;
using qkbt::File;
using qkbt::FileWrapper;
using qkbt::OpenMode;
using qkbt::Status;
using qkbt::Tree;

// How long the test waits for a call to reach the point it holds it at
// before it reports that it never did (and goes on) instead of hanging.
constexpr std::chrono::seconds kHangGuard{60};

// Holds back the first sync after Arm until Release; that sync then
// returns as the file's does, or throws std::bad_alloc, as a file layer
// that runs out of memory would.
class SyncGate {
 public:
  void Arm(bool throw_on_release) {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
    throws_ = throw_on_release;
    entered_ = false;
    released_ = false;
  }
  // Called by the file's Sync: holds back the sync Arm chose.
  void Hold() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!armed_) return;
    armed_ = false;
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    if (throws_) throw std::bad_alloc();
  }
  void WaitUntilEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kHangGuard, [this] { return entered_; })) {
      ADD_FAILURE() << "the sync to hold back was never called";
    }
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool throws_ = false;
  bool entered_ = false;
  bool released_ = false;
};

class GatedFile final : public FileWrapper {
 public:
  GatedFile(std::unique_ptr<File> file, SyncGate* gate)
      : FileWrapper(std::move(file)), gate_(gate) {}
  Status Sync() override {
    gate_->Hold();
    return FileWrapper::Sync();
  }

 private:
  SyncGate* gate_;
};

class GatedEnv final : public qkbt_test::WrappingEnv {
 public:
  std::unique_ptr<File> Wrap(std::unique_ptr<File> file) override {
    return std::make_unique<GatedFile>(std::move(file), &gate);
  }
  SyncGate gate;
};

// The call lock, as the handle table's would be, which also counts the
// times a call lets go of it part way through (a wait on the tree's
// condition), and checks that whoever gives it back holds it.
class WatchedLock final : public CallLock {
 public:
  void lock() override {
    mutex_.lock();
    owner_ = std::this_thread::get_id();
  }
  void unlock() override {
    if (owner_ != std::this_thread::get_id()) {
      ++foreign_unlocks_;  // the lock is not this thread's to give back
      return;
    }
    owner_ = std::thread::id();
    if (in_call) {
      std::lock_guard<std::mutex> lock(events_mutex_);
      ++let_go_;
      events_.notify_all();
    }
    mutex_.unlock();
  }

  // Runs op on the tree with the lock held, as the C interface does (memory
  // running out is a status). Records whether the lock was still this
  // thread's when op returned.
  Status Call(const std::function<Status()>& op) {
    lock();
    in_call = true;
    Status s;
    try {
      s = op();
    } catch (const std::bad_alloc&) {
      s = Status::kNoMemory;
    }
    in_call = false;
    if (owner_ != std::this_thread::get_id()) ++lost_;
    unlock();
    return s;
  }
  // Waits until calls have let go of the lock part way through n times in
  // all.
  void WaitForLetGo(int n) {
    std::unique_lock<std::mutex> lock(events_mutex_);
    if (!events_.wait_for(lock, kHangGuard, [&] { return let_go_ >= n; })) {
      ADD_FAILURE() << "a call did not wait for the sync held back";
    }
  }
  int let_go() {
    std::lock_guard<std::mutex> lock(events_mutex_);
    return let_go_;
  }
  // Calls that returned without holding the lock, and unlocks by a thread
  // that did not hold it.
  int lost() const { return lost_; }
  int foreign_unlocks() const { return foreign_unlocks_; }

 private:
  static thread_local bool in_call;
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  std::atomic<int> lost_{0};
  std::atomic<int> foreign_unlocks_{0};
  std::mutex events_mutex_;
  std::condition_variable events_;
  int let_go_ = 0;
};

thread_local bool WatchedLock::in_call = false;

constexpr int32_t kWidth = 16;
const std::string kKey = "CONTESTED";

std::string FillerKey(int i) { return "F" + std::to_string(100000 + i); }

// A tree on a gated file, with its call lock, whose log holds one pending
// operation less than makes the next change commit first: the next
// durable change then fills it and syncs, and a change after it needs a
// commit, which waits for that sync.
class CallLockTest : public ::testing::Test {
 protected:
  // A fresh tree; with present, kKey holds record 100 in it.
  void Prepare(bool present) {
    if (tree_ != nullptr) {
      ASSERT_EQ(Call([&] { return tree_->Close(); }), Status::kOk);
      tree_.reset();
    }
    std::filesystem::remove(path_);
    fillers_ = 0;
    ASSERT_EQ(Tree::Open(&env_, path_, kWidth, &tree_), Status::kOk);
    tree_->SetCallLock(&lock_);
    // A small cache makes a commit take few operations.
    tree_->SetCachePages(4);
    if (present) {
      ASSERT_EQ(Call([&] { return tree_->Insert(kKey, 100); }), Status::kOk);
    }
    // The number of pending operations at which a change commits first:
    // the count before the change after which it falls.
    size_t before = 0;
    for (;;) {
      ASSERT_LT(fillers_, 10000) << "no change committed";
      AddFiller();
      const size_t now = tree_->pending_count();
      if (now < before) {
        limit_ = before;
        break;
      }
      before = now;
    }
    ASSERT_GE(limit_, 2u);
    while (tree_->pending_count() + 1 < limit_) AddFiller();
  }

  void AddFiller() {
    const int i = fillers_++;
    ASSERT_EQ(Call([&] { return tree_->Insert(FillerKey(i), static_cast<uint32_t>(i)); }),
              Status::kOk);
  }

  void TearDown() override {
    if (tree_ != nullptr) Call([&] { return tree_->Close(); });
  }

  Status Call(const std::function<Status()>& op) { return lock_.Call(op); }

  // Starts op on a thread of its own; its status goes to *status.
  std::thread Start(std::function<Status()> op, Status* status) {
    return std::thread([this, op = std::move(op), status] { *status = Call(op); });
  }

  // Starts a durable insert that fills the log and holds its sync back,
  // and returns once the sync is held.
  std::thread StartHeldSync(bool throw_on_release, Status* status) {
    env_.gate.Arm(throw_on_release);
    std::thread t = Start([this] { return tree_->Insert("SYNCER", 1); }, status);
    env_.gate.WaitUntilEntered();
    return t;
  }

  // The record of key in the file reopened, none when absent; and every
  // filler with its own record.
  std::optional<uint32_t> Reopened(const std::string& key) {
    std::unique_ptr<Tree> tree;
    EXPECT_EQ(Tree::Open(DefaultEnv(), path_, kWidth, &tree), Status::kOk);
    if (tree == nullptr) return std::nullopt;
    for (int i = 0; i < fillers_; ++i) {
      uint32_t record = 0;
      EXPECT_EQ(tree->Search(FillerKey(i), &record), Status::kOk) << i;
      EXPECT_EQ(record, static_cast<uint32_t>(i));
    }
    uint32_t record = 0;
    const Status s = tree->Search(key, &record);
    EXPECT_TRUE(s == Status::kOk || s == Status::kNotFound);
    EXPECT_EQ(tree->Close(), Status::kOk);
    if (s != Status::kOk) return std::nullopt;
    return record;
  }

  qkbt_test::TempDir dir_;
  const std::string path_ = dir_.File("shared.ndx");
  GatedEnv env_;
  WatchedLock lock_;
  std::unique_ptr<Tree> tree_;
  size_t limit_ = 0;
  int fillers_ = 0;
};

// Two changes of the same key, each of which needs the commit that waits
// for the sync in flight. Whichever wakes first makes its change; the other
// must then see it. Rows: what the key is before, the two changes, and the
// outcomes the calls may have (their statuses, and the key's record after,
// none when absent).
struct Race {
  const char* name;
  bool present_before;  // the key holds record 100 before
  std::function<Status(Tree*)> first;
  std::function<Status(Tree*)> second;
  struct Outcome {
    Status first, second;
    std::optional<uint32_t> record;
  };
  std::vector<Outcome> outcomes;
};

TEST_F(CallLockTest, AChangeThatWaitsForASyncLooksItsKeyUpAfterTheWait) {
  auto insert = [](uint32_t record) {
    return [record](Tree* t) { return t->Insert(kKey, record); };
  };
  auto erase = [](Tree* t) {
    uint32_t record = 0;
    return t->Delete(kKey, &record);
  };
  // Begun while the first change waits: the first change then either joins
  // the transaction and finds the key in it, or follows its commit.
  auto transaction = [](Tree* t) {
    if (Status s = t->Begin(); s != Status::kOk) return s;
    if (Status s = t->Insert(kKey, 2); s != Status::kOk) return s;
    return t->Commit();
  };
  const std::vector<Race> races = {
      {"two inserts of an absent key",
       false,
       insert(1),
       insert(2),
       {{Status::kOk, Status::kDuplicate, 1}, {Status::kDuplicate, Status::kOk, 2}}},
      {"two deletes of a present key",
       true,
       erase,
       erase,
       {{Status::kOk, Status::kNotFound, std::nullopt},
        {Status::kNotFound, Status::kOk, std::nullopt}}},
      {"an insert, and a transaction that inserts the key",
       false,
       insert(1),
       transaction,
       {{Status::kDuplicate, Status::kOk, 2}}},
  };
  for (const Race& race : races) {
    SCOPED_TRACE(race.name);
    Prepare(race.present_before);
    if (HasFatalFailure()) return;
    Status syncer = Status::kCorrupt, first = Status::kCorrupt, second = Status::kCorrupt;
    std::thread s = StartHeldSync(false, &syncer);
    const int before = lock_.let_go();
    std::thread a = Start([&] { return race.first(tree_.get()); }, &first);
    lock_.WaitForLetGo(before + 1);
    std::thread b = Start([&] { return race.second(tree_.get()); }, &second);
    lock_.WaitForLetGo(before + 2);
    env_.gate.Release();
    s.join();
    a.join();
    b.join();
    EXPECT_EQ(syncer, Status::kOk);
    std::optional<uint32_t> record;
    uint32_t found = 0;
    const Status search = Call([&] { return tree_->Search(kKey, &found); });
    if (search == Status::kOk) record = found;
    bool expected = false;
    for (const Race::Outcome& o : race.outcomes) {
      expected = expected || (o.first == first && o.second == second && o.record == record);
    }
    EXPECT_TRUE(expected) << "the calls gave " << qkbt::StatusText(first) << " and "
                          << qkbt::StatusText(second) << ", the search " << qkbt::StatusText(search)
                          << " (record " << (record ? std::to_string(*record) : "none") << ")";
    EXPECT_EQ(Call([&] { return tree_->Sync(); }), Status::kOk);
    EXPECT_EQ(Call([&] { return tree_->Close(); }), Status::kOk);
    tree_.reset();
    EXPECT_EQ(Reopened(kKey), record) << "the file holds another record than the handle showed";
    EXPECT_EQ(lock_.lost(), 0);
    EXPECT_EQ(lock_.foreign_unlocks(), 0);
    if (HasFailure()) return;
  }
}

// The sync in flight throws (memory ran out in the file layer) while
// another call waits for it: the call that issued it holds the lock again
// when it returns, and fails as a failed sync does; the waiting call wakes
// and fails too; the handle then refuses changes and closes.
TEST_F(CallLockTest, ASyncThatThrowsLeavesTheLockHeldAndWakesTheCallsWaitingForIt) {
  Prepare(false);
  if (HasFatalFailure()) return;
  // A change that needs no commit, so that it waits for the sync itself.
  ASSERT_EQ(Call([&] { return tree_->Sync(); }), Status::kOk);
  Status syncer = Status::kCorrupt, waiter = Status::kCorrupt;
  std::thread s = StartHeldSync(true, &syncer);
  const int before = lock_.let_go();
  std::thread w = Start([&] { return tree_->Insert("WAITER", 2); }, &waiter);
  lock_.WaitForLetGo(before + 1);
  env_.gate.Release();
  s.join();
  if (lock_.lost() != 0 || lock_.foreign_unlocks() != 0) {
    // The waiter would wait for ever, on a tree that must outlive it.
    ADD_FAILURE() << "the call whose sync threw returned without the call lock";
    w.detach();
    static_cast<void>(tree_.release());
    return;
  }
  w.join();
  EXPECT_EQ(syncer, Status::kIoError);
  EXPECT_EQ(waiter, Status::kIoError);
  EXPECT_EQ(Call([&] { return tree_->Insert("AFTER", 3); }), Status::kIoError);
  EXPECT_EQ(Call([&] { return tree_->Close(); }), Status::kIoError);
  tree_.reset();
  EXPECT_EQ(Reopened("AFTER"), std::nullopt);
  EXPECT_EQ(lock_.lost(), 0);
  EXPECT_EQ(lock_.foreign_unlocks(), 0);
}

}  // namespace
