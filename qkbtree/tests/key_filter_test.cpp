// The key filter in front of the change log's pending operations: it must
// never turn away a key it holds (a search would then miss a pending
// change), through growth, clearing and a failed allocation, and should
// turn away most keys it does not hold.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "key_filter.h"

namespace qkbt {
namespace {

std::string KeyOf(int i) { return "key-" + std::to_string(i * 7919); }

// Adds keys [0, n) as the change log does: when the filter is full, it is
// made again for every key so far.
void AddAll(KeyFilter* filter, std::set<std::string>* held, int from, int to) {
  for (int i = from; i < to; ++i) {
    held->insert(KeyOf(i));
    if (!filter->Add(KeyOf(i))) {
      filter->Reset(held->size());
      for (const std::string& key : *held) ASSERT_TRUE(filter->Add(key));
    }
  }
}

TEST(KeyFilter, HoldsEveryKeyAddedAndTurnsAwayMostOthers) {
  KeyFilter filter;
  EXPECT_FALSE(filter.MayHold("anything")) << "empty";
  std::set<std::string> held;
  for (const int n : {1, 100, 5000, 40000}) {  // growing several times
    AddAll(&filter, &held, static_cast<int>(held.size()), n);
    for (const std::string& key : held) ASSERT_TRUE(filter.MayHold(key)) << key << " of " << n;
    int let_through = 0;
    for (int i = 0; i < 10000; ++i) let_through += filter.MayHold("absent " + std::to_string(i));
    EXPECT_LT(let_through, 400) << "false positives with " << n << " keys";
  }
  // Keys of every length up to the widest key, and the empty one.
  KeyFilter lengths;
  std::set<std::string> all;
  std::string key;
  for (int n = 0; n <= 255; ++n) {
    all.insert(key);
    if (!lengths.Add(key)) {
      lengths.Reset(all.size());
      for (const std::string& k : all) lengths.Add(k);
    }
    key.push_back(static_cast<char>('a' + n % 26));
  }
  for (const std::string& k : all) EXPECT_TRUE(lengths.MayHold(k)) << k.size();
}

TEST(KeyFilter, ClearForgetsEveryKeyAndKeepsWorking) {
  KeyFilter filter;
  std::set<std::string> held;
  AddAll(&filter, &held, 0, 3000);
  filter.Clear();
  int let_through = 0;
  for (const std::string& key : held) let_through += filter.MayHold(key);
  EXPECT_EQ(let_through, 0);
  held.clear();
  AddAll(&filter, &held, 5000, 9000);
  for (const std::string& key : held) ASSERT_TRUE(filter.MayHold(key));
}

}  // namespace
}  // namespace qkbt
