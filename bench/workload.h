// The benchmark's workload: random unique keys from a fixed seed, timing and
// memory figures. The same on every engine.
#ifndef BENCH_WORKLOAD_H
#define BENCH_WORKLOAD_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

constexpr size_t kMinKey = 8;
constexpr size_t kMaxKey = 20;

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds the process has used so far. Unlike the wall clock it stands
// still while other work on the machine holds the core, so two figures
// taken in turns in one process compare even on a busy machine.
double CpuSeconds();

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

// Distinct random keys of kMinKey..kMaxKey lowercase letters, packed in one
// buffer so that even 2 * 10^7 of them stay small.
class KeySet {
 public:
  static KeySet Make(size_t count, Rng* rng);
  size_t size() const { return offsets_.size() - 1; }
  std::string_view operator[](size_t i) const {
    return std::string_view(bytes_.data() + offsets_[i], offsets_[i + 1] - offsets_[i]);
  }

 private:
  std::string bytes_;
  std::vector<uint32_t> offsets_;
};

// 0 .. n-1 shuffled.
std::vector<uint32_t> Shuffled(size_t n, Rng* rng);

// Resident memory now / the process's peak, in bytes (0 when unknown).
uint64_t ResidentBytes();
uint64_t PeakResidentBytes();
// The peak resident size since the process started or last wrote "5" to
// /proc/self/clear_refs (VmHWM).
uint64_t ResidentHighWaterBytes();
// Anonymous resident memory now (RssAnon: not the file pages a mapping
// shows, which are the system's page cache), in bytes (0 when unknown).
uint64_t AnonResidentBytes();

}  // namespace bench

#endif  // BENCH_WORKLOAD_H
