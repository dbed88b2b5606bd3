#include "report/show_message.h"

namespace keylab {
namespace {

SleepCall g_sleep = &Sleep;
MessageBoxCall g_message_box = &MessageBoxA;

}  // namespace

void SetDisplayForTesting(SleepCall sleep, MessageBoxCall message_box) {
  g_sleep = sleep != nullptr ? sleep : &Sleep;
  g_message_box = message_box != nullptr ? message_box : &MessageBoxA;
}

void ShowMessage(const Text& text, const Text& caption, std::uint16_t style) {
  g_sleep(5);
  // c_str() gives the bytes followed by a NUL, and "" for an empty text.
  // The button pressed needs no decision: every box has only OK.
  g_message_box(nullptr, text.c_str(), caption.c_str(), style);
}

}  // namespace keylab
