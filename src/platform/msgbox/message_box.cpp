// The MessageBoxA stand-in for POSIX.
//
// When standard output is not a terminal (plain mode), a box is written to it
// as text (PlainBox) and counts as dismissed at once. When it is a terminal
// (interactive mode), a framed box is drawn there (FramedBox) and the call
// waits for Enter on the controlling terminal, read from /dev/tty so that it
// works with standard input redirected. End of input, or a terminal that
// cannot be opened or read, counts as dismissal.
#include "platform/msgbox/message_box.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <vector>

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

void AppendUtf8(std::string& out, std::uint32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

// Splits rendered text into lines; a final line feed ends the last line
// rather than starting an empty one.
std::vector<std::string_view> SplitLines(std::string_view rendered) {
  std::vector<std::string_view> lines;
  while (!rendered.empty()) {
    std::size_t end = rendered.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(rendered);
      break;
    }
    lines.push_back(rendered.substr(0, end));
    rendered.remove_prefix(end + 1);
  }
  return lines;
}

std::string ExpandTabs(std::string_view line) {
  std::string out;
  std::size_t column = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    unsigned char byte = static_cast<unsigned char>(line[i]);
    if (byte == '\t') {
      std::size_t next = (column / 8 + 1) * 8;
      out.append(next - column, ' ');
      column = next;
      continue;
    }
    out += static_cast<char>(byte);
    if ((byte & 0xC0) != 0x80) ++column;  // continuation bytes take no column
  }
  return out;
}

std::string Repeat(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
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
      std::uint16_t codePoint = kCp1252High[byte - 0x80];
      if (codePoint == 0) {
        AppendEscaped(out, byte);
      } else {
        AppendUtf8(out, codePoint);
      }
    } else {
      AppendUtf8(out, byte);  // 0xA0..0xFF are U+00A0..U+00FF
    }
  }
  return out;
}

std::size_t DisplayWidth(std::string_view renderedLine) {
  return static_cast<std::size_t>(std::count_if(renderedLine.begin(), renderedLine.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string PlainBox(const char* text, const char* caption) {
  std::string out = "[" + RenderMessageText(caption) + "]\n";
  std::string rendered = RenderMessageText(text);
  out += rendered;
  if (!rendered.empty() && rendered.back() != '\n') out += '\n';
  out += '\n';
  return out;
}

std::string FramedBox(const char* text, const char* caption) {
  // The caption sits in the top edge, so its line breaks become blanks.
  std::string title = RenderMessageText(caption);
  std::replace(title.begin(), title.end(), '\n', ' ');
  title = ExpandTabs(title);

  std::vector<std::string> lines;
  std::string rendered = RenderMessageText(text);
  for (std::string_view line : SplitLines(rendered)) lines.push_back(ExpandTabs(line));

  static constexpr std::string_view kButton = "[ OK ]";
  std::size_t widest = kButton.size();
  for (const std::string& line : lines) widest = std::max(widest, DisplayWidth(line));
  // Inside width: one blank of margin each side, and room for "─ title ─".
  std::size_t inner = std::max(widest + 2, DisplayWidth(title) + 4);

  std::string out;
  out += "\u250C\u2500 " + title + " " + Repeat("\u2500", inner - DisplayWidth(title) - 3) + "\u2510\n";
  std::string blankRow = "\u2502" + std::string(inner, ' ') + "\u2502\n";
  out += blankRow;
  for (const std::string& line : lines) {
    out += "\u2502 " + line + std::string(inner - 1 - DisplayWidth(line), ' ') + "\u2502\n";
  }
  if (!lines.empty()) out += blankRow;
  std::size_t left = (inner - kButton.size()) / 2;
  out += "\u2502" + std::string(left, ' ') + std::string(kButton) +
         std::string(inner - kButton.size() - left, ' ') + "\u2502\n";
  out += "\u2514" + Repeat("\u2500", inner) + "\u2518\n";
  return out;
}

}  // namespace keylab::platform

int MessageBoxA(HWND /*owner*/, LPCSTR text, LPCSTR caption, UINT /*type*/) {
  try {
    if (::isatty(STDOUT_FILENO) == 1) {
      keylab::platform::WriteAll(STDOUT_FILENO, keylab::platform::FramedBox(text, caption));
      keylab::platform::WaitForEnter();
    } else {
      keylab::platform::WriteAll(STDOUT_FILENO, keylab::platform::PlainBox(text, caption));
    }
  } catch (const std::bad_alloc&) {
    // A box that cannot be laid out counts as shown and dismissed.
  }
  return IDOK;
}
