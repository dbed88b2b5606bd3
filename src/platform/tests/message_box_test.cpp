#include "platform/msgbox/message_box.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/win/winapi.h"

namespace keylab::platform {
namespace {

using namespace std::string_literals;

// The sample texts are the program's own, misspellings included
// ("succesfully", "Keys has been found"): deliberate, not to be corrected.

TEST(RenderMessageText, ControlBytesAndWindows1252) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text 123 ~", "plain text 123 ~"},
      {"a\rb\r\r", "a\nb\n\n"},
      {"\t1\tx", "\t1\tx"},
      {"a\nb", "a\\x0Ab"},  // a line feed in a text is not a line break
      {"\x01\x1B[31m\x1F\x7F", "\\x01\\x1B[31m\\x1F\\x7F"},
      {"ab\0cd"s, "ab"},
      {"\x80\x85\x8A\x99\x9F", "\u20AC\u2026\u0160\u2122\u0178"},
      {"\x81\x8D\x8F\x90\x9D", "\\x81\\x8D\\x8F\\x90\\x9D"},
      {"\xA0\xC9\xE9\xFF", "\u00A0\u00C9\u00E9\u00FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(RenderMessageText(c.in.c_str()), c.out) << c.in;
}

TEST(PlainBox, CaptionLineTextLineEndAndEmptyLine) {
  EXPECT_EQ(PlainBox("15 keys were succesfully inserted", "KEYLAB"),
            "[KEYLAB]\n15 keys were succesfully inserted\n\n");
  EXPECT_EQ(PlainBox("x\r\r 1\tA\r", "KEYLAB"), "[KEYLAB]\nx\n\n 1\tA\n\n");
  EXPECT_EQ(PlainBox("", "KEYLAB"), "[KEYLAB]\n\n");
  EXPECT_EQ(PlainBox("\r", "KEYLAB"), "[KEYLAB]\n\n\n");
}

TEST(FramedBox, FramesCaptionTextAndOkButton) {
  EXPECT_EQ(FramedBox("ab\r 1\tXY", "KEYLAB"),
            "┌─ KEYLAB ───┐\n"
            "│            │\n"
            "│ ab         │\n"
            "│  1      XY │\n"
            "│            │\n"
            "│   [ OK ]   │\n"
            "└────────────┘\n");
}

TEST(FramedBox, GrowsToTheLongestLineAndCountsColumnsNotBytes) {
  const std::string long_line(150, 'x');
  std::string box = FramedBox((long_line + "\r\xC9\x80").c_str(), "KEYLAB");
  EXPECT_NE(box.find("│ " + long_line + " │\n"), std::string::npos);  // never cut
  EXPECT_NE(box.find("│ \u00C9\u20AC" + std::string(149, ' ') + "│\n"), std::string::npos);
}

// In line on a 40-column terminal the frame stays within 40 columns, or the
// terminal would wrap it and break it: prose wraps, a line with aligned
// columns is cut with a mark.
TEST(FramedBox, FitsTheTerminalsWidth) {
  EXPECT_EQ(FramedBox("FARQUIN YOSTELA was not in the index, it has been inserted.\r 16\tFARQUIN "
                      "YOSTELA AND A KEY FAR TOO WIDE",
                      "KEYLAB", 40),
            "┌─ KEYLAB ─────────────────────────────┐\n"
            "│                                      │\n"
            "│ FARQUIN YOSTELA was not in the       │\n"
            "│ index, it has been inserted.         │\n"
            "│  16     FARQUIN YOSTELA AND A KEY F… │\n"
            "│                                      │\n"
            "│                [ OK ]                │\n"
            "└──────────────────────────────────────┘\n");
}

TEST(FramedBox, EmptyTextGivesCaptionAndButtonOnly) {
  EXPECT_EQ(FramedBox("", "KEYLAB"),
            "┌─ KEYLAB ─┐\n"
            "│          │\n"
            "│  [ OK ]  │\n"
            "└──────────┘\n");
}

// Runs MessageBoxA in a child whose standard output is a pipe, and returns
// what it wrote there.
std::string PlainModeOutput(const char* text, const char* caption) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    int result = MessageBoxA(nullptr, text, caption, 0);
    _exit(result == IDOK ? 0 : 1);
  }
  close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fds[0], buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<size_t>(got));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "<child failed>";
  return out;
}

TEST(MessageBoxA, WritesPlainBoxWhenOutputIsNotATerminal) {
  EXPECT_EQ(PlainModeOutput("Error 2 inserting key # 15", "KEYLAB"),
            "[KEYLAB]\nError 2 inserting key # 15\n\n");
  EXPECT_EQ(PlainModeOutput("     W !\r\r 1 K\r\r 1\tA\x1B\r", "KEYLAB"),
            "[KEYLAB]\n     W !\n\n 1 K\n\n 1\tA\\x1B\n\n");
  EXPECT_EQ(PlainModeOutput("", "KEYLAB"), "[KEYLAB]\n\n");
}

}  // namespace
}  // namespace keylab::platform
