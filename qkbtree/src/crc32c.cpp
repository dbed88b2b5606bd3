#include "crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <nmmintrin.h>
#define QKBT_HAVE_SSE42_PATH 1
#endif

namespace qkbt {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78u;  // reflected Castagnoli

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

uint32_t Crc32cTable(uint32_t crc, const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) crc = kTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

#ifdef QKBT_HAVE_SSE42_PATH
__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(uint32_t crc, const uint8_t* data,
                                                           size_t n) {
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, data, 8);
    c = _mm_crc32_u64(c, word);
    data += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n > 0) {
    c32 = _mm_crc32_u8(c32, *data++);
    --n;
  }
  return c32;
}

bool HaveSse42() {
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}
#endif

}  // namespace

uint32_t Crc32cByTable(const uint8_t* data, size_t n) { return ~Crc32cTable(~0u, data, n); }

bool Crc32cHardwareAvailable() {
#ifdef QKBT_HAVE_SSE42_PATH
  return HaveSse42();
#else
  return false;
#endif
}

uint32_t Crc32cByHardware(const uint8_t* data, size_t n) {
#ifdef QKBT_HAVE_SSE42_PATH
  return ~Crc32cHardware(~0u, data, n);
#else
  return Crc32cByTable(data, n);
#endif
}

uint32_t Crc32c(const uint8_t* data, size_t n) {
  return Crc32cHardwareAvailable() ? Crc32cByHardware(data, n) : Crc32cByTable(data, n);
}

}  // namespace qkbt
