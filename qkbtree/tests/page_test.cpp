// Page-level pieces that everything above relies on: the key order.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "page.h"

namespace qkbt {
namespace {

int Sign(int v) { return (v > 0) - (v < 0); }

int Compare(std::string_view a, std::string_view b) {
  return CompareKeys(reinterpret_cast<const uint8_t*>(a.data()), a.size(),
                     reinterpret_cast<const uint8_t*>(b.data()), b.size());
}

// Unsigned bytes, a proper prefix first, at every position of the 8-byte
// steps and of the tail.
TEST(PageTest, KeysCompareAsUnsignedBytesWithAProperPrefixFirst) {
  struct Case {
    std::string a, b;
    int expect;
  };
  const std::string base(20, 'k');
  const std::vector<Case> cases{
      {"", "", 0},
      {"", "a", -1},
      {"abc", "abd", -1},
      {"abcdefgh", "abcdefgh", 0},
      {"abcdefgh", "abcdefghi", -1},
      {"abcdefgz", "abcdefgha", 1},
      {std::string("\x7f"), std::string("\x80"), -1},
      {std::string("\xff\x00", 2), std::string("\xff", 1), 1},
      {base + "a", base + "b", -1},
      {base, base + std::string(1, '\0'), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(Sign(Compare(c.a, c.b)), c.expect);
    EXPECT_EQ(Sign(Compare(c.b, c.a)), -c.expect);
  }
  // Against the standard order, on keys that share prefixes of every length
  // and differ in one byte of any value.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string a(rng() % 40, '\0');
    for (char& ch : a) ch = static_cast<char>(rng());
    std::string b = a.substr(0, rng() % (a.size() + 1));
    if (rng() % 2 != 0 && !b.empty()) b[rng() % b.size()] = static_cast<char>(rng());
    if (rng() % 2 != 0) b.push_back(static_cast<char>(rng()));
    ASSERT_EQ(Sign(Compare(a, b)), Sign(std::string_view(a).compare(b))) << i;
  }
}

}  // namespace
}  // namespace qkbt
