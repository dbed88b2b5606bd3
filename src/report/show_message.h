// show_message.h - showing one report text in a message box.
#ifndef KEYLAB_REPORT_SHOW_MESSAGE_H
#define KEYLAB_REPORT_SHOW_MESSAGE_H

#include <cstdint>

#include "platform/win/winapi.h"
#include "report/text.h"

namespace keylab {

// The caption of every KEYLAB message box.
inline constexpr std::string_view kCaption = "KEYLAB";

// Pauses 5 ms, then shows `text` in a message box titled `caption` with
// style word `style`, and returns once the box is dismissed. The box gets
// each text's bytes followed by a NUL (an empty text as an empty string), so
// it shows a text only up to its first NUL byte. Neither text is changed or
// kept.
void ShowMessage(const Text& text, const Text& caption, std::uint16_t style);

// The two platform calls ShowMessage makes; tests replace them to see what
// reaches the box. Passing nullptr for either restores the real one.
using SleepCall = void(WINAPI*)(DWORD milliseconds);
using MessageBoxCall = int(WINAPI*)(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
void SetDisplayForTesting(SleepCall sleep, MessageBoxCall message_box);

}  // namespace keylab

#endif  // KEYLAB_REPORT_SHOW_MESSAGE_H
