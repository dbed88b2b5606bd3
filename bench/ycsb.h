// The YCSB core workloads C (reads only) and E (short scans, with inserts),
// as YCSB's core workload makes them, from threads that share one store:
// key numbers drawn by YCSB's scrambled Zipfian generator, keys "user"
// followed by the decimal FNV-1a hash of the key number, a record count of
// N loaded beforehand, no sync per change.
#ifndef BENCH_YCSB_H
#define BENCH_YCSB_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine.h"
#include "workload.h"

namespace bench {

// YCSB's 64-bit FNV-1a of the eight bytes of value, lowest first, with the
// sign bit cleared as Java's Math.abs does for every result but one.
uint64_t YcsbHash(uint64_t value);

// The key of a key number: "user" and the decimal YcsbHash of the number,
// at most 23 bytes, in a buffer of its own (no allocation per operation).
inline constexpr size_t kYcsbMaxKey = 4 + 19;
class YcsbKey {
 public:
  explicit YcsbKey(uint64_t number);
  std::string_view view() const { return std::string_view(bytes_, size_); }

 private:
  char bytes_[kYcsbMaxKey];
  size_t size_;
};

// The Zipfian generator YCSB's core workload uses (Gray et al., "Quickly
// Generating Billion-Record Synthetic Databases"), with YCSB's constants:
// theta 0.99 over 10^10 + 1 items, whose zeta YCSB precomputes, so that
// which key numbers are popular does not depend on the record count.
// Next() draws an item number: 0 is the most popular (about 3.8% of the
// draws), 1 the next (about 1.9%), and so on.
class ZipfianGenerator {
 public:
  explicit ZipfianGenerator(uint64_t seed);
  uint64_t Next();

 private:
  double NextDouble() { return static_cast<double>(rng_.Next() >> 11) * 0x1p-53; }

  Rng rng_;
  double eta_;
};

// YCSB's ScrambledZipfianGenerator over [0, items): a Zipfian item number
// hashed (YcsbHash) and taken modulo items, so that the popular key
// numbers are spread over the whole range instead of being its first ones.
class ScrambledZipfian {
 public:
  ScrambledZipfian(uint64_t items, uint64_t seed) : zipf_(seed), items_(items) {}
  uint64_t Next() { return YcsbHash(zipf_.Next()) % items_; }

 private:
  ZipfianGenerator zipf_;
  uint64_t items_;
};

// For every engine, on a store of its own in dir loaded with the key
// numbers 0 .. n-1 (record = key number) without syncing, and closed and
// opened again (Open, no sync per change) before every row, the YCSB rows,
// each run for `seconds`, the engines in turns row by row:
//   ycsb_c_1, ycsb_c_4     workload C (a read of a Zipfian key each, checked)
//                          from 1 and 4 threads that share the store
//                          (Engine::Share), reads/s
//   ycsb_e_1, ycsb_e_4     workload E: 95% scans of 1..100 entries (uniform)
//                          from a Zipfian key, 5% inserts of the next key
//                          number, operations/s
//   ycsb_c_readers_T, ycsb_e_readers_T  the same where each of T = 1, 4
//                          threads reads through a store of its own
//                          (Engine::ReaderBeside) and inserts through the
//                          shared one
//   ycsb_c_4_over_1, ycsb_e_4_over_1  4 threads / 1 on the shared store
// into figures[e] (in the order of engines).
void YcsbRows(const std::vector<EngineInfo>& engines, size_t n, const std::filesystem::path& dir,
              double seconds, const std::vector<std::map<std::string, double>*>& figures);

}  // namespace bench

#endif  // BENCH_YCSB_H
