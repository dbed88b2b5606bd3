// The byte-string allocator's layout, as the index library and the program
// both rely on it.
#include "bstr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

TEST(SysAllocStringByteLen, LengthPrefixDataAndTwoNuls) {
  BSTR text = SysAllocStringByteLen("AB\0C", 4);
  ASSERT_NE(text, nullptr);
  std::uint32_t prefix;
  // The byte count sits in the four bytes just before the text; memcpy reads it without an
  // aliasing cast.
  std::memcpy(&prefix, text - 4, 4);
  EXPECT_EQ(prefix, 4u);
  EXPECT_EQ(SysStringByteLen(text), 4u);
  // Four data bytes, the embedded NUL counted among them, then the two terminators.
  EXPECT_EQ(std::memcmp(text, "AB\0C\0\0", 6), 0);
  SysFreeString(text);
}

TEST(SysAllocStringByteLen, NullBytesGiveZeroedContents) {
  BSTR text = SysAllocStringByteLen(nullptr, 3);
  ASSERT_NE(text, nullptr);
  // Three zeroed content bytes plus two terminators make five.
  EXPECT_EQ(std::memcmp(text, "\0\0\0\0\0", 5), 0);
  SysFreeString(text);
}

TEST(SysAllocStringByteLen, EmptyIsNonNullAndTooLongIsNull) {
  BSTR empty = SysAllocStringByteLen("x", 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SysStringByteLen(empty), 0u);
  EXPECT_EQ(empty[0], '\0');
  SysFreeString(empty);
  // Just past the signed 32-bit maximum; below, adding six bytes of prefix and terminators to
  // 0xFFFFFFFF would wrap to 5 in 32 bits.
  EXPECT_EQ(SysAllocStringByteLen(nullptr, 0x80000000u), nullptr);
  EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
}

TEST(SysFreeString, NullIsIgnoredAndHasLengthZero) {
  SysFreeString(nullptr);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
}

}  // namespace
