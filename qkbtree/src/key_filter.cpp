/*
 * Hashes each key once and sets two bits for it in a bit array. Reset must size the array before
 * Add takes keys, and Add refuses more once capacity is reached. A failed allocation makes the
 * filter pass everything until it is reset or cleared.
 */
#include "key_filter.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace qkbt {

namespace {

constexpr size_t kBitsPerKey = 16;
constexpr size_t kMinBits = 1024;

uint64_t Mix(uint64_t h) {
  h ^= h >> 31;
  h *= 0x94D049BB133111EBu;
  return h ^ (h >> 29);
}

}  // namespace

uint64_t KeyFilter::Hash(KeyView key) {
  // Eight bytes at a time, each mixed in: keys are short (the index's key
  // width at most), and this runs on every search.
  const char* bytes = key.data();
  const size_t n = key.size();
  uint64_t hash = 0x9E3779B97F4A7C15u ^ n;
  size_t at = 0;
  for (; at + 8 <= n; at += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + at, 8);
    hash = Mix(hash ^ word) * 0xBF58476D1CE4E5B9u;
  }
  // The last 0 to 7 bytes are padded with zeros; the length in the seed sets apart keys that
  // differ only in trailing zero bytes.
  uint64_t tail = 0;
  if (at < n) std::memcpy(&tail, bytes + at, n - at);
  return Mix(Mix(hash ^ tail));
}

bool KeyFilter::Add(KeyView key) noexcept {
  if (saturated_) return true;
  if (count_ >= capacity_) return false;
  const uint64_t hash = Hash(key);
  Set(hash);
  Set(hash >> 32);
  ++count_;
  return true;
}

void KeyFilter::Reset(size_t keys) noexcept {
  // For 100 keys, 3200 bits round up to 4096, so capacity_ becomes 256.
  const size_t bits = std::bit_ceil(std::max(kMinBits, 2 * keys * kBitsPerKey));
  try {
    words_.assign(bits / 64, 0);
  } catch (const std::bad_alloc&) {
    saturated_ = true;
    return;
  }
  saturated_ = false;
  mask_ = bits - 1;
  capacity_ = bits / kBitsPerKey;
  count_ = 0;
}

void KeyFilter::Clear() noexcept {
  std::fill(words_.begin(), words_.end(), 0);
  count_ = 0;
  saturated_ = false;
  // Without words Add must refuse, since Set would index an empty array.
  if (words_.empty()) capacity_ = 0;
}

}  // namespace qkbt
