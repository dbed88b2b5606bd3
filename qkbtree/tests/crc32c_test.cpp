// CRC-32C: known answers through both ways of computing it (the table, and
// the SSE4.2 instruction where the processor has it), and the two ways
// agreeing at every length and alignment around the instruction's 8-byte
// steps.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "crc32c.h"

namespace qkbt {
namespace {

struct KnownAnswer {
  std::string name;
  std::vector<uint8_t> data;
  uint32_t crc;
};

std::vector<KnownAnswer> KnownAnswers() {
  std::vector<uint8_t> ascending(32), descending(32);
  std::iota(ascending.begin(), ascending.end(), uint8_t{0});
  std::iota(descending.rbegin(), descending.rend(), uint8_t{0});
  const std::string check = "123456789";
  return {
      {"empty", {}, 0x00000000u},
      {"the check string 123456789", std::vector<uint8_t>(check.begin(), check.end()), 0xE3069283u},
      // The iSCSI test vectors (RFC 3720, B.4).
      {"32 zero bytes", std::vector<uint8_t>(32, 0x00), 0x8A9136AAu},
      {"32 bytes of 0xff", std::vector<uint8_t>(32, 0xFF), 0x62A8AB43u},
      {"32 ascending bytes", ascending, 0x46DD794Eu},
      {"32 descending bytes", descending, 0x113FDB5Cu},
      {"an iSCSI read command",
       {0x01, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00,
        0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x18, 0x28, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       0xD9963A56u},
  };
}

TEST(Crc32c, KnownAnswersByTableByHardwareAndAsUsed) {
  const bool hardware = Crc32cHardwareAvailable();
  for (const KnownAnswer& k : KnownAnswers()) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(Crc32cByTable(k.data.data(), k.data.size()), k.crc);
    if (hardware) {
      EXPECT_EQ(Crc32cByHardware(k.data.data(), k.data.size()), k.crc);
    }
    EXPECT_EQ(Crc32c(k.data.data(), k.data.size()), k.crc);
  }
  if (!hardware) GTEST_SKIP() << "no SSE4.2 here: only the table path was checked";
}

TEST(Crc32c, BothPathsAgreeAtEveryLengthAndAlignment) {
  if (!Crc32cHardwareAvailable()) GTEST_SKIP() << "no SSE4.2 here: there is one path only";
  std::mt19937 rng(7);
  std::vector<uint8_t> buffer(4096 + 16);
  for (uint8_t& b : buffer) b = static_cast<uint8_t>(rng());
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t n = 0; n <= 40; ++n) {
      ASSERT_EQ(Crc32cByHardware(buffer.data() + offset, n),
                Crc32cByTable(buffer.data() + offset, n))
          << n << " bytes at offset " << offset;
    }
    // Around the three-lane chunk of the hardware path (4080 bytes), a
    // page's checksummed 4092 bytes and a whole page.
    for (size_t n :
         {size_t{4079}, size_t{4080}, size_t{4081}, size_t{4088}, size_t{4092}, size_t{4096}}) {
      ASSERT_EQ(Crc32cByHardware(buffer.data() + offset, n),
                Crc32cByTable(buffer.data() + offset, n))
          << n << " bytes at offset " << offset;
    }
  }
  // Two chunks and a tail.
  std::vector<uint8_t> longer(3 * 4080 + 13);
  for (uint8_t& b : longer) b = static_cast<uint8_t>(rng());
  for (size_t n : {size_t{8159}, size_t{8160}, size_t{8167}, longer.size()}) {
    ASSERT_EQ(Crc32cByHardware(longer.data(), n), Crc32cByTable(longer.data(), n)) << n << " bytes";
  }
}

}  // namespace
}  // namespace qkbt
