#include "ycsb_rows.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "workload.h"
#include "ycsb.h"

namespace bench {

namespace {

enum class Mix { kReads, kScans };

struct Row {
  const char* metric;
  Mix mix;
  size_t threads;
  bool readers;  // each thread reads through a store of its own
};

// C before E: C changes nothing, E's inserts stay in the store for the rows
// after them.
constexpr Row kRows[] = {
    {"ycsb_c_1", Mix::kReads, 1, false},        {"ycsb_c_4", Mix::kReads, 4, false},
    {"ycsb_c_readers_1", Mix::kReads, 1, true}, {"ycsb_c_readers_4", Mix::kReads, 4, true},
    {"ycsb_e_1", Mix::kScans, 1, false},        {"ycsb_e_4", Mix::kScans, 4, false},
    {"ycsb_e_readers_1", Mix::kScans, 1, true}, {"ycsb_e_readers_4", Mix::kScans, 4, true},
};

// One engine's store across the rows.
struct Store {
  std::string path;
  std::unique_ptr<Engine> main;  // opened by Open, no sync per change
  // The next key number to insert: key numbers below it are in the store,
  // or being inserted (a scan may start from a key not there yet, as from
  // any other text).
  std::atomic<uint64_t> next_insert{0};
};

struct Tally {
  uint64_t operations = 0;
  double seconds = 0;
};

// One client thread's operations until `seconds` have passed, as YCSB's
// core workload does them: the key chooser's range is the record count plus
// the inserts YCSB expects (2 * 5% of an operation count equal to the
// record count, for E), and a key number not yet inserted is drawn again.
Tally RunClient(Engine* reads, Engine* writes, Mix mix, size_t n, Store* store, double seconds,
                uint64_t seed) {
  const uint64_t items = n + (mix == Mix::kScans ? n / 10 : 0) + 1;
  ScrambledZipfian chooser(items, seed);
  Rng rng(seed ^ 0x6b65'796c'6162ull);
  Tally t;
  const auto start = Clock::now();
  do {
    for (int i = 0; i < 16; ++i, ++t.operations) {
      if (mix == Mix::kScans && rng.Below(100) < 5) {
        const uint64_t k = store->next_insert.fetch_add(1);
        writes->Insert(YcsbKey(k).view(), static_cast<uint32_t>(k));
        continue;
      }
      uint64_t k = 0;
      do {
        k = chooser.Next();
      } while (k >= store->next_insert.load(std::memory_order_relaxed));
      const YcsbKey key(k);
      if (mix == Mix::kReads) {
        uint32_t record = UINT32_MAX;
        if (!reads->Search(key.view(), &record) || record != k) {
          Die("a YCSB read gave a wrong answer for " + std::string(key.view()));
        }
      } else {
        const size_t length = 1 + rng.Below(100);
        const size_t got = reads->Scan(key.view(), length);
        if (got > length || (k < n && got == 0)) Die("a YCSB scan gave a wrong count");
      }
    }
    t.seconds = SecondsSince(start);
  } while (t.seconds < seconds);
  return t;
}

// Operations/s of row's threads on store, all starting together once each
// has its stores: every operation over the slowest thread's time.
double RunRow(const Row& row, size_t n, Store* store, double seconds, uint64_t seed) {
  std::vector<Tally> tallies(row.threads);
  std::atomic<size_t> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (size_t t = 0; t < row.threads; ++t) {
    pool.emplace_back([&, t] {
      // The thread's own objects are made, used and closed in the thread:
      // an LMDB read transaction belongs to the thread that began it.
      std::unique_ptr<Engine> shared = store->main->Share();
      std::unique_ptr<Engine> reader =
          row.readers ? store->main->ReaderBeside(store->path) : nullptr;
      Engine* reads = reader != nullptr ? reader.get() : shared.get();
      ++ready;
      while (!go) std::this_thread::yield();
      tallies[t] = RunClient(reads, shared.get(), row.mix, n, store, seconds, seed + 7919 * t);
      if (reader != nullptr) reader->Close();
      shared->Close();
    });
  }
  while (ready < row.threads) std::this_thread::yield();
  go = true;
  for (std::thread& t : pool) t.join();
  uint64_t total = 0;
  double longest = 0;
  for (const Tally& t : tallies) {
    total += t.operations;
    longest = std::max(longest, t.seconds);
  }
  return static_cast<double>(total) / longest;
}

void RemoveStore(const std::string& path) {
  for (const char* suffix : {"", "-lock", "-wal", "-shm", "-journal"}) {
    std::filesystem::remove(path + suffix);
  }
}

}  // namespace

void YcsbRows(const std::vector<EngineInfo>& engines, size_t n, const std::filesystem::path& dir,
              double seconds, const std::vector<std::map<std::string, double>*>& figures) {
  std::vector<Store> stores(engines.size());
  for (size_t e = 0; e < engines.size(); ++e) {
    Store& s = stores[e];
    s.path = (dir / engines[e].name).string() + "_" + std::to_string(n) + ".ycsb";
    RemoveStore(s.path);
    s.main = engines[e].make();
    s.main->SetMaxKey(kYcsbMaxKey);
    s.main->Open(s.path, false);
    // YCSB's load: the key numbers in turn, which their hashed keys put in
    // random order.
    for (uint64_t k = 0; k < n; ++k) s.main->Insert(YcsbKey(k).view(), static_cast<uint32_t>(k));
    s.next_insert = n;
  }
  for (size_t r = 0; r < std::size(kRows); ++r) {
    for (size_t e = 0; e < engines.size(); ++e) {
      // Every row starts from the store closed and opened again: what was
      // loaded and inserted before is durable and a reader beside the
      // writer sees it, as after YCSB's load phase, and no row inherits the
      // changes another left pending.
      Store& s = stores[e];
      s.main->Close();
      s.main = engines[e].make();
      s.main->SetMaxKey(kYcsbMaxKey);
      s.main->Open(s.path, false);
      (*figures[e])[kRows[r].metric] =
          RunRow(kRows[r], n, &stores[e], seconds, 0x79c5'b000 + 100 * r);
    }
  }
  for (size_t e = 0; e < engines.size(); ++e) {
    std::map<std::string, double>& f = *figures[e];
    f["ycsb_c_4_over_1"] = f["ycsb_c_4"] / f["ycsb_c_1"];
    f["ycsb_e_4_over_1"] = f["ycsb_e_4"] / f["ycsb_e_1"];
    stores[e].main->Close();
    RemoveStore(stores[e].path);
  }
}

}  // namespace bench
