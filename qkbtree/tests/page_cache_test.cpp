// The page cache's index and eviction against a plain map: they sit under
// every page read and write.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "page_cache.h"

namespace qkbt {
namespace {

std::shared_ptr<PageImage> ImageOf(PageNo page) {
  auto image = std::make_shared<PageImage>();
  image->data[0] = static_cast<uint8_t>(page);
  image->data[1] = static_cast<uint8_t>(page >> 8);
  return image;
}

// Random puts, lookups and bound changes against a map of what was put: a
// cached page is always its latest image, the cache never holds more than
// its bound, and a page it still reports is one that was put.
TEST(PageCacheTest, AgreesWithAModelThroughEvictionsAndBoundChanges) {
  size_t bound = 8;
  PageCache cache(bound);
  std::map<PageNo, ImageRef> latest;
  std::mt19937 rng(11);
  for (int step = 0; step < 200000; ++step) {
    const PageNo page = static_cast<PageNo>(rng() % 300);
    switch (rng() % 10) {
      case 0:
        if (step % 1000 == 0) {
          bound = 1 + rng() % 64;
          cache.SetCapacity(bound);
        }
        break;
      case 1:
      case 2:
      case 3: {
        auto image = ImageOf(page);
        latest[page] = image;
        cache.Put(page, image);
        ASSERT_LE(cache.Size(), bound);
        break;
      }
      default: {
        ImageRef got = cache.Get(page);
        const PageImage* peeked = cache.Peek(page);
        ASSERT_EQ(got.get(), peeked);
        if (got != nullptr) {
          ASSERT_EQ(got, latest.at(page)) << "page " << page;
        }
      }
    }
  }
  // Every page still cached is found again.
  size_t found = 0;
  for (const auto& [page, image] : latest) found += cache.Get(page) == image;
  EXPECT_EQ(found, cache.Size());
}

}  // namespace
}  // namespace qkbt
