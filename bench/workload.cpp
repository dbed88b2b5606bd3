/*
 * Draws random keys and shuffled orders from a caller's Rng, and asks the system for the process's
 * CPU time and memory use. Make and Shuffled advance the generator they are given, so their
 * results depend on its state and on the order of the calls. The memory functions convert pages or
 * kilobytes to bytes and return 0 when their source cannot be read.
 */
#include "workload.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace bench {

KeySet KeySet::Make(size_t count, Rng* rng) {
  KeySet set;
  set.bytes_.reserve(count * (kMinKey + kMaxKey) / 2);
  set.offsets_.reserve(count + 1);
  set.offsets_.push_back(0);
  // Open addressing over key indexes, to refuse repeats.
  size_t slots = 1;
  while (slots < 2 * count) slots <<= 1;
  // UINT32_MAX marks a free slot. The table is at most half full (1000 keys get 2048 slots), so
  // every probe reaches a free slot.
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
    // The refused draw has already advanced rng; the next pass draws a new length and new letters.
    if (repeat) continue;
    table[at] = static_cast<uint32_t>(set.size());
    set.bytes_.append(key, len);
    // Offsets are 32 bits wide, so all keys together must stay below 4 GiB.
    set.offsets_.push_back(static_cast<uint32_t>(set.bytes_.size()));
  }
  return set;
}

std::vector<uint32_t> Shuffled(size_t n, Rng* rng) {
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  // Below(i) may pick i - 1 itself, leaving that element in place, as an even shuffle needs.
  for (size_t i = n; i > 1; --i) std::swap(order[i - 1], order[rng->Below(i)]);
  return order;
}

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

uint64_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  // statm counts in pages, its second number being the resident ones.
  return got == 2 ? resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

uint64_t ResidentHighWaterBytes() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  unsigned long long kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %llu kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib * 1024;
}

uint64_t AnonResidentBytes() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  unsigned long long kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // Only the RssAnon line yields 1; without one, kib stays 0.
    if (std::sscanf(line, "RssAnon: %llu kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib * 1024;
}

uint64_t PeakResidentBytes() {
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;  // kilobytes on Linux
}

}  // namespace bench
