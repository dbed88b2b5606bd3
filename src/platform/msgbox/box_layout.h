// box_layout.h - how a message box is laid out in a given space: the frame,
// the caption in its top edge, the part of the text in view, a line saying
// where the view is when the text does not fit, the OK button and, in the
// bottom edge, a hint of the keys. Pure text, so it can be checked without a
// terminal; terminal_dialog.cpp draws it and moves the view.
#ifndef KEYLAB_PLATFORM_BOX_LAYOUT_H
#define KEYLAB_PLATFORM_BOX_LAYOUT_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace keylab::platform {

// A box's caption and text as they are shown: rendered (RenderMessageText),
// split into lines, TABs expanded to the next multiple of 8 columns; the
// caption's line breaks become blanks.
struct BoxContent {
  std::string caption;
  std::vector<std::string> lines;
  std::size_t widest = 0;  // columns of the widest line
};
BoxContent MakeBoxContent(const char* text, const char* caption);

// The first line and first column of the text in view.
struct ScrollPosition {
  std::size_t line = 0;
  std::size_t column = 0;
};

// A laid-out box.
struct BoxView {
  std::vector<std::string> rows;  // top to bottom, each `width` columns wide
  std::size_t width = 0;
  std::size_t button_row = 0;  // where "[ OK ]" starts
  std::size_t button_column = 0;
  ScrollPosition scroll;         // the wanted position, clamped to what exists
  std::size_t text_rows = 0;     // lines of text in view at once
  std::size_t text_columns = 0;  // columns of text in view at once
};

inline constexpr std::string_view kOkButton = "[ OK ]";

// Lays `content` out in at most `columns` x `rows`. The box is as small as
// its content allows; where the text is taller or wider than the space, the
// view shows part of it from `wanted` on and a position line (e.g.
// "lines 1-8 of 20") sits above the button; the frame never exceeds the
// space. `with_hint` puts the keys in the bottom edge. In a space too small
// for any frame the box is the button alone, cut to fit.
BoxView LayOutBox(const BoxContent& content, std::size_t columns, std::size_t rows,
                  ScrollPosition wanted, bool with_hint);

}  // namespace keylab::platform

#endif  // KEYLAB_PLATFORM_BOX_LAYOUT_H
