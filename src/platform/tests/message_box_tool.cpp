// message_box_tool CAPTION HEX... : shows one message box per HEX argument
// (the text's bytes in hexadecimal), one after the other, through the real
// MessageBoxA, then prints nothing more. Used to check the display modes
// from a pipe and from a terminal.
#include <string>

#include "platform/win/winapi.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  for (int i = 2; i < argc; ++i) {
    std::string text;
    for (const char* p = argv[i]; p[0] != 0 && p[1] != 0; p += 2) {
      text += static_cast<char>(HexValue(p[0]) * 16 + HexValue(p[1]));
    }
    MessageBoxA(nullptr, text.c_str(), argv[1], 0);
  }
  return 0;
}
