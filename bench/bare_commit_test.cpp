// The bare-commit row measures what it says: writes in place into a file
// grown beforehand (no append, no hole filled), a data page and both meta
// slots in turn, at a tiny count.
#include "bare_commit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bench {
namespace {

TEST(BareCommit, OverwritesPagesInPlaceInAFileGrownBeforehand) {
  char dir_template[] = "/tmp/bare_commit_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/commits";
  constexpr size_t kCommits = 5;

  const double rate = BareCommitRate(path, kCommits);
  EXPECT_GT(rate, 0);
  EXPECT_TRUE(std::isfinite(rate));

  constexpr size_t kPage = 4096;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), kBareCommitFilePages * kPage) << "no write appends";
  EXPECT_GE(static_cast<size_t>(st.st_blocks) * 512, kBareCommitFilePages * kPage)
      << "grown by writing, not left with holes";

  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  ASSERT_EQ(bytes.size(), kBareCommitFilePages * kPage);
  auto written = [&](size_t page) { return bytes[page * kPage] != 0; };
  EXPECT_TRUE(written(0) && written(1)) << "both meta slots, in turn";
  for (size_t page = 2; page < 2 + kCommits; ++page) EXPECT_TRUE(written(page)) << page;
  for (size_t page = 2 + kCommits; page < kBareCommitFilePages; ++page) {
    EXPECT_FALSE(written(page)) << page;
  }
  std::filesystem::remove_all(dir_template);
}

}  // namespace
}  // namespace bench
