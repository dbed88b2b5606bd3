#include "platform/msgbox/box_layout.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "platform/msgbox/message_box.h"

namespace keylab::platform {
namespace {

constexpr std::size_t kRoomy = std::numeric_limits<std::size_t>::max() / 4;

// The text of a listing with `entries` lines after a four-line heading, as
// the program shows it: "\r"-separated, TABs between number and key. "Keys
// has been found" is the program's own wording, kept deliberately.
std::string Listing(int entries) {
  std::string text = "     Watch the alphabetical order !\r\r " + std::to_string(entries) +
                     " Keys has been found\r\r";
  for (int i = 1; i <= entries; ++i)
    text += " " + std::to_string(i) + "\tKEY NUMBER " + std::to_string(i) + "\r";
  return text;
}

TEST(LayOutBox, FittingTextIsShownWholeWithTheKeyHint) {
  BoxView view = LayOutBox(MakeBoxContent("ab\r 1\tXY", "KEYLAB"), 80, 24, {}, true);
  EXPECT_EQ(view.rows, (std::vector<std::string>{
                           "┌─ KEYLAB ────┐",
                           "│             │",
                           "│ ab          │",
                           "│  1      XY  │",
                           "│             │",
                           "│   [ OK ]    │",
                           "└─ Enter: OK ─┘",
                       }));
  EXPECT_EQ(view.width, 15u);
  EXPECT_EQ(view.button_row, 5u);
  EXPECT_EQ(view.button_column, 4u);
}

// In every space, from roomy to cramped: the box fits, its rows are equally
// wide, the frame is closed and the button is where the view says.
TEST(LayOutBox, FrameAlwaysFitsTheSpace) {
  const BoxContent contents[] = {
      MakeBoxContent("", "KEYLAB"),
      MakeBoxContent(Listing(16).c_str(), "KEYLAB"),
      MakeBoxContent(Listing(300).c_str(), "KEYLAB"),
      MakeBoxContent((std::string(150, 'x') + "\r\xC9\x80").c_str(),
                     "A CAPTION LONGER THAN SOME SCREENS ARE"),
  };
  for (const BoxContent& content : contents) {
    for (std::size_t columns : {200u, 80u, 40u, 20u, 10u}) {
      for (std::size_t rows : {60u, 24u, 12u, 5u, 3u}) {
        SCOPED_TRACE(std::to_string(columns) + "x" + std::to_string(rows) + " " + content.caption);
        BoxView view = LayOutBox(content, columns, rows, {kRoomy, kRoomy}, true);
        ASSERT_FALSE(view.rows.empty());
        EXPECT_LE(view.rows.size(), rows);
        EXPECT_LE(view.width, columns);
        for (const std::string& row : view.rows) EXPECT_EQ(DisplayWidth(row), view.width) << row;
        // The view lies within the text as wrapped, which loses no line.
        EXPECT_GE(view.line_count, content.lines.size());
        EXPECT_LE(view.scroll.line + view.text_rows, view.line_count);
        if (view.rows.size() == 1) {  // no room for a frame: the button, cut to fit
          EXPECT_EQ(view.rows[0], std::string(kOkButton.substr(0, view.width)));
          continue;
        }
        EXPECT_EQ(view.rows.front().rfind("┌─ ", 0), 0u);
        EXPECT_EQ(view.rows.back().rfind("└─", 0), 0u);
        const std::string& button_row = view.rows[view.button_row];
        std::size_t button = button_row.find(kOkButton);
        ASSERT_NE(button, std::string::npos);
        EXPECT_EQ(DisplayWidth(button_row.substr(0, button)), view.button_column);
      }
    }
  }
}

TEST(LayOutBox, TallTextScrollsWithAPositionLine) {
  const BoxContent content = MakeBoxContent(Listing(16).c_str(), "KEYLAB");
  BoxView top = LayOutBox(content, 40, 12, {}, true);
  ASSERT_EQ(top.rows.size(), 12u);
  EXPECT_EQ(top.text_rows, 8u);
  EXPECT_EQ(top.rows[1], "│      Watch the alphabetical order ! │");
  EXPECT_EQ(top.rows[9], "│ lines 1-8 of 20                     │");
  EXPECT_EQ(top.rows[11], "└─ Enter: OK · ↑↓ PgUp PgDn Home End ─┘");

  // Past the end is the end: the last eight lines.
  BoxView end = LayOutBox(content, 40, 12, {1000, 0}, true);
  EXPECT_EQ(end.scroll.line, 12u);
  EXPECT_EQ(end.rows[8], "│  16     KEY NUMBER 16               │");
  EXPECT_EQ(end.rows[9], "│ lines 13-20 of 20                   │");
}

TEST(LayOutBox, WideTextScrollsAcross) {
  std::string line;
  for (int i = 0; i < 15; ++i)
    line += std::to_string(i) + std::string(9 - std::to_string(i).size(), '.') + "|";
  const BoxContent content = MakeBoxContent(line.c_str(), "KEYLAB");
  BoxView view = LayOutBox(content, 40, 12, {0, 50}, true);
  EXPECT_EQ(view.text_columns, 36u);
  EXPECT_EQ(view.rows[2], "│ 5........|6........|7........|8..... │");
  EXPECT_EQ(view.rows[3], "│ columns 51-86 of 150                 │");
  EXPECT_EQ(view.rows.back(), "└─ Enter: OK · ←→ PgUp PgDn Home End ──┘");
  EXPECT_EQ(LayOutBox(content, 40, 12, {0, 1000}, true).scroll.column, 114u);
}

// A sentence wider than the space wraps at its blanks, so it is read without
// scrolling across; the probe's report in a 40x12 terminal is the case seen.
TEST(LayOutBox, ProseWrapsAtBlanksToTheSpace) {
  const BoxContent probe =
      MakeBoxContent("FARQUIN YOSTELA was not in the index, it has been inserted.", "KEYLAB");
  EXPECT_EQ(LayOutBox(probe, 40, 12, {}, true).rows, (std::vector<std::string>{
                                                         "┌─ KEYLAB ───────────────────────┐",
                                                         "│                                │",
                                                         "│ FARQUIN YOSTELA was not in the │",
                                                         "│ index, it has been inserted.   │",
                                                         "│                                │",
                                                         "│             [ OK ]             │",
                                                         "└─ Enter: OK ────────────────────┘",
                                                     }));

  // An indent stays on the first line; the blank at a break is dropped; a
  // word wider than the space stays whole and is scrolled across; a line
  // that fits is left as it is, trailing blanks and all.
  const std::string long_word(30, 'w');
  const BoxContent content = MakeBoxContent(
      ("   one two three four five six\rsix " + long_word + " end\rfits  ").c_str(), "K");
  BoxView view = LayOutBox(content, 24, 12, {}, false);
  EXPECT_EQ(view.line_count, 6u);
  EXPECT_EQ(view.text_columns, 20u);
  EXPECT_EQ(view.rows[2], "│    one two three     │");
  EXPECT_EQ(view.rows[3], "│ four five six        │");
  EXPECT_EQ(view.rows[4], "│ six                  │");
  EXPECT_EQ(view.rows[5], "│ wwwwwwwwwwwwwwwwwwww │");
  EXPECT_EQ(view.rows[6], "│ end                  │");
  EXPECT_EQ(view.rows[7], "│ fits                 │");
  EXPECT_EQ(view.rows[8], "│ columns 1-20 of 30   │");
}

// Lines whose columns are aligned (a TAB, or two blanks in a row inside the
// line) are never wrapped: they keep their columns and scroll across.
TEST(LayOutBox, AlignedLinesKeepTheirColumns) {
  const std::string key = "A KEY OF MANY WORDS THAT RUNS ON PAST THE EDGE";
  const BoxContent content =
      MakeBoxContent((" 16\t" + key + "\rNAME  SIZE  WHEN NOT WRAPPED AT ALL").c_str(), "KEYLAB");
  BoxView view = LayOutBox(content, 40, 12, {}, true);
  EXPECT_EQ(view.line_count, 2u);
  EXPECT_EQ(view.rows[2], "│  16     A KEY OF MANY WORDS THAT RUN │");
  EXPECT_EQ(view.rows[3], "│ NAME  SIZE  WHEN NOT WRAPPED AT ALL  │");
  EXPECT_EQ(view.rows[4], "│ columns 1-36 of 54                   │");
}

TEST(LayOutBox, CrampedSpaceDropsTheBlankRowsThenShowsTheButtonAlone) {
  const BoxContent content = MakeBoxContent("one\rtwo", "KEYLAB");
  BoxView tight = LayOutBox(content, 40, 5, {}, true);
  EXPECT_EQ(tight.rows.size(), 5u);
  EXPECT_EQ(tight.text_rows, 2u);
  EXPECT_EQ(tight.rows[1], "│ one         │");

  BoxView tiny = LayOutBox(content, 4, 2, {}, true);
  EXPECT_EQ(tiny.rows, std::vector<std::string>{"[ OK"});
}

}  // namespace
}  // namespace keylab::platform
