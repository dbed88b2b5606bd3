// Calls from several threads, through libqkbtree.so: calls on one handle take
// turns, a call racing the close of its handle finishes or finds no handle,
// an open of something that is not a regular file neither waits nor holds
// up the calls on other handles, and threads making durable changes on one
// handle share syncs without acknowledging a change before a sync covers it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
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
// right after that sync returns, had nothing written later reached it; a
// change acknowledged once the copy was taken must be in it. It then holds
// the sync back a little, so that other threads' changes arrive while it is
// in flight, as they would with a slower disk.
namespace sync_watch {
std::mutex mutex;
std::atomic<uint64_t> taken{0};  // syncs called, each copy made before it counts
std::string watched;             // the file to copy (none when empty)
std::string copies;              // the folder of the copies, copies/N for sync N
}  // namespace sync_watch

extern "C" int fdatasync(int fd) {
  bool hold = false;
  {
    std::lock_guard<std::mutex> lock(sync_watch::mutex);
    const uint64_t n = sync_watch::taken + 1;
    if (!sync_watch::watched.empty()) {
      std::error_code ignored;
      std::filesystem::copy_file(sync_watch::watched, sync_watch::copies + "/" + std::to_string(n),
                                 std::filesystem::copy_options::overwrite_existing, ignored);
      hold = true;
    }
    sync_watch::taken = n;
  }
  if (hold) std::this_thread::sleep_for(std::chrono::microseconds(500));
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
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
      status = QKBTNEXT(handle, step.ref(), &record, &error);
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

// A thread calls on a handle in a loop while another closes it: each call
// either finishes on the open index or gives QKBT_BAD_HANDLE, and once the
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
    std::atomic<bool> started{false};
    std::atomic<int> unexpected{0};
    std::thread caller([&, target = handle] {
      for (;;) {
        int32_t record = 0, error = -99;
        Text key("KEY");
        const int32_t search = QKBTSEARCH(target, key.ref(), &record, &error);
        started = true;
        const int32_t step = QKBTFIRST(target, key.ref(), &record, &error);
        if (search == QKBT_BAD_HANDLE && step == QKBT_BAD_HANDLE) break;
        if ((search != QKBT_OK && search != QKBT_BAD_HANDLE) ||
            (step != QKBT_OK && step != QKBT_BAD_HANDLE)) {
          ++unexpected;
          break;
        }
      }
    });
    while (!started) std::this_thread::yield();
    EXPECT_EQ(QKBTCLOSE(&handle), QKBT_OK);
    caller.join();
    ASSERT_EQ(unexpected.load(), 0) << "round " << round;
    ASSERT_EQ(OpenIndex(path, &handle), QKBT_OK) << "the closed handle still holds the file";
    QKBTCLOSE(&handle);
  }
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

// Four threads insert keys of their own through one handle in the default
// mode. Each notes, as its insert returns, how many syncs had been called:
// the copy taken at the last of them (see sync_watch) must already hold the
// insert, since the sync that made it durable was called after it was
// written; so must every later copy, and the file reopened at the end.
// Threads that share syncs call fewer syncs than they make changes.
TEST(Threads, GroupCommitLosesNoAcknowledgedChange) {
  TempDir dir;
  const std::string path = dir.File("GROUP.NDX");
  const std::string copies = dir.File("syncs");
  std::filesystem::create_directory(copies);
  int32_t handle = 0;
  ASSERT_EQ(OpenIndex(path, &handle), QKBT_OK);
  ASSERT_EQ(Insert(handle, "FIRST", 1), QKBT_OK);
  constexpr int kThreads = 4;
  constexpr int per_thread = 60;
  struct Ack {
    int thread, i;
    uint64_t copy;  // syncs called when the insert returned
  };
  std::vector<std::vector<Ack>> acks(kThreads);
  std::atomic<int> failures{0};
  uint64_t syncs_before = 0;
  {
    std::lock_guard<std::mutex> lock(sync_watch::mutex);
    sync_watch::watched = path;
    sync_watch::copies = copies;
    syncs_before = sync_watch::taken;
  }
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < per_thread; ++i) {
        if (Insert(handle, KeyOf(t, i), t * 1000 + i) != QKBT_OK) {
          ++failures;
          continue;
        }
        acks[t].push_back({t, i, sync_watch::taken.load()});
      }
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  uint64_t syncs = 0;
  {
    std::lock_guard<std::mutex> lock(sync_watch::mutex);
    sync_watch::watched.clear();
    syncs = sync_watch::taken - syncs_before;
  }
  ASSERT_EQ(failures.load(), 0);
  const uint64_t changes = static_cast<uint64_t>(kThreads) * per_thread;
  std::printf("%llu durable inserts from %d threads, %llu syncs\n",
              static_cast<unsigned long long>(changes), kThreads,
              static_cast<unsigned long long>(syncs));
  EXPECT_LT(syncs, changes) << "no sync was shared";

  // Every copy opens, and holds each insert acknowledged at or before it.
  for (uint64_t n = syncs_before + 1; n <= syncs_before + syncs; ++n) {
    SCOPED_TRACE("the copy taken at sync " + std::to_string(n - syncs_before));
    int32_t copy = 0, error = -99;
    ASSERT_EQ(QKBTOPENREAD(Copy(copies + "/" + std::to_string(n)), 0, &copy, &error), QKBT_OK);
    for (const std::vector<Ack>& thread_acks : acks) {
      for (const Ack& ack : thread_acks) {
        if (ack.copy > n) break;
        int32_t record = -1;
        EXPECT_EQ(Search(copy, KeyOf(ack.thread, ack.i), &record), QKBT_OK)
            << "thread " << ack.thread << "'s insert " << ack.i
            << " was acknowledged, yet a power cut after this sync loses it";
        EXPECT_EQ(record, ack.thread * 1000 + ack.i);
      }
    }
    QKBTCLOSE(&copy);
    if (HasFailure()) break;
  }
  ASSERT_EQ(QKBTCLOSE(&handle), QKBT_OK);
  ASSERT_EQ(OpenIndex(path, &handle), QKBT_OK);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < per_thread; ++i) {
      int32_t record = -1;
      ASSERT_EQ(Search(handle, KeyOf(t, i), &record), QKBT_OK) << t << " " << i;
      EXPECT_EQ(record, t * 1000 + i);
    }
  }
  QKBTCLOSE(&handle);
}

}  // namespace
