// qkbtree_bench: speed and size figures of the index library, through its C
// interface only (qkbtree.h), as a caller such as KEYLAB sees them.
//
// For each N (default 100000 and 1000000) it makes N random unique keys of 8
// to 20 letters (fixed seed, so runs compare) and N more that are not
// inserted, and measures on an index of key width 20:
//   - durable inserts: the default mode, one sync per insert. That runs at
//     the disk's sync rate, so it is measured on the first few thousand keys
//     only (--durable, default 2000) into a file of its own;
//   - deferred inserts of all N keys (QKBT_SYNC_DEFERRED), and the time of the
//     QKBTCLOSE that syncs them;
//   - after reopening: searches for every inserted key and for N absent ones,
//     both in random order;
//   - full traversals, ascending (QKBTFIRST/QKBTNEXT) and descending
//     (QKBTLAST/QKBTPREV);
//   - the hits again after reopening with a 4 MiB page cache;
//   - file bytes per entry, and the resident memory the index adds while it
//     is loaded and read (the process's peak, ru_maxrss, includes the key set).
//
// usage: qkbtree_bench [N ...] [--dir DIR] [--durable D] [--keep]
// Files go to a fresh directory under /tmp unless --dir is given; they are
// removed at the end unless --keep is given.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qkbtree.h"

namespace {

constexpr int32_t kKeyWidth = 20;
constexpr size_t kMinKey = 8;
constexpr size_t kMaxKey = 20;
constexpr uint64_t kSeed = 0x5eed'6b65'796c'6162ull;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// splitmix64: small, fast and the same on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return Next() % n; }

 private:
  uint64_t state_;
};

// Keys packed in one buffer, so the key set itself stays small.
class KeySet {
 public:
  size_t size() const { return offsets_.size() - 1; }
  std::string_view operator[](size_t i) const {
    return std::string_view(bytes_.data() + offsets_[i], offsets_[i + 1] - offsets_[i]);
  }

  // count distinct random keys.
  static KeySet Make(size_t count, Rng* rng) {
    KeySet set;
    set.bytes_.reserve(count * (kMinKey + kMaxKey) / 2);
    set.offsets_.reserve(count + 1);
    set.offsets_.push_back(0);
    // Open addressing over key indexes, to refuse repeats.
    size_t slots = 1;
    while (slots < 2 * count) slots <<= 1;
    std::vector<uint32_t> table(slots, UINT32_MAX);
    char key[kMaxKey];
    while (set.size() < count) {
      const size_t len = kMinKey + rng->Below(kMaxKey - kMinKey + 1);
      for (size_t j = 0; j < len; ++j) key[j] = static_cast<char>('a' + rng->Below(26));
      const std::string_view k(key, len);
      size_t at = std::hash<std::string_view>{}(k) & (slots - 1);
      bool repeat = false;
      for (; table[at] != UINT32_MAX; at = (at + 1) & (slots - 1)) {
        if (set[table[at]] == k) {
          repeat = true;
          break;
        }
      }
      if (repeat) continue;
      table[at] = static_cast<uint32_t>(set.size());
      set.bytes_.append(key, len);
      set.offsets_.push_back(set.bytes_.size());
    }
    return set;
  }

 private:
  std::string bytes_;
  std::vector<size_t> offsets_;
};

// Resident memory now, in bytes (Linux), or 0 when unknown.
uint64_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

uint64_t PeakResidentBytes() {
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;  // kilobytes on Linux
}

[[noreturn]] void Die(const char* what, int32_t status) {
  std::fprintf(stderr, "qkbtree_bench: %s failed with status %d\n", what, status);
  std::exit(1);
}

BSTR Text(std::string_view s) {
  BSTR b = SysAllocStringByteLen(s.data(), static_cast<uint32_t>(s.size()));
  if (b == nullptr) Die("SysAllocStringByteLen", QKBT_NO_MEMORY);
  return b;
}

int32_t Open(const std::string& path) {
  int32_t handle = 0, error = 0;
  QKBTOPEN(Text(path), kKeyWidth, &handle, &error);
  if (error != QKBT_OK) Die("QKBTOPEN", error);
  return handle;
}

void Close(int32_t* handle) {
  const int32_t s = QKBTCLOSE(handle);
  if (s != QKBT_OK) Die("QKBTCLOSE", s);
}

// Tracks the largest resident size seen while the index is in use.
struct MemoryWatch {
  uint64_t base = ResidentBytes();
  uint64_t top = base;
  void Sample() { top = std::max(top, ResidentBytes()); }
  double GrowthMiB() const { return static_cast<double>(top - base) / (1024.0 * 1024.0); }
};

// Inserts keys[0, count) with record number = index; returns inserts/s.
double InsertAll(int32_t handle, const KeySet& keys, size_t count, MemoryWatch* watch) {
  const auto start = Clock::now();
  for (size_t i = 0; i < count; ++i) {
    BSTR key = Text(keys[i]);
    int32_t record = static_cast<int32_t>(i), error = 0;
    QKBTINSERT(handle, &key, &record, &error);
    SysFreeString(key);
    if (error != QKBT_OK) Die("QKBTINSERT", error);
    if (watch != nullptr && (i & 0xFFFF) == 0) watch->Sample();
  }
  return static_cast<double>(count) / SecondsSince(start);
}

// The small cache of the last search run: 1024 pages, 4 MiB.
constexpr int32_t kSmallCachePages = 1024;

// Looks every key up in the given order; returns searches/s.
double SearchAll(int32_t handle, const KeySet& keys, const std::vector<uint32_t>& order,
                 bool present, MemoryWatch* watch) {
  const auto start = Clock::now();
  size_t n = 0;
  for (uint32_t i : order) {
    BSTR key = Text(keys[i]);
    int32_t record = -1, error = 0;
    QKBTSEARCH(handle, &key, &record, &error);
    SysFreeString(key);
    if (error != (present ? QKBT_OK : QKBT_NOT_FOUND)) Die("QKBTSEARCH", error);
    if (present && record != static_cast<int32_t>(i)) Die("QKBTSEARCH (wrong record)", error);
    if ((++n & 0xFFFF) == 0) watch->Sample();
  }
  return static_cast<double>(order.size()) / SecondsSince(start);
}

// A whole traversal; returns entries/s, after checking it met every entry.
double Traverse(int32_t handle, size_t expected, bool ascending, MemoryWatch* watch) {
  const auto start = Clock::now();
  BSTR key = nullptr;
  int32_t record = 0, error = 0;
  size_t n = 0;
  auto begin = ascending ? QKBTFIRST : QKBTLAST;
  auto step = ascending ? QKBTNEXT : QKBTPREV;
  for (begin(handle, &key, &record, &error); error == QKBT_OK;
       step(handle, &key, &record, &error)) {
    if ((++n & 0xFFFF) == 0) watch->Sample();
  }
  const double seconds = SecondsSince(start);
  SysFreeString(key);
  if (error != QKBT_NOT_FOUND) Die(ascending ? "QKBTNEXT" : "QKBTPREV", error);
  if (n != expected) {
    std::fprintf(stderr, "qkbtree_bench: traversal met %zu entries, expected %zu\n", n, expected);
    std::exit(1);
  }
  return static_cast<double>(n) / seconds;
}

struct Result {
  size_t n = 0;
  size_t durable_n = 0;
  double durable_ips = 0;
  double deferred_ips = 0;
  double close_seconds = 0;
  double hit_sps = 0;
  double miss_sps = 0;
  double small_cache_hit_sps = 0;
  double asc_eps = 0;
  double desc_eps = 0;
  double bytes_per_entry = 0;
  double rss_growth_mib = 0;
};

Result Run(size_t n, size_t durable_n, const std::filesystem::path& dir, bool keep) {
  Result r;
  r.n = n;
  Rng rng(kSeed + n);
  std::fprintf(stderr, "N=%zu: making keys\n", n);
  const KeySet keys = KeySet::Make(2 * n, &rng);  // [0, n) inserted, [n, 2n) absent

  // Durable inserts, on a file of their own.
  r.durable_n = std::min(n, durable_n);
  const std::string durable_path = (dir / ("durable_" + std::to_string(n) + ".qkb")).string();
  std::filesystem::remove(durable_path);
  std::fprintf(stderr, "N=%zu: %zu durable inserts\n", n, r.durable_n);
  int32_t handle = Open(durable_path);
  r.durable_ips = InsertAll(handle, keys, r.durable_n, nullptr);
  Close(&handle);
  if (!keep) std::filesystem::remove(durable_path);

  const std::string path = (dir / ("bench_" + std::to_string(n) + ".qkb")).string();
  std::filesystem::remove(path);
  MemoryWatch watch;
  std::fprintf(stderr, "N=%zu: deferred inserts\n", n);
  handle = Open(path);
  int32_t error = 0;
  QKBTSYNCMODE(handle, QKBT_SYNC_DEFERRED, &error);
  if (error != QKBT_OK) Die("QKBTSYNCMODE", error);
  r.deferred_ips = InsertAll(handle, keys, n, &watch);
  auto start = Clock::now();
  Close(&handle);
  r.close_seconds = SecondsSince(start);

  std::fprintf(stderr, "N=%zu: searches and traversals\n", n);
  handle = Open(path);
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  for (size_t i = n; i > 1; --i) std::swap(order[i - 1], order[rng.Below(i)]);
  r.hit_sps = SearchAll(handle, keys, order, true, &watch);
  for (uint32_t& i : order) i += static_cast<uint32_t>(n);
  r.miss_sps = SearchAll(handle, keys, order, false, &watch);
  r.asc_eps = Traverse(handle, n, true, &watch);
  r.desc_eps = Traverse(handle, n, false, &watch);
  Close(&handle);

  // The same hits on a cache far smaller than the file.
  handle = Open(path);
  QKBTCACHESIZE(handle, kSmallCachePages, &error);
  if (error != QKBT_OK) Die("QKBTCACHESIZE", error);
  for (uint32_t& i : order) i -= static_cast<uint32_t>(n);
  r.small_cache_hit_sps = SearchAll(handle, keys, order, true, &watch);
  Close(&handle);
  watch.Sample();
  r.rss_growth_mib = watch.GrowthMiB();

  r.bytes_per_entry =
      static_cast<double>(std::filesystem::file_size(path)) / static_cast<double>(n);
  if (!keep) std::filesystem::remove(path);
  return r;
}

void PrintTable(const std::vector<Result>& results) {
  auto row = [&](const char* label, auto value, const char* format) {
    std::printf("%-34s", label);
    for (const Result& r : results) std::printf(format, value(r));
    std::printf("\n");
  };
  std::printf("%-34s", "");
  for (const Result& r : results) std::printf("%14s", ("N=" + std::to_string(r.n)).c_str());
  std::printf("\n");
  row("durable inserts (keys)", [](const Result& r) { return r.durable_n; }, "%14zu");
  row("durable inserts/s", [](const Result& r) { return r.durable_ips; }, "%14.0f");
  row("deferred inserts/s", [](const Result& r) { return r.deferred_ips; }, "%14.0f");
  row("deferred final QKBTCLOSE (s)", [](const Result& r) { return r.close_seconds; }, "%14.3f");
  row("search hits/s (random order)", [](const Result& r) { return r.hit_sps; }, "%14.0f");
  row("search misses/s (random order)", [](const Result& r) { return r.miss_sps; }, "%14.0f");
  row("search hits/s, 4 MiB cache", [](const Result& r) { return r.small_cache_hit_sps; },
      "%14.0f");
  row("ascending traversal entries/s", [](const Result& r) { return r.asc_eps; }, "%14.0f");
  row("descending traversal entries/s", [](const Result& r) { return r.desc_eps; }, "%14.0f");
  row("file bytes/entry", [](const Result& r) { return r.bytes_per_entry; }, "%14.1f");
  row("RSS growth while indexed (MiB)", [](const Result& r) { return r.rss_growth_mib; }, "%14.1f");
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: qkbtree_bench [N ...] [--dir DIR] [--durable D] [--keep]\n"
               "  N          numbers of keys (default 100000 1000000)\n"
               "  --dir      where the index files go (default a new directory under /tmp)\n"
               "  --durable  keys inserted in the default durable mode (default 2000)\n"
               "  --keep     keep the index files\n");
  std::exit(2);
}

size_t ParseCount(const char* s) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v == 0 || v > (1ull << 30)) Usage();
  return static_cast<size_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  std::string dir_arg;
  size_t durable_n = 2000;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      dir_arg = argv[++i];
    } else if (arg == "--durable" && i + 1 < argc) {
      durable_n = ParseCount(argv[++i]);
    } else if (arg == "--keep") {
      keep = true;
    } else if (!arg.empty() && arg[0] != '-') {
      sizes.push_back(ParseCount(argv[i]));
    } else {
      Usage();
    }
  }
  if (sizes.empty()) sizes = {100000, 1000000};

  std::filesystem::path dir;
  bool made_dir = false;
  if (dir_arg.empty()) {
    char templ[] = "/tmp/qkbtree_bench.XXXXXX";
    if (mkdtemp(templ) == nullptr) {
      std::perror("qkbtree_bench: mkdtemp");
      return 1;
    }
    dir = templ;
    made_dir = true;
  } else {
    dir = dir_arg;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
      std::fprintf(stderr, "qkbtree_bench: %s is not a directory\n", dir_arg.c_str());
      return 1;
    }
  }

  std::vector<Result> results;
  for (size_t n : sizes) results.push_back(Run(n, durable_n, dir, keep));
  if (made_dir && !keep) std::filesystem::remove_all(dir);

  std::printf("QKBTREE benchmark: keys of %zu..%zu random letters, key width %d, fixed seed\n",
              kMinKey, kMaxKey, kKeyWidth);
  std::printf("durable = default mode, one sync per insert, measured on the first %zu keys only;\n"
              "deferred = QKBT_SYNC_DEFERRED, all N keys, synced by the final QKBTCLOSE\n\n",
              durable_n);
  PrintTable(results);
  std::printf("\npeak RSS of the process (ru_maxrss, key sets included): %.1f MiB\n",
              static_cast<double>(PeakResidentBytes()) / (1024.0 * 1024.0));
  if (keep) std::printf("index files kept in %s\n", dir.string().c_str());
  return 0;
}
