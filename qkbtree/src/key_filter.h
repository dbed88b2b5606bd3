// A filter over a set of keys that answers "certainly not in the set" with
// one hash and two bits, for most keys that are not.
//
// Every search of the tree asks the change log's pending operations first,
// an ordered map of a few hundred to tens of thousands of keys; nearly every
// key searched has none, and the map's search costs several key compares.
// Two bits per key of a bit array of 16 bits per key let about 1.5% of the
// absent keys through to the map. Keys leave the filter only all at once
// (Clear): a key taken out of the set stays a false positive until then.
#ifndef QKBTREE_SRC_KEY_FILTER_H
#define QKBTREE_SRC_KEY_FILTER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "page.h"

namespace qkbt {

class KeyFilter {
 public:
  // Whether key may be in the set; false: it is not.
  bool MayHold(KeyView key) const {
    if (saturated_) return true;
    if (count_ == 0) return false;
    const uint64_t hash = Hash(key);
    return Test(hash) && Test(hash >> 32);
  }
  // Adds key. false when the filter is full: make it again with Reset for
  // the set as it is now (key included), then Add every key.
  bool Add(KeyView key) noexcept;
  // Empties the filter and sizes it for keys keys; when memory is short, it
  // lets every key through (MayHold true) until the next Reset.
  void Reset(size_t keys) noexcept;
  // Empties the filter, keeping its size.
  void Clear() noexcept;

 private:
  static uint64_t Hash(KeyView key);
  bool Test(uint64_t hash) const {
    const uint64_t bit = hash & mask_;
    return (words_[bit >> 6] >> (bit & 63) & 1) != 0;
  }
  void Set(uint64_t hash) {
    const uint64_t bit = hash & mask_;
    words_[bit >> 6] |= uint64_t{1} << (bit & 63);
  }

  std::vector<uint64_t> words_;
  uint64_t mask_ = 0;    // bits - 1 (bits: a power of two)
  size_t count_ = 0;     // keys added since the last Reset or Clear
  size_t capacity_ = 0;  // keys it takes at 16 bits each
  bool saturated_ = false;
};

}  // namespace qkbt

#endif  // QKBTREE_SRC_KEY_FILTER_H
