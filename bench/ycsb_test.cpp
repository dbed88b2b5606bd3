// The YCSB rows' key chooser draws YCSB's distribution: item i of the
// Zipfian generator with probability 1 / (i^0.99 * zeta), the same draws
// from the same seed, and scrambled key numbers inside their range with the
// popular ones spread over it.
#include "ycsb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace bench {

namespace {

constexpr int kDraws = 200'000;

TEST(Ycsb, ZipfianGivesTheLowItemsTheirShareOfTheDraws) {
  ZipfianGenerator zipf(1);
  std::vector<int> low(4, 0);
  for (int i = 0; i < kDraws; ++i) {
    const uint64_t item = zipf.Next();
    if (item < low.size()) ++low[item];
  }
  // Items 0 and 1 are drawn exactly with 1 / (i^0.99 * zeta(10^10 + 1)),
  // zeta = 26.469: 3.78% and 1.89%; later items by an approximation of the
  // law that keeps them falling.
  for (size_t i = 0; i < 2; ++i) {
    const double expected = kDraws / (std::pow(static_cast<double>(i + 1), 0.99) * 26.469);
    EXPECT_NEAR(low[i], expected, 5 * std::sqrt(expected)) << "item " << i;
  }
  EXPECT_GT(low[1], low[2]);
  EXPECT_GT(low[2], low[3]);
}

TEST(Ycsb, ScrambledKeysAreRepeatableInRangeAndSkewed) {
  constexpr uint64_t kItems = 1000;
  ScrambledZipfian a(kItems, 7), b(kItems, 7);
  std::map<uint64_t, int> counts;
  for (int i = 0; i < kDraws; ++i) {
    const uint64_t k = a.Next();
    ASSERT_EQ(k, b.Next()) << "draw " << i;
    ASSERT_LT(k, kItems);
    ++counts[k];
  }
  // The most popular key number is the hash of item 0, not 0 itself, and it
  // has at least item 0's share (other items may hash onto it too).
  const uint64_t hot = YcsbHash(0) % kItems;
  EXPECT_NE(hot, 0u);
  EXPECT_GT(counts[hot], kDraws / 30);
  for (const auto& [k, c] : counts) EXPECT_LE(c, counts[hot]) << k;
  EXPECT_GT(counts[hot], 20 * kDraws / static_cast<int>(kItems)) << "far above a uniform share";
}

TEST(Ycsb, KeysAreUserAndTheHashInDecimal) {
  // YCSB's first key (key number 0), as its own runs name it.
  EXPECT_EQ(YcsbKey(0).view(), "user6284781860667377211");
  EXPECT_LE(YcsbKey(999'999).view().size(), kYcsbMaxKey);
  EXPECT_LT(YcsbHash(12345), 1ull << 63);
}

}  // namespace
}  // namespace bench
