/*
 * Checks what ShowMessage passes to the platform by swapping in two recorders that append to one
 * shared event list. Since pause and box land in the same list, their order can be checked along
 * with their arguments. The fixture empties the list and installs the recorders before each test,
 * then restores the real calls.
 */
#include "report/show_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keylab {
namespace {

using namespace std::string_literals;

struct Event {
  std::string what;
  HWND owner = nullptr;
  std::string text;
  std::string caption;
  UINT style = 0;
  bool text_null = false;
};

std::vector<Event> g_events;

void RecordSleep(DWORD milliseconds) {
  Event event;
  event.what = "sleep " + std::to_string(milliseconds);
  g_events.push_back(event);
}

int RecordBox(HWND owner, LPCSTR text, LPCSTR caption, UINT style) {
  // A std::string can't be built from a null pointer, so null is stored as "" and text_null keeps
  // the two cases apart.
  g_events.push_back(
      {"box", owner, text ? text : "", caption ? caption : "", style, text == nullptr});
  return IDOK;
}

class ShowMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    SetDisplayForTesting(&RecordSleep, &RecordBox);
  }
  void TearDown() override { SetDisplayForTesting(nullptr, nullptr); }
};

TEST_F(ShowMessageTest, PausesFiveMillisecondsThenShowsOneBox) {
  const Text text = "a\rb";
  const Text caption = "KEYLAB";
  ShowMessage(text, caption, 0);
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0].what, "sleep 5");
  EXPECT_EQ(g_events[1].what, "box");
  EXPECT_EQ(g_events[1].owner, nullptr);
  EXPECT_EQ(g_events[1].text, "a\rb");
  EXPECT_EQ(g_events[1].caption, "KEYLAB");
  EXPECT_EQ(g_events[1].style, 0u);
  EXPECT_EQ(text, "a\rb");  // left as it was
}

TEST_F(ShowMessageTest, EmptyTextIsAnEmptyStringAndNulEndsTheText) {
  ShowMessage(Text(), Text(kCaption), 0);
  ShowMessage("ab\0cd"s, Text(kCaption), 0);
  // Each call records a sleep, then a box, so the boxes sit at indexes 1 and 3.
  ASSERT_EQ(g_events.size(), 4u);
  EXPECT_FALSE(g_events[1].text_null);
  EXPECT_EQ(g_events[1].text, "");
  EXPECT_EQ(g_events[3].text, "ab");
}

}  // namespace
}  // namespace keylab
