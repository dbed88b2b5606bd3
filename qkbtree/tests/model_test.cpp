// The engine against an in-memory ordered map: random keys and lookups,
// across reopen, on trees deep enough that every level splits; random
// inserts, deletes, updates, searches and steps in both sync modes, down to
// an empty tree and back; the same with transactions committed, aborted,
// closed and dropped inside.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "checker.h"
#include "fault_env.h"
#include "test_util.h"
#include "tree.h"

namespace qkbt {
namespace {

using Model = std::map<std::string, uint32_t>;

class ModelTest : public ::testing::Test {
 protected:
  void Open(int32_t width) {
    tree_.reset();
    ASSERT_EQ(Tree::Open(DefaultEnv(), path_, width, &tree_), Status::kOk);
  }
  void Reopen(int32_t width) {
    ASSERT_EQ(tree_->Close(), Status::kOk);
    Open(width);
  }

  // The tree holds exactly the model, in both directions, and is sound.
  void ExpectSameAs(const Model& model) {
    ASSERT_EQ(tree_->entry_count(), model.size());
    Entry entry;
    auto it = model.begin();
    for (Status s = tree_->First(&entry); s == Status::kOk;
         s = tree_->Next(entry.key, &entry), ++it) {
      ASSERT_NE(it, model.end());
      ASSERT_EQ(entry.key, it->first);
      ASSERT_EQ(entry.record, it->second);
    }
    ASSERT_EQ(it, model.end());
    auto back = model.rbegin();
    for (Status s = tree_->Last(&entry); s == Status::kOk;
         s = tree_->Prev(entry.key, &entry), ++back) {
      ASSERT_NE(back, model.rend());
      ASSERT_EQ(entry.key, back->first);
    }
    ASSERT_EQ(back, model.rend());
    CheckReport report;
    ASSERT_EQ(CheckTree(*tree_, &report), Status::kOk) << report.problem;
    EXPECT_EQ(report.entries + report.log_entries - report.log_removed, model.size());
  }

  // What the handle sees, inside a transaction too: exactly the model, each
  // key with its record, walked in both directions.
  void ExpectSeen(const Model& model) {
    Entry entry;
    auto it = model.begin();
    for (Status s = tree_->First(&entry); s == Status::kOk;
         s = tree_->Next(std::string(entry.key), &entry), ++it) {
      ASSERT_NE(it, model.end()) << "more keys than the model";
      ASSERT_EQ(entry.key, it->first);
      ASSERT_EQ(entry.record, it->second);
    }
    ASSERT_EQ(it, model.end()) << "fewer keys than the model";
    auto back = model.rbegin();
    for (Status s = tree_->Last(&entry); s == Status::kOk;
         s = tree_->Prev(std::string(entry.key), &entry), ++back) {
      ASSERT_NE(back, model.rend()) << "more keys backwards than the model";
      ASSERT_EQ(entry.key, back->first);
      ASSERT_EQ(entry.record, back->second);
    }
    ASSERT_EQ(back, model.rend()) << "fewer keys backwards than the model";
  }

  qkbt_test::TempDir dir_;
  std::string path_ = dir_.File("model.ndx");
  std::unique_ptr<Tree> tree_;
};

std::string RandomKey(std::mt19937& rng, size_t min_length, size_t max_length) {
  std::string key(min_length + rng() % (max_length - min_length + 1), '\0');
  for (char& c : key) c = static_cast<char>(rng());  // every byte value
  return key;
}

// Long keys make pages hold few cells, so a few thousand keys give a tree
// of four levels or more, and every level has split.
TEST_F(ModelTest, RandomInsertsAndLookupsAcrossReopen) {
  constexpr int32_t kWidth = qkbt::kMaxKeyWidth;
  Open(kWidth);
  tree_->SetSyncEachChange(false);
  std::mt19937 rng(20261215);
  Model model;
  uint32_t last_depth = 0;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 6000; ++i) {
      std::string key = RandomKey(rng, 150, kWidth);
      const uint32_t record = static_cast<uint32_t>(rng());
      const bool fresh = model.emplace(key, record).second;
      ASSERT_EQ(tree_->Insert(key, record), fresh ? Status::kOk : Status::kDuplicate);
    }
    // A few inserts of keys already present, and of short keys beside long ones.
    ASSERT_EQ(tree_->Insert(model.begin()->first, 1), Status::kDuplicate);
    Reopen(kWidth);
    tree_->SetSyncEachChange(false);
    // Every other round runs on a cache of three pages: the tree is then far
    // larger than the cache, and cursors outlive the pages they hold.
    if (round % 2 == 1) tree_->SetCachePages(3);
    ExpectSameAs(model);
    for (int probe = 0; probe < 2000; ++probe) {
      std::string key = RandomKey(rng, 1, kWidth);
      uint32_t record = 0;
      auto it = model.find(key);
      ASSERT_EQ(tree_->Search(key, &record), it == model.end() ? Status::kNotFound : Status::kOk);
      if (it != model.end()) {
        EXPECT_EQ(record, it->second);
      }
    }
    for (const auto& [key, record] : model) {
      uint32_t found = 0;
      ASSERT_EQ(tree_->Search(key, &found), Status::kOk);
      ASSERT_EQ(found, record);
    }
    EXPECT_GE(tree_->meta().depth, last_depth);
    last_depth = tree_->meta().depth;
  }
  EXPECT_GE(last_depth, 4u);
}

// Keys arriving in order take the split that keeps pages full; both orders
// must still give the right tree.
TEST_F(ModelTest, OrderedLoads) {
  for (bool ascending : {true, false}) {
    SCOPED_TRACE(ascending ? "ascending" : "descending");
    std::remove(path_.c_str());
    Open(20);
    tree_->SetSyncEachChange(false);
    // A one-page cache: nothing an insert needs may live only in the cache.
    if (!ascending) tree_->SetCachePages(1);
    Model model;
    for (uint32_t i = 0; i < 20000; ++i) {
      const uint32_t n = ascending ? i : 20000 - i;
      char key[21];
      std::snprintf(key, sizeof key, "K%012u", n);
      model.emplace(key, n);
      ASSERT_EQ(tree_->Insert(key, n), Status::kOk);
    }
    Reopen(20);
    ExpectSameAs(model);
    CheckReport report;
    ASSERT_EQ(CheckTree(*tree_, &report), Status::kOk);
    if (ascending) {
      EXPECT_GT(report.fill, 0.9) << "an ascending load fills its pages";
    }
    tree_.reset();
  }
}

// Durable inserts reuse the pages that earlier commits let go, so the file
// holds the live tree plus one commit's pages in waiting, not a page per
// change.
TEST_F(ModelTest, DurableInsertsReusePages) {
  Open(20);
  std::mt19937 rng(7);
  Model model;
  for (int i = 0; i < 1500; ++i) {
    std::string key = RandomKey(rng, 8, 20);
    if (!model.emplace(key, i).second) continue;
    ASSERT_EQ(tree_->Insert(key, static_cast<uint32_t>(i)), Status::kOk);
  }
  CheckReport report;
  ASSERT_EQ(CheckTree(*tree_, &report), Status::kOk) << report.problem;
  // What waits is what one commit let go (at most the tree, as each commit
  // takes dozens of changes) and the log's last run: not a page per change.
  EXPECT_LE(report.free_pages, report.leaf_pages + report.branch_pages + report.log_pages);
  ExpectSameAs(model);
}

// Random loads: a leaf that overflows first shares its cells with a
// neighbour that takes no inserts (when the two fit in two pages with room
// to spare), and only otherwise splits; that keeps leaves about four fifths
// full, where splitting alone leaves them about two thirds full.
TEST_F(ModelTest, RandomLoadsKeepLeavesFourFifthsFull) {
  struct Case {
    size_t min_length, max_length, keys;
  };
  for (const Case& c : {Case{8, 20, 30000}, Case{40, 120, 8000}}) {
    SCOPED_TRACE("keys of " + std::to_string(c.min_length) + " to " + std::to_string(c.max_length) +
                 " bytes");
    std::remove(path_.c_str());
    Open(static_cast<int32_t>(c.max_length));
    tree_->SetSyncEachChange(false);
    std::mt19937 rng(static_cast<uint32_t>(c.max_length));
    Model model;
    size_t leaf_bytes = 0;  // what the leaves' cells take, slots included
    while (model.size() < c.keys) {
      std::string key = RandomKey(rng, c.min_length, c.max_length);
      if (!model.emplace(key, 0).second) continue;
      ASSERT_EQ(tree_->Insert(key, 0), Status::kOk);
      leaf_bytes += PageBuilder::LeafCellSize(key);
    }
    ASSERT_EQ(tree_->Sync(), Status::kOk);
    CheckReport report;
    ASSERT_EQ(CheckTree(*tree_, &report), Status::kOk) << report.problem;
    const double leaf_fill = static_cast<double>(leaf_bytes) /
                             static_cast<double>(report.leaf_pages * PageBuilder::kCapacity);
    std::printf("leaf fill %.3f over %llu leaves\n", leaf_fill,
                static_cast<unsigned long long>(report.leaf_pages));
    EXPECT_GE(leaf_fill, 0.77) << "leaves that split without sharing fill about 0.70";
    tree_.reset();
  }
}

// Key n of a pool: long (150 to 254 bytes), so that pages hold few cells and
// a few hundred keys make a tree of three levels.
std::string PoolKey(uint32_t n) {
  std::string key = std::to_string(n * 2654435761u) + "/" + std::to_string(n);
  key.resize(150 + (n * 7919u) % 105, static_cast<char>('a' + n % 26));
  return key;
}

// A random mix of every operation against the model, in both modes, with a
// cache small enough that deferred mode folds every few operations: the
// tree grows to three levels, shrinks to nothing (every page joined away,
// the root collapsing level by level) and grows again. Searches and steps
// from random keys (present or not) are checked after every operation,
// the whole tree (both directions, the checker) at the end of each phase
// and across reopen.
TEST_F(ModelTest, RandomInsertsDeletesUpdatesInBothModes) {
  constexpr int32_t kWidth = 255;
  constexpr uint32_t kPool = 900;
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred" : "default mode");
    std::remove(path_.c_str());
    Open(kWidth);
    std::mt19937 rng(deferred ? 14 : 41);
    Model model;
    uint32_t deepest = 0;
    // Phases: grow, shrink to empty, grow again; the share of inserts in each.
    for (const int insert_percent : {70, 15, 70}) {
      tree_->SetSyncEachChange(!deferred);
      tree_->SetCachePages(16);
      const int operations = insert_percent > 50 ? 1400 : 4000;
      for (int i = 0; i < operations && !(insert_percent < 50 && model.empty()); ++i) {
        std::string key = PoolKey(rng() % kPool);
        const uint32_t record = static_cast<uint32_t>(rng());
        const int dice = static_cast<int>(rng() % 100);
        if (insert_percent < 50 && !model.empty() && rng() % 4 != 0) {
          // The shrinking phase mostly names keys that are there, so that
          // it gets down to none.
          key = std::next(model.begin(), static_cast<std::ptrdiff_t>(rng() % model.size()))->first;
        }
        const auto it = model.find(key);
        if (dice < insert_percent) {
          ASSERT_EQ(tree_->Insert(key, record),
                    it == model.end() ? Status::kOk : Status::kDuplicate);
          model.emplace(key, record);
        } else if (dice < insert_percent + (100 - insert_percent) * 2 / 3) {
          uint32_t removed = 0;
          ASSERT_EQ(tree_->Delete(key, &removed),
                    it == model.end() ? Status::kNotFound : Status::kOk)
              << i;
          if (it != model.end()) {
            ASSERT_EQ(removed, it->second);
            model.erase(it);
          }
        } else {
          ASSERT_EQ(tree_->Update(key, record),
                    it == model.end() ? Status::kNotFound : Status::kOk);
          if (it != model.end()) it->second = record;
        }
        // A search and a step each way from a random key of the pool.
        const std::string probe = PoolKey(rng() % kPool);
        uint32_t found = 0;
        const auto at = model.find(probe);
        ASSERT_EQ(tree_->Search(probe, &found),
                  at == model.end() ? Status::kNotFound : Status::kOk);
        if (at != model.end()) {
          ASSERT_EQ(found, at->second);
        }
        Entry entry;
        const auto after = model.upper_bound(probe);
        ASSERT_EQ(tree_->Next(probe, &entry),
                  after == model.end() ? Status::kNotFound : Status::kOk);
        if (after != model.end()) {
          ASSERT_EQ(entry.key, after->first);
          ASSERT_EQ(entry.record, after->second);
        }
        auto before = model.lower_bound(probe);
        ASSERT_EQ(tree_->Prev(probe, &entry),
                  before == model.begin() ? Status::kNotFound : Status::kOk);
        if (before != model.begin()) {
          ASSERT_EQ(entry.key, (--before)->first);
        }
        deepest = std::max(deepest, tree_->meta().depth);
        if (i % 250 == 249) {
          // Reopening reads every branch from the file, checked.
          Reopen(kWidth);
          tree_->SetSyncEachChange(!deferred);
          tree_->SetCachePages(16);
        }
      }
      ExpectSameAs(model);
      Reopen(kWidth);
      ExpectSameAs(model);
    }
    EXPECT_GE(deepest, 3u);
  }
}

// Deleting everything, in either mode, leaves an empty index (no root,
// depth 0) in a file of a few pages, which takes keys again.
TEST_F(ModelTest, DeletingEverythingEmptiesTheIndexAndTheFile) {
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred" : "default mode");
    std::remove(path_.c_str());
    Open(255);
    tree_->SetSyncEachChange(false);
    for (uint32_t n = 0; n < 2000; ++n) ASSERT_EQ(tree_->Insert(PoolKey(n), n), Status::kOk);
    ASSERT_EQ(tree_->Sync(), Status::kOk);
    ASSERT_GE(tree_->meta().depth, 3u);
    tree_->SetSyncEachChange(!deferred);
    for (uint32_t n = 0; n < 2000; n += deferred ? 1 : 7) {
      uint32_t record = 0;
      ASSERT_EQ(tree_->Delete(PoolKey(n), &record), Status::kOk);
      ASSERT_EQ(record, n);
    }
    if (!deferred) {
      // The rest in one deferred run: a fold that empties whole subtrees.
      tree_->SetSyncEachChange(false);
      for (uint32_t n = 0; n < 2000; ++n) {
        uint32_t record = 0;
        if (n % 7 != 0) {
          ASSERT_EQ(tree_->Delete(PoolKey(n), &record), Status::kOk);
        }
      }
    }
    Reopen(255);
    EXPECT_EQ(tree_->meta().depth, 0u);
    EXPECT_EQ(tree_->meta().root.page, 0u);
    ExpectSameAs({});
    EXPECT_LE(qkbt_test::ReadBytes(path_).size(), 16u * kPageSize);
    ASSERT_EQ(tree_->Insert("again", 1), Status::kOk);
    ExpectSameAs({{"again", 1}});
  }
}

// Pages that lose most of their keys are joined, and Close moves the live
// pages down and cuts the file: after random deletes of seven keys in eight
// the file is about what a fresh load of the keys left takes (leaves left
// an eighth full would take several times that, and so would free pages
// left in the middle of the file).
TEST_F(ModelTest, AfterDeletesTheFileIsAboutWhatAFreshLoadOfTheRestTakes) {
  constexpr size_t kKeys = 24000;
  std::mt19937 rng(8);
  Model all;
  while (all.size() < kKeys) all.emplace(RandomKey(rng, 8, 20), static_cast<uint32_t>(rng()));
  std::vector<std::string> keys;
  for (const auto& entry : all) keys.push_back(entry.first);
  std::shuffle(keys.begin(), keys.end(), rng);
  Open(20);
  tree_->SetSyncEachChange(false);
  for (const std::string& key : keys) ASSERT_EQ(tree_->Insert(key, all[key]), Status::kOk);
  ASSERT_EQ(tree_->Sync(), Status::kOk);
  Model rest = all;
  for (size_t i = 0; i < kKeys / 8 * 7; ++i) {
    uint32_t record = 0;
    ASSERT_EQ(tree_->Delete(keys[i], &record), Status::kOk);
    rest.erase(keys[i]);
  }
  Reopen(20);
  ExpectSameAs(rest);
  const size_t after_deletes = qkbt_test::ReadBytes(path_).size();

  std::remove(path_.c_str());
  Open(20);
  tree_->SetSyncEachChange(false);
  for (size_t i = kKeys / 8 * 7; i < kKeys; ++i) {
    ASSERT_EQ(tree_->Insert(keys[i], all[keys[i]]), Status::kOk);
  }
  ASSERT_EQ(tree_->Close(), Status::kOk);
  const size_t fresh = qkbt_test::ReadBytes(path_).size();
  std::printf("after deletes %zu bytes, a fresh load of the rest %zu\n", after_deletes, fresh);
  EXPECT_LE(after_deletes, fresh * 13 / 10);
  tree_.reset();
}

// A traversal that deletes the key it stands on, or updates it, goes on
// from that key: Next is defined by the key it is given.
TEST_F(ModelTest, ATraversalDeletesAndUpdatesTheKeysItStandsOn) {
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred" : "default mode");
    std::remove(path_.c_str());
    Open(255);
    tree_->SetSyncEachChange(false);
    Model model;
    for (uint32_t n = 0; n < 600; ++n) {
      // Half in the tree, half waiting in the log (deferred) when the walk starts.
      if (n == 300) {
        ASSERT_EQ(tree_->Sync(), Status::kOk);
      }
      ASSERT_EQ(tree_->Insert(PoolKey(n), n), Status::kOk);
      model.emplace(PoolKey(n), n);
    }
    if (!deferred) {
      ASSERT_EQ(tree_->Sync(), Status::kOk);
    }
    tree_->SetSyncEachChange(!deferred);
    Model expected;
    size_t visited = 0;
    Entry entry;
    for (Status s = tree_->First(&entry); s == Status::kOk; ++visited) {
      const std::string key(entry.key);  // the caller's copy, as the C interface hands out
      if (visited % 3 == 0) {
        uint32_t record = 0;
        ASSERT_EQ(tree_->Delete(key, &record), Status::kOk);
      } else if (visited % 3 == 1) {
        ASSERT_EQ(tree_->Update(key, 7), Status::kOk);
        expected.emplace(key, 7);
      } else {
        expected.emplace(key, entry.record);
      }
      s = tree_->Next(key, &entry);
      ASSERT_TRUE(s == Status::kOk || s == Status::kNotFound);
    }
    EXPECT_EQ(visited, model.size());
    ExpectSameAs(expected);
  }
}

// Transactions against a model of two maps: what is committed, and what
// the handle sees (the committed map with the open transaction's changes).
// A random mix of changes outside transactions and of transactions of 0 to
// 40 changes (most more than one fold takes on a cache of 16 pages, so
// that folds run before and after them), ended by a commit, an abort, a
// close, or the handle dropped without a close as a process that dies
// leaves it; in both sync modes, through phases that grow the tree, shrink
// it to a few keys and grow it again. After every call a search and a step
// each way, from the key just changed or from a random one, must agree
// with what the handle sees; after aborts, closes and now and then after
// commits, the whole index in both directions. Out-of-turn calls and syncs
// inside a transaction change nothing.
TEST_F(ModelTest, TransactionsInBothModes) {
  constexpr int32_t kWidth = 255;
  constexpr uint32_t kPool = 700;
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred" : "default mode");
    std::remove(path_.c_str());
    auto open = [&] {
      Open(kWidth);
      tree_->SetSyncEachChange(!deferred);
      tree_->SetCachePages(16);
    };
    open();
    if (HasFatalFailure()) return;
    std::mt19937 rng(deferred ? 1729 : 9271);
    Model committed;  // what a reopen must find
    Model view;       // what the handle sees: committed, and the transaction's changes
    bool in_transaction = false;
    int calls = 0, transactions = 0, commits = 0, aborts = 0, closes_inside = 0, long_ones = 0;
    uint32_t deepest = 0;

    // What the handle sees from probe: a search, and a step each way.
    auto check_probe = [&](const std::string& probe) {
      uint32_t found = 0;
      const auto at = view.find(probe);
      ASSERT_EQ(tree_->Search(probe, &found), at == view.end() ? Status::kNotFound : Status::kOk)
          << "call " << calls;
      if (at != view.end()) {
        ASSERT_EQ(found, at->second) << "call " << calls;
      }
      Entry entry;
      const auto after = view.upper_bound(probe);
      ASSERT_EQ(tree_->Next(probe, &entry), after == view.end() ? Status::kNotFound : Status::kOk)
          << "call " << calls;
      if (after != view.end()) {
        ASSERT_EQ(entry.key, after->first) << "call " << calls;
        ASSERT_EQ(entry.record, after->second) << "call " << calls;
      }
      auto before = view.lower_bound(probe);
      ASSERT_EQ(tree_->Prev(probe, &entry),
                before == view.begin() ? Status::kNotFound : Status::kOk)
          << "call " << calls;
      if (before != view.begin()) {
        --before;
        ASSERT_EQ(entry.key, before->first) << "call " << calls;
        ASSERT_EQ(entry.record, before->second) << "call " << calls;
      }
    };
    // The whole index as the handle sees it, both ways; outside a
    // transaction also its count and the checker's verdict.
    auto check_all = [&] {
      ASSERT_EQ(tree_->in_transaction(), in_transaction) << "call " << calls;
      SCOPED_TRACE("call " + std::to_string(calls));
      if (in_transaction) {
        ExpectSeen(view);
      } else {
        ExpectSameAs(view);
      }
    };
    // One random change, checked against the model; *key gets the key it named.
    auto change = [&](int insert_percent, std::string* key) {
      *key = PoolKey(rng() % kPool);
      if (insert_percent < 50 && !view.empty() && rng() % 4 != 0) {
        *key = std::next(view.begin(), static_cast<std::ptrdiff_t>(rng() % view.size()))->first;
      }
      const uint32_t record = static_cast<uint32_t>(rng());
      const int dice = static_cast<int>(rng() % 100);
      const auto it = view.find(*key);
      ++calls;
      if (dice < insert_percent) {
        ASSERT_EQ(tree_->Insert(*key, record), it == view.end() ? Status::kOk : Status::kDuplicate)
            << "call " << calls;
        view.emplace(*key, record);
      } else if (dice < insert_percent + (100 - insert_percent) * 2 / 3) {
        uint32_t removed = 0;
        ASSERT_EQ(tree_->Delete(*key, &removed), it == view.end() ? Status::kNotFound : Status::kOk)
            << "call " << calls;
        if (it != view.end()) {
          ASSERT_EQ(removed, it->second) << "call " << calls;
          view.erase(it);
        }
      } else {
        ASSERT_EQ(tree_->Update(*key, record), it == view.end() ? Status::kNotFound : Status::kOk)
            << "call " << calls;
        if (it != view.end()) it->second = record;
      }
      if (!in_transaction) committed = view;
    };
    // A change, then a probe from its key or from a random one.
    auto change_and_probe = [&](int insert_percent) {
      std::string key;
      change(insert_percent, &key);
      if (HasFatalFailure()) return;
      check_probe(rng() % 2 == 0 ? key : PoolKey(rng() % kPool));
    };

    // Phases: grow, shrink to a few keys, grow again; the share of inserts.
    for (const int insert_percent : {70, 15, 65}) {
      const int units = (insert_percent > 50 ? 260 : 420) / (qkbt_test::kSanitizedBuild ? 2 : 1);
      for (int unit = 0; unit < units; ++unit) {
        if (insert_percent < 50 && view.size() < 5) break;
        if (rng() % 10 < 6) {
          // A change of its own.
          change_and_probe(insert_percent);
          if (HasFatalFailure()) return;
          if (rng() % 40 == 0) {
            // Out of turn outside a transaction: nothing changes.
            ASSERT_EQ(rng() % 2 == 0 ? tree_->Commit() : tree_->Abort(), Status::kOutOfTurn);
            check_all();
            if (HasFatalFailure()) return;
          }
          continue;
        }
        // A transaction.
        ASSERT_EQ(tree_->Begin(), Status::kOk) << "call " << calls;
        in_transaction = true;
        ++transactions;
        const size_t transaction_length = rng() % 6 == 0 ? 0 : 1 + rng() % 40;
        if (transaction_length > 8) ++long_ones;
        for (size_t i = 0; i < transaction_length; ++i) {
          change_and_probe(insert_percent);
          if (HasFatalFailure()) return;
          const unsigned extra = rng() % 30;
          if (extra == 0) {
            ASSERT_EQ(tree_->Begin(), Status::kOutOfTurn) << "call " << calls;
            check_all();
          } else if (extra == 1) {
            // Syncs what was committed before; the transaction goes on.
            ASSERT_EQ(tree_->Sync(), Status::kOk) << "call " << calls;
            check_all();
          }
          if (HasFatalFailure()) return;
        }
        const unsigned end = rng() % 100;
        if (end < 60) {
          ASSERT_EQ(tree_->Commit(), Status::kOk) << "call " << calls;
          committed = view;
          ++commits;
        } else if (end < 85) {
          ASSERT_EQ(tree_->Abort(), Status::kOk) << "call " << calls;
          view = committed;
          ++aborts;
        } else if (end < 93) {
          // Close inside a transaction aborts it.
          ASSERT_EQ(tree_->Close(), Status::kOk) << "call " << calls;
          view = committed;
          ++closes_inside;
          open();
        } else {
          // Dropped without a close, as a process that dies inside a
          // transaction leaves the file: none of it is there.
          tree_.reset();
          view = committed;
          ++closes_inside;
          open();
        }
        in_transaction = false;
        if (HasFatalFailure()) return;
        ASSERT_FALSE(tree_->in_transaction());
        deepest = std::max(deepest, tree_->meta().depth);
        if (end >= 60 || commits % 5 == 0) {
          check_all();
          if (HasFatalFailure()) return;
        }
        if (unit % 97 == 96) {
          Reopen(kWidth);
          tree_->SetSyncEachChange(!deferred);
          tree_->SetCachePages(16);
          check_all();
          if (HasFatalFailure()) return;
        }
      }
      check_all();
      if (HasFatalFailure()) return;
      Reopen(kWidth);
      tree_->SetSyncEachChange(!deferred);
      tree_->SetCachePages(16);
      check_all();
      if (HasFatalFailure()) return;
    }
    std::printf(
        "%d calls, %d transactions (%d longer than 8 changes): %d committed, %d aborted, "
        "%d closed or dropped inside; depth %u at most\n",
        calls, transactions, long_ones, commits, aborts, closes_inside, deepest);
    EXPECT_GE(deepest, 3u);
  }
}

// A transaction of thousands of changes, far more than a log holds, on a
// cache of 16 pages: the handle sees it whole while it is open, an abort
// leaves the index as it was, a commit makes it all part of the index,
// which a reopen finds; a key deleted and inserted again inside, and one
// inserted and deleted again, count once.
TEST_F(ModelTest, ATransactionLargerThanTheLog) {
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred" : "default mode");
    std::remove(path_.c_str());
    Open(255);
    tree_->SetSyncEachChange(!deferred);
    tree_->SetCachePages(16);
    Model base;
    for (uint32_t n = 0; n < 400; ++n) {
      ASSERT_EQ(tree_->Insert(PoolKey(n), n), Status::kOk);
      base.emplace(PoolKey(n), n);
    }
    Model inside;
    for (const bool commit : {false, true}) {
      SCOPED_TRACE(commit ? "committed" : "aborted");
      ASSERT_EQ(tree_->Begin(), Status::kOk);
      inside = base;
      for (uint32_t n = 400; n < 3400; ++n) {
        ASSERT_EQ(tree_->Insert(PoolKey(n), n), Status::kOk);
        inside.emplace(PoolKey(n), n);
      }
      uint32_t removed = 0;
      for (uint32_t n = 0; n < 400; n += 2) {
        ASSERT_EQ(tree_->Delete(PoolKey(n), &removed), Status::kOk);
        ASSERT_EQ(removed, n);
        inside.erase(PoolKey(n));
      }
      for (uint32_t n = 1; n < 3400; n += 3) {
        ASSERT_EQ(tree_->Update(PoolKey(n), n + 7),
                  n < 400 && n % 2 == 0 ? Status::kNotFound : Status::kOk);
        if (inside.count(PoolKey(n)) != 0) inside[PoolKey(n)] = n + 7;
      }
      ASSERT_EQ(tree_->Insert(PoolKey(10), 10), Status::kOk) << "deleted inside, inserted again";
      inside[PoolKey(10)] = 10;
      ASSERT_EQ(tree_->Delete(PoolKey(500), &removed), Status::kOk)
          << "inserted inside, deleted again";
      inside.erase(PoolKey(500));
      ASSERT_EQ(tree_->Insert(PoolKey(501), 1), Status::kDuplicate);
      ExpectSeen(inside);
      if (HasFatalFailure()) return;
      ASSERT_EQ(commit ? tree_->Commit() : tree_->Abort(), Status::kOk);
      ExpectSameAs(commit ? inside : base);
      if (HasFatalFailure()) return;
    }
    Reopen(255);
    ExpectSameAs(inside);
    tree_.reset();
  }
}

}  // namespace
}  // namespace qkbt
