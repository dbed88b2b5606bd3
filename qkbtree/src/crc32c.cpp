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
__attribute__((target("sse4.2"))) uint64_t Crc32cHardwareWords(uint64_t c, const uint8_t* data,
                                                               size_t words) {
  for (size_t i = 0; i < words; ++i) {
    uint64_t word;
    std::memcpy(&word, data + 8 * i, 8);
    c = _mm_crc32_u64(c, word);
  }
  return c;
}

// The instruction has a latency of three cycles and a throughput of one, so
// one chain of it runs at a third of the speed the processor can give.
// Long inputs are done in chunks of three lanes of kLaneBytes, computed
// side by side and then joined: the register update is linear, so
// crc(s, A || B) = Shift(crc(s, A)) ^ crc(0, B), where Shift applies
// kLaneBytes zero bytes to a register.
constexpr size_t kLaneBytes = 1360;  // 3 lanes: 4080 bytes, most of a page

struct LaneShift {
  // Byte-sliced tables of the linear map "feed kLaneBytes zero bytes".
  uint32_t table[4][256];

  uint32_t operator()(uint32_t c) const {
    return table[0][c & 0xFF] ^ table[1][(c >> 8) & 0xFF] ^ table[2][(c >> 16) & 0xFF] ^
           table[3][c >> 24];
  }
};

const LaneShift& Shift() {
  static const LaneShift shift = [] {
    // Column i of the map is the image of bit i.
    static const uint8_t zeros[kLaneBytes] = {};
    uint32_t column[32];
    for (int i = 0; i < 32; ++i) {
      column[i] =
          static_cast<uint32_t>(Crc32cHardwareWords(uint64_t{1} << i, zeros, kLaneBytes / 8));
    }
    LaneShift s{};
    for (int k = 0; k < 4; ++k) {
      for (uint32_t b = 0; b < 256; ++b) {
        uint32_t v = 0;
        for (int bit = 0; bit < 8; ++bit) {
          if (b & (1u << bit)) v ^= column[8 * k + bit];
        }
        s.table[k][b] = v;
      }
    }
    return s;
  }();
  return shift;
}

__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(uint32_t crc, const uint8_t* data,
                                                          size_t n) {
  uint64_t c = crc;
  if (n >= 3 * kLaneBytes) {
    const LaneShift& shift = Shift();
    while (n >= 3 * kLaneBytes) {
      uint64_t c0 = c, c1 = 0, c2 = 0;
      const uint8_t* p1 = data + kLaneBytes;
      const uint8_t* p2 = data + 2 * kLaneBytes;
      for (size_t i = 0; i < kLaneBytes; i += 8) {
        uint64_t w0, w1, w2;
        std::memcpy(&w0, data + i, 8);
        std::memcpy(&w1, p1 + i, 8);
        std::memcpy(&w2, p2 + i, 8);
        c0 = _mm_crc32_u64(c0, w0);
        c1 = _mm_crc32_u64(c1, w1);
        c2 = _mm_crc32_u64(c2, w2);
      }
      const uint32_t joined = shift(static_cast<uint32_t>(c0)) ^ static_cast<uint32_t>(c1);
      c = shift(joined) ^ static_cast<uint32_t>(c2);
      data += 3 * kLaneBytes;
      n -= 3 * kLaneBytes;
    }
  }
  c = Crc32cHardwareWords(c, data, n / 8);
  data += n / 8 * 8;
  n %= 8;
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

uint32_t Crc32cExtend(uint32_t crc, const uint8_t* data, size_t n) {
#ifdef QKBT_HAVE_SSE42_PATH
  if (HaveSse42()) return ~Crc32cHardware(~crc, data, n);
#endif
  return ~Crc32cTable(~crc, data, n);
}

}  // namespace qkbt
