// The keys that process_child inserts and process_test expects.
#ifndef QKBTREE_TESTS_WIN32_PROCESS_TEST_KEY_H
#define QKBTREE_TESTS_WIN32_PROCESS_TEST_KEY_H

#include <cstdint>
#include <string>

constexpr int32_t kProcessTestWidth = 64;

// Key i: unique for each i, in an order unlike i's, of varying length.
inline std::string ProcessTestKey(uint32_t i) {
  const uint32_t scrambled = i * 2654435761u;
  return std::to_string(scrambled) + std::string(i % 23, '-') + std::to_string(i);
}

#endif  // QKBTREE_TESTS_WIN32_PROCESS_TEST_KEY_H
