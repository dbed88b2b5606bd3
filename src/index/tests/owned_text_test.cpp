#include "index/owned_text.h"

#include <gtest/gtest.h>

#include <string>

namespace keylab {
namespace {

using namespace std::string_literals;

TEST(OwnedText, StartsEmptyAndHoldsCopiesReadByLength) {
  OwnedText text;
  EXPECT_EQ(*text.Ref(), nullptr);
  EXPECT_EQ(text.View(), "");
  std::string bytes = "K\0Y"s;
  text.Assign(bytes);
  bytes[0] = 'X';  // a copy: the source may change afterwards
  EXPECT_EQ(text.View(), "K\0Y"s);
  EXPECT_EQ(SysStringByteLen(*text.Ref()), 3u);
  text.Assign("");
  EXPECT_EQ(*text.Ref(), nullptr);
}

TEST(OwnedText, TakesOverWhatACallLeavesInTheVariable) {
  OwnedText text;
  text.Assign("FIRST");
  // What a callee does with a by-reference text: releases ours, leaves its
  // own, which is then ours to release (checked by the leak checker).
  BSTR* variable = text.Ref();
  SysFreeString(*variable);
  *variable = SysAllocStringByteLen("SECOND KEY", 10);
  EXPECT_EQ(text.View(), "SECOND KEY");
  text.Clear();
  EXPECT_EQ(*text.Ref(), nullptr);
  text.Assign("THIRD");
}

TEST(FreshCopy, IsANewStringEachTime) {
  BSTR first = FreshCopy("BTREE.NDX");
  BSTR second = FreshCopy("BTREE.NDX");
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(std::string(first, SysStringByteLen(first)), "BTREE.NDX");
  EXPECT_EQ(first[9], '\0');
  SysFreeString(first);
  SysFreeString(second);
  EXPECT_EQ(FreshCopy(""), nullptr);
}

}  // namespace
}  // namespace keylab
