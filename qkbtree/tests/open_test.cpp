// What an open reads: a cleanly closed file, for a reader or a writer,
// costs its metas, its log and the path of the first search, whatever its
// size; the free pages are found when the first change needs them (by a
// writer's open already when the state has a log, in which it writes), and
// damage off every path read so far is reported by the change that walks
// into it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fault_env.h"
#include "checker.h"
#include "meta.h"
#include "tree.h"

namespace qkbt {
namespace {

using qkbt_test::FaultEnv;

// Wide keys: few children per branch, so that a file of a few thousand
// keys has hundreds of branches, which an open that walked them would read.
constexpr int32_t kWidth = 200;
const std::string kPath = "open.ndx";

std::string Key(uint64_t i) {
  char number[16];
  std::snprintf(number, sizeof number, "k%010llu", static_cast<unsigned long long>(i));
  std::string key(number);
  key.resize(kWidth, '-');
  return key;
}

// An index of n keys, made with deferred inserts and closed cleanly.
void MakeIndex(FaultEnv* env, uint64_t n) {
  std::unique_ptr<Tree> tree;
  ASSERT_EQ(Tree::Open(env, kPath, kWidth, &tree), Status::kOk);
  tree->SetSyncEachChange(false);
  for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(tree->Insert(Key(i), uint32_t(i)), Status::kOk);
  ASSERT_EQ(tree->Close(), Status::kOk);
}

uint64_t PagesRead(const FaultEnv& env, uint64_t before) {
  return (env.bytes_read() - before + kPageSize - 1) / kPageSize;
}

TEST(OpenTest, CleanOpenAndFirstSearchReadTheMetasTheLogAndOnePath) {
  for (const uint64_t n : {uint64_t{100}, uint64_t{20000}}) {
    SCOPED_TRACE(std::to_string(n) + " keys");
    FaultEnv env;
    MakeIndex(&env, n);
    for (const bool reader : {true, false}) {
      SCOPED_TRACE(reader ? "reader" : "writer");
      const uint64_t before = env.bytes_read();
      std::unique_ptr<Tree> tree;
      ASSERT_EQ(reader ? Tree::OpenRead(&env, kPath, kWidth, &tree)
                       : Tree::Open(&env, kPath, kWidth, &tree),
                Status::kOk);
      uint32_t record = 0;
      ASSERT_EQ(tree->Search(Key(n / 3), &record), Status::kOk);
      EXPECT_EQ(record, n / 3);
      const Meta& meta = tree->meta();
      // Two meta slots, the log, and the path (the root read once by open);
      // a reader's call also looks at the meta records and its log's marks,
      // with ReadAt here, where nothing is mapped.
      EXPECT_LE(PagesRead(env, before), 2 + meta.log_pages + meta.depth + (reader ? 1 : 0))
          << "depth " << meta.depth << ", log pages " << meta.log_pages;
      ASSERT_EQ(tree->Close(), Status::kOk);
    }
  }
}

// The free pages found by the first change are the ones open used to find:
// a change reuses them (the file does not grow) and the checker's count of
// unused pages agrees with the list.
TEST(OpenTest, FirstChangeFindsTheFreePagesAndReusesThem) {
  FaultEnv env;
  MakeIndex(&env, 5000);
  {
    std::unique_ptr<Tree> tree;
    ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), Status::kOk);
    // Default mode: each delete is a synced commit that frees the pages it
    // copied, which the next commits reuse.
    uint32_t record = 0;
    for (uint64_t i = 0; i < 200; ++i) ASSERT_EQ(tree->Delete(Key(i * 7), &record), Status::kOk);
    ASSERT_EQ(tree->Close(), Status::kOk);
  }
  std::unique_ptr<Tree> tree;
  ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), Status::kOk);
  const uint32_t pages = tree->meta().page_count;
  const FreeList* free_list = nullptr;
  ASSERT_EQ(tree->LoadFreeList(&free_list), Status::kOk);
  const size_t free = free_list->ReusableCount() + free_list->WaitingCount();
  ASSERT_GT(free, 0u) << "the deletes left free pages";
  ASSERT_EQ(tree->Insert(Key(7), 7), Status::kOk);
  EXPECT_EQ(tree->meta().page_count, pages) << "the insert took pages at the end, not free ones";
  CheckReport report;
  ASSERT_EQ(CheckTree(*tree, &report), Status::kOk) << report.problem;
  ASSERT_EQ(tree->Close(), Status::kOk);
}

// Damage to a branch that open no longer reads (a cleanly closed file, the
// branch off the first search's path) is found by the first change, which
// walks every branch for the free pages: kCorrupt, and the file unchanged.
TEST(OpenTest, DamageOffThePathIsReportedByTheFirstChange) {
  FaultEnv env;
  MakeIndex(&env, 20000);
  std::vector<uint8_t> bytes = env.Contents(kPath);
  PageNo victim = 0;
  {
    std::unique_ptr<Tree> tree;
    ASSERT_EQ(Tree::OpenRead(&env, kPath, kWidth, &tree), Status::kOk);
    ASSERT_GE(tree->meta().depth, 3u);
    // The root's last child: a branch that a search of the first key
    // does not pass through.
    PageRef root;
    ASSERT_EQ(tree->ReadPage(tree->meta().root, PageType::kBranch, &root), Status::kOk);
    const PageView view(root->data);
    victim = view.Child(view.Count() - 1).page;
  }
  bytes[size_t{victim} * kPageSize + 200] ^= 0x40;
  env.SetContents(kPath, bytes);
  std::unique_ptr<Tree> tree;
  ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), Status::kOk);
  uint32_t record = 0;
  ASSERT_EQ(tree->Search(Key(0), &record), Status::kOk);
  // "a" sorts before every key: its path is the first search's.
  EXPECT_EQ(tree->Insert("a", 1), Status::kCorrupt);
  EXPECT_EQ(tree->Search("a", &record), Status::kNotFound) << "the failed insert stayed";
  tree.reset();
  EXPECT_EQ(env.Contents(kPath), bytes) << "the failed change wrote";
}

// Open reads the log only as far as its records run, a few pages at a time:
// records that run past the first pages (a writer stopped without closing)
// are all replayed.
TEST(OpenTest, ReplayReadsTheLogAsFarAsItsRecordsRun) {
  FaultEnv env;
  MakeIndex(&env, 60000);           // a tree large enough for a log of 4 pages
  constexpr uint64_t kLogged = 50;  // of 211 bytes each: past the log's second page
  {
    std::unique_ptr<Tree> tree;
    ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), Status::kOk);
    tree->SetSyncEachChange(false);
    for (uint64_t i = 0; i < kLogged; ++i) {
      ASSERT_EQ(tree->Insert(Key(100000 + i), uint32_t(i)), Status::kOk);
    }
    ASSERT_GE(tree->meta().log_pages, 4u);
    ASSERT_EQ(tree->pending_count(), kLogged) << "a commit took the records in";
    // Dropped without closing: the records stay in the log, as after a kill.
  }
  std::unique_ptr<Tree> tree;
  ASSERT_EQ(Tree::OpenRead(&env, kPath, kWidth, &tree), Status::kOk);
  EXPECT_EQ(tree->pending_count(), kLogged);
  for (uint64_t i = 0; i < kLogged; ++i) {
    uint32_t record = 0;
    ASSERT_EQ(tree->Search(Key(100000 + i), &record), Status::kOk) << i;
    EXPECT_EQ(record, i);
  }
}

// What open and `qkbt check` (a read-only open, then the checker's walk)
// make of a file: QKBT_OK or QKBT_CORRUPT.
Status CheckVerdict(const std::vector<uint8_t>& bytes) {
  FaultEnv env;
  env.SetContents(kPath, bytes);
  std::unique_ptr<Tree> tree;
  const Status opened = Tree::OpenRead(&env, kPath, 0, &tree);
  if (opened != Status::kOk) return opened;
  CheckReport report;
  const Status s = CheckTree(*tree, &report);
  tree->Close();
  return s;
}

// Metas with a good checksum whose log run lies over pages of their own
// tree, which only forgery or damage makes: a writer that took one would
// write its durable mark, and then records, over a tree page. A writer's
// open judges them as the check does (QKBT_CORRUPT) before it writes
// anything, for a cleanly closed state and for one whose writer stopped
// with records in its log, whether the run covers a leaf or a branch below
// the root. The sound files open, and a writer's open and close changes no
// page the state's tree uses.
TEST(OpenTest, AWriterJudgesALogRunOverTreePagesAsTheCheckDoes) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "a writer stopped with records in its log" : "cleanly closed");
    FaultEnv made;
    MakeIndex(&made, 3000);
    if (stopped) {
      std::unique_ptr<Tree> tree;
      ASSERT_EQ(Tree::Open(&made, kPath, kWidth, &tree), Status::kOk);
      tree->SetSyncEachChange(false);
      for (uint64_t i = 0; i < 20; ++i) {
        ASSERT_EQ(tree->Insert(Key(100000 + i), uint32_t(i)), Status::kOk);
      }
      ASSERT_GT(tree->pending_count(), 0u);
      // Dropped without closing, as after a kill.
    }
    const std::vector<uint8_t> sound = made.Contents(kPath);
    // The newest meta, and pages of its tree: a leaf, and a branch below
    // the root.
    Meta meta;
    int slot = 0;
    PageNo leaf = 0, branch = 0;
    std::vector<bool> tree_page(sound.size() / kPageSize, false);
    {
      std::unique_ptr<Tree> tree;
      ASSERT_EQ(Tree::OpenRead(&made, kPath, 0, &tree), Status::kOk);
      meta = tree->meta();
      slot = tree->meta_slot();
      ASSERT_GE(meta.depth, 3u);
      std::vector<std::pair<ChildRef, uint32_t>> stack{{meta.root, 1}};
      while (!stack.empty()) {
        const auto [ref, level] = stack.back();
        stack.pop_back();
        tree_page[ref.page] = true;
        if (level == meta.depth) {
          leaf = ref.page;
          continue;
        }
        if (level == 2) branch = ref.page;
        PageRef page;
        ASSERT_EQ(tree->ReadPage(ref, PageType::kBranch, &page), Status::kOk);
        const PageView view(page->data);
        for (int i = 0; i < view.Count(); ++i) stack.push_back({view.Child(i), level + 1});
      }
    }
    struct Row {
      const char* name;
      PageNo log_page;  // 0: the file as made
    };
    for (const Row& row : {Row{"sound", 0}, Row{"log run over a leaf", leaf},
                           Row{"log run over a branch below the root", branch}}) {
      SCOPED_TRACE(row.name);
      std::vector<uint8_t> bytes = sound;
      if (row.log_page != 0) {
        Meta forged = meta;
        forged.log_page = row.log_page;
        forged.log_pages = 2;
        EncodeMeta(forged, bytes.data() + size_t(slot) * kPageSize);
        ASSERT_EQ(DecodeMeta(bytes.data() + size_t(slot) * kPageSize, &forged),
                  MetaSlotState::kValid);
      }
      // A clean meta's state is refused; with the meta of a stopped writer,
      // a page open reads (one written since the last sync) in the run
      // makes its commit one cut short, and both go back to the other slot.
      const Status check = CheckVerdict(bytes);
      if (row.log_page == 0 || !stopped) {
        EXPECT_EQ(check, row.log_page == 0 ? Status::kOk : Status::kCorrupt);
      }
      FaultEnv env;
      env.SetContents(kPath, bytes);
      std::unique_ptr<Tree> tree;
      EXPECT_EQ(Tree::Open(&env, kPath, kWidth, &tree), check) << "open and check disagree";
      const bool newest = tree != nullptr && tree->meta().txn == meta.txn;
      if (tree != nullptr) {
        ASSERT_EQ(tree->Close(), Status::kOk);
      }
      const std::vector<uint8_t> after = env.Contents(kPath);
      ASSERT_EQ(after.size(), bytes.size());
      if (check == Status::kOk) {
        EXPECT_EQ(CheckVerdict(after), Status::kOk) << "the writer's open and close damaged it";
      }
      for (size_t page = 0; newest && page < tree_page.size(); ++page) {
        if (!tree_page[page]) continue;
        const auto at = bytes.begin() + static_cast<std::ptrdiff_t>(page * kPageSize);
        EXPECT_TRUE(std::equal(at, at + kPageSize, after.begin() + (at - bytes.begin())))
            << "tree page " << page << " was written over";
      }
      if (check != Status::kOk) {
        EXPECT_TRUE(after == bytes) << "a refused open wrote";
      }
    }
  }
}

// A meta whose entry count alone is forged (its checksum good). Only the
// check's walk of every leaf confirms a count, and the check refuses the
// file; open, which reads no more than a path, takes it, whatever the
// tree's depth. A writer's changes then never write a meta with a count
// that cannot be the tree's, which the next open would refuse (and then go
// back to the other slot, or give QKBT_CORRUPT): with every key deleted,
// each delete acknowledged, the fold that would leave an empty tree
// holding an entry fails with QKBT_CORRUPT instead, writing nothing, and a
// reopen finds every delete.
TEST(OpenTest, AForgedEntryCountIsNeverWrittenIntoAMetaOpenRefuses) {
  for (const uint64_t keys : {uint64_t{3}, uint64_t{600}}) {
    SCOPED_TRACE(std::to_string(keys) + " keys");
    FaultEnv made;
    MakeIndex(&made, keys);
    std::vector<uint8_t> bytes = made.Contents(kPath);
    Meta meta;
    int slot = 0;
    {
      std::unique_ptr<Tree> tree;
      ASSERT_EQ(Tree::OpenRead(&made, kPath, 0, &tree), Status::kOk);
      meta = tree->meta();
      slot = tree->meta_slot();
    }
    ASSERT_EQ(meta.depth == 1, keys == 3);
    ASSERT_EQ(meta.entries, keys);
    meta.entries = keys + 1;
    EncodeMeta(meta, bytes.data() + size_t(slot) * kPageSize);
    EXPECT_EQ(CheckVerdict(bytes), Status::kCorrupt);
    FaultEnv env;
    env.SetContents(kPath, bytes);
    std::unique_ptr<Tree> tree;
    ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), Status::kOk);
    uint32_t record = 0;
    for (uint64_t i = 0; i < keys; ++i) ASSERT_EQ(tree->Delete(Key(i), &record), Status::kOk) << i;
    EXPECT_EQ(tree->Close(), Status::kCorrupt);
    tree.reset();
    for (int slot_now = 0; slot_now < kMetaSlots; ++slot_now) {
      Meta written;
      EXPECT_EQ(DecodeMeta(env.Contents(kPath).data() + size_t(slot_now) * kPageSize, &written),
                MetaSlotState::kValid)
          << "meta slot " << slot_now;
    }
    ASSERT_EQ(Tree::Open(&env, kPath, kWidth, &tree), Status::kOk);
    Entry entry;
    EXPECT_EQ(tree->First(&entry), Status::kNotFound) << "an acknowledged delete was lost";
  }
}

}  // namespace
}  // namespace qkbt
