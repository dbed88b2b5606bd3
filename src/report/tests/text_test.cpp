/*
 * Pins down the text helpers byte by byte: number formatting, trimming, joining and appending. The
 * later tests install a growth gate, a predicate on the length a text would reach, to imitate
 * running out of memory. A refused result comes out empty, while a refused append leaves its
 * target unchanged.
 */
#include "report/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace keylab {
namespace {

using namespace std::string_literals;

TEST(NumberText, SignPositionThenDigits) {
  struct Case {
    std::int32_t value;
    const char* text;
  };
  // A non-negative number has a blank where the minus would be. The int32 minimum is included
  // because its magnitude doesn't fit the type.
  const Case cases[] = {
      {0, " 0"},
      {15, " 15"},
      {16, " 16"},
      {-1, "-1"},
      {10, " 10"},
      {32767, " 32767"},
      {-32768, "-32768"},
      {std::numeric_limits<std::int32_t>::max(), " 2147483647"},
      {std::numeric_limits<std::int32_t>::min(), "-2147483648"},
  };
  for (const Case& c : cases) EXPECT_EQ(NumberText(c.value), c.text) << c.value;
}

TEST(TrimLeft, RemovesOnlyLeadingBlanks) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Only the space byte is trimmed; a TAB, CR or NUL stops it, so a blank behind a NUL stays.
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"  a b ", "a b "},
      {"\tx", "\tx"},
      {"\rx", "\rx"},
      {" \0 x"s, "\0 x"s},
      {"abc", "abc"},
      {NumberText(-7), "-7"},
      {NumberText(15), "15"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimLeft(c.in), c.out) << "'" << c.in << "'";
}

TEST(Join, ConcatenatesEveryByte) {
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("ab", ""), "ab");
  EXPECT_EQ(Join("", "cd"), "cd");
  EXPECT_EQ(Join("a\0b"s, "\0c\r"s), "a\0b\0c\r"s);
  EXPECT_EQ(JoinAll({"Error", NumberText(-3), " x", NumberText(4)}), "Error-3 x 4");
  EXPECT_EQ(JoinAll({}), "");
}

TEST(Separators, AreTabAndCarriageReturnBytes) {
  EXPECT_EQ(kTab, "\x09");
  EXPECT_EQ(kCr, "\x0D");
  EXPECT_EQ(kCrCr, "\x0D\x0D");
}

class GrowthGateTest : public ::testing::Test {
 protected:
  // The gate outlasts the test that sets it, so it is reset here.
  void TearDown() override { SetGrowthGateForTesting(nullptr); }
};

TEST_F(GrowthGateTest, TextsThatCannotBeGivenMemoryComeOutEmpty) {
  SetGrowthGateForTesting([](std::size_t length) { return length <= 4; });
  EXPECT_EQ(Join("ab", "cd"), "abcd");
  EXPECT_EQ(Join("ab", "cde"), "");
  // The gate judges the total: each piece is one byte, but five together exceed the limit of 4.
  EXPECT_EQ(JoinAll({"a", "b", "c", "d", "e"}), "");
  EXPECT_EQ(MakeText("12345"), "");
  EXPECT_EQ(TrimLeft("  12345"), "");
  EXPECT_EQ(NumberText(-2147483647 - 1), "-2147483648");  // needs no allocation
}

TEST_F(GrowthGateTest, AppendIsAllOrNothing) {
  Text text = "abc";
  SetGrowthGateForTesting([](std::size_t length) { return length <= 6; });
  EXPECT_TRUE(AppendAll(text, {"d", "e"}));
  EXPECT_EQ(text, "abcde");
  // "f" alone would fit at 6 bytes, but with "g" the total is 7, so neither is added.
  EXPECT_FALSE(AppendAll(text, {"f", "g"}));
  EXPECT_EQ(text, "abcde");
  EXPECT_TRUE(AppendAll(text, {"f"}));
  EXPECT_EQ(text, "abcdef");
}

TEST(AppendAll, GrowsWithoutCopyingPerPiece) {
  // Geometric growth: building a 32767-line listing reallocates only a
  // logarithmic number of times.
  Text text;
  int reallocations = 0;
  const char* buffer = text.data();
  for (int i = 0; i < 32767; ++i) {
    ASSERT_TRUE(AppendAll(text, {NumberText(i), kTab, "QUELMARTH ROSALVINE", kCr}));
    if (text.data() != buffer) {
      ++reallocations;
      buffer = text.data();
    }
  }
  // The listing stays under 900,000 bytes, which doubling from a small buffer reaches in roughly
  // 16 steps.
  EXPECT_LT(reallocations, 40);
}

}  // namespace
}  // namespace keylab
