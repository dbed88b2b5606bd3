// Damaged and foreign files, through the C interface: files that are not an
// index, indexes truncated at every page boundary, random bit flips, a later
// format version, another key width. Each gets a clear status, nothing
// crashes, no read delivers wrong data, and the file's bytes stay as they
// were.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "coding.h"
#include "crc32c.h"
#include "fault_env.h"
#include "meta.h"
#include "qkbtree.h"
#include "test_util.h"
#include "tree.h"

namespace qkbt {
namespace {

using qkbt_test::Copy;
using qkbt_test::ReadBytes;
using qkbt_test::Text;
using qkbt_test::WriteBytes;

constexpr int32_t kWidth = QKBT_MAX_KEY_WIDTH;
constexpr size_t kKeys = 800;
using Entries = std::map<std::string, int32_t>;

// The key of a one-byte-longer workload key: never inserted.
std::string AbsentKey(size_t i) { return qkbt_test::WorkloadKey(i, kWidth - 1) + "~"; }

class BadFileTest : public ::testing::Test {
 protected:
  // A cleanly closed index of kKeys long keys: three levels or more.
  static void SetUpTestSuite() {
    qkbt_test::TempDir dir;
    const std::string path = dir.File("sound.ndx");
    int32_t handle = 0, error = 0;
    ASSERT_EQ(QKBTOPEN(Copy(path), kWidth, &handle, &error), QKBT_OK);
    ASSERT_EQ(QKBTSYNCMODE(handle, QKBT_SYNC_DEFERRED, &error), QKBT_OK);
    for (size_t i = 0; i < kKeys; ++i) {
      const std::string key = qkbt_test::WorkloadKey(i, kWidth);
      Text text(key);
      int32_t record = static_cast<int32_t>(i * 7);
      ASSERT_EQ(QKBTINSERT(handle, text.ref(), &record, &error), QKBT_OK);
      (*entries_)[key] = record;
    }
    ASSERT_EQ(QKBTCLOSE(&handle), QKBT_OK);
    *sound_ = ReadBytes(path);
    ASSERT_GE(Get32(sound_->data() + 56), 3u) << "depth of the newest meta";
  }

  // Opens the file holding bytes. Returns the open's status; on success the
  // handle is in handle_.
  int32_t OpenWith(const std::vector<uint8_t>& bytes, int32_t width = kWidth) {
    WriteBytes(path_, bytes);
    int32_t error = -1;
    handle_ = 0;
    const int32_t status = QKBTOPEN(Copy(path_), width, &handle_, &error);
    EXPECT_EQ(error, status);
    if (status != QKBT_OK) {
      EXPECT_EQ(handle_, 0);
    }
    return status;
  }

  // Checks that the file's bytes are those, while the handle (if any) is
  // open and after it is closed.
  void CloseAndExpectUnchanged(const std::vector<uint8_t>& bytes) {
    EXPECT_TRUE(ReadBytes(path_) == bytes) << "the file was written to";
    if (handle_ != 0) {
      QKBTCLOSE(&handle_);
      EXPECT_TRUE(ReadBytes(path_) == bytes) << "the close wrote to the file";
    }
  }

  // Reads everything through the open handle: traversal both ways and
  // lookups of present and absent keys. Every status is 0, 1 or 8, and
  // what is delivered is right: a read either reports damage or gives the
  // index's true content.
  void ExpectReadsRightOrCorrupt() {
    int32_t error = 0, record = 0;
    Text key;
    Entries seen;
    int32_t status = QKBTFIRST(handle_, key.ref(), &record, &error);
    while (status == QKBT_OK) {
      auto it = entries_->find(key.str());
      ASSERT_NE(it, entries_->end()) << "a key that was never inserted";
      ASSERT_EQ(record, it->second);
      ASSERT_TRUE(seen.emplace(key.str(), record).second) << "a key delivered twice";
      status = QKBTNEXT(handle_, key.ref(), &record, &error);
    }
    ASSERT_TRUE(status == QKBT_NOT_FOUND || status == QKBT_CORRUPT) << status;
    if (status == QKBT_NOT_FOUND) {
      ASSERT_EQ(seen.size(), entries_->size()) << "keys went missing";
    }

    size_t back = 0;
    status = QKBTLAST(handle_, key.ref(), &record, &error);
    for (; status == QKBT_OK; ++back) status = QKBTPREV(handle_, key.ref(), &record, &error);
    ASSERT_TRUE(status == QKBT_NOT_FOUND || status == QKBT_CORRUPT) << status;
    if (status == QKBT_NOT_FOUND) {
      ASSERT_EQ(back, entries_->size()) << "keys went missing";
    }

    for (size_t i = 0; i < kKeys; i += 37) {
      Text present(qkbt_test::WorkloadKey(i, kWidth));
      record = -1;
      status = QKBTSEARCH(handle_, present.ref(), &record, &error);
      ASSERT_TRUE(status == QKBT_OK || status == QKBT_CORRUPT) << status;
      if (status == QKBT_OK) {
        ASSERT_EQ(record, static_cast<int32_t>(i * 7));
      }
      Text absent(AbsentKey(i));
      status = QKBTSEARCH(handle_, absent.ref(), &record, &error);
      ASSERT_TRUE(status == QKBT_NOT_FOUND || status == QKBT_CORRUPT) << status;
    }
  }

  static std::vector<uint8_t>* sound_;
  static Entries* entries_;
  qkbt_test::TempDir dir_;
  std::string path_ = dir_.File("bad.ndx");
  int32_t handle_ = 0;
};

std::vector<uint8_t>* BadFileTest::sound_ = new std::vector<uint8_t>;
Entries* BadFileTest::entries_ = new Entries;

TEST_F(BadFileTest, SoundFileReadsBackWhole) {
  ASSERT_EQ(OpenWith(*sound_), QKBT_OK);
  ExpectReadsRightOrCorrupt();
  int32_t error = 0, record = 0;
  Text key;
  ASSERT_EQ(QKBTFIRST(handle_, key.ref(), &record, &error), QKBT_OK);
  CloseAndExpectUnchanged(*sound_);
}

TEST_F(BadFileTest, FileThatIsNotAnIndexIsRefused) {
  std::mt19937 rng(5);
  std::vector<uint8_t> random(3 * kPageSize + 123);
  for (uint8_t& b : random) b = static_cast<uint8_t>(rng());
  const std::string text = "KEY1;KEY2;KEY3\nnot an index at all\n";
  std::vector<uint8_t> magic_then_noise = random;
  std::memcpy(magic_then_noise.data(), sound_->data(), 8);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t status;
  };
  const Case cases[] = {
      {"text", std::vector<uint8_t>(text.begin(), text.end()), QKBT_NOT_AN_INDEX},
      {"8 KiB of zeros", std::vector<uint8_t>(2 * kPageSize, 0), QKBT_NOT_AN_INDEX},
      {"one byte", std::vector<uint8_t>(1, 'Q'), QKBT_NOT_AN_INDEX},
      {"random bytes", random, QKBT_NOT_AN_INDEX},
      {"our magic, then noise", magic_then_noise, QKBT_CORRUPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OpenWith(c.bytes), c.status);
    CloseAndExpectUnchanged(c.bytes);
  }
}

TEST_F(BadFileTest, ZeroLengthFileIsANewIndex) {
  ASSERT_EQ(OpenWith({}), QKBT_OK);
  int32_t error = 0, record = 0;
  Text key;
  EXPECT_EQ(QKBTFIRST(handle_, key.ref(), &record, &error), QKBT_NOT_FOUND);
  key.Set("k");
  record = 5;
  EXPECT_EQ(QKBTINSERT(handle_, key.ref(), &record, &error), QKBT_OK);
  ASSERT_EQ(QKBTCLOSE(&handle_), QKBT_OK);
  ASSERT_EQ(QKBTOPEN(Copy(path_), kWidth, &handle_, &error), QKBT_OK);
  record = 0;
  EXPECT_EQ(QKBTSEARCH(handle_, key.ref(), &record, &error), QKBT_OK);
  EXPECT_EQ(record, 5);
  QKBTCLOSE(&handle_);
}

// A cleanly closed index cut short anywhere is corrupt: open never falls
// back to an older state of it, and never reads past the end.
TEST_F(BadFileTest, TruncatedFileIsCorrupt) {
  ASSERT_EQ(sound_->size() % kPageSize, 0u);
  const size_t pages = sound_->size() / kPageSize;
  for (size_t page = 1; page < pages; ++page) {
    for (size_t extra : {size_t{0}, size_t{100}}) {
      const size_t size = page * kPageSize + extra;
      SCOPED_TRACE("truncated to " + std::to_string(size) + " of " +
                   std::to_string(sound_->size()) + " bytes");
      const std::vector<uint8_t> cut(sound_->begin(), sound_->begin() + static_cast<long>(size));
      EXPECT_EQ(OpenWith(cut), QKBT_CORRUPT);
      CloseAndExpectUnchanged(cut);
      if (HasFailure()) return;
    }
  }
}

// Random bit flips, in the meta pages and anywhere: the open refuses the
// file with a clear status, or it opens and every read gives the true
// content or reports damage.
TEST_F(BadFileTest, BitFlipsAreReportedNeverReadAsData) {
  const int trials = qkbt_test::kSanitizedBuild ? 150 : 600;
  std::mt19937 rng(77);
  std::map<int32_t, int> outcomes;
  for (int trial = 0; trial < trials; ++trial) {
    std::vector<uint8_t> bytes = *sound_;
    const int flips = 1 + static_cast<int>(rng() % 3);
    std::string where;
    for (int f = 0; f < flips; ++f) {
      size_t offset = 0;
      switch (trial % 3) {
        case 0:
          offset = (rng() % 2) * kPageSize + rng() % kMetaSize;
          break;  // a meta record
        case 1:
          offset = kFirstTreePage * kPageSize + rng() % (bytes.size() - 2 * kPageSize);
          break;
        default:
          offset = rng() % bytes.size();
          break;
      }
      bytes[offset] ^= static_cast<uint8_t>(1u << (rng() % 8));
      where += " " + std::to_string(offset);
    }
    SCOPED_TRACE("trial " + std::to_string(trial) + ", bits flipped at" + where);
    const int32_t status = OpenWith(bytes);
    ++outcomes[status];
    if (status == QKBT_OK) {
      ExpectReadsRightOrCorrupt();
    } else {
      EXPECT_TRUE(status == QKBT_NOT_AN_INDEX || status == QKBT_CORRUPT ||
                  status == QKBT_BAD_VERSION)
          << status;
    }
    CloseAndExpectUnchanged(bytes);
    if (HasFailure()) return;
  }
  for (const auto& [status, count] : outcomes) {
    std::printf("open status %d: %d of %d files\n", status, count, trials);
  }
}

// The slot of the newest meta of a file, and that meta.
int NewestMeta(const std::vector<uint8_t>& bytes, Meta* meta) {
  Meta metas[2];
  for (int slot = 0; slot < 2; ++slot) {
    EXPECT_EQ(DecodeMeta(bytes.data() + slot * kPageSize, &metas[slot]), MetaSlotState::kValid);
  }
  const int newest = metas[1].txn > metas[0].txn ? 1 : 0;
  *meta = metas[newest];
  return newest;
}

// A newest meta recorded as synced (the clean marker) whose pages are not
// whole was damaged after it was written: open says so, even when the other
// slot holds an older state that is whole (here: an empty tree). Without
// the marker the same damage is what an interrupted commit leaves, and open
// goes back to the older state.
TEST_F(BadFileTest, DamageUnderASyncedMetaIsCorruptNeverAnOlderState) {
  for (bool marked_synced : {true, false}) {
    SCOPED_TRACE(marked_synced ? "newest meta marked synced" : "newest meta not marked synced");
    std::vector<uint8_t> bytes = *sound_;
    Meta newest;
    const int slot = NewestMeta(bytes, &newest);
    ASSERT_EQ(newest.synced_txn, newest.txn) << "a cleanly closed file ends with the marker";
    ASSERT_GE(newest.depth, 2u);
    if (!marked_synced) newest.synced_txn = newest.txn - 1;
    EncodeMeta(newest, bytes.data() + slot * kPageSize);
    Meta older;
    older.key_width = newest.key_width;
    older.txn = older.synced_txn = newest.txn - 1;
    older.page_count = newest.page_count;
    EncodeMeta(older, bytes.data() + (1 - slot) * kPageSize);
    bytes[size_t{newest.root.page} * kPageSize + 100] ^= 0x10;  // the root, a branch
    if (marked_synced) {
      EXPECT_EQ(OpenWith(bytes), QKBT_CORRUPT);
    } else {
      ASSERT_EQ(OpenWith(bytes), QKBT_OK);
      int32_t error = 0, record = 0;
      Text key;
      EXPECT_EQ(QKBTFIRST(handle_, key.ref(), &record, &error), QKBT_NOT_FOUND);
    }
    CloseAndExpectUnchanged(bytes);
  }
}

// What a meta claims is bounded by the file: a page count past the file's
// end is refused, and the free pages of a file that does hold them (here
// extended sparsely to 2^26 pages, 256 GiB, almost all free) cost memory by
// the run, not by the page.
TEST_F(BadFileTest, PageCountIsBoundedByTheFileAndFreePagesAreKeptAsRuns) {
  constexpr uint32_t kClaimed = uint32_t{1} << 26;
  uint64_t sound_free = 0;
  {
    WriteBytes(path_, *sound_);
    std::unique_ptr<Tree> tree;
    ASSERT_EQ(Tree::OpenRead(DefaultEnv(), path_, kWidth, &tree), Status::kOk);
    const FreeList* free = nullptr;
    ASSERT_EQ(tree->LoadFreeList(&free), Status::kOk);
    sound_free = free->ReusableCount() + free->WaitingCount();
  }
  for (bool file_holds_them : {false, true}) {
    SCOPED_TRACE(file_holds_them ? "file extended to the count" : "file as it was");
    std::vector<uint8_t> bytes = *sound_;
    Meta newest;
    const int slot = NewestMeta(bytes, &newest);
    const uint32_t real_count = newest.page_count;
    for (int s = 0; s < 2; ++s) {
      Meta m;
      ASSERT_EQ(DecodeMeta(bytes.data() + s * kPageSize, &m), MetaSlotState::kValid);
      m.page_count = kClaimed;
      EncodeMeta(m, bytes.data() + s * kPageSize);
    }
    WriteBytes(path_, bytes);
    if (file_holds_them) {
#ifdef _WIN32
      // Windows gives a file all it is extended by, and Wine refuses 256 GiB:
      // that half is for sparse files.
      continue;
#endif
      std::filesystem::resize_file(path_, uint64_t{kClaimed} * kPageSize);
    }
    std::unique_ptr<Tree> tree;
    const Status s = Tree::OpenRead(DefaultEnv(), path_, kWidth, &tree);
    if (!file_holds_them) {
      EXPECT_EQ(s, Status::kCorrupt);
      continue;
    }
    ASSERT_EQ(s, Status::kOk);
    EXPECT_EQ(tree->meta_slot(), slot);
    const FreeList* free = nullptr;
    ASSERT_EQ(tree->LoadFreeList(&free), Status::kOk);
    EXPECT_EQ(free->ReusableCount() + free->WaitingCount(), kClaimed - real_count + sound_free);
    EXPECT_LE(free->RunCount(), real_count) << "free pages kept one by one";
    ASSERT_EQ(tree->Close(), Status::kOk);
  }
}

// Rewrites the format version of the meta in slot and makes its checksum
// hold again.
void SetVersion(std::vector<uint8_t>& bytes, int slot, uint32_t version) {
  uint8_t* meta = bytes.data() + slot * kPageSize;
  Put32(meta + 8, version);
  const size_t crc_at = MetaRecordSize(meta) - 4;
  Put32(meta + crc_at, Crc32c(meta, crc_at));
}

TEST_F(BadFileTest, LaterFormatVersionIsRefused) {
  const uint64_t txn0 = Get64(sound_->data() + 24);
  const uint64_t txn1 = Get64(sound_->data() + kPageSize + 24);
  const int newest = txn1 > txn0 ? 1 : 0;
  struct Case {
    const char* name;
    bool slot[2];
  };
  Case both{"both metas", {true, true}};
  Case newest_only{"the newest meta", {newest == 0, newest == 1}};
  for (const Case& c : {both, newest_only}) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = *sound_;
    for (int slot = 0; slot < 2; ++slot) {
      if (c.slot[slot]) SetVersion(bytes, slot, kFormatVersion + 1);
    }
    EXPECT_EQ(OpenWith(bytes), QKBT_BAD_VERSION);
    CloseAndExpectUnchanged(bytes);
  }
}

TEST_F(BadFileTest, OtherKeyWidthIsRefused) {
  for (int32_t width : {1, 20, kWidth - 1}) {
    SCOPED_TRACE("width " + std::to_string(width));
    EXPECT_EQ(OpenWith(*sound_, width), QKBT_WIDTH_MISMATCH);
    CloseAndExpectUnchanged(*sound_);
  }
}

}  // namespace
}  // namespace qkbt
