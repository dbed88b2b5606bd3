// The keys of YCSB's core workloads: key numbers drawn by YCSB's scrambled
// Zipfian generator, keys "user" followed by the decimal FNV-1a hash of the
// key number.
#ifndef BENCH_YCSB_H
#define BENCH_YCSB_H

#include <cstddef>
#include <cstdint>
#include <string_view>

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

}  // namespace bench

#endif  // BENCH_YCSB_H
