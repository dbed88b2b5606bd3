// Fixed-width little-endian encoding. Every integer in the file goes through
// these, so the byte layout is the same on every host.
#ifndef QKBTREE_SRC_CODING_H
#define QKBTREE_SRC_CODING_H

#include <bit>
#include <cstdint>
#include <cstring>

namespace qkbt {

// On a little-endian host the bytes are the value: one load or store. The
// byte-by-byte forms below are the definition, used elsewhere.
constexpr bool kLittleEndianHost = std::endian::native == std::endian::little;

inline void Put16(uint8_t* p, uint16_t v) {
  if constexpr (kLittleEndianHost) {
    std::memcpy(p, &v, 2);
    return;
  }
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  if constexpr (kLittleEndianHost) {
    std::memcpy(p, &v, 4);
    return;
  }
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put64(uint8_t* p, uint64_t v) {
  if constexpr (kLittleEndianHost) {
    std::memcpy(p, &v, 8);
    return;
  }
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t Get16(const uint8_t* p) {
  if constexpr (kLittleEndianHost) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t Get32(const uint8_t* p) {
  uint32_t v = 0;
  if constexpr (kLittleEndianHost) {
    std::memcpy(&v, p, 4);
    return v;
  }
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  if constexpr (kLittleEndianHost) {
    std::memcpy(&v, p, 8);
    return v;
  }
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace qkbt

#endif  // QKBTREE_SRC_CODING_H
