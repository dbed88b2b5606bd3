// The pending overlay against a model: changes of keys over a tree, taken
// in one at a time (Note) and as transactions' units in which keys repeat
// (NoteUnit), give the same view of every key over the tree and the counts
// of keys added to it and removed from it; Adopt recounts.
#include "pending_overlay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qkbt {
namespace {

using Model = std::map<std::string, uint32_t>;

// What a key is with the overlay over tree.
std::optional<uint32_t> Visible(const PendingOverlay& overlay, const Model& tree,
                                const std::string& key) {
  uint32_t record = 0;
  switch (overlay.Find(key, &record)) {
    case PendingOverlay::Lookup::kPresent:
      return record;
    case PendingOverlay::Lookup::kAbsent:
      return std::nullopt;
    case PendingOverlay::Lookup::kNotHere:
      break;
  }
  const auto it = tree.find(key);
  if (it == tree.end()) return std::nullopt;
  return it->second;
}

void ExpectMatches(const PendingOverlay& overlay, const Model& tree, const Model& now,
                   const std::vector<std::string>& keys) {
  uint64_t added = 0, removed = 0;
  for (const std::string& key : keys) {
    const auto it = now.find(key);
    const std::optional<uint32_t> expect =
        it == now.end() ? std::nullopt : std::optional<uint32_t>(it->second);
    ASSERT_EQ(Visible(overlay, tree, key), expect) << key;
    const bool in_tree = tree.count(key) != 0;
    added += !in_tree && expect;
    removed += in_tree && !expect;
  }
  EXPECT_EQ(overlay.added(), added);
  EXPECT_EQ(overlay.removed(), removed);
  EXPECT_EQ(now.size(), tree.size() + added - removed);
}

TEST(PendingOverlayTest, ChangesOneAtATimeAndInUnitsGiveTheModelsView) {
  std::vector<std::string> keys;
  for (int i = 0; i < 16; ++i) keys.push_back("k" + std::to_string(i));
  Model tree;
  for (int i = 0; i < 16; i += 2) tree[keys[i]] = static_cast<uint32_t>(i);

  std::mt19937 random(31);
  PendingOverlay single, units;
  Model now = tree;
  uint32_t next_record = 100;
  for (int round = 0; round < 300; ++round) {
    // A unit of 1 to 5 changes, each of whose rule holds after the ones
    // before it; keys may repeat.
    std::vector<std::string> unit_keys;
    std::vector<LogEntry> unit;
    const int count = 1 + static_cast<int>(random() % 5);
    for (int j = 0; j < count; ++j) {
      const std::string& key = keys[random() % keys.size()];
      const bool present = now.count(key) != 0;
      ChangeKind kind = ChangeKind::kInsert;
      if (present) kind = random() % 2 ? ChangeKind::kDelete : ChangeKind::kUpdate;
      const uint32_t record = kind == ChangeKind::kDelete ? now[key] : next_record++;
      if (kind == ChangeKind::kDelete) {
        now.erase(key);
      } else {
        now[key] = record;
      }
      unit_keys.push_back(key);
      unit.push_back({kind, {}, record, 0, j + 1 == count});
      single.Note(single.Reserve(key), kind, record);
    }
    for (size_t j = 0; j < unit.size(); ++j) unit[j].key = unit_keys[j];
    units.NoteUnit(unit.data(), unit.size());
    SCOPED_TRACE(round);
    ExpectMatches(single, tree, now, keys);
    ExpectMatches(units, tree, now, keys);
    ASSERT_EQ(single.size(), units.size());
  }
  // The operations given to another overlay: the same view and counts.
  PendingOverlay adopted;
  adopted.Adopt(units.ops());
  ExpectMatches(adopted, tree, now, keys);
  adopted.Clear();
  EXPECT_TRUE(adopted.empty());
  ExpectMatches(adopted, tree, tree, keys);
}

// A slot taken back leaves no trace; one that is kept takes the change.
TEST(PendingOverlayTest, AReleasedSlotLeavesNothing) {
  PendingOverlay overlay;
  overlay.Release(overlay.Reserve("a"));
  EXPECT_TRUE(overlay.empty());
  overlay.Note(overlay.Reserve("a"), ChangeKind::kInsert, 1);
  overlay.Release(overlay.Reserve("a"));  // not made for it: kept
  uint32_t record = 0;
  EXPECT_EQ(overlay.Find("a", &record), PendingOverlay::Lookup::kPresent);
  EXPECT_EQ(record, 1u);
  EXPECT_EQ(overlay.added(), 1u);
}

}  // namespace
}  // namespace qkbt
