// The locks that let one writer and any number of readers share a file, on
// real files through the POSIX file layer: which opens and whole-file locks
// each set of holders lets through, held in this process and in another,
// and the probe of readers' snapshot bytes. A conflict missing here lets
// two writers or an old-format converter in beside readers; an extra one
// keeps readers out.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "env.h"
#include "forked_child.h"
#include "test_util.h"

namespace qkbt {
namespace {

using namespace std::chrono_literals;
using qkbt_test::BytePipe;
using qkbt_test::ForkedChild;

// How a holder has the file.
enum class Holder {
  kWriter,     // a writer's open
  kReader,     // a reader's open
  kWholeFile,  // a writer's open that then took the whole file (a converter)
};

// What the test then asks for.
enum class Request {
  kWriter,        // OpenLocked(kReadWrite)
  kCreate,        // OpenLocked(kCreate) of the existing file
  kReader,        // OpenLocked(kReadOnly)
  kWholeFile,     // a writer's open, then LockWholeFile
  kRawExclusive,  // flock(LOCK_EX | LOCK_NB) on a descriptor of its own, as an old build's writer
};

Status Open(const std::string& path, OpenMode mode, std::unique_ptr<File>* file) {
  bool created = false;
  Cause cause;
  return DefaultEnv()->OpenLocked(path, mode, file, &created, &cause);
}

Status Take(const std::string& path, Holder holder, std::unique_ptr<File>* file) {
  const Status s =
      Open(path, holder == Holder::kReader ? OpenMode::kReadOnly : OpenMode::kReadWrite, file);
  if (s != Status::kOk || holder != Holder::kWholeFile) return s;
  return (*file)->LockWholeFile();
}

// Makes request against path; kOk when granted (and let go again), kInUse
// when refused.
Status Ask(const std::string& path, Request request) {
  std::unique_ptr<File> file;
  switch (request) {
    case Request::kWriter:
      return Open(path, OpenMode::kReadWrite, &file);
    case Request::kCreate:
      return Open(path, OpenMode::kCreate, &file);
    case Request::kReader:
      return Open(path, OpenMode::kReadOnly, &file);
    case Request::kWholeFile: {
      const Status s = Open(path, OpenMode::kReadWrite, &file);
      return s == Status::kOk ? file->LockWholeFile() : s;
    }
    case Request::kRawExclusive: {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return Status::kIoError;
      const int rc = ::flock(fd, LOCK_EX | LOCK_NB);
      const int error = errno;
      ::close(fd);
      if (rc == 0) return Status::kOk;
      return error == EWOULDBLOCK ? Status::kInUse : Status::kIoError;
    }
  }
  return Status::kIoError;
}

// Where the holders live.
enum class Place { kThisProcess, kChildProcess };

const char* PlaceName(Place place) {
  return place == Place::kThisProcess ? "held in this process" : "held in a child process";
}

// A child process that opens a set of holders on path, reports, and keeps
// them until told to end (or killed). Its report: 'r' when every holder
// was granted, 'x' otherwise. Given snapshots, the one reader among the
// holders also holds those txns' bytes; on 'u' it lets go of them and
// reports 'r' again.
class HolderProcess {
 public:
  HolderProcess(const std::string& path, const std::vector<Holder>& holders,
                const std::vector<uint64_t>& snapshots = {})
      : child_([&] { return Run(path, holders, snapshots); }) {}
  ~HolderProcess() { End(); }

  bool Ready() { return report_.Receive(20s) == 'r'; }
  bool Unhold() { return command_.Send('u') && Ready(); }
  void End() {
    command_.Send('q');
    if (!child_.Wait(20s)) child_.Kill();
  }
  void Kill() { child_.Kill(); }

 private:
  int Run(const std::string& path, const std::vector<Holder>& holders,
          const std::vector<uint64_t>& snapshots) {
    std::vector<std::unique_ptr<File>> files(holders.size());
    bool ok = true;
    File* reader = nullptr;
    for (size_t i = 0; i < holders.size(); ++i) {
      ok = ok && Take(path, holders[i], &files[i]) == Status::kOk;
      if (ok && holders[i] == Holder::kReader) reader = files[i].get();
    }
    for (uint64_t txn : snapshots)
      ok = ok && reader != nullptr && reader->HoldSnapshot(txn) == Status::kOk;
    report_.Send(ok ? 'r' : 'x');
    for (;;) {
      const std::optional<char> command = command_.Receive(60s);
      if (command != 'u') return 0;
      for (uint64_t txn : snapshots) reader->ReleaseSnapshot(txn);
      report_.Send('r');
    }
  }

  // Declared before child_: the child uses them from its first moment.
  BytePipe report_, command_;
  ForkedChild child_;
};

class LockLayout : public ::testing::Test {
 protected:
  void SetUp() override { qkbt_test::WriteBytes(path_, std::vector<uint8_t>(8192, 0)); }
  qkbt_test::TempDir dir_;
  std::string path_ = dir_.File("LOCKS.NDX");
};

TEST_F(LockLayout, EachHolderLetsThroughWhatItShould) {
  struct Case {
    const char* what;
    std::vector<Holder> holders;
    Request request;
    Status expected;
  };
  const Case cases[] = {
      {"a second writer", {Holder::kWriter}, Request::kWriter, Status::kInUse},
      {"a second writer, creating", {Holder::kWriter}, Request::kCreate, Status::kInUse},
      {"a second writer beside readers",
       {Holder::kReader, Holder::kWriter},
       Request::kWriter,
       Status::kInUse},
      {"a reader beside a writer", {Holder::kWriter}, Request::kReader, Status::kOk},
      {"a reader beside a writer and a reader",
       {Holder::kWriter, Holder::kReader},
       Request::kReader,
       Status::kOk},
      {"a writer beside readers",
       {Holder::kReader, Holder::kReader},
       Request::kWriter,
       Status::kOk},
      {"the whole file, a reader open", {Holder::kReader}, Request::kWholeFile, Status::kInUse},
      {"the whole file, nothing open", {}, Request::kWholeFile, Status::kOk},
      {"a reader against the whole file's holder",
       {Holder::kWholeFile},
       Request::kReader,
       Status::kInUse},
      {"a writer against the whole file's holder",
       {Holder::kWholeFile},
       Request::kWriter,
       Status::kInUse},
      {"an old build's writer, a reader open",
       {Holder::kReader},
       Request::kRawExclusive,
       Status::kInUse},
      {"an old build's writer, a writer open",
       {Holder::kWriter},
       Request::kRawExclusive,
       Status::kInUse},
      {"an old build's writer, nothing open", {}, Request::kRawExclusive, Status::kOk},
  };
  for (Place place : {Place::kThisProcess, Place::kChildProcess}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + PlaceName(place));
      {
        std::vector<std::unique_ptr<File>> here(c.holders.size());
        std::unique_ptr<HolderProcess> child;
        if (place == Place::kThisProcess) {
          for (size_t i = 0; i < c.holders.size(); ++i) {
            ASSERT_EQ(Take(path_, c.holders[i], &here[i]), Status::kOk) << "holder " << i;
          }
        } else {
          child = std::make_unique<HolderProcess>(path_, c.holders);
          ASSERT_TRUE(child->Ready()) << "the child could not take its holders";
        }
        EXPECT_EQ(Ask(path_, c.request), c.expected);
        // A refused request takes nothing away from the holders: asked
        // again, it gets the same answer.
        EXPECT_EQ(Ask(path_, c.request), c.expected) << "asked again";
      }
      // Every holder gone: nothing of theirs, or of the request, stays.
      EXPECT_EQ(Ask(path_, Request::kWholeFile), Status::kOk) << "a lock outlived its holder";
    }
  }
}

// The writer probes readers' snapshot bytes before it reuses pages or cuts
// the file. Probes of held bytes, free bytes and ranges around them, with
// the bytes held by another handle of this process and by another process.
TEST_F(LockLayout, TheProbeFindsExactlyTheSnapshotsHeld) {
  constexpr uint64_t kFar = uint64_t{1} << 40;
  struct Case {
    const char* what;
    std::vector<uint64_t> held;
    uint64_t first, last;
    bool expected;
  };
  const Case cases[] = {
      {"the held byte", {5}, 5, 5, true},
      {"a range around it", {5}, 0, 100, true},
      {"the range below it", {5}, 0, 4, false},
      {"the range above it", {5}, 6, kFar, false},
      {"txn 0", {0}, 0, 0, true},
      {"a far txn", {kFar}, kFar - 1, kFar + 1, true},
      {"below a far txn", {kFar}, 0, kFar - 1, false},
      {"the gap between two held", {3, 9}, 4, 8, false},
      {"a range reaching one of two", {3, 9}, 4, 9, true},
      {"nothing held", {}, 0, kFar, false},
  };
  for (Place place : {Place::kThisProcess, Place::kChildProcess}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + PlaceName(place));
      std::unique_ptr<File> reader;
      std::unique_ptr<HolderProcess> child;
      if (place == Place::kThisProcess) {
        ASSERT_EQ(Take(path_, Holder::kReader, &reader), Status::kOk);
        for (uint64_t txn : c.held) ASSERT_EQ(reader->HoldSnapshot(txn), Status::kOk);
      } else {
        child =
            std::make_unique<HolderProcess>(path_, std::vector<Holder>{Holder::kReader}, c.held);
        ASSERT_TRUE(child->Ready());
      }
      std::unique_ptr<File> writer;
      ASSERT_EQ(Take(path_, Holder::kWriter, &writer), Status::kOk);
      EXPECT_EQ(writer->SnapshotsHeld(c.first, c.last), c.expected);
      if (reader != nullptr) {
        EXPECT_FALSE(reader->SnapshotsHeld(c.first, c.last)) << "a handle found its own bytes";
        for (uint64_t txn : c.held) reader->ReleaseSnapshot(txn);
      } else {
        ASSERT_TRUE(child->Unhold());
      }
      EXPECT_FALSE(writer->SnapshotsHeld(c.first, c.last)) << "released, still found";
    }
  }
}

// Readers share a snapshot's byte: it is held while any of them holds it.
// A reader process that dies holding bytes (SIGKILL: it lets go of
// nothing itself) leaves them free, and a reader that closes without
// releasing does too.
TEST_F(LockLayout, ASnapshotByteIsFreeOnlyWhenNoReaderHoldsIt) {
  std::unique_ptr<File> writer, first, second;
  ASSERT_EQ(Take(path_, Holder::kWriter, &writer), Status::kOk);
  ASSERT_EQ(Take(path_, Holder::kReader, &first), Status::kOk);
  ASSERT_EQ(Take(path_, Holder::kReader, &second), Status::kOk);
  ASSERT_EQ(first->HoldSnapshot(7), Status::kOk);
  ASSERT_EQ(second->HoldSnapshot(7), Status::kOk) << "readers share a byte";
  first->ReleaseSnapshot(7);
  EXPECT_TRUE(writer->SnapshotsHeld(7, 7)) << "one reader let go of another's byte";
  // Moving on to a newer state: the old byte goes, the new one is held.
  ASSERT_EQ(second->HoldSnapshot(8), Status::kOk);
  second->ReleaseSnapshot(7);
  EXPECT_FALSE(writer->SnapshotsHeld(7, 7));
  EXPECT_TRUE(writer->SnapshotsHeld(7, 8));
  second.reset();
  EXPECT_FALSE(writer->SnapshotsHeld(0, 100)) << "a closed reader's byte is still held";

  HolderProcess holder(path_, {Holder::kReader}, {11, 12});
  ASSERT_TRUE(holder.Ready());
  EXPECT_TRUE(writer->SnapshotsHeld(11, 11));
  EXPECT_TRUE(writer->SnapshotsHeld(12, 12));
  holder.Kill();
  EXPECT_FALSE(writer->SnapshotsHeld(0, 100)) << "a killed reader's bytes are still held";
  // The writer's own byte is not a snapshot, and holding it does not
  // stop another writer's probe after this one goes.
  writer.reset();
  ASSERT_EQ(Take(path_, Holder::kWriter, &writer), Status::kOk);
  EXPECT_FALSE(writer->SnapshotsHeld(0, uint64_t{1} << 40));
}

}  // namespace
}  // namespace qkbt
