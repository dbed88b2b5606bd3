// Calls from several threads, through libqkbtree.so: calls on one handle take
// turns, reads on one handle run at once and see every change that returned
// before them, a call racing the close of its handle finishes or finds no handle,
// an open of something that is not a regular file neither waits nor holds
// up the calls on other handles, threads making durable changes on one
// handle share syncs without acknowledging a change before a sync covers it,
// and their changes of the same keys fit one serial history.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qkbtree.h"
#include "test_util.h"

// The library's syncs, as the test sees them. This fdatasync comes before
// the C library's for libqkbtree.so, whose file layer syncs with it: it
// counts the syncs and, while a test watches a file, first copies that file
// as the system holds it. The copy is what the disk holds after a power cut
// right after that sync returns, had nothing written later reached it. It
// then holds the sync back a little, so that other threads' changes arrive
// while it is in flight, as they would with a slower disk, and makes it
// fail (EIO, nothing synced) when it is the one the test chose.
namespace sync_watch {
std::mutex mutex;
std::atomic<uint64_t> taken{0};  // syncs called, each copy made before it counts
std::string watched;             // the file to copy (none when empty)
std::string copies;              // the folder of the copies, copies/N for sync N
uint64_t fail = 0;               // the sync that fails (0: none)
std::vector<bool> synced;        // synced[N]: sync N returned success
}  // namespace sync_watch

// A gate for one sync: armed, the next fdatasync waits in it until the test
// opens it, so that a test can act while that sync is in flight.
namespace sync_gate {
std::mutex mutex;
std::condition_variable changed;
bool armed = false;  // the next sync stops at the gate
bool held = false;   // a sync waits at the gate

void Arm() {
  std::lock_guard<std::mutex> lock(mutex);
  armed = true;
}
// Whether a sync reached the gate within timeout.
bool WaitForHeld(std::chrono::seconds timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, timeout, [] { return held; });
}
// Lets the held sync go on, and disarms the gate if none came.
void Open() {
  std::lock_guard<std::mutex> lock(mutex);
  armed = false;
  held = false;
  changed.notify_all();
}
void Pass() {
  std::unique_lock<std::mutex> lock(mutex);
  if (!armed) return;
  armed = false;
  held = true;
  changed.notify_all();
  changed.wait(lock, [] { return !held; });
}
}  // namespace sync_gate

extern "C" int fdatasync(int fd) {
  sync_gate::Pass();
  uint64_t n = 0;
  bool watching = false, failing = false;
  {
    std::lock_guard<std::mutex> lock(sync_watch::mutex);
    n = sync_watch::taken + 1;
    watching = !sync_watch::watched.empty();
    if (watching) {
      std::error_code ignored;
      std::filesystem::copy_file(sync_watch::watched, sync_watch::copies + "/" + std::to_string(n),
                                 std::filesystem::copy_options::overwrite_existing, ignored);
      failing = n == sync_watch::fail;
    }
    sync_watch::taken = n;
  }
  if (!watching) return static_cast<int>(::syscall(SYS_fdatasync, fd));
  std::this_thread::sleep_for(std::chrono::microseconds(500));
  const int rc = failing ? -1 : static_cast<int>(::syscall(SYS_fdatasync, fd));
  const int error = failing ? EIO : errno;
  {
    std::lock_guard<std::mutex> lock(sync_watch::mutex);
    if (sync_watch::synced.size() <= n) sync_watch::synced.resize(n + 1, false);
    sync_watch::synced[n] = rc == 0;
  }
  errno = error;
  return rc;
}

namespace {

using qkbt_test::Copy;
using qkbt_test::TempDir;
using qkbt_test::Text;

int32_t OpenIndex(const std::string& path, int32_t* handle) {
  int32_t error = -99;
  QKBTOPEN(Copy(path), 16, handle, &error);
  return error;
}

int32_t Insert(int32_t handle, const std::string& key, int32_t record) {
  Text text(key);
  int32_t error = -99;
  return QKBTINSERT(handle, text.ref(), &record, &error);
}

int32_t Search(int32_t handle, const std::string& key, int32_t* record) {
  Text text(key);
  int32_t error = -99;
  return QKBTSEARCH(handle, text.ref(), record, &error);
}

std::string KeyOf(int thread, int i) {
  return "T" + std::to_string(thread) + "-" + std::to_string(100000 + i);
}

// Two threads insert, search and step through one handle at once while a
// third uses a handle of its own: every insert lands once, every search and
// step sees a consistent index. Calls on one handle that did not take turns
// would tear the handle's tree, its waiting inserts and its cursor.
TEST(Threads, CallsOnOneHandleTakeTurnsAndOtherHandlesGoOnBeside) {
  TempDir dir;
  int32_t shared = 0, own = 0, error = -99;
  ASSERT_EQ(OpenIndex(dir.File("SHARED.NDX"), &shared), QKBT_OK);
  ASSERT_EQ(OpenIndex(dir.File("OWN.NDX"), &own), QKBT_OK);
  // Deferred syncing keeps the inserts fast; a fold every few hundred of
  // them rebuilds the tree while the other threads read it.
  ASSERT_EQ(QKBTSYNCMODE(shared, QKBT_SYNC_DEFERRED, &error), QKBT_OK);
  ASSERT_EQ(QKBTSYNCMODE(own, QKBT_SYNC_DEFERRED, &error), QKBT_OK);
  constexpr int kKeys = 5000;
  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  auto work = [&](int32_t handle, int thread) {
    Text step;
    int32_t step_error = -99;  // each thread's own: the caller's out-parameter is not shared
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kKeys; ++i) {
      int32_t record = -1, status = -99;
      if (Insert(handle, KeyOf(thread, i), thread * kKeys + i) != QKBT_OK) ++failures;
      if (Search(handle, KeyOf(thread, i / 2), &record) != QKBT_OK ||
          record != thread * kKeys + i / 2) {
        ++failures;
      }
      // A step from a key this thread inserted delivers a greater key.
      step.Set(KeyOf(thread, i));
      status = QKBTNEXT(handle, step.ref(), &record, &step_error);
      if (status == QKBT_OK ? step.str() <= KeyOf(thread, i) : status != QKBT_NOT_FOUND) {
        ++failures;
      }
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(work, shared, 1);
  threads.emplace_back(work, shared, 2);
  threads.emplace_back(work, own, 3);
  go = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  ASSERT_EQ(QKBTCLOSE(&shared), QKBT_OK);
  ASSERT_EQ(QKBTCLOSE(&own), QKBT_OK);
  ASSERT_EQ(OpenIndex(dir.File("SHARED.NDX"), &shared), QKBT_OK);
  Text key;
  int32_t record = 0, count = 0;
  std::string previous;
  for (int32_t s = QKBTFIRST(shared, key.ref(), &record, &error); s == QKBT_OK;
       s = QKBTNEXT(shared, key.ref(), &record, &error)) {
    EXPECT_LT(previous, key.str());
    previous = key.str();
    ++count;
  }
  EXPECT_EQ(count, 2 * kKeys) << "an insert was lost or doubled";
  for (int thread : {1, 2}) {
    for (int i = 0; i < kKeys; i += 97) {
      ASSERT_EQ(Search(shared, KeyOf(thread, i), &record), QKBT_OK);
      EXPECT_EQ(record, thread * kKeys + i);
    }
  }
  QKBTCLOSE(&shared);
}

// Threads call on a handle in a loop while another closes it: each call
// either finishes on the open index or gives QKBT_BAD_HANDLE, one that
// starts after the close returned gives QKBT_BAD_HANDLE, and once the
// close returns the file is free for a new open. A call that found the
// handle just before the close must not reach the released index.
TEST(Threads, ACallRacingTheCloseOfItsHandleFinishesOrFindsNoHandle) {
  TempDir dir;
  const std::string path = dir.File("RACE.NDX");
  for (int round = 0; round < 200; ++round) {
    int32_t handle = 0;
    ASSERT_EQ(OpenIndex(path, &handle), QKBT_OK);
    if (round == 0) {
      ASSERT_EQ(Insert(handle, "KEY", 7), QKBT_OK);
    }
    std::atomic<int> started{0};
    std::atomic<bool> close_returned{false};
    std::atomic<int> unexpected{0};
    // Several readers at once: reads share the handle's lock, and the close
    // waits for all of them.
    auto call = [&, target = handle] {
      bool counted = false;
      for (;;) {
        const bool after_close = close_returned.load();
        int32_t record = 0, error = -99;
        Text key("KEY");
        const int32_t search = QKBTSEARCH(target, key.ref(), &record, &error);
        if (!counted) ++started;
        counted = true;
        const int32_t step = QKBTFIRST(target, key.ref(), &record, &error);
        if (search == QKBT_BAD_HANDLE && step == QKBT_BAD_HANDLE) break;
        if ((search != QKBT_OK && search != QKBT_BAD_HANDLE) ||
            (step != QKBT_OK && step != QKBT_BAD_HANDLE) || after_close) {
          ++unexpected;  // a call that started after the close returned found the index
          break;
        }
      }
    };
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) callers.emplace_back(call);
    while (started < 3) std::this_thread::yield();
    EXPECT_EQ(QKBTCLOSE(&handle), QKBT_OK);
    close_returned = true;
    for (std::thread& t : callers) t.join();
    ASSERT_EQ(unexpected.load(), 0) << "round " << round;
    ASSERT_EQ(OpenIndex(path, &handle), QKBT_OK) << "the closed handle still holds the file";
    QKBTCLOSE(&handle);
  }
}

// Threads make durable inserts in a loop on one handle, in the default mode,
// while another thread closes it. A sync is held in flight (sync_gate), the
// other callers' inserts waiting for it, when the close begins, and a thread
// that called on the handle before (its recent handle) makes one more call
// once the close has taken the handle. The close waits for the calls under
// way, and only for them: the late call gives QKBT_BAD_HANDLE at once
// instead of joining them, the close returns once the held sync has gone on
// although the callers keep calling, no call started after the close took
// the handle gives QKBT_OK, every call gives QKBT_OK or QKBT_BAD_HANDLE, and
// the file reopened holds every insert that gave QKBT_OK.
TEST(Threads, ACloseAmongDurableCallsReturnsAndLetsNoNewCallJoin) {
  TempDir dir;
  const std::string path = dir.File("CLOSING.NDX");
  int32_t handle = 0;
  ASSERT_EQ(OpenIndex(path, &handle), QKBT_OK);
  ASSERT_EQ(Insert(handle, "FIRST", 1), QKBT_OK);

  constexpr int kCallers = 3;
  constexpr int kCallsAfterClose = 3;  // each caller's, once the close has returned
  constexpr auto kWatchdog = std::chrono::seconds(60);
  std::atomic<bool> taken{false}, close_returned{false}, stop{false}, late_go{false};
  std::atomic<int> inside{0}, unexpected{0}, ok_after_taken{0}, late_status{-99};
  std::atomic<int32_t> close_status{-99};
  std::vector<std::vector<int>> acknowledged(kCallers);
  std::vector<std::thread> callers;
  std::thread late, closer;
  // Whatever an assertion leaves, every thread is let go and joined.
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    sync_gate::Open();
    stop = true;
    late_go = true;
    for (std::thread& t : callers) t.join();
    if (late.joinable()) late.join();
    if (closer.joinable()) {
      closer.join();
    } else {
      QKBTCLOSE(&handle);
    }
  }};

  // The late caller's first call makes the handle its thread's recent one.
  std::atomic<bool> late_ready{false};
  late = std::thread([&] {
    int32_t record = 0;
    if (Search(handle, "FIRST", &record) != QKBT_OK) ++unexpected;
    late_ready = true;
    while (!late_go) std::this_thread::yield();
    if (!stop) late_status = Insert(handle, "LATE", 2);
  });
  while (!late_ready) std::this_thread::yield();

  sync_gate::Arm();
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      int after = 0;
      for (int i = 0; !stop && after < kCallsAfterClose; ++i) {
        const bool started_after_close = close_returned;
        const bool started_after_taken = taken;
        ++inside;
        const int32_t status = Insert(handle, KeyOf(t, i), i);
        --inside;
        if (status == QKBT_OK) {
          acknowledged[t].push_back(i);
          if (started_after_taken) ++ok_after_taken;
        } else if (status != QKBT_BAD_HANDLE) {
          ++unexpected;
        }
        if (started_after_close) ++after;
      }
    });
  }
  // One caller's sync is held; the others' inserts wait for it.
  ASSERT_TRUE(sync_gate::WaitForHeld(kWatchdog)) << "no sync came";
  const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
  while (inside < kCallers && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(inside.load(), kCallers) << "a durable insert returned while its sync was held";
  // A moment for the callers not yet waiting for the held sync to reach it
  // (the close must wait for them too, when they do).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  closer = std::thread([&, closing = handle]() mutable {
    close_status = QKBTCLOSE(&closing);
    close_returned = true;
  });
  // A thread that never called on the handle looks it up in the table: the
  // close has taken it once that gives QKBT_BAD_HANDLE.
  for (;;) {
    const int32_t status = std::async(std::launch::async, [&] {
                             int32_t record = 0;
                             return Search(handle, "FIRST", &record);
                           }).get();
    if (status == QKBT_BAD_HANDLE) break;
    ASSERT_EQ(status, QKBT_OK);
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the close never took the handle";
  }
  taken = true;
  late_go = true;
  const auto late_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (late_status == -99 && std::chrono::steady_clock::now() < late_deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(late_status.load(), QKBT_BAD_HANDLE)
      << "a call made after the close took the handle joined the calls under way";
  EXPECT_FALSE(close_returned) << "the close returned while a call's sync was in flight";

  sync_gate::Open();
  const auto close_deadline = std::chrono::steady_clock::now() + kWatchdog;
  while (!close_returned && std::chrono::steady_clock::now() < close_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!close_returned) {
    ADD_FAILURE() << "the close did not return while other threads kept calling";
    // Once the calls stop, a close that waited for a moment without them
    // returns; one that does not would hang the run.
    stop = true;
    const auto last_deadline = std::chrono::steady_clock::now() + kWatchdog;
    while (!close_returned && std::chrono::steady_clock::now() < last_deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!close_returned) {
      std::fprintf(stderr, "the close never returned, even with the calls stopped\n");
      std::_Exit(1);
    }
  }
  cleanup.run();
  cleanup.run = [] {};
  EXPECT_EQ(close_status.load(), QKBT_OK);
  EXPECT_EQ(unexpected.load(), 0) << "a call gave a status other than QKBT_OK or QKBT_BAD_HANDLE";
  EXPECT_EQ(ok_after_taken.load(), 0)
      << "calls started after the close took the handle gave QKBT_OK";

  ASSERT_EQ(OpenIndex(path, &handle), QKBT_OK);
  int32_t record = -1;
  EXPECT_EQ(Search(handle, "LATE", &record), QKBT_NOT_FOUND);
  size_t count = 0;
  for (int t = 0; t < kCallers; ++t) {
    for (int i : acknowledged[t]) {
      ASSERT_EQ(Search(handle, KeyOf(t, i), &record), QKBT_OK) << "thread " << t << " insert " << i;
      EXPECT_EQ(record, i);
      ++count;
    }
  }
  EXPECT_GE(count, 1u) << "the insert whose sync was held when the close began did not finish";
  std::printf("%zu inserts acknowledged before the close returned\n", count);
  QKBTCLOSE(&handle);
}

// Names that lead to something other than a regular file. A FIFO without a
// writer is the hard case: opening it for reading in the ordinary way waits
// for a writer, forever.
TEST(Threads, OpeningAFifoOrDeviceReturnsAtOnceAndHoldsUpNoOtherHandle) {
  TempDir dir;
  const std::string fifo = dir.File("PIPE.NDX");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir.File("FOLDER.NDX");
  std::filesystem::create_directory(folder);
  int32_t other = 0, error = -99;
  ASSERT_EQ(OpenIndex(dir.File("OTHER.NDX"), &other), QKBT_OK);
  ASSERT_EQ(Insert(other, "PRESENT", 5), QKBT_OK);

  // Opening the FIFO's other end releases an open stuck on it, so that a
  // faulty library fails this test instead of hanging it.
  auto unstick = [&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  };
  auto wait = [&](auto& future, const char* what) {
    if (future.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return;
    ADD_FAILURE() << what << " did not return";
    while (future.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) unstick();
  };

  using Open = int32_t(QKBT_CALL*)(BSTR, int32_t, int32_t*, int32_t*);
  struct Case {
    std::string path;
    int expected_errno;
  };
  const std::vector<Case> cases = {{fifo, EINVAL}, {"/dev/null", EINVAL}, {folder, EISDIR}};
  for (const Case& c : cases) {
    for (Open open : {static_cast<Open>(QKBTOPENREAD), static_cast<Open>(QKBTOPEN)}) {
      SCOPED_TRACE(c.path +
                   (open == static_cast<Open>(QKBTOPEN) ? ", QKBTOPEN" : ", QKBTOPENREAD"));
      auto opening = std::async(std::launch::async, [&] {
        int32_t handle = -1, code = -99;
        errno = 0;
        const int32_t status = open(Copy(c.path), 16, &handle, &code);
        return std::vector<int32_t>{status, code, handle, errno};
      });
      // Time for a faulty open to get stuck before the search below meets it.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto searching = std::async(std::launch::async, [&] {
        int32_t record = 0;
        return Search(other, "PRESENT", &record);
      });
      wait(searching, "a search on another handle");
      wait(opening, "the open");
      EXPECT_EQ(searching.get(), QKBT_OK);
      const std::vector<int32_t> got = opening.get();
      EXPECT_EQ(got[0], QKBT_IO_ERROR);
      EXPECT_EQ(got[1], QKBT_IO_ERROR);
      EXPECT_EQ(got[2], 0) << "no handle";
      EXPECT_EQ(got[3], c.expected_errno) << "the reason is left in errno";
    }
  }
  struct stat st;
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
  EXPECT_EQ(QKBTSEARCH(other, nullptr, nullptr, &error), QKBT_BAD_ARGUMENT);
  QKBTCLOSE(&other);
}

// Durable inserts of keys of their own from four threads through one
// handle in the default mode, with the syncs watched (sync_watch): each
// thread stops at its first failure.
class GroupCommit {
 public:
  static constexpr int kThreads = 4;
  static constexpr int kPerThread = 60;
  static int32_t RecordOf(int thread, int i) { return thread * 1000 + i; }

  // fail_at: the sync, counted from the first of the run, that fails (0:
  // none).
  GroupCommit(const TempDir& dir, uint64_t fail_at)
      : path_(dir.File("GROUP" + std::to_string(fail_at) + ".NDX")),
        copies_(dir.File("syncs" + std::to_string(fail_at))) {
    std::filesystem::create_directory(copies_);
    int32_t handle = 0;
    EXPECT_EQ(OpenIndex(path_, &handle), QKBT_OK);
    EXPECT_EQ(Insert(handle, "FIRST", 1), QKBT_OK);
    {
      std::lock_guard<std::mutex> lock(sync_watch::mutex);
      sync_watch::watched = path_;
      sync_watch::copies = copies_;
      first_ = sync_watch::taken + 1;
      sync_watch::fail = fail_at == 0 ? 0 : first_ + fail_at - 1;
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    acks_.resize(kThreads);
    failed_.assign(kThreads, -1);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kPerThread; ++i) {
          const int32_t status = Insert(handle, KeyOf(t, i), RecordOf(t, i));
          if (status != QKBT_OK) {
            failed_[t] = status;
            // The handle refuses every change from now on.
            if (Insert(handle, KeyOf(t, kPerThread), 0) != QKBT_IO_ERROR) failed_[t] = -2;
            break;
          }
          acks_[t].push_back({i, sync_watch::taken.load()});
        }
      });
    }
    go = true;
    for (std::thread& t : threads) t.join();
    {
      std::lock_guard<std::mutex> lock(sync_watch::mutex);
      sync_watch::watched.clear();
      sync_watch::fail = 0;
      last_ = sync_watch::taken;
      synced_ = sync_watch::synced;
      synced_.resize(last_ + 1, false);
    }
    closed_ = QKBTCLOSE(&handle);
  }

  uint64_t syncs() const { return last_ + 1 - first_; }
  uint64_t acknowledged() const {
    uint64_t n = 0;
    for (const auto& thread_acks : acks_) n += thread_acks.size();
    return n;
  }
  // The status each thread stopped at (-1: none; -2: a change was taken
  // after the failure).
  const std::vector<int32_t>& failed() const { return failed_; }
  int32_t closed() const { return closed_; }

  // Each copy taken at a sync that succeeded opens, and holds every insert
  // acknowledged once that sync was called and it was the last successful
  // one: the sync that made the insert durable was called after the insert
  // was written, and succeeded, before the insert returned.
  void ExpectAcknowledgedInCopies() const {
    for (uint64_t n = first_; n <= last_; ++n) {
      if (!synced_[n]) continue;
      SCOPED_TRACE("the copy taken at sync " + std::to_string(n + 1 - first_));
      int32_t copy = 0, error = -99;
      ASSERT_EQ(QKBTOPENREAD(Copy(copies_ + "/" + std::to_string(n)), 0, &copy, &error), QKBT_OK);
      for (int t = 0; t < kThreads; ++t) {
        for (const Ack& ack : acks_[t]) {
          uint64_t durable_at = ack.taken;
          while (durable_at >= first_ && !synced_[durable_at]) --durable_at;
          ASSERT_GE(durable_at, first_)
              << "thread " << t << "'s insert " << ack.i << " was acknowledged with no sync";
          if (durable_at > n) break;
          int32_t record = -1;
          EXPECT_EQ(Search(copy, KeyOf(t, ack.i), &record), QKBT_OK)
              << "thread " << t << "'s insert " << ack.i
              << " was acknowledged, yet a power cut after this sync loses it";
          EXPECT_EQ(record, RecordOf(t, ack.i));
        }
      }
      QKBTCLOSE(&copy);
      if (::testing::Test::HasFailure()) return;
    }
  }

  // The file reopened holds every acknowledged insert.
  void ExpectAcknowledgedInFile() const {
    int32_t handle = 0;
    ASSERT_EQ(OpenIndex(path_, &handle), QKBT_OK);
    for (int t = 0; t < kThreads; ++t) {
      for (const Ack& ack : acks_[t]) {
        int32_t record = -1;
        ASSERT_EQ(Search(handle, KeyOf(t, ack.i), &record), QKBT_OK) << t << " " << ack.i;
        EXPECT_EQ(record, RecordOf(t, ack.i));
      }
    }
    QKBTCLOSE(&handle);
  }

 private:
  struct Ack {
    int i;
    uint64_t taken;  // syncs called when the insert returned
  };
  std::string path_, copies_;
  uint64_t first_ = 0, last_ = 0;  // the run's syncs
  std::vector<bool> synced_;
  std::vector<std::vector<Ack>> acks_;
  std::vector<int32_t> failed_;
  int32_t closed_ = -99;
};

// Every insert acknowledged is in the copy taken at the last sync called
// before it returned, in every later one, and in the file reopened. Threads
// that share syncs call fewer syncs than they make changes.
TEST(Threads, GroupCommitLosesNoAcknowledgedChange) {
  TempDir dir;
  const GroupCommit run(dir, 0);
  ASSERT_EQ(run.closed(), QKBT_OK);
  for (int t = 0; t < GroupCommit::kThreads; ++t) EXPECT_EQ(run.failed()[t], -1) << t;
  const uint64_t changes = run.acknowledged();
  ASSERT_EQ(changes, uint64_t{GroupCommit::kThreads} * GroupCommit::kPerThread);
  std::printf("%llu durable inserts from %d threads, %llu syncs\n",
              static_cast<unsigned long long>(changes), GroupCommit::kThreads,
              static_cast<unsigned long long>(run.syncs()));
  EXPECT_LT(run.syncs(), changes) << "no sync was shared";
  run.ExpectAcknowledgedInCopies();
  run.ExpectAcknowledgedInFile();
}

// A sync fails: every call it was to cover gives QKBT_IO_ERROR, none 0, and
// the handle refuses every change after; what was acknowledged before is in
// the copies and in the file.
TEST(Threads, AFailedSharedSyncFailsEveryCallItCovered) {
  TempDir dir;
  for (const uint64_t fail_at : {1, 4, 25}) {
    SCOPED_TRACE("sync " + std::to_string(fail_at) + " fails");
    const GroupCommit run(dir, fail_at);
    int stopped = 0;
    for (int t = 0; t < GroupCommit::kThreads; ++t) {
      EXPECT_NE(run.failed()[t], -2) << "thread " << t << ": a change was taken after the failure";
      if (run.failed()[t] == -1) continue;
      EXPECT_EQ(run.failed()[t], QKBT_IO_ERROR) << t;
      ++stopped;
    }
    EXPECT_EQ(stopped, GroupCommit::kThreads) << "every thread meets the failure";
    run.ExpectAcknowledgedInCopies();
    run.ExpectAcknowledgedInFile();
    if (HasFailure()) return;
  }
}

// The keys of a handle with their records, stepped through in order.
std::map<std::string, int32_t> Contents(int32_t handle) {
  std::map<std::string, int32_t> contents;
  Text key;
  int32_t record = 0, error = -99;
  for (int32_t s = QKBTFIRST(handle, key.ref(), &record, &error); s == QKBT_OK;
       s = QKBTNEXT(handle, key.ref(), &record, &error)) {
    contents[key.str()] = record;
  }
  return contents;
}

// Durable inserts and deletes from 4 and 8 threads on one handle, all on
// the same 64 keys, with a cache of 4 pages: a commit every few changes,
// many of them meeting a sync in flight. Every insert gives a record of its
// own, and a delete says which record it removed, so the calls that
// succeeded must fit one serial history of each key: it starts absent, and
// each successful delete removes a record a successful insert gave, none
// twice, leaving at most one, which the key holds at the end. The handle's
// view at the end, and the file reopened, hold exactly those keys.
TEST(Threads, DurableChangesOfTheSameKeysFromManyThreadsFitOneSerialHistory) {
  TempDir dir;
  constexpr int kKeys = 64;
  constexpr int kChanges = 8000;  // in all, shared among the threads
  auto key_of = [](int k) { return "SHARED-" + std::to_string(100 + k); };
  for (const int threads : {4, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const std::string path = dir.File("SAME" + std::to_string(threads) + ".NDX");
    int32_t handle = 0, error = -99;
    ASSERT_EQ(OpenIndex(path, &handle), QKBT_OK);
    ASSERT_EQ(QKBTCACHESIZE(handle, 4, &error), QKBT_OK);
    // Per thread and key: the records its inserts gave, and those its
    // deletes removed.
    struct Done {
      std::vector<int32_t> inserted, deleted;
    };
    std::vector<std::vector<Done>> done(threads, std::vector<Done>(kKeys));
    std::vector<std::vector<int32_t>> unexpected(threads);
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        uint32_t random = 0x9E3779B9u * static_cast<uint32_t>(t + 1);
        int32_t call_error = -99;
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kChanges / threads; ++i) {
          random = random * 1664525u + 1013904223u;
          const int k = static_cast<int>(random >> 8) % kKeys;
          Text key(key_of(k));
          int32_t record = t * 1000000 + i;
          if ((random >> 4) & 1) {
            const int32_t s = QKBTINSERT(handle, key.ref(), &record, &call_error);
            if (s == QKBT_OK) {
              done[t][k].inserted.push_back(record);
            } else if (s != QKBT_DUPLICATE) {
              unexpected[t].push_back(s);
            }
          } else {
            const int32_t s = QKBTDELETE(handle, key.ref(), &record, &call_error);
            if (s == QKBT_OK) {
              done[t][k].deleted.push_back(record);
            } else if (s != QKBT_NOT_FOUND) {
              unexpected[t].push_back(s);
            }
          }
        }
      });
    }
    go = true;
    for (std::thread& w : workers) w.join();
    for (int t = 0; t < threads; ++t) {
      EXPECT_TRUE(unexpected[t].empty())
          << "thread " << t << " got status " << unexpected[t].front() << " ("
          << unexpected[t].size() << " calls in all)";
    }
    std::map<std::string, int32_t> expected;
    for (int k = 0; k < kKeys; ++k) {
      std::multiset<int32_t> inserted, deleted;
      for (int t = 0; t < threads; ++t) {
        inserted.insert(done[t][k].inserted.begin(), done[t][k].inserted.end());
        deleted.insert(done[t][k].deleted.begin(), done[t][k].deleted.end());
      }
      for (const int32_t r : deleted) {
        EXPECT_EQ(deleted.count(r), 1u) << key_of(k) << ": record " << r << " deleted twice";
        EXPECT_EQ(inserted.count(r), 1u)
            << key_of(k) << ": deleted record " << r << " was never inserted";
      }
      ASSERT_LE(inserted.size(), deleted.size() + 1)
          << key_of(k) << ": two inserts succeeded with no delete between";
      ASSERT_GE(inserted.size(), deleted.size()) << key_of(k) << ": a delete of an absent key";
      for (const int32_t r : inserted) {
        if (deleted.count(r) == 0) expected[key_of(k)] = r;
      }
    }
    EXPECT_EQ(Contents(handle), expected) << "the handle's view";
    EXPECT_EQ(QKBTCLOSE(&handle), QKBT_OK);
    ASSERT_EQ(OpenIndex(path, &handle), QKBT_OK);
    EXPECT_EQ(Contents(handle), expected) << "the file reopened";
    QKBTCLOSE(&handle);
    if (HasFailure()) return;
  }
}

// A transaction belongs to the handle: while one thread commits
// transactions of five inserts, three others make durable inserts of their
// own through the same handle, some of which land inside a transaction and
// are committed with it. Every copy taken at a sync holds each of the first
// thread's transactions whole or not at all; the file as it stands before
// the close (what a killed process leaves) and after a reopen holds every
// acknowledged insert once.
TEST(Threads, TransactionsBesideDurableChangesFromOtherThreads) {
  TempDir dir;
  const std::string path = dir.File("MIXED.NDX");
  const std::string copies = dir.File("syncs");
  std::filesystem::create_directory(copies);
  int32_t handle = 0, error = -99;
  ASSERT_EQ(OpenIndex(path, &handle), QKBT_OK);
  uint64_t first = 0, last = 0;
  {
    std::lock_guard<std::mutex> lock(sync_watch::mutex);
    sync_watch::watched = path;
    sync_watch::copies = copies;
    first = sync_watch::taken + 1;
  }
  constexpr int kUnits = 60, kUnitSize = 5, kPlain = 80;
  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    for (int u = 0; u < kUnits; ++u) {
      if (QKBTBEGIN(handle, &error) != QKBT_OK) ++failures;
      for (int i = 0; i < kUnitSize; ++i) {
        if (Insert(handle, KeyOf(0, u * kUnitSize + i), u) != QKBT_OK) ++failures;
      }
      if (QKBTCOMMIT(handle, &error) != QKBT_OK) ++failures;
    }
  });
  for (int t = 1; t <= 3; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kPlain; ++i) {
        if (Insert(handle, KeyOf(t, i), i) != QKBT_OK) ++failures;
      }
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  {
    std::lock_guard<std::mutex> lock(sync_watch::mutex);
    sync_watch::watched.clear();
    last = sync_watch::taken;
  }
  ASSERT_EQ(failures.load(), 0);

  // Every key, each with its record: a handle's view.
  auto expect_all = [&](int32_t h) {
    for (int k = 0; k < kUnits * kUnitSize; ++k) {
      int32_t record = -1;
      ASSERT_EQ(Search(h, KeyOf(0, k), &record), QKBT_OK) << "unit key " << k;
      EXPECT_EQ(record, k / kUnitSize);
    }
    for (int t = 1; t <= 3; ++t) {
      for (int i = 0; i < kPlain; ++i) {
        int32_t record = -1;
        ASSERT_EQ(Search(h, KeyOf(t, i), &record), QKBT_OK) << "thread " << t << " key " << i;
        EXPECT_EQ(record, i);
      }
    }
    Text key;
    int32_t record = 0, count = 0;
    for (int32_t s = QKBTFIRST(h, key.ref(), &record, &error); s == QKBT_OK;
         s = QKBTNEXT(h, key.ref(), &record, &error)) {
      ++count;
    }
    EXPECT_EQ(count, kUnits * kUnitSize + 3 * kPlain) << "a key doubled or foreign";
  };
  for (uint64_t n = first; n <= last; ++n) {
    SCOPED_TRACE("the copy taken at sync " + std::to_string(n + 1 - first));
    int32_t copy = 0;
    ASSERT_EQ(QKBTOPENREAD(Copy(copies + "/" + std::to_string(n)), 0, &copy, &error), QKBT_OK);
    for (int u = 0; u < kUnits; ++u) {
      int found = 0;
      for (int i = 0; i < kUnitSize; ++i) {
        int32_t record = -1;
        found += Search(copy, KeyOf(0, u * kUnitSize + i), &record) == QKBT_OK ? 1 : 0;
      }
      EXPECT_TRUE(found == 0 || found == kUnitSize)
          << "transaction " << u << ": " << found << " of its " << kUnitSize << " inserts";
    }
    QKBTCLOSE(&copy);
    if (HasFailure()) break;
  }
  qkbt_test::WriteBytes(dir.File("KILLED.NDX"), qkbt_test::ReadBytes(path));
  int32_t killed = 0;
  ASSERT_EQ(QKBTOPENREAD(Copy(dir.File("KILLED.NDX")), 0, &killed, &error), QKBT_OK);
  {
    SCOPED_TRACE("the file before the close");
    expect_all(killed);
  }
  QKBTCLOSE(&killed);
  ASSERT_EQ(QKBTCLOSE(&handle), QKBT_OK);
  ASSERT_EQ(OpenIndex(path, &handle), QKBT_OK);
  expect_all(handle);
  QKBTCLOSE(&handle);
}

// Reads from many threads on one handle while another thread changes the
// index: a search for a key whose insert returned before the search began
// finds it with its record, and a traversal from the lowest key delivers
// keys in order, none twice, and every key inserted before it began. The
// changer keeps going while the reads run without a pause, and finishes.
// The handle read is the changer's own (deferred syncing: a fold every few
// hundred inserts rebuilds the tree under the reads), or a reader's beside
// it (every insert synced and published; each new state maps more of the
// file while the reads run).
class ParallelReads : public ::testing::TestWithParam<bool> {};

TEST_P(ParallelReads, SeeEveryChangeThatReturnedBeforeThem) {
  const bool reader_handle = GetParam();
  TempDir dir;
  const std::string path = dir.File("PARALLEL.NDX");
  int32_t writer = 0, error = -99;
  ASSERT_EQ(OpenIndex(path, &writer), QKBT_OK);
  if (!reader_handle) {
    ASSERT_EQ(QKBTSYNCMODE(writer, QKBT_SYNC_DEFERRED, &error), QKBT_OK);
  }
  int32_t read_handle = writer;
  if (reader_handle) {
    ASSERT_EQ(QKBTOPENREAD(Copy(path), 16, &read_handle, &error), QKBT_OK);
  }
  const int keys = reader_handle ? 300 : 20000;
  // Key i is inserted i-th, in an order that is not the keys' own.
  auto key_of = [](int i) { return "K" + std::to_string(100000 + (i * 7919) % 100003); };
  std::atomic<int> inserted{0};  // inserts that returned
  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, searches{0}, traversals{0}, reading{0};
  auto read = [&](int thread) {
    uint32_t pick = 2654435761u * static_cast<uint32_t>(thread + 1);
    Text step;
    ++reading;
    while (!done.load()) {
      const int before = inserted.load();
      if (before > 0) {
        pick = pick * 1103515245u + 12345u;
        const int i = static_cast<int>(pick % static_cast<uint32_t>(before));
        int32_t record = -1;
        if (Search(read_handle, key_of(i), &record) != QKBT_OK || record != i) ++failures;
        ++searches;
      }
      if (thread % 2 == 0) continue;
      // A whole traversal: in order, no key twice, none that returned missing.
      std::set<std::string> seen;
      std::string previous;
      int32_t record = 0, step_error = -99,
              s = QKBTFIRST(read_handle, step.ref(), &record, &step_error);
      for (; s == QKBT_OK; s = QKBTNEXT(read_handle, step.ref(), &record, &step_error)) {
        if (!previous.empty() && step.str() <= previous) ++failures;
        previous = step.str();
        seen.insert(previous);
      }
      if (s != QKBT_NOT_FOUND) ++failures;
      for (int i = 0; i < before; ++i) {
        if (seen.count(key_of(i)) == 0) {
          ++failures;
          break;
        }
      }
      ++traversals;
    }
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) readers.emplace_back(read, t);
  auto changes = std::async(std::launch::async, [&] {
    while (reading < 4) std::this_thread::yield();
    for (int i = 0; i < keys; ++i) {
      if (Insert(writer, key_of(i), i) != QKBT_OK) ++failures;
      inserted.store(i + 1);
    }
  });
  const bool finished = changes.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  done = true;
  for (std::thread& t : readers) t.join();
  changes.wait();
  EXPECT_TRUE(finished) << "the changes did not finish while the reads ran";
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(searches.load(), 0);
  EXPECT_GT(traversals.load(), 0);
  if (reader_handle) QKBTCLOSE(&read_handle);
  EXPECT_EQ(QKBTCLOSE(&writer), QKBT_OK);
}

INSTANTIATE_TEST_SUITE_P(Handles, ParallelReads, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "OnAReadersHandle" : "OnTheWritersHandle";
                         });

}  // namespace
