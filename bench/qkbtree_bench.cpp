// qkbtree_bench: QKBTREE against LMDB and SQLite doing the same work in the
// same process run, as ratios ours/peer (the machine is shared and noisy, so
// only same-run ratios compare).
//
// For each N it makes N random unique keys of 8 to 20 letters (fixed seed)
// with record numbers, and N more that are not inserted, then per engine:
//   - the durable rows, one sync per commit, on the first --durable keys
//     (they run at the disk's sync rate), each engine on files of its own,
//     warmed up by untimed commits first (SQLite's WAL file grows to
//     its working size), the engines and bare commits (below) taking turns
//     a tenth of a row at a time (DurableRows): the disk's sync rate swings
//     several times over within minutes on a shared machine, and turns give
//     each the same share of its moods. Durable inserts, then updates, then
//     deletes of those keys; then, in turns with each other as well,
//     transactions of 10 and of 1,000 inserts (ours QKBTBEGIN, the inserts,
//     QKBTCOMMIT; LMDB one write transaction; SQLite BEGIN, COMMIT) and
//     durable inserts from 1, 2 and 4 threads on one store (ours share the
//     handle; a peer's threads take turns on a mutex, one write transaction
//     each);
//   - no-sync inserts of all N keys in random order, one commit each, and
//     the close that makes them durable;
//   - open of the finished file (open plus one search), searches for every
//     inserted key and for the N absent ones (spread over the whole key
//     range), both in random order; full ascending and descending traversals;
//   - for QKBTREE, the floor of a traversal step: allocating the fresh byte
//     string its interface hands out and freeing the one before, on the same
//     keys in the same order, in turns with traversals (best of 3 each, in
//     CPU time, and the ratio of the two); and the searches again
//     with its cache bounded to an eighth of the file (the regime of a file
//     many times the cache in a fraction of the time; the peers, which have
//     no cache of their own to bound, show their searches from above);
//   - changes, on a copy of the loaded file: no-sync updates of a random
//     half of the keys and no-sync deletes of the other half, in random
//     order; then as many new keys inserted, the file closed and its bytes
//     set against a fresh load of the same final keys (x); then every key
//     deleted and the file closed: its KiB;
//   - an ascending (sorted) load of the same keys into another file;
//   - open after a kill: a child process reopens the file, inserts without
//     syncing and is killed; the parent times the next open;
//   - searches by two threads at once, each on a file of its own (the
//     ascending load and a copy of it made the same way), against one
//     thread on one file: the ratio of the rates, about 2 on two free cores
//     when calls on different stores do not wait for each other;
//   - readers beside a writer, each in a process of its own on one store
//     (readers_beside_writer.h): searches/s of 1 and of 2 reader processes
//     with no writer and beside a writer process that makes durable updates
//     of random keys (ours QKBTSEARCH on a QKBTOPENREAD handle, LMDB a read
//     transaction per search, SQLite the prepared SELECT on its own), and the
//     writer's durable updates/s alone and beside 2 readers; the engines in
//     turns, 1 s a configuration (0.1 s below N = 10,000);
//   - the YCSB core workloads C (reads) and E (short scans, 5% inserts) on a
//     store of N records loaded without syncing, from 1 and 4 threads that
//     share it, and from 1 and 4 threads that read through a reader of their
//     own each (ycsb_rows.h), the engines in turns, 1 s a row (0.1 s below
//     N = 10,000); --ycsb runs these rows alone;
//   - file bytes per entry of both loads, and the resident memory the engine
//     adds while loading and reading (measured in a child process that does
//     the load and the reads; ru_maxrss is printed for the whole process).
// Also, in turns with every durable row, bare commits: the writes of a
// durable commit with no engine around them (a page and a meta page
// overwritten in place in a file grown beforehand, then fdatasync;
// bare_commit.h), what a durable commit costs the file system at the least;
// each durable row is shown against the bare commits of its own turns.
// Every figure is the median of --runs runs (default 3); engines alternate
// within each run.
//
// usage: qkbtree_bench [N ...] [--huge] [--runs R] [--durable D] [--dir DIR]
//                      [--csv FILE] [--only ENGINE] [--ycsb]
//        qkbtree_bench --table CSV
// The CSV goes to bench.csv beside the program unless --csv names a file;
// --table prints the tables of such a CSV again (--help says more).
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bare_commit.h"
#include "engine.h"
#include "readers_beside_writer.h"
#include "workload.h"
#include "ycsb_rows.h"

namespace bench {

void Die(const std::string& what) {
  std::fprintf(stderr, "qkbtree_bench: %s\n", what.c_str());
  std::exit(1);
}

void Engine::WarmUp() {
  for (int i = 0; i < 10; ++i) {
    Insert(kWarmUpKey, 0);
    if (!Delete(kWarmUpKey)) Die("the warm-up key was not found");
  }
}

std::vector<EngineInfo> AvailableEngines() {
  std::vector<EngineInfo> engines{
      {"QKBTREE", "durable: default mode; no sync: QKBT_SYNC_DEFERRED", MakeQkbtree}};
#ifdef BENCH_HAVE_LMDB
  engines.push_back({"LMDB", "durable: default; no sync: MDB_NOSYNC", MakeLmdb});
#endif
#ifdef BENCH_HAVE_SQLITE
  engines.push_back({"SQLite",
                     "WAL, WITHOUT ROWID; durable: synchronous=FULL; no sync: synchronous=OFF",
                     MakeSqlite});
#endif
  return engines;
}

namespace {

constexpr uint64_t kSeed = 0x5eed'6b65'796c'6162ull;

// The rows of the table, in order. higher: whether more is better.
struct Metric {
  const char* key;    // CSV name
  const char* label;  // table row
  bool higher;
};
constexpr Metric kMetrics[] = {
    {"nosync_insert", "no-sync inserts/s (random order)", true},
    {"nosync_close", "close after the no-sync load (s)", false},
    {"durable_insert", "durable inserts/s", true},
    {"durable_update", "durable updates/s", true},
    {"durable_delete", "durable deletes/s", true},
    {"txn10", "durable transactions of 10 inserts/s", true},
    {"txn10_keys", "  their inserts/s", true},
    {"txn1000", "durable transactions of 1,000 inserts/s", true},
    {"txn1000_keys", "  their inserts/s", true},
    {"durable_threads_1", "durable inserts/s, 1 thread, one store", true},
    {"durable_threads_2", "durable inserts/s, 2 threads, one store", true},
    {"durable_threads_4", "durable inserts/s, 4 threads, one store", true},
    {"threads_4_over_1", "durable inserts, 4 threads / 1 (x)", true},
    {"nosync_update", "no-sync updates/s (random order)", true},
    {"nosync_delete", "no-sync deletes/s (random order)", true},
    {"bytes_churned", "file after churn / fresh load (x)", false},
    {"kib_emptied", "file KiB, all deleted and closed", false},
    {"sorted_insert", "no-sync inserts/s (ascending order)", true},
    {"search_hit", "search hits/s (random order)", true},
    {"search_miss", "search misses/s (random order)", true},
    {"traverse_asc", "ascending traversal entries/s", true},
    {"traverse_desc", "descending traversal entries/s", true},
    {"step_ns", "ascending traversal step (ns)", false},
    {"step_floor_ns", "step floor: fresh string, free (CPU ns)", false},
    {"step_over_floor", "our step / floor, CPU, best of 3 (x)", false},
    {"search_hit_cache8", "search hits/s, our cache = file/8", true},
    {"search_miss_cache8", "search misses/s, our cache = file/8", true},
    {"parallel_search", "searches, 2 threads on 2 files / 1 (x)", true},
    {"share_search_1_alone", "searches/s, 1 reader process alone", true},
    {"share_search_1_writer", "  beside a writer process", true},
    {"share_search_1_ratio", "  beside the writer / alone (x)", true},
    {"share_search_2_alone", "searches/s, 2 reader processes alone", true},
    {"share_search_2_writer", "  beside a writer process", true},
    {"share_search_2_ratio", "  beside the writer / alone (x)", true},
    {"share_writer_alone", "durable updates/s, writer process alone", true},
    {"share_writer_2_readers", "  beside 2 reader processes", true},
    {"share_writer_ratio", "  beside 2 readers / alone (x)", true},
    {"ycsb_c_1", "YCSB C ops/s, 1 thread, one store", true},
    {"ycsb_c_4", "YCSB C ops/s, 4 threads, one store", true},
    {"ycsb_c_4_over_1", "  4 threads / 1 (x)", true},
    {"ycsb_c_readers_1", "YCSB C ops/s, 1 thread, a reader", true},
    {"ycsb_c_readers_4", "YCSB C ops/s, 4 threads, a reader each", true},
    {"ycsb_e_1", "YCSB E ops/s, 1 thread, one store", true},
    {"ycsb_e_4", "YCSB E ops/s, 4 threads, one store", true},
    {"ycsb_e_4_over_1", "  4 threads / 1 (x)", true},
    {"ycsb_e_readers_1", "YCSB E ops/s, 1 thread, a reader", true},
    {"ycsb_e_readers_4", "YCSB E ops/s, 4 threads, a reader each", true},
    {"open_clean", "open, clean (s)", false},
    {"open_killed", "open after a kill (s)", false},
    {"bytes_random", "file bytes/entry, random load", false},
    {"bytes_sorted", "file bytes/entry, ascending load", false},
    {"rss_growth", "RSS growth while in use (MiB)", false},
    {"anon_growth", "anonymous RSS growth, peak of 4 (MiB)", false},
};

using Figures = std::map<std::string, double>;  // metric key -> value

struct Workload {
  size_t n;
  size_t durable_n;
  KeySet keys;                   // [0, n) inserted, [n, 2n) absent
  std::vector<uint32_t> hits;    // 0 .. n-1 shuffled
  std::vector<uint32_t> misses;  // n .. 2n-1 shuffled
  std::vector<uint32_t> sorted;  // 0 .. n-1 in key order
};

Workload MakeWorkload(size_t n, size_t durable_n) {
  Rng rng(kSeed + n);
  Workload w{n, std::min(n, durable_n), KeySet::Make(2 * n, &rng), {}, {}, {}};
  w.hits = Shuffled(n, &rng);
  w.misses = Shuffled(n, &rng);
  for (uint32_t& i : w.misses) i += static_cast<uint32_t>(n);
  w.sorted.resize(n);
  for (size_t i = 0; i < n; ++i) w.sorted[i] = static_cast<uint32_t>(i);
  std::sort(w.sorted.begin(), w.sorted.end(),
            [&](uint32_t a, uint32_t b) { return w.keys[a] < w.keys[b]; });
  return w;
}

// The highest anonymous resident size seen by SampleAnon in this process.
uint64_t anon_peak = 0;
void SampleAnon() { anon_peak = std::max(anon_peak, AnonResidentBytes()); }

// Runs measure in a child process and gives back the figures it set there,
// plus rss_growth: how far the child's resident size rose above where it
// started (VmHWM after a reset; a mapping's file pages count too), and
// anon_growth: the same for anonymous memory alone (RssAnon, whose peak the
// system does not keep: the highest of the samples measure takes). The
// child first hands the allocator's free memory back to the system, so that
// what an engine allocates is counted even where the allocator would reuse
// what the key generator freed.
Figures MeasureInChild(const std::function<void(Figures*)>& measure) {
  int fds[2];
  if (pipe(fds) != 0) Die("pipe failed");
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) Die("fork failed");
  if (child == 0) {
    close(fds[0]);
    malloc_trim(0);
    if (FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", clear);  // the peak resident size starts again from here
      std::fclose(clear);
    }
    const uint64_t base = ResidentBytes();
    const uint64_t anon_base = AnonResidentBytes();
    anon_peak = anon_base;
    Figures f;
    measure(&f);
    const uint64_t peak = ResidentHighWaterBytes();
    f["rss_growth"] = static_cast<double>(peak > base ? peak - base : 0) / (1024.0 * 1024.0);
    f["anon_growth"] = static_cast<double>(anon_peak - anon_base) / (1024.0 * 1024.0);
    std::string out;
    for (const auto& [metric, value] : f) {
      char line[128];
      std::snprintf(line, sizeof line, "%s %.17g\n", metric.c_str(), value);
      out += line;
    }
    for (size_t done = 0; done < out.size();) {
      const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(1);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string in;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Die("reading the measuring child");
    in.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die("the measuring child failed");
  }
  Figures f;
  char metric[64];
  double value = 0;
  for (const char* p = in.c_str(); std::sscanf(p, "%63s %lf", metric, &value) == 2;) {
    f[metric] = value;
    p = std::strchr(p, '\n');
    if (p == nullptr) break;
    ++p;
  }
  return f;
}

double InsertAll(Engine& e, const Workload& w, const std::vector<uint32_t>* order, size_t count) {
  const auto start = Clock::now();
  for (size_t i = 0; i < count; ++i) {
    const uint32_t k = order == nullptr ? static_cast<uint32_t>(i) : (*order)[i];
    e.Insert(w.keys[k], k);
  }
  return static_cast<double>(count) / SecondsSince(start);
}

// Updates (record k + 1) or deletes keys[order[i]] for i in [from, to); each
// key must be there.
double ChangeAll(Engine& e, const Workload& w, const std::vector<uint32_t>* order, size_t from,
                 size_t to, bool remove) {
  const auto start = Clock::now();
  for (size_t i = from; i < to; ++i) {
    const uint32_t k = order == nullptr ? static_cast<uint32_t>(i) : (*order)[i];
    if (!(remove ? e.Delete(w.keys[k]) : e.Update(w.keys[k], k + 1))) {
      Die(std::string(remove ? "a delete" : "an update") + " did not find its key");
    }
  }
  return static_cast<double>(to - from) / SecondsSince(start);
}

double SearchAll(Engine& e, const Workload& w, const std::vector<uint32_t>& order, bool present) {
  const auto start = Clock::now();
  for (uint32_t k : order) {
    uint32_t record = UINT32_MAX;
    const bool found = e.Search(w.keys[k], &record);
    if (found != present || (present && record != k)) Die("a search gave a wrong answer");
  }
  return static_cast<double>(order.size()) / SecondsSince(start);
}

// Whole traversals, repeated until a tenth of a second has passed so that
// small N are not one scheduler tick long.
double Traverse(Engine& e, size_t n, bool ascending) {
  const auto start = Clock::now();
  size_t total = 0;
  double seconds = 0;
  do {
    if (e.Traverse(ascending) != n) Die("a traversal missed entries");
    total += n;
    seconds = SecondsSince(start);
  } while (seconds < 0.1);
  return static_cast<double>(total) / seconds;
}

// Traverse's figure in entries per CPU second, for setting against a floor
// measured the same way.
double TraverseCpu(Engine& e, size_t n) {
  const double start = CpuSeconds();
  size_t total = 0;
  double seconds = 0;
  do {
    if (e.Traverse(true) != n) Die("a traversal missed entries");
    total += n;
    seconds = CpuSeconds() - start;
  } while (seconds < 0.1);
  return static_cast<double>(total) / seconds;
}

// Seconds to open the store and answer its first search.
double TimedOpen(const EngineInfo& info, const std::string& path, const Workload& w,
                 std::unique_ptr<Engine>* engine) {
  const auto start = Clock::now();
  *engine = info.make();
  (*engine)->Open(path, false);
  uint32_t record = 0;
  if (!(*engine)->Search(w.keys[0], &record) || record != 0) Die("first search after open");
  return SecondsSince(start);
}

// A child reopens the store, inserts some absent keys without syncing and is
// killed; the store is left as a crash leaves it.
void KillWhileInserting(const EngineInfo& info, const std::string& path, const Workload& w) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) Die("fork failed");
  if (child == 0) {
    std::unique_ptr<Engine> e = info.make();
    e->Open(path, false);
    const size_t extra = std::min<size_t>(w.n, 1000);
    for (size_t i = 0; i < extra; ++i) e->Insert(w.keys[w.n + i], static_cast<uint32_t>(w.n + i));
    kill(getpid(), SIGKILL);
    _exit(1);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFSIGNALED(status)) Die("the killed child");
}

// Searches/s of as many threads as paths, each on the store at its path,
// which holds the workload's keys: each thread opens its store, then all
// search at once, pass after pass over the hits in random order, for a
// quarter of a second at least. The rate is all their searches over the time
// the slowest thread took.
double ParallelSearchRate(const EngineInfo& info, const Workload& w,
                          const std::vector<std::string>& paths) {
  const size_t threads = paths.size();
  std::vector<size_t> counts(threads, 0);
  std::vector<double> seconds(threads, 0);
  std::atomic<size_t> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::unique_ptr<Engine> e = info.make();
      e->Open(paths[t], false);
      ++ready;
      while (!go) std::this_thread::yield();
      const auto start = Clock::now();
      do {
        for (uint32_t k : w.hits) {
          uint32_t record = UINT32_MAX;
          if (!e->Search(w.keys[k], &record) || record != k) Die("a search gave a wrong answer");
        }
        counts[t] += w.hits.size();
        seconds[t] = SecondsSince(start);
      } while (seconds[t] < 0.25);
      e->Close();
    });
  }
  while (ready < threads) std::this_thread::yield();
  go = true;
  for (std::thread& t : pool) t.join();
  size_t total = 0;
  for (size_t c : counts) total += c;
  return static_cast<double>(total) / *std::max_element(seconds.begin(), seconds.end());
}

// The durable rows. Each engine works on files of its own, made empty,
// opened durable and warmed up (Engine::WarmUp); the engines, and bare
// commits beside them (bare_commit.h), then take turns a tenth of a row's
// units at a time: the disk's sync rate swings several times over within
// minutes on a shared machine, and turns give each the same share of its
// moods. Each one's rate is its units over its own time.
struct DurableRow {
  const char* metric;  // units per second
  size_t units;        // commits (or, with threads, changes) timed
  // Units [from, to) of the row on e.
  std::function<void(Engine& e, size_t from, size_t to)> work;
};

// Inserts keys[i] for i in [from, to) from `threads` threads at
// once, thread t taking every threads-th key from from + t, all through e;
// threads take turns on a mutex, one insert at a time, when e is not
// SharedByThreads.
void InsertFromThreads(Engine& e, const Workload& w, size_t from, size_t to, size_t threads) {
  std::mutex turn;
  const bool shared = e.SharedByThreads();
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (size_t i = from + t; i < to; i += threads) {
        const auto k = static_cast<uint32_t>(i);
        if (shared) {
          e.Insert(w.keys[k], k);
        } else {
          const std::lock_guard<std::mutex> hold(turn);
          e.Insert(w.keys[k], k);
        }
      }
    });
  }
  for (std::thread& t : pool) t.join();
}

// Rows in turns as above. Sequential rows share one file per engine and
// run one after the other (each may need what the one before left);
// otherwise every row has files of its own and the rows take turns as
// well, slice by slice, so that rows meant to be set against each other
// meet the same moods of the disk. Sets figures[e][row.metric] and, for
// the bare commits of the row's turns, (*bare)[row.metric]; adds their
// time and count to *bare_seconds and *bare_commits.
void DurableRowsInTurns(const std::vector<EngineInfo>& engines, const Workload& w,
                        const std::filesystem::path& dir, const std::string& file,
                        const std::vector<DurableRow>& rows, bool sequential,
                        const std::vector<Figures*>& figures, Figures* bare, double* bare_seconds,
                        size_t* bare_commits) {
  auto remove = [](const std::string& path) {
    for (const char* suffix : {"", "-lock", "-wal", "-shm", "-journal"}) {
      std::filesystem::remove(path + suffix);
    }
  };
  // open[f][e]: engine e's store on file f (one per row unless sequential).
  std::vector<std::vector<std::unique_ptr<Engine>>> open(sequential ? 1 : rows.size());
  std::vector<std::string> paths;
  for (size_t f = 0; f < open.size(); ++f) {
    for (const EngineInfo& info : engines) {
      paths.push_back((dir / info.name).string() + "_" + std::to_string(w.n) + "." + file +
                      (sequential ? "" : std::string(".") + rows[f].metric));
      remove(paths.back());
      open[f].push_back(info.make());
      open[f].back()->Open(paths.back(), true);
      open[f].back()->WarmUp();
    }
  }
  const std::string bare_path = (dir / "bare_commits").string();
  constexpr size_t kSlices = 10;
  std::vector<std::vector<double>> seconds(rows.size(), std::vector<double>(engines.size(), 0));
  std::vector<double> row_bare_seconds(rows.size(), 0);
  auto run_slice = [&](size_t r, size_t slice) {
    const DurableRow& row = rows[r];
    const size_t from = row.units * slice / kSlices, to = row.units * (slice + 1) / kSlices;
    if (from == to) return;
    for (size_t e = 0; e < engines.size(); ++e) {
      const auto start = Clock::now();
      row.work(*open[sequential ? 0 : r][e], from, to);
      seconds[r][e] += SecondsSince(start);
    }
    row_bare_seconds[r] += static_cast<double>(to - from) / BareCommitRate(bare_path, to - from);
  };
  if (sequential) {
    for (size_t r = 0; r < rows.size(); ++r) {
      for (size_t slice = 0; slice < kSlices; ++slice) run_slice(r, slice);
    }
  } else {
    for (size_t slice = 0; slice < kSlices; ++slice) {
      for (size_t r = 0; r < rows.size(); ++r) run_slice(r, slice);
    }
  }
  std::filesystem::remove(bare_path);
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t e = 0; e < engines.size(); ++e) {
      (*figures[e])[rows[r].metric] = static_cast<double>(rows[r].units) / seconds[r][e];
    }
    (*bare)[rows[r].metric] = static_cast<double>(rows[r].units) / row_bare_seconds[r];
    *bare_seconds += row_bare_seconds[r];
    *bare_commits += rows[r].units;
  }
  for (auto& stores : open) {
    for (auto& e : stores) e->Close();
  }
  for (const std::string& path : paths) remove(path);
}

// Every durable row, the engines in turns (DurableRowsInTurns), on the first
// w.durable_n keys:
//   - durable inserts of them, then durable updates, then durable deletes,
//     on one file;
//   - in turns with each other, each on files of its own: transactions of
//     10 of them; transactions of 1,000 keys (as many as 10 * w.durable_n,
//     at most w.n, and never fewer than one transaction), Begin, the
//     inserts, Commit; durable inserts of them from 1, 2 and 4 threads on
//     one store.
// Sets those figures in figures[e] and the bare commits beside each in
// *bare, with bare_commit: all of the bare commits over all their time.
void DurableRows(const std::vector<EngineInfo>& engines, const Workload& w,
                 const std::filesystem::path& dir, const std::vector<Figures*>& figures,
                 Figures* bare) {
  const size_t d = w.durable_n;
  double bare_seconds = 0;
  size_t bare_commits = 0;
  auto changes = [&w](bool remove) {
    return [&w, remove](Engine& e, size_t from, size_t to) {
      ChangeAll(e, w, nullptr, from, to, remove);
    };
  };
  DurableRowsInTurns(engines, w, dir, "durable",
                     {{"durable_insert", d,
                       [&w](Engine& e, size_t from, size_t to) {
                         for (size_t i = from; i < to; ++i) {
                           e.Insert(w.keys[i], static_cast<uint32_t>(i));
                         }
                       }},
                      {"durable_update", d, changes(false)},
                      {"durable_delete", d, changes(true)}},
                     true, figures, bare, &bare_seconds, &bare_commits);

  // Units [from, to) of transactions of `size` inserts each.
  auto transactions = [&w](size_t size) {
    return [&w, size](Engine& e, size_t from, size_t to) {
      for (size_t u = from; u < to; ++u) {
        e.Begin();
        for (size_t i = u * size; i < (u + 1) * size; ++i) {
          e.Insert(w.keys[i], static_cast<uint32_t>(i));
        }
        e.Commit();
      }
    };
  };
  auto from_threads = [&w](size_t threads) {
    return [&w, threads](Engine& e, size_t from, size_t to) {
      InsertFromThreads(e, w, from, to, threads);
    };
  };
  const size_t small = std::min<size_t>(10, d);
  const size_t large_keys = std::min(w.n, 10 * d);
  const size_t large = std::min<size_t>(1000, large_keys);
  DurableRowsInTurns(engines, w, dir, "turns",
                     {{"txn10", d / small, transactions(small)},
                      {"txn1000", large_keys / large, transactions(large)},
                      {"durable_threads_1", d, from_threads(1)},
                      {"durable_threads_2", d, from_threads(2)},
                      {"durable_threads_4", d, from_threads(4)}},
                     false, figures, bare, &bare_seconds, &bare_commits);
  for (Figures* f : figures) {
    (*f)["txn10_keys"] = (*f)["txn10"] * static_cast<double>(small);
    (*f)["txn1000_keys"] = (*f)["txn1000"] * static_cast<double>(large);
    (*f)["threads_4_over_1"] = (*f)["durable_threads_4"] / (*f)["durable_threads_1"];
  }
  (*bare)["bare_commit"] = static_cast<double>(bare_commits) / bare_seconds;
}

// On path, a copy of the clean random load: no-sync updates of the second
// half of w.hits and deletes of the first half, in that random order; then
// n/2 absent keys inserted and the file closed, its bytes against a fresh
// load of the same final keys into fresh_path; then every key deleted and
// the file closed, its KiB.
void MeasureChanges(const EngineInfo& info, const Workload& w, const std::string& path,
                    const std::string& fresh_path, Figures* f) {
  const size_t half = w.n / 2;
  std::vector<uint32_t> final_keys(w.hits.begin() + static_cast<ptrdiff_t>(half), w.hits.end());
  for (size_t i = 0; i < half; ++i) final_keys.push_back(static_cast<uint32_t>(w.n + i));
  Rng rng(kSeed ^ w.n);
  std::vector<uint32_t> order = Shuffled(final_keys.size(), &rng);
  for (uint32_t& i : order) i = final_keys[i];
  {
    std::unique_ptr<Engine> e = info.make();
    e->Open(path, false);
    (*f)["nosync_update"] = ChangeAll(*e, w, &w.hits, half, w.n, false);
    (*f)["nosync_delete"] = ChangeAll(*e, w, &w.hits, 0, half, true);
    for (size_t i = 0; i < half; ++i) e->Insert(w.keys[w.n + i], static_cast<uint32_t>(w.n + i));
    uint32_t record = 0;
    const uint32_t updated = w.hits[w.n - 1];
    if (half > 0 && (e->Search(w.keys[w.hits[0]], &record) ||
                     !e->Search(w.keys[updated], &record) || record != updated + 1)) {
      Die("a deleted key was found, or an updated one not updated");
    }
    e->Close();
  }
  const double churned = static_cast<double>(info.make()->FileBytes(path));
  {
    std::unique_ptr<Engine> e = info.make();
    e->Open(fresh_path, false);
    InsertAll(*e, w, &order, order.size());
    e->Close();
    (*f)["bytes_churned"] = churned / static_cast<double>(e->FileBytes(fresh_path));
  }
  {
    std::unique_ptr<Engine> e = info.make();
    e->Open(path, false);
    for (uint32_t k : order) {
      if (!e->Delete(w.keys[k])) Die("a delete did not find its key");
    }
    e->Close();
    (*f)["kib_emptied"] = static_cast<double>(e->FileBytes(path)) / 1024.0;
  }
}

Figures RunEngine(const EngineInfo& info, const Workload& w, const std::filesystem::path& dir) {
  Figures f;
  const std::string base = (dir / info.name).string() + "_" + std::to_string(w.n);
  auto remove = [](const std::string& path) {
    for (const char* suffix : {"", "-lock", "-wal", "-shm", "-journal"}) {
      std::filesystem::remove(path + suffix);
    }
  };

  const std::string path = base + ".random";
  remove(path);
  // The load and the reads in a process of their own, for their memory.
  const Figures loaded = MeasureInChild([&](Figures* g) {
    {
      std::unique_ptr<Engine> e = info.make();
      e->Open(path, false);
      (*g)["nosync_insert"] = InsertAll(*e, w, nullptr, w.n);
      SampleAnon();
      const auto start = Clock::now();
      e->Close();
      (*g)["nosync_close"] = SecondsSince(start);
      (*g)["bytes_random"] = static_cast<double>(e->FileBytes(path)) / static_cast<double>(w.n);
    }
    std::unique_ptr<Engine> e;
    (*g)["open_clean"] = TimedOpen(info, path, w, &e);
    (*g)["search_hit"] = SearchAll(*e, w, w.hits, true);
    (*g)["search_miss"] = SearchAll(*e, w, w.misses, false);
    SampleAnon();
    (*g)["traverse_asc"] = Traverse(*e, w.n, true);
    (*g)["step_ns"] = 1e9 / (*g)["traverse_asc"];
    (*g)["traverse_desc"] = Traverse(*e, w.n, false);
    SampleAnon();
    if (e->LimitCache(e->FileBytes(path) / 8)) {
      (*g)["search_hit_cache8"] = SearchAll(*e, w, w.hits, true);
      (*g)["search_miss_cache8"] = SearchAll(*e, w, w.misses, false);
      SampleAnon();
    } else {
      (*g)["search_hit_cache8"] = (*g)["search_hit"];
      (*g)["search_miss_cache8"] = (*g)["search_miss"];
    }
    e->Close();
  });
  f.insert(loaded.begin(), loaded.end());
  // Our traversal step against its floor, taken in turns, the best of three
  // tries each, both in CPU time (other work on the machine slows one try or
  // the other), in this process rather than the child, whose memory figure must not count
  // the copy of the keys the floor walks.
  if (double floor = info.make()->StepFloorRate(w.keys, w.sorted); floor > 0) {
    std::unique_ptr<Engine> e = info.make();
    e->Open(path, false);
    double step = TraverseCpu(*e, w.n);
    for (int attempt = 1; attempt < 3; ++attempt) {
      floor = std::max(floor, e->StepFloorRate(w.keys, w.sorted));
      step = std::max(step, TraverseCpu(*e, w.n));
    }
    e->Close();
    f["step_floor_ns"] = 1e9 / floor;
    f["step_over_floor"] = floor / step;
  }

  {
    const std::string copy = base + ".changed", fresh = base + ".fresh";
    remove(copy);
    remove(fresh);
    std::filesystem::copy_file(path, copy);
    MeasureChanges(info, w, copy, fresh, &f);
    remove(copy);
    remove(fresh);
  }

  KillWhileInserting(info, path, w);
  {
    std::unique_ptr<Engine> e;
    f["open_killed"] = TimedOpen(info, path, w, &e);
    e->Close();
  }
  remove(path);

  const std::string sorted_path = base + ".sorted";
  remove(sorted_path);
  {
    std::unique_ptr<Engine> e = info.make();
    e->Open(sorted_path, false);
    f["sorted_insert"] = InsertAll(*e, w, &w.sorted, w.n);
    e->Close();
    f["bytes_sorted"] = static_cast<double>(e->FileBytes(sorted_path)) / static_cast<double>(w.n);
  }
  {
    const std::string second_path = base + ".sorted2";
    remove(second_path);
    std::unique_ptr<Engine> e = info.make();
    e->Open(second_path, false);
    InsertAll(*e, w, &w.sorted, w.n);
    e->Close();
    // The best of three tries each, taken in turns: other work on the
    // machine takes a core from two threads far more often than from one.
    double one = 0, two = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      one = std::max(one, ParallelSearchRate(info, w, {sorted_path}));
      two = std::max(two, ParallelSearchRate(info, w, {sorted_path, second_path}));
    }
    f["search_1_thread"] = one;
    f["search_2_threads"] = two;
    f["parallel_search"] = f["search_2_threads"] / f["search_1_thread"];
    remove(second_path);
  }
  remove(sorted_path);
  return f;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Our figures of the readers-beside-a-writer rows against their goals
// (medians[0] is ours), when the table has them.
void PrintShareGoals(const std::vector<std::string>& engines, const std::vector<Figures>& medians) {
  if (engines.empty() || engines[0] != "QKBTREE" || medians[0].count("share_search_2_ratio") == 0) {
    return;
  }
  const Figures& ours = medians[0];
  std::printf(
      "readers beside a writer, ours: searches beside / alone, 2 readers %.2f (goal >= 0.8);"
      " writer beside 2 readers / alone %.2f (goal >= 0.9)",
      ours.at("share_search_2_ratio"), ours.at("share_writer_ratio"));
  for (size_t i = 1; i < engines.size(); ++i) {
    const auto peer = medians[i].find("share_search_2_writer");
    if (engines[i] != "LMDB" || peer == medians[i].end() || peer->second <= 0) continue;
    std::printf("; searches beside the writer, ours / LMDB, 2 readers %.2f (goal >= 1.2)",
                ours.at("share_search_2_writer") / peer->second);
  }
  std::printf("\n");
}

// Prints one N's table: a row per metric, a column per engine, then the
// ratios ours/peer; then the bare commits (bare: "bare_commit", when
// measured) and our durable inserts against them. heading: what the figures
// are ("median of 3 runs").
void PrintTable(size_t n, const std::string& heading, const std::vector<std::string>& engines,
                const std::vector<Figures>& medians, const Figures& bare) {
  std::printf("\nN = %zu, %s\n", n, heading.c_str());
  std::printf("%-40s", "");
  for (const std::string& e : engines) std::printf("%12s", e.c_str());
  for (size_t i = 1; i < engines.size(); ++i) {
    std::printf("%12s", ("ours/" + engines[i]).c_str());
  }
  std::printf("\n");
  for (const Metric& m : kMetrics) {
    // Rows that this run or CSV does not have (a run of the YCSB rows only,
    // figures from before a row existed) are left out.
    if (std::none_of(medians.begin(), medians.end(),
                     [&](const Figures& f) { return f.count(m.key) != 0; })) {
      continue;
    }
    std::printf("%-40s", m.label);
    const std::string_view label = m.label;
    const char* format = label.ends_with("(s)")   ? "%12.4f"
                         : label.ends_with("(x)") ? "%12.2f"
                                                  : "%12.1f";
    // A row only QKBTREE has (the step's floor) shows "-" for the peers.
    for (const Figures& f : medians) {
      const auto it = f.find(m.key);
      if (it != f.end()) {
        std::printf(format, it->second);
      } else {
        std::printf("%12s", "-");
      }
    }
    for (size_t i = 1; i < medians.size(); ++i) {
      const auto ours = medians[0].find(m.key);
      const auto it = medians[i].find(m.key);
      const double peer = it == medians[i].end() ? 0 : it->second;
      if (ours != medians[0].end() && peer > 0) {
        std::printf("%12.2f", ours->second / peer);
      } else {
        std::printf("%12s", "-");
      }
    }
    std::printf("\n");
  }
  PrintShareGoals(engines, medians);
  const auto commits = bare.find("bare_commit");
  if (commits == bare.end() || medians.empty()) return;
  // The bare commits taken in turns with a row, or else all of them.
  auto bare_beside = [&](const char* metric) {
    const auto it = bare.find(metric);
    return it != bare.end() ? it->second : commits->second;
  };
  const auto durable = medians[0].find("durable_insert");
  if (durable != medians[0].end()) {
    std::printf("%-40s%12.1f   (no engine: a page and a meta page, fdatasync)\n", "bare commits/s",
                commits->second);
    std::printf("%-40s%12.2f\n", "our durable inserts / bare commits (x)",
                durable->second / bare_beside("durable_insert"));
  }
  // Each durable row against the bare commits of its own turns: commits
  // (transactions; changes with threads) per bare commit.
  std::printf("%-40s", "durable row / bare commits beside it (x)");
  for (const std::string& e : engines) std::printf("%12s", e.c_str());
  std::printf("%12s\n", "bare/s");
  for (const Metric& m : kMetrics) {
    const std::string_view key = m.key;
    if (!key.starts_with("durable_") && key != "txn10" && key != "txn1000") continue;
    if (medians[0].find(m.key) == medians[0].end()) continue;
    std::printf("%-40s", m.label);
    for (const Figures& f : medians) {
      const auto it = f.find(m.key);
      if (it != f.end()) {
        std::printf("%12.2f", it->second / bare_beside(m.key));
      } else {
        std::printf("%12s", "-");
      }
    }
    std::printf("%12.1f\n", bare_beside(m.key));
  }
}

// --table: prints the tables of a CSV that this program wrote, as a run
// prints them (the CSV keeps the medians, not how many runs made them).
int PrintCsvTables(const std::string& path) {
  std::FILE* in = std::fopen(path.c_str(), "r");
  if (in == nullptr) Die("cannot read " + path);
  std::map<size_t, std::map<std::string, Figures>> figures;
  std::vector<std::string> engines;  // in the order of the file: QKBTREE first
  char line[512];
  bool header = true;
  while (std::fgets(line, sizeof line, in) != nullptr) {
    if (std::exchange(header, false)) continue;
    char engine[64], metric[64];
    size_t n = 0;
    double value = 0;
    if (std::sscanf(line, "%zu,%63[^,],%63[^,],%lf", &n, engine, metric, &value) != 4) {
      Die(path + ": not a line of N,engine,metric,value: " + line);
    }
    if (std::string_view(engine) != "bare" &&
        std::find(engines.begin(), engines.end(), engine) == engines.end()) {
      engines.push_back(engine);
    }
    figures[n][engine][metric] = value;
  }
  std::fclose(in);
  for (auto& [n, by_engine] : figures) {
    std::vector<Figures> medians;
    for (const std::string& e : engines) medians.push_back(by_engine[e]);
    PrintTable(n, "medians from " + path, engines, medians, by_engine["bare"]);
  }
  return 0;
}

void PrintUsage(std::FILE* to) {
  std::fprintf(to,
               "usage: qkbtree_bench [N ...] [--huge] [--runs R] [--durable D] [--dir DIR]\n"
               "                     [--csv FILE] [--only ENGINE] [--ycsb]\n"
               "       qkbtree_bench --table CSV\n"
               "  N          numbers of keys, each a table of its own (default 10000 100000\n"
               "             1000000); e.g. 'qkbtree_bench 100000 --runs 1' measures one N once\n"
               "  --huge     also 10000000 (about an hour for the three engines)\n"
               "  --runs     runs per figure, the median is shown (default 3)\n"
               "  --durable  keys of the durable rows (default 2000): inserted, updated and\n"
               "             deleted one durable commit each, inserted from 1, 2 and 4\n"
               "             threads, and in transactions of 10; transactions of 1,000\n"
               "             take ten times as many (at most N)\n"
               "  --dir      where the files go (default a new directory under /tmp)\n"
               "  --csv      where to write every median as N,engine,metric,value\n"
               "             (default bench.csv beside this program)\n"
               "  --only     run one engine (QKBTREE, LMDB or SQLite)\n"
               "  --ycsb     run the YCSB rows (workloads C and E, 1 and 4 threads) alone\n"
               "  --table    print the tables of a CSV written before (bench/results/*.csv)\n"
               "             and run nothing\n"
               "  --help     this text\n");
}

[[noreturn]] void Usage() {
  PrintUsage(stderr);
  std::exit(2);
}

size_t ParseCount(const char* s) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v == 0 || v > 100'000'000) Usage();
  return static_cast<size_t>(v);
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  std::vector<size_t> sizes;
  std::string dir_arg, csv_path, only;
  size_t durable_n = 2000, runs = 3;
  bool huge = false, ycsb_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return 0;
    } else if (arg == "--table" && i + 1 < argc && argc == 3) {
      return PrintCsvTables(argv[i + 1]);
    } else if (arg == "--dir" && i + 1 < argc) {
      dir_arg = argv[++i];
    } else if (arg == "--csv" && i + 1 < argc) {
      csv_path = argv[++i];
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (arg == "--durable" && i + 1 < argc) {
      durable_n = ParseCount(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = ParseCount(argv[++i]);
    } else if (arg == "--huge") {
      huge = true;
    } else if (arg == "--ycsb") {
      ycsb_only = true;
    } else if (!arg.empty() && arg[0] != '-') {
      sizes.push_back(ParseCount(argv[i]));
    } else {
      Usage();
    }
  }
  if (sizes.empty()) sizes = {10'000, 100'000, 1'000'000};
  if (huge) sizes.push_back(10'000'000);

  std::vector<EngineInfo> engines = AvailableEngines();
  if (!only.empty()) {
    std::erase_if(engines, [&](const EngineInfo& e) { return only != e.name; });
    if (engines.empty()) Die("no engine named " + only + " in this build");
  }

  std::filesystem::path dir;
  bool made_dir = false;
  if (dir_arg.empty()) {
    char templ[] = "/tmp/qkbtree_bench.XXXXXX";
    if (mkdtemp(templ) == nullptr) Die("mkdtemp failed");
    dir = templ;
    made_dir = true;
  } else {
    dir = dir_arg;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) Die(dir_arg + " is not a directory");
  }
  // Beside the program by default: in the build folder, not the source tree.
  if (csv_path.empty()) {
    std::error_code ec;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) program = std::filesystem::absolute(argv[0]);
    csv_path = (program.parent_path() / "bench.csv").string();
  }
  std::FILE* csv = std::fopen(csv_path.c_str(), "w");
  if (csv == nullptr) Die("cannot write " + csv_path);
  std::fprintf(csv, "n,engine,metric,value\n");

  std::printf(
      "keys: 8..20 random letters, fixed seed; record numbers 32-bit; one commit per insert\n"
      "but in the transactions rows\n");
  for (const EngineInfo& e : engines) std::printf("%-8s %s\n", e.name, e.modes);
  std::printf(
      "YCSB rows: keys \"user\" + FNV-1a of the key number, scrambled Zipfian, no sync; one\n"
      "store: ours one handle, LMDB one environment and a read transaction per operation per\n"
      "thread, SQLite a connection per thread (WAL); a reader each: ours a QKBTOPENREAD handle\n"
      "per thread beside the writer's handle, which takes E's inserts; the peers as one store\n");
  for (size_t n : sizes) {
    std::fprintf(stderr, "N=%zu: making keys\n", n);
    const Workload w = MakeWorkload(n, durable_n);
    std::vector<std::vector<Figures>> all(engines.size());
    std::vector<Figures> bare_runs;
    for (size_t run = 0; run < runs; ++run) {
      for (size_t e = 0; e < engines.size(); ++e) {
        if (ycsb_only) {
          all[e].emplace_back();
          continue;
        }
        std::fprintf(stderr, "N=%zu run %zu: %s\n", n, run + 1, engines[e].name);
        all[e].push_back(RunEngine(engines[e], w, dir));
      }
      std::vector<Figures*> latest;
      for (auto& figs : all) latest.push_back(&figs.back());
      const double seconds = n >= 10'000 ? 1.0 : 0.1;
      if (!ycsb_only) {
        std::fprintf(stderr, "N=%zu run %zu: durable rows, engines in turns\n", n, run + 1);
        DurableRows(engines, w, dir, latest, &bare_runs.emplace_back());
        std::fprintf(stderr, "N=%zu run %zu: readers beside a writer, engines in turns\n", n,
                     run + 1);
        ReadersBesideWriterRows(engines, w.keys, w.n, dir, seconds, latest);
      }
      std::fprintf(stderr, "N=%zu run %zu: YCSB rows, engines in turns\n", n, run + 1);
      YcsbRows(engines, n, dir, seconds, latest);
    }
    auto median_of = [&](const std::vector<Figures>& figs) {
      Figures out;
      if (figs.empty()) return out;
      for (const auto& [key, value] : figs[0]) {
        std::vector<double> values;
        for (const Figures& f : figs) values.push_back(f.at(key));
        out[key] = Median(values);
      }
      return out;
    };
    std::vector<Figures> medians;
    for (const auto& figs : all) medians.push_back(median_of(figs));
    const Figures bare = median_of(bare_runs);
    std::vector<std::string> names;
    for (const EngineInfo& e : engines) names.push_back(e.name);
    PrintTable(
        n,
        (ycsb_only ? std::string("YCSB rows; ")
                   : "durable inserts: the first " + std::to_string(w.durable_n) + " keys; ") +
            "median of " + std::to_string(runs) + (runs == 1 ? " run" : " runs"),
        names, medians, bare);
    for (size_t e = 0; e < engines.size(); ++e) {
      for (const auto& [key, value] : medians[e]) {
        std::fprintf(csv, "%zu,%s,%s,%.6g\n", n, engines[e].name, key.c_str(), value);
      }
    }
    for (const auto& [key, value] : bare) {
      std::fprintf(csv, "%zu,bare,%s,%.6g\n", n, key.c_str(), value);
    }
    std::fflush(stdout);
  }
  std::fclose(csv);
  std::fprintf(stderr, "figures written to %s\n", csv_path.c_str());
  if (made_dir) std::filesystem::remove_all(dir);
  std::printf("\npeak RSS of the process (ru_maxrss, key sets included): %.1f MiB\n",
              static_cast<double>(PeakResidentBytes()) / (1024.0 * 1024.0));
  return 0;
}
