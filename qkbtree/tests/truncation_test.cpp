// A file cut short by a program that ignores the lock (truncate(2) on the
// name), with both read paths: pages read in place through the mapping, and
// positioned reads (a file layer that cannot map, as QKBTREE_MAPPED_READS=0
// gives). The cut is found at open and at a writer's next commit, which is
// then refused, and the pages cut off are then reported, never read; with
// positioned reads a reader that goes on reading also gets statuses only.
// With the mapping, a page cut off and read in place before the next commit
// raises SIGBUS, which a child process shows.
//
// Also the library's own cuts beside a reader in the same process, ordered
// by a file layer that runs the writer's work at the reader's first read
// of the file after a given moment: they never make the reader fault, nor
// read a page the writer reused.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "env.h"
#include "fault_env.h"
#include "forked_child.h"
#include "test_util.h"
#include "tree.h"
#include "wrapping_env.h"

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

class UnmappedEnv final : public qkbt_test::WrappingEnv {
  std::unique_ptr<File> Wrap(std::unique_ptr<File> file) override {
    return std::make_unique<UnmappedFile>(std::move(file));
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

// The system's files, running a hook once at the first read of the file
// past its meta slots, or the first mapping of it, after the hook was set:
// the moment a reader has looked at the meta records and goes on to read
// what they name. While refuse_maps is set (and no hook), the file cannot
// be mapped, as when the system refuses: pages are read with ReadAt, and
// what the handle mapped before stays as it was. hold_hook runs once at
// the next snapshot lock asked for, before it is taken: the moment a
// reader has looked at the published states and announces the one it
// chose.
class HookedEnv final : public qkbt_test::WrappingEnv {
 public:
  std::function<void()> hook;
  std::function<void()> hold_hook;
  bool refuse_maps = false;

  std::unique_ptr<File> Wrap(std::unique_ptr<File> file) override {
    return std::make_unique<HookedFile>(std::move(file), this);
  }

 private:
  class HookedFile final : public FileWrapper {
   public:
    HookedFile(std::unique_ptr<File> file, HookedEnv* env)
        : FileWrapper(std::move(file)), env_(env) {}
    Status ReadAt(uint64_t offset, uint8_t* buf, size_t n, size_t* read) override {
      if (offset >= 2 * qkbt::kPageSize) Run();
      return FileWrapper::ReadAt(offset, buf, n, read);
    }
    std::unique_ptr<FileView> Map(uint64_t size, uint64_t reserve) override {
      if (!Run() && env_->refuse_maps) return nullptr;
      return FileWrapper::Map(size, reserve);
    }
    Status HoldSnapshot(uint64_t txn) override {
      if (env_->hold_hook) std::exchange(env_->hold_hook, nullptr)();
      return FileWrapper::HoldSnapshot(txn);
    }

   private:
    bool Run() {
      if (!env_->hook) return false;
      std::exchange(env_->hook, nullptr)();
      return true;
    }
    HookedEnv* env_;
  };
};

// Whether tree holds exactly keys [0, kKeys) that kept, key i with record
// base + i: every key searched, and a walk that meets as many.
template <typename Kept>
bool HoldsExactly(Tree* tree, int base, Kept kept) {
  int count = 0;
  for (int i = 0; i < kKeys; ++i) {
    uint32_t record = 0;
    const Status s = tree->Search(KeyOf(i), &record);
    if (s != (kept(i) ? Status::kOk : Status::kNotFound)) return false;
    if (s == Status::kOk && record != static_cast<uint32_t>(base + i)) return false;
    count += kept(i) ? 1 : 0;
  }
  Entry entry;
  Status s = tree->First(&entry);
  for (; s == Status::kOk; s = tree->Next(entry.key, &entry)) --count;
  return s == Status::kNotFound && count == 0;
}

// Runs body in a child process: a fault (SIGBUS, or AddressSanitizer's
// report of it, which ends the process with 1) fails the test instead of
// ending it; body's other failures are its exit codes from 2 on.
void ExpectInChild(const std::function<int()>& body) {
  qkbt_test::ForkedChild child(body);
  child.Wait(std::chrono::minutes(5));
  EXPECT_FALSE(child.KilledBy(SIGBUS)) << "the reader faulted";
  EXPECT_TRUE(child.Succeeded()) << child.Outcome()
                                 << " (1: a fault under a sanitizer; from 2: see the test)";
  if (child.running()) child.Kill();
}

bool KeepTenth(int i) { return i % 10 == 0; }

// The writer's changes in the window a hook opens, in deferred mode and
// each batch ended by a sync: every key's record moved up by kKeys (a
// fold, which may reuse pages no reader announced), and nine keys in ten
// deleted (a fold and a compaction, which cuts the file's free tail).
// false when a change or the sync failed; the other changes are made.
bool UpdateEveryKeyAndSync(Tree* writer) {
  writer->SetSyncEachChange(false);
  bool ok = true;
  for (int i = 0; i < kKeys; ++i) {
    ok = writer->Update(KeyOf(i), static_cast<uint32_t>(kKeys + i)) == Status::kOk && ok;
  }
  return writer->Sync() == Status::kOk && ok;
}

bool KeepATenthAndSync(Tree* writer) {
  writer->SetSyncEachChange(false);
  bool ok = true;
  uint32_t record = 0;
  for (int i = 0; i < kKeys; ++i) {
    ok = (KeepTenth(i) || writer->Delete(KeyOf(i), &record) == Status::kOk) && ok;
  }
  return writer->Sync() == Status::kOk && ok;
}

// A reader whose snapshot ended holds no state. The writer's newest state
// has a log (a durable change) whose header lies past what the reader has
// mapped (the reader took that state while the file could not be mapped);
// between the reader's look at the meta records and its read of
// that header, the writer deletes nine keys in ten and syncs, which
// compacts the file and cuts its free tail below the header. The reader's
// call then reads the writer's new state, without a fault.
TEST(ReadersBesideTheWritersCut, AReaderWithoutASnapshotReadsAfterTheCut) {
  qkbt_test::TempDir dir;
  const std::string path = dir.File("shrinks.ndx");
  ExpectInChild([&] {
    HookedEnv env;
    std::unique_ptr<Tree> writer, reader;
    uint32_t record = 0;
    if (Tree::Open(DefaultEnv(), path, kWidth, &writer) != Status::kOk) return 2;
    if (writer->Insert(KeyOf(0), 0) != Status::kOk) return 3;
    // The reader maps the file while it is small.
    if (Tree::OpenRead(&env, path, kWidth, &reader) != Status::kOk) return 4;
    if (reader->Search(KeyOf(0), &record) != Status::kOk) return 5;
    writer->SetSyncEachChange(false);
    for (int i = 1; i < kKeys - 1; ++i) {
      if (writer->Insert(KeyOf(i), static_cast<uint32_t>(i)) != Status::kOk) return 6;
    }
    if (writer->Sync() != Status::kOk) return 6;
    writer->SetSyncEachChange(true);
    if (writer->Insert(KeyOf(kKeys - 1), kKeys - 1) != Status::kOk) return 6;
    const uint64_t grown = std::filesystem::file_size(path);
    // The reader takes that state in a snapshot and ends it, mapping none
    // of the pages it gained.
    env.refuse_maps = true;
    if (reader->Begin() != Status::kOk || reader->Commit() != Status::kOk) return 7;
    env.refuse_maps = false;
    int hook_status = 0;
    env.hook = [&] {
      if (!KeepATenthAndSync(writer.get())) hook_status = 8;
      // The cut takes pages of the state the reader looked at.
      if (std::filesystem::file_size(path) > grown / 2) hook_status = 9;
    };
    if (reader->Search(KeyOf(10), &record) != Status::kOk || record != 10) return 10;
    if (env.hook || hook_status != 0) return env.hook ? 11 : hook_status;
    if (!HoldsExactly(reader.get(), 0, KeepTenth)) return 12;
    if (writer->Close() != Status::kOk || reader->Close() != Status::kOk) return 13;
    return 0;
  });
}

// A reader opening with no writer beside it, and a writer that opens once
// the reader has looked at the meta records, before it reads the state
// they name: it gives every key a new record and syncs, deletes nine keys
// in ten and syncs (two folds, which may reuse that state's pages, and a
// compaction that cuts the file's free tail), and closes, or stays. The
// reader's open succeeds, and it reads the writer's last state.
TEST(ReadersBesideTheWritersCut, AReaderOpeningBesideAWriterThatFoldsAndCutsReadsRight) {
  for (const bool closes : {true, false}) {
    SCOPED_TRACE(closes ? "the writer closes" : "the writer stays");
    qkbt_test::TempDir dir;
    const std::string path = dir.File("opened.ndx");
    ExpectInChild([&] {
      std::unique_ptr<Tree> writer, reader;
      if (Tree::Open(DefaultEnv(), path, kWidth, &writer) != Status::kOk) return 2;
      writer->SetSyncEachChange(false);
      for (int i = 0; i < kKeys; ++i) {
        if (writer->Insert(KeyOf(i), static_cast<uint32_t>(i)) != Status::kOk) return 3;
      }
      if (writer->Close() != Status::kOk) return 3;
      HookedEnv env;
      int hook_status = 0;
      env.hook = [&] {
        if (Tree::Open(DefaultEnv(), path, kWidth, &writer) != Status::kOk) {
          hook_status = 4;
          return;
        }
        if (!UpdateEveryKeyAndSync(writer.get())) hook_status = 5;
        if (!KeepATenthAndSync(writer.get())) hook_status = 6;
        if (closes && writer->Close() != Status::kOk) hook_status = 7;
      };
      const Status opened = Tree::OpenRead(&env, path, kWidth, &reader);
      if (env.hook || hook_status != 0) return env.hook ? 8 : hook_status;
      if (opened != Status::kOk) return 10 + static_cast<int>(opened);
      if (!HoldsExactly(reader.get(), kKeys, KeepTenth)) return 9;
      if (!closes && writer->Close() != Status::kOk) return 7;
      return reader->Close() == Status::kOk ? 0 : 9;
    });
  }
}

// A writer killed after a fold it never synced leaves a newest state that
// no writer published. A reader opening with no writer beside it takes
// that state, and holds it no more once its snapshot ends. Its next call
// finds only an older state published, keeps its own and announces it
// again; between that look and the lock, a writer opens, gives every key a
// new record and syncs, deletes nine keys in ten and syncs (two folds,
// which may reuse the reader's state's pages, and a compaction that cuts
// the file's free tail), and closes, or stays. The reader's call and the
// next ones read the writer's last state, without a fault.
TEST(ReadersBesideTheWritersCut, AReaderAnnouncingItsStateAgainReadsRight) {
  for (const bool closes : {true, false}) {
    SCOPED_TRACE(closes ? "the writer closes" : "the writer stays");
    qkbt_test::TempDir dir;
    const std::string path = dir.File("kept.ndx");
    ExpectInChild([&] {
      qkbt_test::ForkedChild killed([&] {
        std::unique_ptr<Tree> writer;
        if (Tree::Open(DefaultEnv(), path, kWidth, &writer) != Status::kOk) return 2;
        writer->SetSyncEachChange(false);
        for (int i = 0; i < kKeys; ++i) {
          if (writer->Insert(KeyOf(i), static_cast<uint32_t>(i)) != Status::kOk) return 3;
        }
        if (writer->Sync() != Status::kOk) return 4;
        // More records than the log holds: a fold, and records after it.
        for (int i = 0; i < kKeys / 4; ++i) {
          if (writer->Update(KeyOf(i), static_cast<uint32_t>(2 * kKeys + i)) != Status::kOk) {
            return 5;
          }
        }
        ::kill(::getpid(), SIGKILL);
        return 6;
      });
      killed.Wait(std::chrono::minutes(2));
      if (!killed.KilledBy(SIGKILL)) return 2;
      HookedEnv env;
      std::unique_ptr<Tree> writer, reader;
      uint32_t record = 0;
      if (Tree::OpenRead(&env, path, kWidth, &reader) != Status::kOk) return 3;
      // The killed writer's last state, newer than the synced one.
      if (reader->Search(KeyOf(0), &record) != Status::kOk || record != 2 * kKeys) return 4;
      if (reader->Begin() != Status::kOk || reader->Commit() != Status::kOk) return 5;
      const uint64_t size = std::filesystem::file_size(path);
      int hook_status = 0;
      env.hold_hook = [&] {
        if (Tree::Open(DefaultEnv(), path, kWidth, &writer) != Status::kOk) {
          hook_status = 6;
          return;
        }
        if (!UpdateEveryKeyAndSync(writer.get())) hook_status = 7;
        if (!KeepATenthAndSync(writer.get())) hook_status = 8;
        // The cut takes pages of the state the reader announces.
        if (std::filesystem::file_size(path) > size / 2) hook_status = 9;
        if (closes && writer->Close() != Status::kOk) hook_status = 10;
      };
      const Status found = reader->Search(KeyOf(10), &record);
      if (env.hold_hook || hook_status != 0) return env.hold_hook ? 11 : hook_status;
      if (found != Status::kOk) return 20 + static_cast<int>(found);
      if (record != kKeys + 10) return 12;
      if (!HoldsExactly(reader.get(), kKeys, KeepTenth)) return 13;
      if (!closes && writer->Close() != Status::kOk) return 14;
      return reader->Close() == Status::kOk ? 0 : 14;
    });
  }
}

}  // namespace
