// A file cut short by a program that ignores the lock (truncate(2) on the
// name), with both read paths: pages read in place through the mapping, and
// positioned reads (a file layer that cannot map, as QKBTREE_MAPPED_READS=0
// gives). The cut is found at open and at a writer's next commit, which is
// then refused, and the pages cut off are then reported, never read; with
// positioned reads a reader that goes on reading also gets statuses only.
// With the mapping, a page cut off and read in place before the next commit
// raises SIGBUS, which a child process shows.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "env.h"
#include "fault_env.h"
#include "test_util.h"
#include "tree.h"

namespace {

using qkbt::Cause;
using qkbt::DefaultEnv;
using qkbt::Entry;
using qkbt::Env;
using qkbt::File;
using qkbt::FileView;
using qkbt::FileWrapper;
using qkbt::OpenMode;
using qkbt::Status;
using qkbt::Tree;
using qkbt::WritableFileView;

// The system's files without mappings: every page is read with ReadAt.
class UnmappedFile final : public FileWrapper {
 public:
  explicit UnmappedFile(std::unique_ptr<File> file) : FileWrapper(std::move(file)) {}
  std::unique_ptr<FileView> Map(uint64_t, uint64_t) override { return nullptr; }
  std::unique_ptr<WritableFileView> MapWritable(uint64_t, uint64_t) override { return nullptr; }
};

class UnmappedEnv final : public Env {
 public:
  bool Exists(const std::string& path) override { return DefaultEnv()->Exists(path); }
  Status OpenLocked(const std::string& path, OpenMode mode, std::unique_ptr<File>* file,
                    bool* created, Cause* cause) override {
    std::unique_ptr<File> real;
    Status s = DefaultEnv()->OpenLocked(path, mode, &real, created, cause);
    if (s == Status::kOk) *file = std::make_unique<UnmappedFile>(std::move(real));
    return s;
  }
  Status SyncParentDirectory(const std::string& path, Cause* cause) override {
    return DefaultEnv()->SyncParentDirectory(path, cause);
  }
};

constexpr int32_t kWidth = 16;
constexpr int kKeys = 4000;  // a tree of two levels, about 30 pages

std::string KeyOf(int i) { return "key " + std::to_string(1000000 + i * 7919 % kKeys); }

// Whether a status is what a read of a cut-short file may give.
bool Acceptable(Status s) {
  return s == Status::kOk || s == Status::kNotFound || s == Status::kCorrupt ||
         s == Status::kIoError;
}

class TruncationTest : public ::testing::TestWithParam<bool> {
 protected:
  bool mapped() const { return GetParam(); }
  Env* env() { return mapped() ? DefaultEnv() : &unmapped_; }

  // An index of kKeys keys, inserted in deferred mode and synced, then one
  // more key in a commit of its own; left open when tree is given.
  void MakeIndex(std::unique_ptr<Tree>* tree = nullptr) {
    std::unique_ptr<Tree> t;
    ASSERT_EQ(Tree::Open(env(), path_, kWidth, &t), Status::kOk);
    t->SetSyncEachChange(false);
    for (int i = 1; i < kKeys; ++i) {
      ASSERT_EQ(t->Insert(KeyOf(i), static_cast<uint32_t>(i)), Status::kOk);
    }
    ASSERT_EQ(t->Sync(), Status::kOk);
    t->SetSyncEachChange(true);
    ASSERT_EQ(t->Insert(KeyOf(0), 0), Status::kOk);
    if (tree != nullptr) {
      *tree = std::move(t);
    } else {
      ASSERT_EQ(t->Close(), Status::kOk);
    }
  }
  uint64_t Size() const { return std::filesystem::file_size(path_); }
  // What a program that ignores the lock does.
  void CutToHalf() {
    std::filesystem::resize_file(path_, Size() / 2 / qkbt::kPageSize * qkbt::kPageSize);
  }
  // Searches every key and walks the whole index: only statuses come back,
  // and some of the index is reported as lost.
  void ReadEverything(Tree* tree) {
    int lost = 0;
    for (int i = 0; i < kKeys; ++i) {
      uint32_t record = 0;
      const Status s = tree->Search(KeyOf(i), &record);
      ASSERT_TRUE(Acceptable(s)) << static_cast<int>(s);
      if (s == Status::kOk) {
        EXPECT_EQ(record, static_cast<uint32_t>(i));
      } else {
        ++lost;
      }
    }
    EXPECT_GT(lost, 0);
    Entry entry;
    Status s = tree->First(&entry);
    for (int steps = 0; s == Status::kOk && steps <= kKeys; ++steps) {
      s = tree->Next(entry.key, &entry);
    }
    EXPECT_TRUE(Acceptable(s)) << static_cast<int>(s);
  }

  qkbt_test::TempDir dir_;
  const std::string path_ = dir_.File("cut.ndx");
  UnmappedEnv unmapped_;
};

TEST_P(TruncationTest, CutBeforeOpenIsRefusedAndLeftAlone) {
  MakeIndex();
  CutToHalf();
  const uint64_t size = Size();
  std::unique_ptr<Tree> tree;
  EXPECT_EQ(Tree::OpenRead(env(), path_, kWidth, &tree), Status::kCorrupt);
  EXPECT_EQ(Tree::Open(env(), path_, kWidth, &tree), Status::kCorrupt);
  EXPECT_EQ(Size(), size);
}

TEST_P(TruncationTest, CutUnderAWriterStopsItsNextCommit) {
  std::unique_ptr<Tree> tree;
  MakeIndex(&tree);
  tree->SetCachePages(1);  // reads go to the file, not to the pages this writer built
  CutToHalf();
  const uint64_t size = Size();
  // The clean marker's meta write is refused: no meta names pages that are
  // gone.
  EXPECT_EQ(tree->Sync(), Status::kIoError);
  ReadEverything(tree.get());
  EXPECT_NE(tree->Insert("after the cut", 1), Status::kOk);
  tree->Close();
  EXPECT_EQ(Size(), size);
}

// Whether this build and run read pages through the mapping: the build's
// switch (QKBTREE_MAPPED_READS=OFF) and the environment variable of the
// same name turn it off.
bool MappingInEffect() {
#ifdef QKBTREE_NO_MAPPED_READS
  return false;
#else
  const char* setting = std::getenv("QKBTREE_MAPPED_READS");
  return setting == nullptr || std::strcmp(setting, "0") != 0;
#endif
}

// A reader that goes on reading after the cut: with positioned reads it gets
// statuses only; through the mapping, a page cut off faults and the process
// gets SIGBUS (the fault is not turned into a status: see
// qkbtree/doc/design.md, "Mappings"), which runs here in a child process.
TEST_P(TruncationTest, CutUnderAReaderGivesStatusesOrFaultsWhenMapped) {
  MakeIndex();
  std::unique_ptr<Tree> tree;
  ASSERT_EQ(Tree::OpenRead(env(), path_, kWidth, &tree), Status::kOk);
  uint32_t record = 0;
  ASSERT_EQ(tree->Search(KeyOf(0), &record), Status::kOk);
  if (!mapped() || !MappingInEffect()) {
    CutToHalf();
    ReadEverything(tree.get());
    EXPECT_EQ(tree->Close(), Status::kOk);
    return;
  }
  // AddressSanitizer reports the fault itself and exits with 1.
  const auto faulted = [](int status) {
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) ||
           (qkbt_test::kSanitizedBuild && WIFEXITED(status) && WEXITSTATUS(status) == 1);
  };
  EXPECT_EXIT(
      {
        CutToHalf();
        ReadEverything(tree.get());
        std::_Exit(0);
      },
      faulted, "");
  tree->Close();
}

INSTANTIATE_TEST_SUITE_P(ReadPaths, TruncationTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? std::string("Mapped") : std::string("Positioned");
                         });

}  // namespace
