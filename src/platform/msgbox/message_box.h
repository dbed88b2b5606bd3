// message_box.h - how the MessageBoxA stand-in renders a box's text, and the
// box as written to a stream. Exposed for tests; the program itself only
// calls MessageBoxA.
#ifndef KEYLAB_PLATFORM_MESSAGE_BOX_H
#define KEYLAB_PLATFORM_MESSAGE_BOX_H

#include <cstddef>
#include <string>
#include <string_view>

namespace keylab::platform {

// The text as it is shown: it ends at its first NUL; each CR becomes a line
// feed; TAB stays; every other byte below 32, and 127, becomes \xNN (two
// upper-case hex digits), so no raw control byte reaches a terminal; bytes
// 128 to 255 are Windows-1252 characters, written in UTF-8 (the five
// unassigned ones, 0x81 0x8D 0x8F 0x90 0x9D, as \xNN).
std::string RenderMessageText(const char* text);

// A box as written when standard output is not a terminal: the line
// "[caption]", the rendered text, a line feed if the rendered text is
// non-empty and does not end with one, and one empty line.
std::string PlainBox(const char* text, const char* caption);

// Columns without bound: a box laid out for them is never wrapped or cut.
inline constexpr std::size_t kUnboundedColumns = std::size_t{1} << 40;

// A box as written in line on a terminal that cannot hold a dialog: a frame
// with the caption in its top edge, the rendered text (TABs expanded to the
// next multiple of 8 columns), and an OK button, at most `columns` wide (the
// terminal's width, so that the terminal does not wrap the frame). Prose
// wider than that is wrapped at its blanks; a line still too wide (aligned
// columns, or one long word) is cut and ends with "\u2026". With unbounded
// columns the frame grows to the longest line.
std::string FramedBox(const char* text, const char* caption,
                      std::size_t columns = kUnboundedColumns);

// Columns taken by a rendered line on a terminal (one per UTF-8 character;
// every character the renderer produces is one column wide).
std::size_t DisplayWidth(std::string_view rendered_line);

}  // namespace keylab::platform

#endif  // KEYLAB_PLATFORM_MESSAGE_BOX_H
