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
//
// A line is prose unless its columns are aligned: one with a TAB, or with
// two blanks in a row after its first word (a listing's " 11<TAB>KEY", a
// table). A prose line wider than the box is wrapped at its blanks; an
// aligned one keeps its columns and is scrolled across or cut.
struct BoxContent {
  std::string caption;
  std::vector<std::string> lines;
  std::vector<bool> prose;  // per line: whether it may be wrapped at its blanks
  std::size_t widest = 0;   // columns of the widest line, unwrapped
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
  std::size_t line_count = 0;  // lines of text once prose is wrapped to the box
  std::size_t button_row = 0;  // where "[ OK ]" starts
  std::size_t button_column = 0;
  ScrollPosition scroll;         // the wanted position, clamped to what exists
  std::size_t text_rows = 0;     // lines of text in view at once
  std::size_t text_columns = 0;  // columns of text in view at once
};

inline constexpr std::string_view kOkButton = "[ OK ]";
// Ends a line cut to fit a box that cannot scroll.
inline constexpr std::string_view kCutMark = "\u2026";

// What becomes of a line still wider than the box once prose is wrapped: a
// dialog scrolls across it; a box written in line, which cannot scroll, cuts
// it and ends it with kCutMark.
enum class WideLines { kScroll, kCut };

// Lays `content` out in at most `columns` x `rows`. The box is as small as
// its content allows; prose lines wider than the space are wrapped at their
// blanks (a word wider than the space stays whole). Where the text is still
// taller or wider than the space, the view shows part of it from `wanted` on
// (`wanted.line` counts wrapped lines) and a position line (e.g. "lines 1-8
// of 20") sits above the button, or, with WideLines::kCut, wide lines are
// cut; the frame never exceeds the space. `with_hint` puts the keys in the
// bottom edge. In a space too small for any frame the box is the button
// alone, cut to fit.
BoxView LayOutBox(const BoxContent& content, std::size_t columns, std::size_t rows,
                  ScrollPosition wanted, bool with_hint, WideLines wide = WideLines::kScroll);

}  // namespace keylab::platform

#endif  // KEYLAB_PLATFORM_BOX_LAYOUT_H
