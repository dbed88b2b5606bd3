// text.h - report texts: byte strings, number rendering, trimming, joining.
//
// A Text is a byte string: a length and that many bytes, any byte value
// allowed (NUL included), one byte per character, no conversion of any kind.
// std::string carries it; its size() is the text's length.
//
// A text that cannot be given memory comes out empty: no operation here
// throws, and nothing reports the shortage.
#ifndef KEYLAB_REPORT_TEXT_H
#define KEYLAB_REPORT_TEXT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace keylab {

using Text = std::string;

// A copy of `bytes` as a text.
Text MakeText(std::string_view bytes);

// A blank (a minus sign for a negative value), then the decimal digits of the
// magnitude without leading zeros: 2 to 11 bytes. Every 32-bit value works,
// -2147483648 included.
Text NumberText(std::int32_t value);

// `text` without its leading blanks (code 32 only; any other byte stops the
// trimming).
Text TrimLeft(std::string_view text);

// `left` followed by `right`, nothing added or dropped where they meet.
Text Join(std::string_view left, std::string_view right);

// The pieces joined from left to right, as repeated Join would give.
Text JoinAll(std::initializer_list<std::string_view> pieces);

// Appends the pieces to `target` in place: all of them, or (when memory runs
// out) none, leaving `target` as it was and returning false. Appending
// takes amortized time in the appended length only, so a text built from n
// pieces this way costs O(total length), never a copy per piece.
bool AppendAll(Text& target, std::initializer_list<std::string_view> pieces);

// The separator characters of report texts.
inline constexpr std::string_view kTab = "\t";     // between number and key
inline constexpr std::string_view kCr = "\r";      // a line break
inline constexpr std::string_view kCrCr = "\r\r";  // a paragraph break

// Test hook: consulted with the length a text is about to reach whenever a
// join or an append makes a text; returning false makes that allocation fail
// as if memory had run out. An empty function (the default) allows all.
using GrowthGate = std::function<bool(std::size_t new_length)>;
void SetGrowthGateForTesting(GrowthGate gate);

}  // namespace keylab

#endif  // KEYLAB_REPORT_TEXT_H
