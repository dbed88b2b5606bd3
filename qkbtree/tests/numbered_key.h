// Numbered test keys, the same on every platform: what one process or build
// inserts and another expects (process_test, qkbt_interop).
#ifndef QKBTREE_TESTS_NUMBERED_KEY_H
#define QKBTREE_TESTS_NUMBERED_KEY_H

#include <cstdint>
#include <string>

constexpr int32_t kNumberedKeyWidth = 64;

// Key i: unique for each i, in an order unlike i's, of varying length.
inline std::string NumberedKey(uint32_t i) {
  const uint32_t scrambled = i * 2654435761u;
  return std::to_string(scrambled) + std::string(i % 23, '-') + std::to_string(i);
}

#endif  // QKBTREE_TESTS_NUMBERED_KEY_H
