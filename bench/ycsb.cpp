#include "ycsb.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bench {

uint64_t YcsbHash(uint64_t value) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (int i = 0; i < 8; ++i) {
    hash ^= value & 0xff;
    value >>= 8;
    hash *= 1099511628211ull;
  }
  // Java's Math.abs on the signed value; the one value it leaves negative
  // (the lowest) is taken as it is, unsigned.
  return (hash >> 63) != 0 && hash != (1ull << 63) ? ~hash + 1 : hash;
}

YcsbKey::YcsbKey(uint64_t number) {
  char digits[20];
  int count = std::snprintf(digits, sizeof digits, "%llu",
                            static_cast<unsigned long long>(YcsbHash(number)));
  std::copy_n("user", 4, bytes_);
  std::copy_n(digits, count, bytes_ + 4);
  size_ = 4 + static_cast<size_t>(count);
}

namespace {

// YCSB's constants: theta, the number of items its scrambled generator
// draws from, and their zeta (sum of 1/i^theta), which it precomputes.
constexpr double kTheta = 0.99;
constexpr double kItems = 10'000'000'001.0;
constexpr double kZetaN = 26.46902820178302;

}  // namespace

ZipfianGenerator::ZipfianGenerator(uint64_t seed) : rng_(seed) {
  const double zeta2 = 1 + std::pow(0.5, kTheta);
  eta_ = (1 - std::pow(2.0 / kItems, 1 - kTheta)) / (1 - zeta2 / kZetaN);
}

uint64_t ZipfianGenerator::Next() {
  const double u = NextDouble();
  const double uz = u * kZetaN;
  if (uz < 1.0) return 0;
  if (uz < 1.0 + std::pow(0.5, kTheta)) return 1;
  return static_cast<uint64_t>(kItems * std::pow(eta_ * u - eta_ + 1, 1 / (1 - kTheta)));
}

}  // namespace bench
