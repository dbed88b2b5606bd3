// The space a reader's snapshot keeps, and a reader's safety when the
// writer shrinks the file, with the reader in a process of its own
// (through libqkbtree.so):
//   - a snapshot held while the writer rewrites every key three times
//     keeps the file within 3x its size before, and reads every key right
//     throughout; once it ends, or its process is killed, one more round
//     and a close bring the file back to 1.3x (1.5x);
//   - readers stopped in snapshots at several states while the writer
//     updates a few hot keys and now and then any key keep only their own
//     states' pages: the file stays within (readers + 2) times one state;
//   - a reader holding a large state while the writer deletes most keys,
//     syncs and closes (compaction, and the cut of the free tail) reads its
//     state whole afterwards, without a fault (SIGBUS).
// QKBT_READERS_SPACE_KEYS sets the number of keys of the first (20000 by
// default, 10000 in AddressSanitizer builds), and of the hot keys tests.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "fault_env.h"
#include "forked_child.h"
#include "qkbtree.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using qkbt_test::BytePipe;
using qkbt_test::Copy;
using qkbt_test::ForkedChild;
using qkbt_test::TempDir;
using qkbt_test::Text;

constexpr int32_t kWidth = 24;

std::string KeyOf(uint32_t i) {
  char key[24];
  std::snprintf(key, sizeof key, "key-%08u-record", i);
  return key;
}

uint64_t SizeOf(const std::string& path) { return std::filesystem::file_size(path); }

int32_t Change(int32_t(QKBT_CALL* call)(int32_t, BSTR*, int32_t*, int32_t*), int32_t handle,
               uint32_t i, int32_t record) {
  Text key(KeyOf(i));
  int32_t error = -99;
  return call(handle, key.ref(), &record, &error);
}

// Creates an index of keys 0..n-1, key i with record i, and closes it.
void MakeIndex(const std::string& path, uint32_t n) {
  int32_t handle = 0, error = -99;
  ASSERT_EQ(QKBTOPEN(Copy(path), kWidth, &handle, &error), QKBT_OK);
  ASSERT_EQ(QKBTSYNCMODE(handle, QKBT_SYNC_DEFERRED, &error), QKBT_OK);
  for (uint32_t i = 0; i < n; ++i) {
    ASSERT_EQ(Change(QKBTINSERT, handle, i, static_cast<int32_t>(i)), QKBT_OK);
  }
  ASSERT_EQ(QKBTCLOSE(&handle), QKBT_OK);
}

// Whether handle's state holds exactly the keys i < n with keep(i), key i
// with record base + i: a traversal each way, and a search of every key
// (those not kept must be absent). Prints the first difference.
template <typename Keep>
bool HoldsExactly(int32_t handle, uint32_t n, int32_t base, Keep keep) {
  using KeyCall = int32_t(QKBT_CALL*)(int32_t, BSTR*, int32_t*, int32_t*);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; ++i) kept += keep(i) ? 1 : 0;
  for (const bool forward : {true, false}) {
    const KeyCall first = forward ? QKBTFIRST : QKBTLAST;
    const KeyCall step = forward ? QKBTNEXT : QKBTPREV;
    Text key;
    int32_t record = 0, error = -99;
    uint32_t count = 0;
    for (int32_t s = first(handle, key.ref(), &record, &error); s == QKBT_OK;
         s = step(handle, key.ref(), &record, &error)) {
      const uint32_t i = static_cast<uint32_t>(std::strtoul(key.str().c_str() + 4, nullptr, 10));
      if (key.str() != KeyOf(i) || i >= n || !keep(i) || record != base + static_cast<int32_t>(i)) {
        std::fprintf(stderr, "delivered %s -> %d\n", key.str().c_str(), record);
        return false;
      }
      ++count;
    }
    if (error != QKBT_NOT_FOUND || count != kept) {
      std::fprintf(stderr, "a traversal ended with %d after %u keys of %u\n", error, count, kept);
      return false;
    }
  }
  for (uint32_t i = 0; i < n; ++i) {
    Text key(KeyOf(i));
    int32_t record = -1, error = -99;
    const int32_t found = QKBTSEARCH(handle, key.ref(), &record, &error);
    if (found != (keep(i) ? QKBT_OK : QKBT_NOT_FOUND) ||
        (found == QKBT_OK && record != base + static_cast<int32_t>(i))) {
      std::fprintf(stderr, "searching %s gave %d, record %d\n", KeyOf(i).c_str(), found, record);
      return false;
    }
  }
  return true;
}

bool All(uint32_t) { return true; }

// A reader process holding a snapshot of an index of n keys, key i with
// record i, checking it whole over and over until told otherwise.
// Commands: 'v' checks once more and answers 'r' (or ends with 1);
// 'e' ends the snapshot (QKBTCOMMIT) and answers 'r'; 'q' closes and ends.
// It answers 'r' first once the snapshot is held and checked.
class SnapshotHolder {
 public:
  SnapshotHolder(const std::string& path, uint32_t n) : child_([&] { return Run(path, n); }) {}

  // Sends command and waits for the answer; false when none came (the
  // child's end then says why).
  bool Ask(char command) { return commands_.Send(command) && Answered(); }
  bool Answered() {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (answers_.Receive(50ms) == 'r') return true;
      if (child_.Wait(0ms)) return false;
    }
    return false;
  }
  ForkedChild& child() { return child_; }

 private:
  int Run(const std::string& path, uint32_t n) {
    int32_t handle = 0, error = -99;
    if (QKBTOPENREAD(Copy(path), 0, &handle, &error) != QKBT_OK) return 10 + error;
    if (QKBTBEGIN(handle, &error) != QKBT_OK) return 40 + error;
    if (!HoldsExactly(handle, n, 0, All)) return 1;
    answers_.Send('r');
    bool held = true;
    for (uint32_t pass = 0;; ++pass) {
      const std::optional<char> command = commands_.Receive(held ? 0ms : 120s);
      if (command == 'q' || (!held && !command)) break;
      if (command == 'e') {
        if (QKBTCOMMIT(handle, &error) != QKBT_OK) return 40 + error;
        held = false;
        answers_.Send('r');
        continue;
      }
      // Checked between the writer's steps as much as the reader can.
      if (held && !HoldsExactly(handle, n, 0, All)) {
        std::fprintf(stderr, "the snapshot changed in pass %u\n", pass);
        return 1;
      }
      if (command == 'v') answers_.Send('r');
    }
    QKBTCLOSE(&handle);
    return 0;
  }

  BytePipe commands_, answers_;
  ForkedChild child_;
};

uint32_t SpaceKeys() {
  const char* keys = std::getenv("QKBT_READERS_SPACE_KEYS");
  const unsigned long n = keys != nullptr ? std::strtoul(keys, nullptr, 10) : 0;
  if (n >= 100) return static_cast<uint32_t>(n);
  return qkbt_test::kSanitizedBuild ? 10000 : 20000;
}

// A writer's rounds of updates over an index of n keys: round r gives key
// i the record r * n + i, in a random order, in deferred mode with a sync
// every n / 10 updates. It keeps the largest size of the file seen, taken
// every n / 100 updates and after each round.
class UpdateRounds {
 public:
  UpdateRounds(const std::string& path, uint32_t n) : path_(path), n_(n), order_(n) {
    std::iota(order_.begin(), order_.end(), 0u);
    int32_t error = -99;
    EXPECT_EQ(QKBTOPEN(Copy(path), kWidth, &writer_, &error), QKBT_OK);
    EXPECT_EQ(QKBTSYNCMODE(writer_, QKBT_SYNC_DEFERRED, &error), QKBT_OK);
  }
  ~UpdateRounds() { QKBTCLOSE(&writer_); }

  // Round r; false when a call failed (a test failure is recorded).
  bool Run(int32_t r) {
    std::shuffle(order_.begin(), order_.end(), random_);
    const uint32_t sync_every = std::max(n_ / 10, 1u);
    const uint32_t sample_every = std::max(n_ / 100, 1u);
    int32_t error = -99;
    for (uint32_t k = 0; k < n_; ++k) {
      const uint32_t i = order_[k];
      const int32_t status =
          Change(QKBTUPDATE, writer_, i, r * static_cast<int32_t>(n_) + static_cast<int32_t>(i));
      if (status != QKBT_OK) {
        ADD_FAILURE() << "round " << r << ": updating key " << i << " gave " << status;
        return false;
      }
      if ((k + 1) % sync_every == 0 && QKBTSYNC(writer_, &error) != QKBT_OK) {
        ADD_FAILURE() << "round " << r << ": QKBTSYNC gave " << error;
        return false;
      }
      if ((k + 1) % sample_every == 0) peak_ = std::max(peak_, SizeOf(path_));
    }
    if (QKBTSYNC(writer_, &error) != QKBT_OK) {
      ADD_FAILURE() << "round " << r << ": QKBTSYNC gave " << error;
      return false;
    }
    peak_ = std::max(peak_, SizeOf(path_));
    return true;
  }
  bool Close() { return QKBTCLOSE(&writer_) == QKBT_OK; }
  uint64_t peak() const { return peak_; }

 private:
  std::string path_;
  uint32_t n_;
  std::vector<uint32_t> order_;
  std::mt19937 random_{20000};
  int32_t writer_ = 0;
  uint64_t peak_ = 0;
};

double Ratio(uint64_t size, uint64_t before) {
  return static_cast<double>(size) / static_cast<double>(before);
}

// Parameter: whether the reader's process is killed (true) or the reader
// ends its snapshot (false).
class ReadersHeldSnapshotSpace : public ::testing::TestWithParam<bool> {};

TEST_P(ReadersHeldSnapshotSpace, ASnapshotKeepsOnlyItsOwnStateAndGivesItBackWhenItEnds) {
  const bool killed = GetParam();
  const uint32_t n = SpaceKeys();
  TempDir dir;
  // The same rounds without a reader first (once: the killed variant's
  // would be the same): what the file reaches without a snapshot, for
  // comparison, printed only.
  std::string alone_figure;
  if (!killed) {
    const std::string alone = dir.File("ALONE.NDX");
    MakeIndex(alone, n);
    if (HasFatalFailure()) return;
    const uint64_t alone_before = SizeOf(alone);
    UpdateRounds rounds(alone, n);
    for (int32_t r = 1; r <= 3; ++r) ASSERT_TRUE(rounds.Run(r));
    char figure[48];
    std::snprintf(figure, sizeof figure, " (%.2fx without a reader)",
                  Ratio(rounds.peak(), alone_before));
    alone_figure = figure;
  }

  const std::string path = dir.File("SPACE.NDX");
  MakeIndex(path, n);
  if (HasFatalFailure()) return;
  const uint64_t before = SizeOf(path);
  SnapshotHolder reader(path, n);
  ASSERT_TRUE(reader.Answered()) << reader.child().Outcome();
  UpdateRounds rounds(path, n);
  for (int32_t r = 1; r <= 3; ++r) {
    ASSERT_TRUE(rounds.Run(r));
    ASSERT_TRUE(reader.Ask('v')) << "the snapshot after round " << r << ": "
                                 << reader.child().Outcome();
  }
  const double held = Ratio(rounds.peak(), before);
  if (killed) {
    reader.child().Kill();
  } else {
    ASSERT_TRUE(reader.Ask('e')) << reader.child().Outcome();
  }
  ASSERT_TRUE(rounds.Run(4));
  ASSERT_TRUE(rounds.Close());
  const uint64_t after = SizeOf(path);
  std::printf(
      "%u keys, %llu bytes before: at most %.2fx while a snapshot was held over 3 rounds%s; "
      "%.2fx after the reader %s, one more round and the close\n",
      n, static_cast<unsigned long long>(before), held, alone_figure.c_str(), Ratio(after, before),
      killed ? "was killed" : "ended its snapshot");
  EXPECT_LE(held, 3.0);
  EXPECT_LE(Ratio(after, before), killed ? 1.5 : 1.3);

  if (!killed) {
    reader.Ask('q');
    reader.child().Wait(60s);
    EXPECT_TRUE(reader.child().Succeeded()) << reader.child().Outcome();
  }
  int32_t check = 0, error = -99;
  ASSERT_EQ(QKBTOPENREAD(Copy(path), 0, &check, &error), QKBT_OK);
  EXPECT_TRUE(HoldsExactly(check, n, 4 * static_cast<int32_t>(n), All));
  QKBTCLOSE(&check);
}

std::string EndName(const ::testing::TestParamInfo<bool>& killed) {
  return killed.param ? "ReaderKilled" : "SnapshotEnded";
}

INSTANTIATE_TEST_SUITE_P(EndedOrKilled, ReadersHeldSnapshotSpace, ::testing::Bool(), EndName);

// A reader process that, told to, opens the index and holds a snapshot of
// the state it finds, then does nothing (as if stopped) until told to end;
// it then checks that the snapshot still reads as at its start: every
// entry, in order, folded into one digest, and the same count.
// Commands: 'b' opens and begins, answering 'r'; 'q' checks and ends
// (0 when the snapshot read the same).
class StoppedReader {
 public:
  explicit StoppedReader(const std::string& path) : child_([this, path] { return Run(path); }) {}

  bool Begin() {
    if (!commands_.Send('b')) return false;
    return answers_.Receive(120s) == 'r';
  }
  bool End() {
    commands_.Send('q');
    child_.Wait(120s);
    return child_.Succeeded();
  }
  ForkedChild& child() { return child_; }

 private:
  // Every entry's key and record folded into one number, and the count.
  static bool Digest(int32_t handle, uint64_t* digest, uint32_t* count) {
    Text key;
    int32_t record = 0, error = -99;
    *digest = 0;
    *count = 0;
    for (int32_t s = QKBTFIRST(handle, key.ref(), &record, &error); s == QKBT_OK;
         s = QKBTNEXT(handle, key.ref(), &record, &error)) {
      for (const char c : key.str()) *digest = *digest * 1099511628211u + static_cast<uint8_t>(c);
      *digest = *digest * 1099511628211u + static_cast<uint32_t>(record);
      ++*count;
    }
    return error == QKBT_NOT_FOUND;
  }

  int Run(const std::string& path) {
    if (commands_.Receive(600s) != 'b') return 2;
    int32_t handle = 0, error = -99;
    if (QKBTOPENREAD(Copy(path), 0, &handle, &error) != QKBT_OK) return 10 + error;
    if (QKBTBEGIN(handle, &error) != QKBT_OK) return 40 + error;
    uint64_t digest = 0, again = 0;
    uint32_t count = 0, count_again = 0;
    if (!Digest(handle, &digest, &count)) return 3;
    answers_.Send('r');
    if (commands_.Receive(600s) != 'q') return 4;
    const bool same =
        Digest(handle, &again, &count_again) && again == digest && count_again == count;
    if (QKBTCOMMIT(handle, &error) != QKBT_OK) return 40 + error;
    QKBTCLOSE(&handle);
    return same ? 0 : 1;
  }

  BytePipe commands_, answers_;
  ForkedChild child_;
};

// The writer updates a few hot keys over and over and, every so often, a
// key anywhere in the index, while readers stopped in snapshots hold
// several states taken during the run. Each held snapshot keeps its own
// state's pages, and only those: the hot keys' pages, rewritten at every
// fold, are reused, and the pages of a random key's leaf wait only for the
// readers whose states read that leaf. So the file never holds more than
// the newest state, each held state, and the pages of the last sync and
// folds; the figure is printed, the bound asserted.
// QKBT_HOT_UPDATES sets the updates of the durable cases (deferred ones
// make ten times as many, being cheaper): 30000 by default.
uint32_t HotUpdates(bool deferred) {
  const char* updates = std::getenv("QKBT_HOT_UPDATES");
  const unsigned long n = updates != nullptr ? std::strtoul(updates, nullptr, 10) : 0;
  return static_cast<uint32_t>(n >= 1000 ? n : 30000) * (deferred ? 10 : 1);
}

struct HotKeysCase {
  const char* name;
  bool deferred;      // deferred mode, a sync every n / 20 updates; else durable changes
  int readers;        // stopped at states spread over the first half of the run
  uint32_t anywhere;  // every this many updates, a random key
};

class ReadersHotKeysSpace : public ::testing::TestWithParam<HotKeysCase> {};

TEST_P(ReadersHotKeysSpace, HeldSnapshotsKeepOnlyTheirOwnStates) {
  const HotKeysCase& c = GetParam();
  const uint32_t n = SpaceKeys();
  const uint32_t hot = n / 100;
  const uint32_t updates = HotUpdates(c.deferred);
  TempDir dir;
  const std::string path = dir.File("HOT.NDX");
  MakeIndex(path, n);
  if (HasFatalFailure()) return;
  // A closed index holds one compact state: the size of one state.
  const uint64_t state = SizeOf(path);
  std::vector<std::unique_ptr<StoppedReader>> readers;
  for (int r = 0; r < c.readers; ++r) readers.push_back(std::make_unique<StoppedReader>(path));

  int32_t writer = 0, error = -99;
  ASSERT_EQ(QKBTOPEN(Copy(path), kWidth, &writer, &error), QKBT_OK);
  if (c.deferred) {
    ASSERT_EQ(QKBTSYNCMODE(writer, QKBT_SYNC_DEFERRED, &error), QKBT_OK);
  }
  std::mt19937 random(30);
  const uint32_t sync_every = n / 20;
  uint64_t peak = 0;
  size_t begun = 0;
  for (uint32_t u = 0; u < updates; ++u) {
    // Reader r takes the state after r / readers of the first half.
    if (begun < readers.size() && u == begun * (updates / 2) / readers.size()) {
      ASSERT_TRUE(readers[begun]->Begin()) << readers[begun]->child().Outcome();
      ++begun;
    }
    const uint32_t i = u % c.anywhere == c.anywhere - 1 ? random() % n : random() % hot;
    ASSERT_EQ(Change(QKBTUPDATE, writer, i, static_cast<int32_t>(u)), QKBT_OK) << u;
    if (c.deferred && (u + 1) % sync_every == 0) {
      ASSERT_EQ(QKBTSYNC(writer, &error), QKBT_OK);
    }
    if ((u + 1) % 1000 == 0) peak = std::max(peak, SizeOf(path));
  }
  ASSERT_EQ(QKBTSYNC(writer, &error), QKBT_OK);
  peak = std::max(peak, SizeOf(path));
  for (auto& reader : readers) EXPECT_TRUE(reader->End()) << reader->child().Outcome();
  ASSERT_EQ(QKBTCLOSE(&writer), QKBT_OK);
  std::printf("%s: %u keys, %u updates, %d readers held: at most %.2fx one state\n", c.name, n,
              updates, c.readers, Ratio(peak, state));
  EXPECT_LE(peak, static_cast<uint64_t>(c.readers + 2) * state);
}

const HotKeysCase kHotKeysCases[] = {
    {"DurableOneReader", false, 1, 64},
    {"DurableOneReaderFewRandom", false, 1, 256},
    {"DeferredFourReaders", true, 4, 64},
    {"DurableFourReaders", false, 4, 64},
};

std::string CaseName(const ::testing::TestParamInfo<HotKeysCase>& c) { return c.param.name; }

INSTANTIATE_TEST_SUITE_P(Cases, ReadersHotKeysSpace, ::testing::ValuesIn(kHotKeysCases), CaseName);

// A reader process whose state is large: the writer deletes nine keys in
// ten, syncs and closes (which compacts and cuts the file's free tail),
// and then the reader reads. In a snapshot it reads its old state whole;
// outside one it reads the writer's new state. Either way without a fault,
// and once it is gone the file shrinks.
TEST(ReadersNoFaultAfterCut, AReaderReadsWholeAfterTheWriterShrankTheFile) {
  constexpr uint32_t kKeys = 20000;
  auto kept = [](uint32_t i) { return i % 10 == 0; };
  for (const bool snapshot : {true, false}) {
    SCOPED_TRACE(snapshot ? "in a snapshot" : "outside a transaction");
    TempDir dir;
    const std::string path = dir.File("CUT.NDX");
    MakeIndex(path, kKeys);
    if (HasFatalFailure()) return;
    const uint64_t full = SizeOf(path);
    BytePipe ready, go;
    ForkedChild reader([&] {
      int32_t handle = 0, error = -99;
      if (QKBTOPENREAD(Copy(path), 0, &handle, &error) != QKBT_OK) return 10 + error;
      if (snapshot && QKBTBEGIN(handle, &error) != QKBT_OK) return 40 + error;
      // The whole large state read now, so that every page of it is in
      // the reader's mapping when the writer cuts.
      if (!HoldsExactly(handle, kKeys, 0, All)) return 1;
      ready.Send('r');
      if (go.Receive(120s) != 'g') return 2;
      const bool whole =
          snapshot ? HoldsExactly(handle, kKeys, 0, All) : HoldsExactly(handle, kKeys, 0, kept);
      if (snapshot && QKBTCOMMIT(handle, &error) != QKBT_OK) return 40 + error;
      QKBTCLOSE(&handle);
      return whole ? 0 : 3;
    });
    if (ready.Receive(120s) != 'r') {
      reader.Wait(5s);
      FAIL() << "the reader could not read its state: " << reader.Outcome();
    }

    int32_t writer = 0, error = -99;
    ASSERT_EQ(QKBTOPEN(Copy(path), kWidth, &writer, &error), QKBT_OK);
    ASSERT_EQ(QKBTSYNCMODE(writer, QKBT_SYNC_DEFERRED, &error), QKBT_OK);
    for (uint32_t i = 0; i < kKeys; ++i) {
      if (!kept(i)) {
        ASSERT_EQ(Change(QKBTDELETE, writer, i, 0), QKBT_OK) << i;
      }
    }
    ASSERT_EQ(QKBTSYNC(writer, &error), QKBT_OK);
    ASSERT_EQ(QKBTCLOSE(&writer), QKBT_OK);
    const uint64_t cut = SizeOf(path);
    go.Send('g');
    reader.Wait(120s);
    EXPECT_FALSE(reader.KilledBy(SIGBUS)) << "the reader faulted reading its state";
    EXPECT_TRUE(reader.Succeeded())
        << reader.Outcome() << " (1, 3: a wrong key; 10+, 40+: a call's status)";

    // The reader gone, nothing keeps the space: one more change and a
    // close, and the file holds about a tenth of the keys' pages.
    ASSERT_EQ(QKBTOPEN(Copy(path), kWidth, &writer, &error), QKBT_OK);
    ASSERT_EQ(Change(QKBTDELETE, writer, 0, 0), QKBT_OK);
    ASSERT_EQ(QKBTCLOSE(&writer), QKBT_OK);
    const uint64_t last = SizeOf(path);
    std::printf(
        "%s: %llu bytes full, %llu after the deletes while the reader held it, %llu after\n",
        snapshot ? "snapshot" : "outside", static_cast<unsigned long long>(full),
        static_cast<unsigned long long>(cut), static_cast<unsigned long long>(last));
    EXPECT_LE(last, full / 2) << "the space did not come back once the reader ended";
  }
}

}  // namespace
