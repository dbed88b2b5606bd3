// The POSIX file layer's open when memory runs out: each allocation that an
// open makes is made to fail in turn, and every such open must report
// kNoMemory and leave no descriptor open and no lock held.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "env.h"
#include "failing_allocator.h"
#include "test_util.h"

namespace {

using qkbt::Cause;
using qkbt::DefaultEnv;
using qkbt::File;
using qkbt::OpenMode;
using qkbt::Status;

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// Opens path as mode says with the countdown-th allocation failing; whether
// it failed, and the status (kNoMemory also for an exception that escaped,
// which is then a failure of its own).
Status OpenFailingAt(const std::string& path, OpenMode mode, long countdown, bool* fired) {
  std::unique_ptr<File> file;
  bool created = false;
  Cause cause;
  Status s = Status::kNoMemory;
  qkbt_test::FailAllocationAfter(countdown);
  try {
    s = DefaultEnv()->OpenLocked(path, mode, &file, &created, &cause);
  } catch (const std::bad_alloc&) {
    ADD_FAILURE() << "the open let an allocation failure escape";
  }
  *fired = qkbt_test::DisarmAllocationFailure();
  return s;
}

TEST(EnvOpen, AnAllocationFailingInsideAnOpenLeaksNoDescriptorAndNoLock) {
  qkbt_test::TempDir dir;
  // Longer than any string kept without an allocation of its own.
  const std::string existing = dir.File(std::string(60, 'E') + ".NDX");
  const std::string missing = dir.File(std::string(60, 'M') + ".NDX");
  qkbt_test::WriteBytes(existing, {1, 2, 3});
  struct Case {
    const char* what;
    const std::string& path;
    OpenMode mode;
  };
  const Case cases[] = {{"read-write", existing, OpenMode::kReadWrite},
                        {"read-only", existing, OpenMode::kReadOnly},
                        {"create", missing, OpenMode::kCreate}};
  for (const Case& c : cases) {
    long countdown = 1;
    for (;; ++countdown) {
      SCOPED_TRACE(std::string(c.what) + ", allocation " + std::to_string(countdown));
      const size_t before = OpenDescriptors();
      bool fired = false;
      const Status s = OpenFailingAt(c.path, c.mode, countdown, &fired);
      if (!fired) {
        EXPECT_EQ(s, Status::kOk);  // every allocation the open makes has been failed
        break;
      }
      EXPECT_EQ(s, Status::kNoMemory);
      EXPECT_EQ(OpenDescriptors(), before) << "a descriptor was left open";
      // Nothing of the failed open holds the file: a writer may take it.
      std::unique_ptr<File> writer;
      bool created = false;
      Cause cause;
      EXPECT_EQ(DefaultEnv()->OpenLocked(c.path, OpenMode::kCreate, &writer, &created, &cause),
                Status::kOk);
      writer.reset();
      if (c.mode == OpenMode::kCreate) std::filesystem::remove(c.path);
    }
    EXPECT_GT(countdown, 1) << c.what << ": the open allocates nothing, so nothing was tested";
  }
}

}  // namespace
