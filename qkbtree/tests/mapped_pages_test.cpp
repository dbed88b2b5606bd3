// Reads through the mapping (MappedPages, with the file behind WatchedFile)
// on a real file: what was checked is forgotten when its page is written or
// cut off, the view shows the handle's own writes, grows with the file, and
// never offers a page past the file's end; and a closed handle whose cursor
// held mapped pages, or whose insert log was mapped for writing, no longer
// holds the file (a mapping keeps the file, and with it the lock, open); and
// the writable view that the insert log is written through.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "env.h"
#include "mapped_pages.h"
#include "test_util.h"
#include "tree.h"

namespace {

using qkbt::DefaultEnv;
using qkbt::File;
using qkbt::kPageSize;
using qkbt::MappedPages;
using qkbt::OpenMode;
using qkbt::Status;
using qkbt::WatchedFile;

std::vector<uint8_t> PageOf(uint8_t fill) { return std::vector<uint8_t>(kPageSize, fill); }

class MappedPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<File> file;
    bool created = false;
    qkbt::Cause cause;
    ASSERT_EQ(
        DefaultEnv()->OpenLocked(dir_.File("mapped"), OpenMode::kCreate, &file, &created, &cause),
        Status::kOk);
    file_ = std::make_unique<WatchedFile>(std::move(file), &pages_, [this] { ++releases_; });
    for (uint8_t p = 0; p < 4; ++p) Write(p, p + 1);
    pages_.Start(file_->inner(), 4 * kPageSize, true);
    if (pages_.Unchecked(0) == nullptr) GTEST_SKIP() << "this build reads without a mapping";
  }

  void Write(uint32_t page, uint8_t fill) {
    const std::vector<uint8_t> bytes = PageOf(fill);
    ASSERT_EQ(file_->WriteAt(uint64_t{page} * kPageSize, bytes.data(), bytes.size()), Status::kOk);
  }

  qkbt_test::TempDir dir_;
  MappedPages pages_;
  std::unique_ptr<WatchedFile> file_;
  int releases_ = 0;
};

// The txn of the version of page p that the tests check.
uint64_t VersionOf(uint32_t page) { return 10 + page; }

TEST_F(MappedPagesTest, WritingAPageForgetsItsCheckOnly) {
  for (uint32_t p = 0; p < 4; ++p) {
    const uint8_t* data = pages_.Unchecked(p);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[0], p + 1);
    EXPECT_EQ(data[kPageSize - 1], p + 1);
    pages_.MarkChecked(p, VersionOf(p), p % 2 == 0);
  }
  EXPECT_TRUE(pages_.Packed(2));
  EXPECT_FALSE(pages_.Packed(1));
  // A check holds for the version checked only: another txn's (a page that
  // another handle's writer rewrote), or none, is read again.
  EXPECT_EQ(pages_.Checked(0, VersionOf(0) + 1), nullptr);
  EXPECT_EQ(pages_.Checked(0, 0), nullptr);
  // A write that ends one byte into page 2 touches pages 1 and 2.
  const std::vector<uint8_t> bytes(kPageSize, 9);
  ASSERT_EQ(file_->WriteAt(kPageSize + 1, bytes.data(), bytes.size()), Status::kOk);
  EXPECT_NE(pages_.Checked(0, VersionOf(0)), nullptr);
  EXPECT_EQ(pages_.Checked(1, VersionOf(1)), nullptr);
  EXPECT_EQ(pages_.Checked(2, VersionOf(2)), nullptr);
  EXPECT_NE(pages_.Checked(3, VersionOf(3)), nullptr);
  // The view shows the write at once: it is read again before use.
  EXPECT_EQ(pages_.Unchecked(1)[1], 9);
  EXPECT_EQ(pages_.Unchecked(2)[0], 9);
}

TEST_F(MappedPagesTest, ViewGrowsWithTheFile) {
  const uint8_t* first = pages_.Unchecked(0);
  ASSERT_NE(first, nullptr);
  const std::shared_ptr<const qkbt::FileView> old_view = pages_.view();
  // Past the file's end: never read in place.
  EXPECT_EQ(pages_.Unchecked(4), nullptr);
  EXPECT_EQ(pages_.Unchecked(1000), nullptr);
  // Written by the handle: readable at once, a new view if need be (the old
  // one stays mapped for whoever still holds it).
  Write(4, 0x55);
  Write(3000, 0x66);  // past any reserve of a 16 KiB file
  ASSERT_NE(pages_.Unchecked(4), nullptr);
  EXPECT_EQ(pages_.Unchecked(4)[100], 0x55);
  ASSERT_NE(pages_.Unchecked(3000), nullptr);
  EXPECT_EQ(pages_.Unchecked(3000)[kPageSize - 1], 0x66);
  EXPECT_EQ(first[0], 1);
  EXPECT_EQ(pages_.Unchecked(2999)[0], 0);  // a hole reads as zeros
}

TEST_F(MappedPagesTest, TruncationForgetsAndHidesThePagesCutOff) {
  for (uint32_t p = 0; p < 4; ++p) {
    ASSERT_NE(pages_.Unchecked(p), nullptr);
    pages_.MarkChecked(p, VersionOf(p), true);
  }
  ASSERT_EQ(file_->Truncate(2 * kPageSize), Status::kOk);
  // Where a mapped file cannot be cut (Windows) the view was let go first;
  // the next read maps the file again, and what was checked stays so.
  EXPECT_NE(pages_.Unchecked(1), nullptr);
  EXPECT_NE(pages_.Checked(1, VersionOf(1)), nullptr);
  EXPECT_EQ(pages_.Checked(2, VersionOf(2)), nullptr);
  EXPECT_EQ(pages_.Unchecked(2), nullptr);  // touching it would fault
  EXPECT_EQ(pages_.Unchecked(3), nullptr);
  uint64_t size = 0;
  ASSERT_EQ(file_->Size(&size), Status::kOk);
  EXPECT_EQ(size, 2 * kPageSize);
  // Grown again by a write: page 3 is back, with what was written, and must
  // be checked anew; page 2 lies in a hole of zeros.
  Write(3, 0x77);
  ASSERT_NE(pages_.Unchecked(3), nullptr);
  EXPECT_EQ(pages_.Checked(3, VersionOf(3)), nullptr);
  EXPECT_EQ(pages_.Unchecked(3)[7], 0x77);
  EXPECT_EQ(pages_.Unchecked(2)[7], 0);
}

// The insert log's writable view: stores reach the file (ReadAt, a fresh
// open) at an offset that is neither page- nor 64 KiB-aligned, across a page
// boundary, and nothing around them; a range that is not inside the file,
// or a file open for reading only, gets no view.
TEST(WritableViewTest, StoresAreTheFilesBytesAndOnlyInsideIt) {
  qkbt_test::TempDir dir;
  const std::string path = dir.File("writable");
  const uint64_t file_size = 20 * kPageSize;
  qkbt_test::WriteBytes(path, std::vector<uint8_t>(file_size, 0));
  std::unique_ptr<File> file;
  bool created = false;
  qkbt::Cause cause;
  ASSERT_EQ(DefaultEnv()->OpenLocked(path, OpenMode::kReadWrite, &file, &created, &cause),
            Status::kOk);
  const uint64_t offset = 17 * kPageSize + 100;
  const uint64_t size = kPageSize + 50;
  std::unique_ptr<qkbt::WritableFileView> view = file->MapWritable(offset, size);
  if (view == nullptr) GTEST_SKIP() << "this build writes without a mapping";
  ASSERT_EQ(view->size(), size);
  for (uint64_t i = 0; i < size; ++i) view->data()[i] = static_cast<uint8_t>(i % 251 + 1);
  std::vector<uint8_t> expected(file_size, 0);
  for (uint64_t i = 0; i < size; ++i) expected[offset + i] = static_cast<uint8_t>(i % 251 + 1);
  std::vector<uint8_t> read(file_size);
  size_t got = 0;
  ASSERT_EQ(file->ReadAt(0, read.data(), read.size(), &got), Status::kOk);
  EXPECT_EQ(got, file_size);
  EXPECT_TRUE(read == expected) << "ReadAt does not see the stores";
  // Up to the last byte of the file, but not one byte past it.
  EXPECT_NE(file->MapWritable(file_size - 10, 10), nullptr);
  EXPECT_EQ(file->MapWritable(file_size - 10, 11), nullptr);
  EXPECT_EQ(file->MapWritable(file_size + kPageSize, 10), nullptr);
  EXPECT_EQ(file->MapWritable(0, 0), nullptr);
  view.reset();
  file.reset();
  EXPECT_TRUE(qkbt_test::ReadBytes(path) == expected) << "a fresh open does not see the stores";
  ASSERT_EQ(DefaultEnv()->OpenLocked(path, OpenMode::kReadOnly, &file, &created, &cause),
            Status::kOk);
  EXPECT_EQ(file->MapWritable(offset, size), nullptr);
}

// A closed handle no longer holds the file, whatever mapping it had: the
// cursor's pages, and in deferred mode the log's view (a mapping holds the
// file open, and on POSIX with it the lock). Deferred changes past several
// folds, then deletes that let the file shrink at the close (a mapped view
// would keep Windows from cutting it).
TEST(MappedTreeTest, CloseLetsGoOfTheFileWhileTheObjectLives) {
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred" : "a commit per insert");
    qkbt_test::TempDir dir;
    const std::string path = dir.File("closed.ndx");
    const int n = deferred ? 20000 : 2;
    std::unique_ptr<qkbt::Tree> tree;
    ASSERT_EQ(qkbt::Tree::Open(DefaultEnv(), path, 8, &tree), Status::kOk);
    tree->SetSyncEachChange(!deferred);
    for (int i = 0; i < n; ++i) ASSERT_EQ(tree->Insert(std::to_string(i), i), Status::kOk);
    ASSERT_EQ(tree->Sync(), Status::kOk);
    const uint64_t full = qkbt_test::ReadBytes(path).size();
    uint32_t record = 0;
    for (int i = 0; i < n - 2; ++i)
      ASSERT_EQ(tree->Delete(std::to_string(i), &record), Status::kOk);
    ASSERT_EQ(tree->Close(), Status::kOk);
    if (deferred) {
      EXPECT_LT(qkbt_test::ReadBytes(path).size(), full / 4);
    }
    ASSERT_EQ(qkbt::Tree::Open(DefaultEnv(), path, 8, &tree), Status::kOk);
    EXPECT_EQ(tree->entry_count(), 2u);
    tree->SetSyncEachChange(!deferred);
    ASSERT_EQ(tree->Insert("x", 1), Status::kOk);  // deferred: a record through the view
    qkbt::Entry entry;
    ASSERT_EQ(tree->First(&entry), Status::kOk);  // the cursor holds a mapped page
    ASSERT_EQ(tree->Close(), Status::kOk);
    std::unique_ptr<qkbt::Tree> next;
    EXPECT_EQ(qkbt::Tree::Open(DefaultEnv(), path, 8, &next), Status::kOk);
    EXPECT_EQ(qkbt::Tree::Open(DefaultEnv(), path, 8, &tree), Status::kInUse) << "one writer";
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->entry_count(), 3u);
  }
}

}  // namespace
