// The free list's page runs against a plain set of pages: taking the lowest
// page, giving pages back, adding pages and whole sets, with runs that must
// stay sorted, apart and joined.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "freelist.h"

namespace qkbt {
namespace {

// The runs hold exactly model's pages, highest run first, and no two runs
// touch (neighbours are joined).
void ExpectSame(const PageRuns& runs, const std::set<PageNo>& model) {
  std::set<PageNo> held;
  for (size_t i = 0; i < runs.runs().size(); ++i) {
    const PageRuns::Run& run = runs.runs()[i];
    ASSERT_GT(run.count, 0u);
    if (i > 0) {
      ASSERT_LT(run.first + run.count, runs.runs()[i - 1].first) << "runs out of order or touching";
    }
    for (uint32_t k = 0; k < run.count; ++k) held.insert(run.first + k);
  }
  ASSERT_EQ(held, model);
  ASSERT_EQ(runs.Pages(), model.size());
}

TEST(PageRunsTest, AgreesWithASetOfPages) {
  std::mt19937 rng(3);
  PageRuns runs;
  std::set<PageNo> model;
  for (int round = 0; round < 400; ++round) {
    // Take a few (the lowest each time), and give some back in reverse.
    std::vector<PageNo> taken;
    for (int n = static_cast<int>(rng() % 6); n > 0; --n) {
      PageNo page = 0;
      ASSERT_EQ(runs.TakeLowest(&page), !model.empty());
      if (model.empty()) break;
      ASSERT_EQ(page, *model.begin());
      model.erase(model.begin());
      taken.push_back(page);
    }
    if (rng() % 2 == 0) {
      for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        runs.PutBack(*it);
        model.insert(*it);
      }
    }
    ExpectSame(runs, model);
    // Add pages that are not there: neighbours of held ones, and others.
    std::vector<PageNo> pages;
    for (int n = static_cast<int>(rng() % 8); n > 0; --n) {
      const PageNo page = 2 + rng() % 290;  // below the whole sets added later
      if (model.count(page) == 0 && std::find(pages.begin(), pages.end(), page) == pages.end()) {
        pages.push_back(page);
      }
    }
    for (PageNo page : pages) model.insert(page);
    runs.Reserve(pages.size());
    runs.Add(&pages);
    ExpectSame(runs, model);
    // Now and then, a whole other set.
    if (round % 25 == 24) {
      PageRuns other;
      std::vector<PageNo> more;
      for (PageNo page = 300; page < 300 + rng() % 40; ++page) {
        if (rng() % 3 != 0) more.push_back(page);
      }
      for (PageNo page : more) model.insert(page);
      other.Reserve(more.size());
      other.Add(&more);
      runs.Reserve(other.RunCount());
      runs.AddAll(other);
      ExpectSame(runs, model);
      // Leave room above for the next time.
      for (PageNo page = 300; page < 340; ++page) model.erase(page);
      std::vector<PageRuns::Run> kept;
      for (const PageRuns::Run& run : runs.runs()) {
        for (uint32_t k = 0; k < run.count; ++k) {
          if (run.first + k < 300) kept.push_back({run.first + k, 1});
        }
      }
      std::vector<PageNo> rebuilt;
      for (const PageRuns::Run& run : kept) rebuilt.push_back(run.first);
      runs.Clear();
      runs.Reserve(rebuilt.size());
      runs.Add(&rebuilt);
      ExpectSame(runs, model);
    }
  }
}

}  // namespace
}  // namespace qkbt
