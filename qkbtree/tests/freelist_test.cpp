// The free list's page runs against a plain set of pages: taking the lowest
// page, giving pages back, adding pages and whole sets, with runs that must
// stay sorted, apart and joined. And the free list beside readers, against
// a model of the states they hold: a released page is never reused while a
// reader holds a state that reads it, and is reusable at the next Unpin
// once none does, with a bounded number of probes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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

// A writer's commits over a model of pages, each commit synced and
// published at once (the default mode), while readers take the newest
// published state and let go of it at random. Each commit releases some
// live pages and writes as many, reusable pages first. Checked at every
// commit: no page is reused while a held state reads it (it was live in
// that state); every released page that no held state reads is reusable;
// Unpin probes a bounded number of times. With old_readers, the writer
// opens a file whose state is commit 2^20, with 100 free pages, beside
// that many readers of older states: its first look for them runs out of
// probes, and the next three commits' probes narrow down what it left.
void RunReaders(size_t max_readers, bool exact, uint32_t seed, int old_readers = 0) {
  std::mt19937 rng(seed);
  FreeList list;
  std::map<PageNo, uint64_t> live;  // page -> the commit that wrote it
  struct Released {
    uint64_t born, freed;
  };
  std::map<PageNo, Released> released;  // not reused yet
  std::multiset<uint64_t> held;
  PageNo next_page = 2;
  uint64_t txn = 1;
  if (old_readers == 0) {
    // The first state: 300 pages written by commit 1.
    list.Reset({});
    for (int i = 0; i < 300; ++i) live[next_page++] = 1;
  } else {
    txn = uint64_t{1} << 20;
    for (int i = 0; i < 300; ++i) live[next_page++] = 1 + rng() % (txn - 1);
    list.Reset({{next_page, 100}});
    for (int i = 0; i < 100; ++i) released[next_page++] = {0, txn};
    list.PinReusable(txn);
    for (int r = 0; r < old_readers; ++r) held.insert(1 + rng() % (txn - 1));
  }
  auto reads = [&held](const Released& r) {
    auto it = held.lower_bound(r.born);
    return it != held.end() && *it < r.freed;
  };
  for (int step = 0; step < 3000; ++step) {
    // Readers come (at the newest published state, txn) and go.
    if (held.size() < max_readers && rng() % 3 == 0) held.insert(txn);
    if (!held.empty() && rng() % 5 == 0) {
      auto it = held.begin();
      std::advance(it, rng() % held.size());
      held.erase(it);
    }
    int probes = 0;
    list.Unpin([&](uint64_t first, uint64_t last) {
      ++probes;
      auto it = held.lower_bound(first);
      return it != held.end() && *it <= last;
    });
    ASSERT_LE(probes, static_cast<int>(1 + FreeList::kMaxHeldSpans + FreeList::kMaxFindProbes));
    ASSERT_LE(list.HeldSpanCount(), FreeList::kMaxHeldSpans);
    // Every reusable page: taken, checked, and given back (the changes go).
    std::set<PageNo> reusable;
    {
      FreeListChanges look(&list, txn);
      PageNo page = 0;
      while (look.Take(&page)) {
        reusable.insert(page);
        auto it = released.find(page);
        ASSERT_NE(it, released.end()) << "page " << page << " was never released";
        ASSERT_FALSE(reads(it->second)) << "page " << page << " of states " << it->second.born
                                        << ".." << it->second.freed - 1 << " is read by a reader";
      }
    }
    // The first looks beside old readers leave spans unsettled.
    if (exact && (old_readers == 0 || step >= 4)) {
      for (const auto& [page, r] : released) {
        ASSERT_TRUE(reads(r) || reusable.count(page) != 0)
            << "page " << page << " of states " << r.born << ".." << r.freed - 1
            << " waits for no reader, at commit " << txn;
      }
    }
    ASSERT_EQ(list.ReusableCount() + list.WaitingCount(), released.size());

    // Commit txn + 1: releases a few live pages (often one written long
    // ago, like a key updated anywhere) and writes as many.
    ++txn;
    FreeListChanges changes(&list, txn - 1);
    const int count = 1 + static_cast<int>(rng() % 6);
    std::vector<PageNo> gone;
    for (int i = 0; i < count; ++i) {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      if (std::find(gone.begin(), gone.end(), it->first) == gone.end()) gone.push_back(it->first);
    }
    std::vector<PageNo> written;
    for (size_t i = 0; i < gone.size(); ++i) {
      PageNo page = 0;
      if (!changes.Take(&page)) page = next_page++;
      written.push_back(page);
    }
    for (PageNo page : gone) changes.Release(page, live[page]);
    changes.Prepare();
    changes.Apply(txn);
    for (PageNo page : gone) {
      released[page] = {live[page], txn};
      live.erase(page);
    }
    for (PageNo page : written) {
      released.erase(page);
      live[page] = txn;
    }
    list.Synced();
  }
  std::printf("%zu readers at most: %zu pages used, %zu released, %zu groups\n", max_readers,
              static_cast<size_t>(next_page - 2), released.size(), list.GroupCount());
}

TEST(FreeListReadersTest, APageWaitsExactlyForTheReadersOfItsStates) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    RunReaders(1, true, seed);
    RunReaders(FreeList::kMaxHeldSpans, true, seed);
  }
}

TEST(FreeListReadersTest, ReadersOfOldStatesAtAWritersOpenAreFoundWithinTheProbes) {
  for (uint32_t seed : {6u, 7u}) {
    SCOPED_TRACE(seed);
    RunReaders(8, true, seed, 8);
  }
}

TEST(FreeListReadersTest, ManyReadersNeverHaveTheirPagesReused) {
  for (uint32_t seed : {4u, 5u}) {
    SCOPED_TRACE(seed);
    RunReaders(60, false, seed);
  }
}

}  // namespace
}  // namespace qkbt
