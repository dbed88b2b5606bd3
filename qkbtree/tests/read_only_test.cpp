// Read-only opens (QKBTOPENREAD) through the C interface, with readers and
// writers in several processes: shared locks, refusals both ways, files and
// folders the user may only read, and an unclean file read without a byte
// changed. Also what a creating open that fails leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <cstdio>
#include <string>
#include <vector>

#include "qkbtree.h"
#include "test_util.h"

namespace {

using qkbt_test::Copy;
using qkbt_test::ReadBytes;
using qkbt_test::TempDir;
using qkbt_test::Text;

constexpr int32_t kWidth = 20;
constexpr int kKeys = 300;  // a tree of two levels

std::string KeyOf(int i) { return "key " + std::to_string(100000 + i); }

// Writes an index of kKeys keys; closes it unless leave_unclean, in which
// case a child process inserts them and ends without closing (as a crash
// would leave the file: no clean marker).
void MakeIndex(const std::string& path, bool leave_unclean = false) {
  const pid_t pid = leave_unclean ? fork() : 0;
  ASSERT_GE(pid, 0);
  if (pid > 0) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return;
  }
  int32_t handle = 0, error = 0;
  bool ok = QKBTOPEN(Copy(path), kWidth, &handle, &error) == QKBT_OK;
  for (int i = 0; ok && i < kKeys; ++i) {
    Text key(KeyOf(i));
    int32_t record = i;
    ok = QKBTINSERT(handle, key.ref(), &record, &error) == QKBT_OK;
  }
  if (leave_unclean) _exit(ok ? 0 : 1);
  ASSERT_TRUE(ok);
  ASSERT_EQ(QKBTCLOSE(&handle), QKBT_OK);
}

int32_t OpenRead(const std::string& path, int32_t* handle, int32_t width = 0) {
  int32_t error = -99;
  EXPECT_EQ(QKBTOPENREAD(Copy(path), width, handle, &error), error);
  return error;
}

int32_t OpenWrite(const std::string& path, int32_t* handle) {
  int32_t error = -99;
  QKBTOPEN(Copy(path), kWidth, handle, &error);
  return error;
}

// Entries counted first to last and last to first; -1 when a walk fails or
// the two differ.
int CountBothWays(int32_t handle) {
  using KeyCall = int32_t(QKBT_CALL*)(int32_t, BSTR*, int32_t*, int32_t*);
  struct Walk {
    KeyCall first, step;
  };
  int counts[2] = {0, 0};
  int w = 0;
  for (const Walk& walk : {Walk{QKBTFIRST, QKBTNEXT}, Walk{QKBTLAST, QKBTPREV}}) {
    const KeyCall first = walk.first, step = walk.step;
    Text key;
    int32_t record = 0, error = 0;
    for (first(handle, key.ref(), &record, &error); error == QKBT_OK;
         step(handle, key.ref(), &record, &error)) {
      ++counts[w];
    }
    if (error != QKBT_NOT_FOUND) return -1;
    ++w;
  }
  return counts[0] == counts[1] ? counts[0] : -1;
}

// Pipes between the test and its readers: each reader writes its open's
// status to `ready`, and holds the handle until the test closes `go`.
struct ReaderPipes {
  int ready[2];
  int go[2];
};

// A child process that opens path read-only, reports the status, holds the
// handle until told to go on, then checks it can read every entry.
pid_t StartReader(const std::string& path, const ReaderPipes& pipes) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  close(pipes.ready[0]);
  close(pipes.go[1]);
  const int ready = pipes.ready[1], go = pipes.go[0];
  int32_t handle = 0, error = 0;
  QKBTOPENREAD(Copy(path), 0, &handle, &error);
  const char status = static_cast<char>(error);
  if (write(ready, &status, 1) != 1) _exit(3);
  char byte;
  while (read(go, &byte, 1) > 0) {
  }
  if (error != QKBT_OK) _exit(2);
  const int count = CountBothWays(handle);
  QKBTCLOSE(&handle);
  _exit(count == kKeys ? 0 : 1);
}

class ReadOnlyTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeIndex(path_); }
  TempDir dir_;
  std::string path_ = dir_.File("BTREE.NDX");
};

TEST_F(ReadOnlyTest, ReadersInSeveralProcessesAtOnceBesideOneWriter) {
  const std::vector<uint8_t> before = ReadBytes(path_);
  ReaderPipes pipes;
  ASSERT_EQ(pipe(pipes.ready), 0);
  ASSERT_EQ(pipe(pipes.go), 0);
  int* ready = pipes.ready;
  int* go = pipes.go;
  std::vector<pid_t> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(StartReader(path_, pipes));
  close(ready[1]);
  close(go[0]);
  // Every reader holds the file at once.
  for (size_t i = 0; i < readers.size(); ++i) {
    char status = -1;
    ASSERT_EQ(read(ready[0], &status, 1), 1);
    EXPECT_EQ(status, QKBT_OK);
  }
  int32_t reader = 0;
  ASSERT_EQ(OpenRead(path_, &reader), QKBT_OK);
  int32_t second = 0;
  ASSERT_EQ(OpenRead(path_, &second), QKBT_OK) << "two readers in one process";
  EXPECT_EQ(CountBothWays(reader), kKeys);
  QKBTCLOSE(&second);
  EXPECT_EQ(ReadBytes(path_), before) << "readers wrote to the file";
  // One writer joins them, from this process; a second one is refused.
  int32_t writer = 0;
  ASSERT_EQ(OpenWrite(path_, &writer), QKBT_OK);
  int32_t other_writer = 0;
  EXPECT_EQ(OpenWrite(path_, &other_writer), QKBT_IN_USE);
  EXPECT_EQ(other_writer, 0);
  EXPECT_EQ(CountBothWays(reader), kKeys);
  QKBTCLOSE(&reader);

  close(go[1]);
  for (pid_t pid : readers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader " << pid;
  }
  close(ready[0]);
  QKBTCLOSE(&writer);
  ASSERT_EQ(OpenWrite(path_, &writer), QKBT_OK);
  QKBTCLOSE(&writer);
}

TEST_F(ReadOnlyTest, ReadersOpenBesideAWriterInAnyProcessAndSecondWritersDoNot) {
  int32_t writer = 0;
  ASSERT_EQ(OpenWrite(path_, &writer), QKBT_OK);
  int32_t reader = 0;
  EXPECT_EQ(OpenRead(path_, &reader), QKBT_OK) << "in the writer's process";
  EXPECT_EQ(CountBothWays(reader), kKeys);
  int32_t second = 0;
  EXPECT_EQ(OpenWrite(path_, &second), QKBT_IN_USE) << "a second writer";
  ReaderPipes pipes;
  ASSERT_EQ(pipe(pipes.ready), 0);
  ASSERT_EQ(pipe(pipes.go), 0);
  int* ready = pipes.ready;
  int* go = pipes.go;
  const pid_t pid = StartReader(path_, pipes);
  close(ready[1]);
  close(go[0]);
  char status = -1;
  ASSERT_EQ(read(ready[0], &status, 1), 1);
  EXPECT_EQ(status, QKBT_OK) << "in another process";
  close(go[1]);
  close(ready[0]);
  int exit_status = 0;
  ASSERT_EQ(waitpid(pid, &exit_status, 0), pid);
  EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0);
  QKBTCLOSE(&reader);
  QKBTCLOSE(&writer);
}

// A new index's file ends with its first meta slot until the writer's
// first commit: a reader beside it finds an empty index, then the change.
TEST_F(ReadOnlyTest, AReaderBesideAWriterThatHasJustCreatedTheIndex) {
  const std::string fresh = dir_.File("fresh.ndx");
  int32_t writer = 0, reader = 0, error = 0;
  ASSERT_EQ(OpenWrite(fresh, &writer), QKBT_OK);
  ASSERT_EQ(OpenRead(fresh, &reader), QKBT_OK);
  EXPECT_EQ(CountBothWays(reader), 0);
  Text key(KeyOf(1));
  int32_t record = 11;
  ASSERT_EQ(QKBTINSERT(writer, key.ref(), &record, &error), QKBT_OK);
  record = -1;
  EXPECT_EQ(QKBTSEARCH(reader, key.ref(), &record, &error), QKBT_OK);
  EXPECT_EQ(record, 11);
  QKBTCLOSE(&writer);
  QKBTCLOSE(&reader);
}

// What a reader beside a writer sees: each change whose call returned in
// the default mode; in deferred mode nothing past the writer's last sync;
// inside a read-only transaction, the state of its BEGIN, whatever the
// writer does meanwhile (commits that fold the log and reuse pages among
// them); and never a state older than one it saw.
TEST_F(ReadOnlyTest, AReaderSeesWhatTheWriterMadeDurableAndItsSnapshotHolds) {
  int32_t writer = 0, reader = 0, error = 0;
  ASSERT_EQ(OpenWrite(path_, &writer), QKBT_OK);
  ASSERT_EQ(OpenRead(path_, &reader), QKBT_OK);
  auto search = [&](int i) {
    Text key(KeyOf(i));
    int32_t record = -1, status = 0;
    QKBTSEARCH(reader, key.ref(), &record, &status);
    return status == QKBT_OK ? record : -1;
  };
  auto update = [&](int i, int32_t record) {
    Text key(KeyOf(i));
    ASSERT_EQ(QKBTUPDATE(writer, key.ref(), &record, &error), QKBT_OK);
  };
  // Default mode: every returned change, across the commits that take the
  // log into the tree.
  for (int round = 1; round <= 3; ++round) {
    for (int i = 0; i < kKeys; ++i) {
      update(i, round * 1000 + i);
      ASSERT_EQ(search(i), round * 1000 + i) << "round " << round << " key " << i;
    }
  }
  // A snapshot holds while the writer rewrites every key twice.
  ASSERT_EQ(QKBTBEGIN(reader, &error), QKBT_OK);
  for (int round = 4; round <= 5; ++round) {
    for (int i = 0; i < kKeys; ++i) update(i, round * 1000 + i);
  }
  for (int i = 0; i < kKeys; ++i) ASSERT_EQ(search(i), 3000 + i) << "in the snapshot, key " << i;
  EXPECT_EQ(CountBothWays(reader), kKeys);
  ASSERT_EQ(QKBTCOMMIT(reader, &error), QKBT_OK);
  EXPECT_EQ(search(7), 5007) << "after the snapshot";
  // Deferred mode: nothing before the writer's sync.
  ASSERT_EQ(QKBTSYNCMODE(writer, QKBT_SYNC_DEFERRED, &error), QKBT_OK);
  update(7, 6007);
  EXPECT_EQ(search(7), 5007) << "not synced yet";
  ASSERT_EQ(QKBTSYNC(writer, &error), QKBT_OK);
  EXPECT_EQ(search(7), 6007) << "synced";
  // A writer gone and a new one come: the reader goes on.
  ASSERT_EQ(QKBTCLOSE(&writer), QKBT_OK);
  EXPECT_EQ(search(7), 6007);
  ASSERT_EQ(OpenWrite(path_, &writer), QKBT_OK);
  update(7, 7007);
  EXPECT_EQ(search(7), 7007);
  EXPECT_EQ(CountBothWays(reader), kKeys);
  // The first change of a session after a clean close is a transaction
  // large enough to go into the tree at once: the reader sees it, and
  // what follows it.
  ASSERT_EQ(QKBTCLOSE(&writer), QKBT_OK);
  ASSERT_EQ(OpenWrite(path_, &writer), QKBT_OK);
  ASSERT_EQ(QKBTBEGIN(writer, &error), QKBT_OK);
  for (int i = 0; i < kKeys; ++i) update(i, 8000 + i);
  ASSERT_EQ(QKBTCOMMIT(writer, &error), QKBT_OK);
  for (int i = 0; i < kKeys; ++i) ASSERT_EQ(search(i), 8000 + i) << "the large unit, key " << i;
  update(7, 9007);
  EXPECT_EQ(search(7), 9007);
  update(8, 9008);
  EXPECT_EQ(search(8), 9008);
  QKBTCLOSE(&writer);
  QKBTCLOSE(&reader);
}

// A step (QKBTNEXT, QKBTPREV) takes a key of any length, in the index or
// not: a reader outside a snapshot, a reader inside one and the writer's
// handle deliver the same neighbour from keys shorter than the index's
// width, as wide, wider, and wider than any index can be, with nothing
// pending and then with changes in the log.
TEST_F(ReadOnlyTest, AStepFromAKeyOfAnyLengthGivesTheSameNeighbourOnEveryHandle) {
  int32_t writer = 0, outside = 0, inside = 0, error = 0;
  ASSERT_EQ(OpenWrite(path_, &writer), QKBT_OK);
  ASSERT_EQ(OpenRead(path_, &outside), QKBT_OK);
  ASSERT_EQ(OpenRead(path_, &inside), QKBT_OK);
  std::map<std::string, int32_t> model;
  for (int i = 0; i < kKeys; ++i) model[KeyOf(i)] = i;
  const std::string mid = KeyOf(150);
  const std::string froms[] = {
      "",                                               // lower than every key
      mid.substr(0, 8),                                 // shorter than the width
      mid + std::string(kWidth - mid.size(), 'z'),      // as wide
      mid + std::string(kWidth + 5 - mid.size(), 'z'),  // wider
      mid + std::string(300 - mid.size(), 'z'),         // wider than QKBT_MAX_KEY_WIDTH
      mid + std::string(300 - mid.size(), '\0'),
      KeyOf(kKeys - 1) + std::string(400, '\xff'),  // past the last key
      std::string(300, '\xff'),
  };
  for (int phase = 0; phase < 2; ++phase) {
    SCOPED_TRACE(phase == 0 ? "nothing pending" : "changes pending in the log");
    if (phase == 1) {
      // Changes around the keys stepped from, which stay in the log.
      for (const int i : {150, 151, kKeys - 1}) {
        Text key(KeyOf(i));
        int32_t record = 0;
        ASSERT_EQ(QKBTDELETE(writer, key.ref(), &record, &error), QKBT_OK);
        model.erase(KeyOf(i));
      }
      for (const std::string& added : {mid + "zzzzz", mid.substr(0, 8) + "0"}) {
        Text key(added);
        int32_t record = 7000;
        ASSERT_EQ(QKBTINSERT(writer, key.ref(), &record, &error), QKBT_OK);
        model[added] = 7000;
      }
    }
    ASSERT_EQ(QKBTBEGIN(inside, &error), QKBT_OK);
    for (const std::string& from : froms) {
      for (const bool forward : {true, false}) {
        SCOPED_TRACE((forward ? "next from a key of " : "prev from a key of ") +
                     std::to_string(from.size()) + " bytes");
        // The model's answer: the smallest key above, or the largest below.
        auto it = forward ? model.upper_bound(from) : model.lower_bound(from);
        const bool found = forward ? it != model.end() : it != model.begin();
        if (!forward && found) --it;
        for (const int32_t handle : {writer, outside, inside}) {
          SCOPED_TRACE(handle == writer    ? "the writer"
                       : handle == outside ? "a reader"
                                           : "a snapshot");
          Text key(from);
          int32_t record = -1;
          const int32_t status = forward ? QKBTNEXT(handle, key.ref(), &record, &error)
                                         : QKBTPREV(handle, key.ref(), &record, &error);
          ASSERT_EQ(status, found ? QKBT_OK : QKBT_NOT_FOUND);
          EXPECT_EQ(key.str(), found ? it->first : from);
          EXPECT_EQ(record, found ? it->second : -1);
        }
      }
    }
    ASSERT_EQ(QKBTCOMMIT(inside, &error), QKBT_OK);
  }
  QKBTCLOSE(&inside);
  QKBTCLOSE(&outside);
  QKBTCLOSE(&writer);
}

TEST_F(ReadOnlyTest, AReadOnlyHandleReadsAndRefusesToWrite) {
  const std::vector<uint8_t> before = ReadBytes(path_);
  int32_t handle = 0;
  ASSERT_EQ(OpenRead(path_, &handle), QKBT_OK);
  EXPECT_NE(handle, 0);
  Text key(KeyOf(7));
  int32_t record = -1, error = -99;
  EXPECT_EQ(QKBTSEARCH(handle, key.ref(), &record, &error), QKBT_OK);
  EXPECT_EQ(record, 7);
  Text fresh("not there yet");
  record = 1;
  EXPECT_EQ(QKBTINSERT(handle, fresh.ref(), &record, &error), QKBT_READ_ONLY);
  EXPECT_EQ(error, QKBT_READ_ONLY);
  EXPECT_EQ(QKBTSYNC(handle, &error), QKBT_READ_ONLY);
  EXPECT_EQ(QKBTSYNCMODE(handle, QKBT_SYNC_DEFERRED, &error), QKBT_READ_ONLY);
  EXPECT_EQ(QKBTCACHESIZE(handle, 16, &error), QKBT_OK);
  EXPECT_EQ(QKBTSEARCH(handle, fresh.ref(), &record, &error), QKBT_NOT_FOUND);
  EXPECT_EQ(QKBTCLOSE(&handle), QKBT_OK);
  EXPECT_EQ(ReadBytes(path_), before);
}

TEST_F(ReadOnlyTest, OpensOnlyAnExistingIndexOfTheRightWidth) {
  const std::string missing = dir_.File("missing.ndx");
  const std::string empty = dir_.File("empty.ndx");
  qkbt_test::WriteBytes(empty, {});
  struct Case {
    std::string path;
    int32_t width;
    int32_t status;
  };
  const Case cases[] = {
      {path_, 0, QKBT_OK},
      {path_, kWidth, QKBT_OK},
      {path_, kWidth + 1, QKBT_WIDTH_MISMATCH},
      {path_, -1, QKBT_BAD_KEY_WIDTH},
      {path_, QKBT_MAX_KEY_WIDTH + 1, QKBT_BAD_KEY_WIDTH},
      {missing, 0, QKBT_IO_ERROR},
      {missing, kWidth, QKBT_IO_ERROR},
      {empty, 0, QKBT_NOT_AN_INDEX},
      {empty, kWidth, QKBT_NOT_AN_INDEX},
      {"", 0, QKBT_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + ", width " + std::to_string(c.width));
    int32_t handle = -1;
    errno = 0;
    EXPECT_EQ(OpenRead(c.path, &handle, c.width), c.status);
    EXPECT_EQ(handle != 0, c.status == QKBT_OK);
    if (c.status == QKBT_IO_ERROR) {
      EXPECT_EQ(errno, ENOENT) << "the system's reason is left in errno";
    }
    QKBTCLOSE(&handle);
  }
  EXPECT_FALSE(std::filesystem::exists(missing)) << "a read-only open created a file";
  EXPECT_EQ(std::filesystem::file_size(empty), 0u);
}

// The descriptors of this process open on path, with their access mode
// (O_RDONLY, O_WRONLY or O_RDWR), read from /proc.
std::vector<int> AccessModesOf(const std::string& path) {
  std::vector<int> modes;
  const auto target = std::filesystem::canonical(path);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) != target) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string field;
    while (info >> field) {
      if (field == "flags:") {
        std::string octal;
        info >> octal;
        modes.push_back(static_cast<int>(std::stol(octal, nullptr, 8)) & O_ACCMODE);
      }
    }
  }
  return modes;
}

// What a user who may only read sees: a 0444 file in a 0555 folder opens
// for reading, and only for reading; a writer's open is refused with the
// system's reason. As root, permission bits stop nothing, so the part that
// needs them runs in a child process that gives up root first; where that
// is impossible, only the root-proof part runs (the access mode the library
// asked for and that nothing is created or written).
TEST(ReadOnlyFiles, AReadOnlyFileInAReadOnlyFolderIsReadWithoutWriteAccess) {
  TempDir dir;
  const std::string folder = dir.File("ro");
  std::filesystem::create_directory(folder);
  const std::string path = folder + "/BTREE.NDX";
  MakeIndex(path);
  if (::testing::Test::HasFatalFailure()) return;
  const std::vector<uint8_t> before = ReadBytes(path);
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // an unprivileged child must get in

  int32_t handle = 0;
  ASSERT_EQ(OpenRead(path, &handle), QKBT_OK);
  EXPECT_EQ(AccessModesOf(path), std::vector<int>{O_RDONLY});
  EXPECT_EQ(CountBothWays(handle), kKeys);
  QKBTCLOSE(&handle);

  // Without privileges: reading works, writing is refused with the reason.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
    int32_t h = 0, error = 0;
    if (QKBTOPENREAD(Copy(path), 0, &h, &error) != QKBT_OK || CountBothWays(h) != kKeys) _exit(1);
    QKBTCLOSE(&h);
    errno = 0;
    if (QKBTOPEN(Copy(path), kWidth, &h, &error) != QKBT_IO_ERROR) _exit(2);
    if (errno != EACCES) _exit(3);
    // No file in the folder either.
    if (QKBTOPEN(Copy(folder + "/NEW.NDX"), kWidth, &h, &error) != QKBT_IO_ERROR) _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) {
    std::printf(
        "running as root without the right to give it up: only the access mode and "
        "the unchanged bytes were checked\n");
  } else {
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reading failed, 2: a writer got the file, "
                                         "3: no EACCES, 4: a file was created";
  }
  EXPECT_EQ(ReadBytes(path), before);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"BTREE.NDX"}) << "a file appeared in the folder";
  chmod(folder.c_str(), 0755);
}

// A file whose last writer ended without closing has no clean marker; a
// writer's open would sync it before building on it. A reader reads its
// newest whole state and leaves every byte as it was.
TEST(ReadOnlyFiles, AFileWithoutTheCleanMarkerIsReadWithoutAByteChanged) {
  TempDir dir;
  const std::string path = dir.File("BTREE.NDX");
  MakeIndex(path, /*leave_unclean=*/true);
  if (::testing::Test::HasFatalFailure()) return;
  const std::vector<uint8_t> before = ReadBytes(path);
  struct stat st_before;
  ASSERT_EQ(stat(path.c_str(), &st_before), 0);
  for (int round = 0; round < 2; ++round) {
    int32_t handle = 0;
    ASSERT_EQ(OpenRead(path, &handle), QKBT_OK);
    EXPECT_EQ(CountBothWays(handle), kKeys);
    EXPECT_EQ(QKBTCLOSE(&handle), QKBT_OK);
  }
  EXPECT_EQ(ReadBytes(path), before);
  struct stat st_after;
  ASSERT_EQ(stat(path.c_str(), &st_after), 0);
  EXPECT_EQ(st_after.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
  EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
}

// A creating open whose first write fails (here: the file size limit, as a
// full disk would) removes the file it created, so the next run does not
// take an empty file for an existing index. A file that was there before
// is never removed, and goes back to its old length even when the write got
// part of the page in (a limit of 50 bytes), so the next open creates the
// index in it rather than refusing it as damaged.
TEST(FailedCreation, RemovesTheFileItCreatedAndCutsAnyOtherBack) {
  for (const rlim_t limit : {rlim_t{0}, rlim_t{50}}) {
    SCOPED_TRACE("file size limit " + std::to_string(limit));
    TempDir dir;
    const std::string fresh = dir.File("NEW.NDX");
    const std::string existing = dir.File("EMPTY.NDX");
    qkbt_test::WriteBytes(existing, {});
    for (const std::string& path : {fresh, existing}) {
      SCOPED_TRACE(path);
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
        const rlimit rl{limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(10);
        int32_t handle = 0, error = 0;
        errno = 0;
        if (QKBTOPEN(Copy(path), kWidth, &handle, &error) != QKBT_IO_ERROR) _exit(1);
        _exit(errno == EFBIG ? 0 : 2);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the open did not fail, 2: errno is not EFBIG";
    }
    EXPECT_FALSE(std::filesystem::exists(fresh)) << "the created file was left behind";
    ASSERT_TRUE(std::filesystem::exists(existing)) << "a file that was there was removed";
    EXPECT_EQ(std::filesystem::file_size(existing), 0u) << "the failed creation left bytes";
    // The next open creates the index as usual, in either file.
    for (const std::string& path : {fresh, existing}) {
      int32_t handle = 0;
      ASSERT_EQ(OpenWrite(path, &handle), QKBT_OK) << path;
      QKBTCLOSE(&handle);
    }
  }
}

}  // namespace
