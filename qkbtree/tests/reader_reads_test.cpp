// What a reader's calls read from the file beside a writer: each call
// first looks for a state published since the last, and that look must
// not cost a system call per call while the writer holds a newer commit
// back from readers (deferred mode commits without syncing).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "env.h"
#include "test_util.h"
#include "tree.h"
#include "wrapping_env.h"

namespace {

using qkbt::Entry;
using qkbt::File;
using qkbt::FileWrapper;
using qkbt::Status;
using qkbt::Tree;

// The system's files, mapped as usual; ReadAt calls are counted.
class CountingFile final : public FileWrapper {
 public:
  CountingFile(std::unique_ptr<File> file, std::atomic<int>* reads)
      : FileWrapper(std::move(file)), reads_(reads) {}
  Status ReadAt(uint64_t offset, uint8_t* buf, size_t n, size_t* read) override {
    ++*reads_;
    return FileWrapper::ReadAt(offset, buf, n, read);
  }

 private:
  std::atomic<int>* reads_;
};

class CountingEnv final : public qkbt_test::WrappingEnv {
 public:
  std::atomic<int> reads{0};
  std::unique_ptr<File> Wrap(std::unique_ptr<File> file) override {
    return std::make_unique<CountingFile>(std::move(file), &reads);
  }
};

constexpr int32_t kWidth = 16;

std::string KeyOf(int i) { return "key " + std::to_string(100000 + i); }

TEST(ReaderReads, CallsBesideANewerUnpublishedCommitReadTheFileInPlace) {
  qkbt_test::TempDir dir;
  const std::string path = dir.File("BTREE.NDX");
  std::unique_ptr<Tree> writer;
  ASSERT_EQ(Tree::Open(qkbt::DefaultEnv(), path, kWidth, &writer), Status::kOk);
  writer->SetSyncEachChange(false);
  int keys = 0;
  for (; keys < 2000; ++keys) ASSERT_EQ(writer->Insert(KeyOf(keys), keys), Status::kOk);
  // Closed clean, the file has no log: the writer's next change places a
  // new one.
  ASSERT_EQ(writer->Close(), Status::kOk);
  ASSERT_EQ(Tree::Open(qkbt::DefaultEnv(), path, kWidth, &writer), Status::kOk);
  writer->SetSyncEachChange(false);

  CountingEnv env;
  std::unique_ptr<Tree> reader;
  ASSERT_EQ(Tree::OpenRead(&env, path, kWidth, &reader), Status::kOk);
  uint32_t record = 0;
  ASSERT_EQ(reader->Search(KeyOf(7), &record), Status::kOk);
  const uint64_t held = reader->meta().txn;
  // The writer commits, without a sync, until its newest meta's log lies
  // past every page of the reader's state (transactions too large for the
  // log it has make it place a larger one): readers do not see that
  // commit, and each of their calls looks at its log's header for a mark.
  while (writer->meta().txn == held || writer->meta().log_page < reader->meta().page_count) {
    ASSERT_LT(keys, 100000) << "the writer's log never left the reader's pages";
    ASSERT_EQ(writer->Begin(), Status::kOk);
    for (const int end = keys + 1000; keys < end; ++keys) {
      ASSERT_EQ(writer->Insert(KeyOf(keys), keys), Status::kOk);
    }
    ASSERT_EQ(writer->Commit(), Status::kOk);
  }
  ASSERT_EQ(reader->Search(KeyOf(7), &record), Status::kOk);  // measures the file once
  ASSERT_EQ(reader->meta().txn, held);

  env.reads = 0;
  Entry entry;
  ASSERT_EQ(reader->First(&entry), Status::kOk);
  for (int call = 0; call < 200; ++call) {
    ASSERT_EQ(reader->Search(KeyOf(call), &record), Status::kOk);
    ASSERT_EQ(reader->Next(entry.key, &entry), Status::kOk);
  }
  EXPECT_LE(env.reads.load(), 2) << "a system call per call to look for a publication";

  // The writer's sync publishes the commit: the next call sees it.
  ASSERT_EQ(writer->Sync(), Status::kOk);
  ASSERT_EQ(reader->Search(KeyOf(keys - 1), &record), Status::kOk);
  EXPECT_EQ(record, static_cast<uint32_t>(keys - 1));
  EXPECT_GT(reader->meta().txn, held);
  ASSERT_EQ(reader->Close(), Status::kOk);
  ASSERT_EQ(writer->Close(), Status::kOk);
}

}  // namespace
