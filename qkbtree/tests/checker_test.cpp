// The integrity check: sound trees check clean with the right counts, and
// files forged to be wrong in ways no single page shows (each page whole,
// with a good checksum that its parent records) are reported as corrupt.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "checker.h"
#include "coding.h"
#include "meta.h"
#include "page.h"
#include "test_util.h"
#include "tree.h"

namespace qkbt {
namespace {

TEST(CheckerTest, EmptyIndexIsSound) {
  qkbt_test::TempDir dir;
  std::unique_ptr<Tree> tree;
  ASSERT_EQ(Tree::Open(DefaultEnv(), dir.File("empty.ndx"), 8, &tree), Status::kOk);
  CheckReport report;
  ASSERT_EQ(CheckTree(*tree, &report), Status::kOk) << report.problem;
  EXPECT_EQ(report.entries, 0u);
  EXPECT_EQ(report.depth, 0u);
  EXPECT_EQ(report.leaf_pages + report.branch_pages + report.free_pages, 0u);
  EXPECT_EQ(report.key_width, 8u);
  EXPECT_EQ(report.format_version, kFormatVersion);
  EXPECT_EQ(tree->Close(), Status::kOk);
}

// The operations a stopped writer left in the log are counted by kind, and
// the entries add up with them (the tree's, plus the log's new keys, less
// the keys it deletes).
TEST(CheckerTest, CountsTheLogsInsertsDeletesAndUpdates) {
  qkbt_test::TempDir dir;
  const std::string path = dir.File("log.ndx");
  std::unique_ptr<Tree> tree;
  ASSERT_EQ(Tree::Open(DefaultEnv(), path, 8, &tree), Status::kOk);
  for (const char* key : {"a", "b", "c", "d"}) ASSERT_EQ(tree->Insert(key, 1), Status::kOk);
  ASSERT_EQ(tree->Sync(), Status::kOk);  // into the tree
  tree->SetSyncEachChange(false);
  uint32_t record = 0;
  ASSERT_EQ(tree->Insert("e", 2), Status::kOk);  // folds first (a new log), then is logged
  ASSERT_EQ(tree->Delete("a", &record), Status::kOk);
  ASSERT_EQ(tree->Delete("b", &record), Status::kOk);
  ASSERT_EQ(tree->Update("c", 3), Status::kOk);
  ASSERT_EQ(tree->Insert("f", 4), Status::kOk);
  ASSERT_EQ(tree->Insert("b", 5), Status::kOk);  // back again: an update of the tree's b
  tree.reset();                                  // stopped without closing
  ASSERT_EQ(Tree::OpenRead(DefaultEnv(), path, 0, &tree), Status::kOk);
  CheckReport report;
  ASSERT_EQ(CheckTree(*tree, &report), Status::kOk) << report.problem;
  EXPECT_EQ(report.entries, 4u);      // a b c d
  EXPECT_EQ(report.log_entries, 2u);  // e f
  EXPECT_EQ(report.log_removed, 1u);  // a
  EXPECT_EQ(report.log_updated, 2u);  // b c
  EXPECT_EQ(tree->entry_count(), 5u);
  EXPECT_EQ(tree->Close(), Status::kOk);
}

// Long keys make a three-level tree out of a few thousand entries. The
// counts must add up, while the session runs and after reopening.
TEST(CheckerTest, MultiLevelTreeChecksWithTheRightCounts) {
  qkbt_test::TempDir dir;
  const std::string path = dir.File("deep.ndx");
  constexpr int kEntries = 3000;
  std::unique_ptr<Tree> tree;
  ASSERT_EQ(Tree::Open(DefaultEnv(), path, 255, &tree), Status::kOk);
  tree->SetSyncEachChange(false);
  for (int i = 0; i < kEntries; ++i) {
    // A scattered order, so that pages split in the middle, not only at the end.
    const int n = (i * 7919) % kEntries;
    std::string key = std::to_string(n) + std::string(200, 'k');
    ASSERT_EQ(tree->Insert(key, static_cast<uint32_t>(n)), Status::kOk);
  }

  auto expect_sound = [&](Tree& t) {
    CheckReport report;
    ASSERT_EQ(CheckTree(t, &report), Status::kOk) << report.problem;
    EXPECT_EQ(report.entries + report.log_entries, static_cast<uint64_t>(kEntries));
    EXPECT_GE(report.depth, 3u);
    EXPECT_EQ(report.depth, t.meta().depth);
    EXPECT_EQ(report.page_count, t.meta().page_count);
    EXPECT_EQ(2 + report.leaf_pages + report.branch_pages + report.log_pages + report.free_pages,
              report.page_count);
    // About 19 cells of 207 bytes fit a leaf: at least kEntries / 19 leaves.
    EXPECT_GE(report.leaf_pages, static_cast<uint64_t>(kEntries / 19));
    EXPECT_GE(report.branch_pages, 2u);
    EXPECT_GT(report.fill, 0.5);
    EXPECT_LE(report.fill, 1.0);
    EXPECT_EQ(report.key_width, 255u);
    EXPECT_EQ(report.txn, t.meta().txn);
  };
  expect_sound(*tree);
  ASSERT_EQ(tree->Close(), Status::kOk);
  tree.reset();
  ASSERT_EQ(Tree::OpenExisting(DefaultEnv(), path, &tree), Status::kOk);
  expect_sound(*tree);
  EXPECT_EQ(tree->Close(), Status::kOk);
}

// A hand-made index file: page images added one by one after the two meta
// pages, then written with one meta that names the root and says the state
// is synced (so opening trusts its leaves without reading them).
class ForgedFile {
 public:
  static constexpr uint32_t kWidth = 8;
  static constexpr uint64_t kTxn = 5;

  PageNo Leaf(const std::vector<std::string>& keys) {
    PageNo page = NewPage();
    PageBuilder builder(Data(page), PageType::kLeaf, kTxn);
    uint32_t record = 0;
    for (const std::string& key : keys) builder.AddLeaf(key, record++);
    builder.Finish();
    return page;
  }
  // children[i] holds keys from separators[i - 1] on.
  PageNo Branch(const std::vector<PageNo>& children, const std::vector<std::string>& separators) {
    PageNo page = NewPage();
    PageBuilder builder(Data(page), PageType::kBranch, kTxn);
    for (size_t i = 0; i < children.size(); ++i) {
      builder.AddBranch(i == 0 ? KeyView() : KeyView(separators[i - 1]), Ref(children[i]));
    }
    builder.Finish();
    return page;
  }
  // Changes a page's bytes and stamps a checksum that fits them.
  void Tweak(PageNo page, const std::function<void(uint8_t*)>& change) {
    change(Data(page));
    Put32(Data(page), PageChecksum(Data(page)));
  }
  uint8_t* Data(PageNo page) { return image_.data() + size_t{page} * kPageSize; }
  ChildRef Ref(PageNo page) { return ChildRef{page, Get32(Data(page)), kTxn}; }

  void Write(const std::string& path, PageNo root, uint32_t depth, uint64_t entries) {
    Meta meta;
    meta.key_width = kWidth;
    meta.txn = meta.synced_txn = kTxn;
    meta.root = Ref(root);
    meta.depth = depth;
    meta.page_count = static_cast<uint32_t>(image_.size() / kPageSize);
    meta.entries = entries;
    EncodeMeta(meta, image_.data());
    qkbt_test::WriteBytes(path, image_);
  }

 private:
  PageNo NewPage() {
    image_.resize(image_.size() + kPageSize, 0);
    return static_cast<PageNo>(image_.size() / kPageSize - 1);
  }
  std::vector<uint8_t> image_ = std::vector<uint8_t>(2 * kPageSize, 0);
};

struct Forgery {
  const char* name;
  // Builds the file; the problem the check must name.
  std::function<void(ForgedFile&, const std::string& path)> build;
  const char* problem;  // empty: the file is sound
};

// Two leaves under one root branch, separated at "m": the sound shape every
// forgery below departs from in one way.
void TwoLeaves(ForgedFile& f, const std::string& path, std::vector<std::string> left,
               std::vector<std::string> right, uint64_t entries) {
  PageNo a = f.Leaf(left);
  PageNo b = f.Leaf(right);
  f.Write(path, f.Branch({a, b}, {"m"}), 2, entries);
}

const Forgery kForgeries[] = {
    {"sound",
     [](ForgedFile& f, const std::string& p) {
       TwoLeaves(f, p, {"a", "b"}, {"m", "n"}, 4);
     },
     ""},
    {"key below its separator",
     [](ForgedFile& f, const std::string& p) {
       TwoLeaves(f, p, {"a", "b"}, {"c", "n"}, 4);
     },
     "below its parent's separator"},
    {"key at the next separator",
     [](ForgedFile& f, const std::string& p) {
       TwoLeaves(f, p, {"a", "m"}, {"n", "o"}, 4);
     },
     "not below the next separator"},
    {"entry count differs from the meta's",
     [](ForgedFile& f, const std::string& p) {
       TwoLeaves(f, p, {"a", "b"}, {"m", "n"}, 5);
     },
     "the leaves hold 4 entries, the meta says 5"},
    {"leaf damaged after its parent was written",
     [](ForgedFile& f, const std::string& p) {
       PageNo a = f.Leaf({"a", "b"});
       PageNo b = f.Leaf({"m", "n"});
       PageNo root = f.Branch({a, b}, {"m"});
       f.Data(b)[kPageSize - 1] ^= 0x40;  // a record byte; no checksum fix-up
       f.Write(p, root, 2, 4);
     },
     "page 3 (level 2) does not match its parent's record"},
    {"branch where a leaf belongs",
     [](ForgedFile& f, const std::string& p) {
       PageNo a = f.Leaf({"a", "b"});
       PageNo b = f.Leaf({"m", "n"});
       PageNo c = f.Leaf({"x", "y"});
       PageNo inner = f.Branch({b, c}, {"x"});
       f.Write(p, f.Branch({a, inner}, {"m"}), 2, 6);
     },
     "page 5 (level 2) is a branch, but leaves are at level 2 only"},
    {"cells overlap",
     [](ForgedFile& f, const std::string& p) {
       PageNo a =
           f.Leaf({"\x01"
                   "a",
                   "\x01"
                   "b"});
       // One cell holding key "\x02zz", then a second slot one byte into it,
       // which reads as key "zz": in order, inside the page, but sharing bytes.
       PageNo b =
           f.Leaf({"\x02"
                   "zz"});
       f.Tweak(b, [](uint8_t* d) {
         const uint16_t first = Get16(d + kPageHeaderSize);
         Put16(d + kPageHeaderSize + kSlotSize, static_cast<uint16_t>(first + 1));
         Put16(d + 6, 2);
       });
       f.Write(p, f.Branch({a, b}, {"\x02"}), 2, 4);
     },
     "page 3 (level 2): cells overlap"},
    {"stray byte in the free space",
     [](ForgedFile& f, const std::string& p) {
       PageNo a = f.Leaf({"a", "b"});
       f.Tweak(a, [](uint8_t* d) { d[kPageSize / 2] = 1; });
       PageNo b = f.Leaf({"m", "n"});
       f.Write(p, f.Branch({a, b}, {"m"}), 2, 4);
     },
     "page 2 (level 2): the free space is not zero"},
};

TEST(CheckerTest, ForgedInconsistenciesAreReported) {
  qkbt_test::TempDir dir;
  for (const Forgery& forgery : kForgeries) {
    SCOPED_TRACE(forgery.name);
    const std::string path = dir.File("forged.ndx");
    ForgedFile file;
    forgery.build(file, path);
    std::unique_ptr<Tree> tree;
    // Opening accepts every one of these: the damage is beyond what it reads.
    ASSERT_EQ(Tree::OpenExisting(DefaultEnv(), path, &tree), Status::kOk);
    CheckReport report;
    const Status s = CheckTree(*tree, &report);
    if (*forgery.problem == '\0') {
      EXPECT_EQ(s, Status::kOk) << report.problem;
      EXPECT_EQ(report.entries, 4u);
      EXPECT_EQ(report.leaf_pages, 2u);
      EXPECT_EQ(report.branch_pages, 1u);
      EXPECT_EQ(report.free_pages, 0u);
    } else {
      EXPECT_EQ(s, Status::kCorrupt);
      EXPECT_NE(report.problem.find(forgery.problem), std::string::npos) << report.problem;
    }
    EXPECT_EQ(tree->Close(), Status::kOk);
  }
}

// An index of `count` keys, made and closed through the engine: the two meta
// slots then hold its last two commits.
void MakeSmallIndex(const std::string& path, int count) {
  std::unique_ptr<Tree> tree;
  ASSERT_EQ(Tree::Open(DefaultEnv(), path, 8, &tree), Status::kOk);
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(tree->Insert("k" + std::to_string(i), static_cast<uint32_t>(i)), Status::kOk);
  }
  ASSERT_EQ(tree->Close(), Status::kOk);
}

// The meta slot holding the older of the file's two metas, and both metas.
struct MetaSlots {
  int older = 0;
  Meta metas[kMetaSlots];
};
MetaSlots ReadMetaSlots(const std::vector<uint8_t>& bytes) {
  MetaSlots slots;
  for (int slot = 0; slot < kMetaSlots; ++slot) {
    EXPECT_EQ(DecodeMeta(bytes.data() + slot * kPageSize, &slots.metas[slot]),
              MetaSlotState::kValid);
  }
  slots.older = slots.metas[0].txn < slots.metas[1].txn ? 0 : 1;
  return slots;
}

// What the slot not in use tells: nothing for an index whose commits all
// completed, a rolled-back commit when open passed over a newer meta whose
// pages never reached the file, and damage to either slot, whichever is in
// use. The index is sound in every case.
TEST(CheckerTest, NotesARolledBackCommitAndADamagedMetaSlot) {
  qkbt_test::TempDir dir;
  const std::string sound = dir.File("sound.ndx");
  MakeSmallIndex(sound, 3);
  const std::vector<uint8_t> original = qkbt_test::ReadBytes(sound);
  const MetaSlots slots = ReadMetaSlots(original);
  const int older = slots.older, newer = 1 - older;
  const uint64_t txn = slots.metas[newer].txn;

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>*)> change;  // of the file's bytes
    std::string note;                                   // empty: none
  };
  const Case cases[] = {
      {"every commit complete", [](std::vector<uint8_t>*) {}, ""},
      {"the newest commit's pages missing",
       [&](std::vector<uint8_t>* bytes) {
         // A commit that grew the file by a page, cut short before the page
         // and the new size reached the disk; only its meta did.
         Meta next = slots.metas[newer];
         next.txn = txn + 1;
         next.synced_txn = txn;
         next.root = ChildRef{next.page_count, 0x1234, txn + 1};
         next.page_count += 1;
         EncodeMeta(next, bytes->data() + older * kPageSize);
       },
       "the newest commit " + std::to_string(txn + 1) + " was rolled back to " +
           std::to_string(txn) +
           ": its pages are not whole on disk; a crash cut it short before it returned, or they "
           "were damaged since, and then changes it acknowledged are undone"},
      {"the older slot damaged",
       [&](std::vector<uint8_t>* bytes) { (*bytes)[older * kPageSize + 30] ^= 1; },
       "meta slot " + std::to_string(older) +
           " is damaged (it holds a meta whose checksum does not match its bytes); the index is "
           "at commit " +
           std::to_string(txn) + ", in meta slot " + std::to_string(newer)},
      {"the newer slot damaged",
       [&](std::vector<uint8_t>* bytes) { (*bytes)[newer * kPageSize + 30] ^= 1; },
       "meta slot " + std::to_string(newer) +
           " is damaged (it holds a meta whose checksum does not match its bytes); the index is "
           "at commit " +
           std::to_string(slots.metas[older].txn) + ", in meta slot " + std::to_string(older)},
      {"a slot overwritten by something else",
       [&](std::vector<uint8_t>* bytes) {
         std::fill_n(bytes->begin() + older * kPageSize, kPageSize, uint8_t{'x'});
       },
       "meta slot " + std::to_string(older) + " is damaged (it holds no QKBTREE magic)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("changed.ndx");
    std::vector<uint8_t> bytes = original;
    c.change(&bytes);
    qkbt_test::WriteBytes(path, bytes);
    std::unique_ptr<Tree> tree;
    ASSERT_EQ(Tree::OpenRead(DefaultEnv(), path, 0, &tree), Status::kOk);
    CheckReport report;
    EXPECT_EQ(CheckTree(*tree, &report), Status::kOk) << report.problem;
    EXPECT_EQ(report.entries, 3u);
    if (c.note.empty()) {
      EXPECT_TRUE(report.notes.empty()) << report.notes.front();
    } else {
      ASSERT_EQ(report.notes.size(), 1u);
      EXPECT_EQ(report.notes[0].rfind(c.note, 0), 0u) << report.notes[0];
    }
    EXPECT_EQ(tree->Close(), Status::kOk);
  }

  // A new index has written one slot only: the other is no damage.
  std::unique_ptr<Tree> tree;
  ASSERT_EQ(Tree::Open(DefaultEnv(), dir.File("new.ndx"), 8, &tree), Status::kOk);
  CheckReport report;
  EXPECT_EQ(CheckTree(*tree, &report), Status::kOk) << report.problem;
  EXPECT_TRUE(report.notes.empty()) << report.notes.front();
  EXPECT_EQ(tree->Close(), Status::kOk);
}

// A file shorter than the pages its meta counts is reported as cut short,
// with both sizes, not by the first page the walk would find missing; one
// cut within its first page says what the slots hold and the size.
TEST(CheckerTest, DiagnosisOfAFileCutShortGivesBothSizes) {
  qkbt_test::TempDir dir;
  const std::string path = dir.File("short.ndx");
  MakeSmallIndex(path, 3);
  std::vector<uint8_t> bytes = qkbt_test::ReadBytes(path);
  const MetaSlots slots = ReadMetaSlots(bytes);
  const Meta& newest = slots.metas[1 - slots.older];
  ASSERT_GT(newest.page_count, kFirstTreePage);
  const size_t full = size_t{newest.page_count} * kPageSize;
  ASSERT_EQ(bytes.size(), full);

  struct Case {
    size_t size;
    std::string problem;
  };
  const Case cases[] = {
      {full - 1, "the file is cut short: it holds " + std::to_string(full - 1) +
                     " bytes, its commit " + std::to_string(newest.txn) + " needs " +
                     std::to_string(full) + " (" + std::to_string(newest.page_count) +
                     " pages of 4096)"},
      {kFirstTreePage * kPageSize,
       "the file is cut short: it holds 8192 bytes, its commit " + std::to_string(newest.txn)},
      {50,
       "no usable meta: meta slot 0 holds a meta whose checksum does not match its bytes; "
       "meta slot 1 holds nothing (zeros or past the end of the file) (the file is cut "
       "short: it holds 50 bytes, less than the first page's 4096)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    qkbt_test::WriteBytes(path, std::vector<uint8_t>(bytes.begin(), bytes.begin() + c.size));
    std::unique_ptr<Tree> tree;
    ASSERT_EQ(Tree::OpenRead(DefaultEnv(), path, 0, &tree), Status::kCorrupt);
    CheckReport report;
    Cause cause;
    EXPECT_EQ(DiagnoseFile(DefaultEnv(), path, &report, &cause), Status::kCorrupt);
    EXPECT_EQ(report.problem.rfind(c.problem, 0), 0u) << report.problem;
    EXPECT_EQ(qkbt_test::ReadBytes(path).size(), c.size);
  }

  // A newer commit that was never synced and lies past the end is passed
  // over, as opening passes over it: the size is told against the synced
  // state that opening insisted on.
  Meta unsynced = newest;
  unsynced.txn = newest.txn + 1;
  unsynced.page_count = newest.page_count + 1;
  EncodeMeta(unsynced, bytes.data() + slots.older * kPageSize);
  qkbt_test::WriteBytes(path, std::vector<uint8_t>(bytes.begin(), bytes.end() - 1));
  CheckReport report;
  Cause cause;
  EXPECT_EQ(DiagnoseFile(DefaultEnv(), path, &report, &cause), Status::kCorrupt);
  EXPECT_EQ(report.problem, "the file is cut short: it holds " + std::to_string(full - 1) +
                                " bytes, its commit " + std::to_string(newest.txn) + " needs " +
                                std::to_string(full) + " (" + std::to_string(newest.page_count) +
                                " pages of 4096)");
}

}  // namespace
}  // namespace qkbt
