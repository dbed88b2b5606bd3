// Reads through the mapping (MappedPages, with the file behind WatchedFile)
// on a real file: what was checked is forgotten when its page is written or
// cut off, the view shows the handle's own writes, grows with the file, and
// never offers a page past the file's end; and a closed handle whose cursor
// held mapped pages no longer holds the file (a mapping keeps the file, and
// with it the lock, open).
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

TEST_F(MappedPagesTest, WritingAPageForgetsItsCheckOnly) {
  for (uint32_t p = 0; p < 4; ++p) {
    const uint8_t* data = pages_.Unchecked(p);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[0], p + 1);
    EXPECT_EQ(data[kPageSize - 1], p + 1);
    pages_.MarkChecked(p, p % 2 == 0);
  }
  EXPECT_TRUE(pages_.Packed(2));
  EXPECT_FALSE(pages_.Packed(1));
  // A write that ends one byte into page 2 touches pages 1 and 2.
  const std::vector<uint8_t> bytes(kPageSize, 9);
  ASSERT_EQ(file_->WriteAt(kPageSize + 1, bytes.data(), bytes.size()), Status::kOk);
  EXPECT_NE(pages_.Checked(0), nullptr);
  EXPECT_EQ(pages_.Checked(1), nullptr);
  EXPECT_EQ(pages_.Checked(2), nullptr);
  EXPECT_NE(pages_.Checked(3), nullptr);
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
    pages_.MarkChecked(p, true);
  }
  ASSERT_EQ(file_->Truncate(2 * kPageSize), Status::kOk);
  // Where a mapped file cannot be cut (Windows) the view was let go first;
  // the next read maps the file again, and what was checked stays so.
  EXPECT_NE(pages_.Unchecked(1), nullptr);
  EXPECT_NE(pages_.Checked(1), nullptr);
  EXPECT_EQ(pages_.Checked(2), nullptr);
  EXPECT_EQ(pages_.Unchecked(2), nullptr);  // touching it would fault
  EXPECT_EQ(pages_.Unchecked(3), nullptr);
  uint64_t size = 0;
  ASSERT_EQ(file_->Size(&size), Status::kOk);
  EXPECT_EQ(size, 2 * kPageSize);
  // Grown again by a write: page 3 is back, with what was written, and must
  // be checked anew; page 2 lies in a hole of zeros.
  Write(3, 0x77);
  ASSERT_NE(pages_.Unchecked(3), nullptr);
  EXPECT_EQ(pages_.Checked(3), nullptr);
  EXPECT_EQ(pages_.Unchecked(3)[7], 0x77);
  EXPECT_EQ(pages_.Unchecked(2)[7], 0);
}

TEST(MappedTreeTest, CloseLetsGoOfTheFileWhileTheObjectLives) {
  qkbt_test::TempDir dir;
  const std::string path = dir.File("closed.ndx");
  std::unique_ptr<qkbt::Tree> tree;
  ASSERT_EQ(qkbt::Tree::Open(DefaultEnv(), path, 8, &tree), Status::kOk);
  ASSERT_EQ(tree->Insert("a", 1), Status::kOk);
  ASSERT_EQ(tree->Insert("b", 2), Status::kOk);
  ASSERT_EQ(tree->Close(), Status::kOk);
  ASSERT_EQ(qkbt::Tree::Open(DefaultEnv(), path, 8, &tree), Status::kOk);
  qkbt::Entry entry;
  ASSERT_EQ(tree->First(&entry), Status::kOk);  // the cursor holds a mapped page
  ASSERT_EQ(tree->Close(), Status::kOk);
  std::unique_ptr<qkbt::Tree> next;
  EXPECT_EQ(qkbt::Tree::Open(DefaultEnv(), path, 8, &next), Status::kOk);
  EXPECT_EQ(qkbt::Tree::OpenRead(DefaultEnv(), path, 8, &tree), Status::kInUse);
}

}  // namespace
