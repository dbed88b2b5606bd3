// Page-level pieces that everything above relies on: the key order, and
// copying cells from pages laid out in any order.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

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

// A leaf holding keys "k10", "k11", ... (records 0xA0B0C0D0 + i: no byte
// zero) with its cells
// placed at offsets in the order given by placement: placement[j] is the
// cell that lies j-th from the end of the page, and gap bytes are left
// between neighbours in the file where gaps[j] is set. Files written by
// other writers may lay cells out so; only the slots fix their order.
std::vector<uint8_t> LaidOutLeaf(const std::vector<int>& placement, const std::vector<bool>& gaps) {
  std::vector<uint8_t> page(kPageSize, 0);
  const int count = static_cast<int>(placement.size());
  size_t below = kPageSize;
  for (int j = 0; j < count; ++j) {
    const int cell = placement[j];
    const std::string key = "k" + std::to_string(10 + cell);
    const size_t size = kLeafCellOverhead + key.size();
    below -= size + (gaps[j] ? 3 : 0);
    page[below] = static_cast<uint8_t>(key.size());
    std::memcpy(&page[below + 1], key.data(), key.size());
    Put32(&page[below + 1 + key.size()], 0xA0B0C0D0u + static_cast<uint32_t>(cell));
    Put16(&page[kPageHeaderSize + kSlotSize * static_cast<size_t>(cell)],
          static_cast<uint16_t>(below));
  }
  page[kPageTypeAt] = static_cast<uint8_t>(PageType::kLeaf);
  Put16(&page[kPageCountAt], static_cast<uint16_t>(count));
  Put64(&page[kPageTxnAt], 5);
  Put32(&page[0], PageChecksum(page.data()));
  return page;
}

// Copying runs of cells from another page: a page not laid out as the
// builder lays it out (cells in any order, gaps between them) goes through
// the general path, which must give the same page as building the cells one
// by one, for every range of cells.
TEST(PageTest, CellsCopyFromPagesLaidOutInAnyOrder) {
  struct Layout {
    const char* name;
    std::vector<int> placement;
    std::vector<bool> gaps;
    bool packed;
  };
  const std::vector<Layout> layouts{
      {"builder order", {0, 1, 2, 3, 4, 5}, {false, false, false, false, false, false}, true},
      {"reversed", {5, 4, 3, 2, 1, 0}, {false, false, false, false, false, false}, false},
      {"runs with gaps", {0, 1, 2, 3, 4, 5}, {false, false, true, false, true, false}, false},
      {"runs out of order", {3, 4, 5, 0, 1, 2}, {false, false, false, false, false, false}, false},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const std::vector<uint8_t> source = LaidOutLeaf(layout.placement, layout.gaps);
    bool packed = !layout.packed;
    ASSERT_EQ(ValidatePage(source.data(), PageType::kLeaf, Get32(source.data()), 5, 8, &packed),
              Status::kOk);
    EXPECT_EQ(packed, layout.packed);
    const PageView view(source.data());
    const int count = view.Count();
    for (int from = 0; from <= count; ++from) {
      for (int to = from; to <= count; ++to) {
        SCOPED_TRACE("cells " + std::to_string(from) + " to " + std::to_string(to));
        // Cells around the copied ones, so that the copy lands mid-page.
        uint8_t copied[kPageSize], expected[kPageSize];
        // Bytes the builder fails to write show up as this filler.
        std::memset(copied, 0x5a, kPageSize);
        std::memset(expected, 0xa5, kPageSize);
        PageBuilder by_run(copied, PageType::kLeaf, 9);
        PageBuilder by_cell(expected, PageType::kLeaf, 9);
        for (PageBuilder* b : {&by_run, &by_cell}) b->AddLeaf("a", 100);
        by_run.AddCells(view, from, to, packed);
        for (int i = from; i < to; ++i) by_cell.AddLeaf(view.Key(i), view.Record(i));
        for (PageBuilder* b : {&by_run, &by_cell}) b->AddLeaf("z", 200);
        const uint32_t crc = by_run.Finish();
        by_cell.Finish();
        ASSERT_EQ(std::memcmp(copied, expected, kPageSize), 0);
        bool rebuilt_packed = false;
        ASSERT_EQ(ValidatePage(copied, PageType::kLeaf, crc, 9, 8, &rebuilt_packed), Status::kOk);
        EXPECT_TRUE(rebuilt_packed);
      }
    }
  }
}

}  // namespace
}  // namespace qkbt
