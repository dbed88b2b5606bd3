// The MessageBoxA stand-in for POSIX.
//
// When standard output is not a terminal (plain mode), a box is written to it
// as text (PlainBox) and counts as dismissed at once. When it is a terminal
// (interactive mode), the box is shown as a dialog on the controlling
// terminal (terminal_dialog.cpp). Where that terminal cannot hold a dialog
// (its type is unknown or cannot place the cursor), the framed box is written
// to standard output in line (FramedBox), as wide as the terminal at most,
// and the call waits for Enter on the terminal; with no terminal to read, it
// counts as dismissed at once.
#include "platform/msgbox/message_box.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <new>

#include "platform/msgbox/box_layout.h"
#include "platform/msgbox/terminal_dialog.h"
#include "platform/win/winapi.h"

namespace keylab::platform {
namespace {

// Unicode code points of Windows-1252 bytes 0x80 to 0x9F; 0 marks the five
// bytes that code page leaves unassigned.
constexpr std::uint16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       // 88-8F
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,  // 98-9F
};

void AppendEscaped(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

void AppendUtf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// Writes all of `bytes` to `fd`; false if the descriptor refused them.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// The width of the terminal on fd; unbounded when it does not say.
std::size_t TerminalColumns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return kUnboundedColumns;
  return size.ws_col;
}

// Blocks until a line feed, end of input or a read error on the terminal.
void WaitForEnter() {
  int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return;
  char byte = 0;
  for (;;) {
    ssize_t got = ::read(tty, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || byte == '\n' || byte == '\r') break;
  }
  ::close(tty);
}

}  // namespace

std::string RenderMessageText(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    unsigned char byte = *p;
    if (byte == '\r') {
      out += '\n';
    } else if (byte == '\t' || (byte >= 32 && byte < 127)) {
      out += static_cast<char>(byte);
    } else if (byte < 32 || byte == 127) {
      AppendEscaped(out, byte);
    } else if (byte < 0xA0) {
      std::uint16_t code_point = kCp1252High[byte - 0x80];
      if (code_point == 0) {
        AppendEscaped(out, byte);
      } else {
        AppendUtf8(out, code_point);
      }
    } else {
      AppendUtf8(out, byte);  // 0xA0..0xFF are U+00A0..U+00FF
    }
  }
  return out;
}

std::size_t DisplayWidth(std::string_view rendered_line) {
  return static_cast<std::size_t>(
      std::count_if(rendered_line.begin(), rendered_line.end(),
                    [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string PlainBox(const char* text, const char* caption) {
  std::string out = "[" + RenderMessageText(caption) + "]\n";
  std::string rendered = RenderMessageText(text);
  out += rendered;
  if (!rendered.empty() && rendered.back() != '\n') out += '\n';
  out += '\n';
  return out;
}

std::string FramedBox(const char* text, const char* caption, std::size_t columns) {
  constexpr std::size_t kUnboundedRows = std::numeric_limits<std::size_t>::max() / 4;
  std::string out;
  for (const std::string& row :
       LayOutBox(MakeBoxContent(text, caption), columns, kUnboundedRows, {}, false, WideLines::kCut)
           .rows) {
    out += row;
    out += '\n';
  }
  return out;
}

}  // namespace keylab::platform

int MessageBoxA(HWND /*owner*/, LPCSTR text, LPCSTR caption, UINT /*type*/) {
  try {
    if (::isatty(STDOUT_FILENO) == 1) {
      if (!keylab::platform::ShowDialog(keylab::platform::MakeBoxContent(text, caption))) {
        // No dialog on this terminal: the box is drawn in line and waits for
        // Enter.
        keylab::platform::WriteAll(
            STDOUT_FILENO, keylab::platform::FramedBox(
                               text, caption, keylab::platform::TerminalColumns(STDOUT_FILENO)));
        keylab::platform::WaitForEnter();
      }
    } else {
      keylab::platform::WriteAll(STDOUT_FILENO, keylab::platform::PlainBox(text, caption));
    }
  } catch (const std::bad_alloc&) {
    // A box that cannot be laid out counts as shown and dismissed.
  }
  return IDOK;
}
