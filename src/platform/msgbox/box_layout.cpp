#include "platform/msgbox/box_layout.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "platform/msgbox/message_box.h"

namespace keylab::platform {
namespace {

constexpr std::string_view kVertical = "\u2502";
constexpr std::string_view kHorizontal = "\u2500";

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
  for (char c : line) {
    if (c == '\t') {
      std::size_t next = (column / 8 + 1) * 8;
      out.append(next - column, ' ');
      column = next;
      continue;
    }
    out += c;
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
      ++column;  // continuation bytes take no column
  }
  return out;
}

std::string Repeat(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// Columns [from, from + count) of a rendered line, padded with blanks to
// `count` columns (every character the renderer produces is one column).
std::string ColumnSlice(std::string_view line, std::size_t from, std::size_t count) {
  std::string out;
  std::size_t column = 0;
  std::size_t taken = 0;
  for (std::size_t i = 0; i < line.size() && taken < count;) {
    std::size_t length = 1;
    while (i + length < line.size() &&
           (static_cast<unsigned char>(line[i + length]) & 0xC0) == 0x80) {
      ++length;
    }
    if (column >= from) {
      out.append(line.substr(i, length));
      ++taken;
    }
    ++column;
    i += length;
  }
  out.append(count - taken, ' ');
  return out;
}

// Whether a raw line (TABs not yet expanded) is prose: no TAB, and no two
// blanks in a row after its leading blanks.
bool IsProse(std::string_view line) {
  if (line.find('\t') != std::string_view::npos) return false;
  const std::size_t first_word = line.find_first_not_of(' ');
  return first_word == std::string_view::npos ||
         line.find("  ", first_word) == std::string_view::npos;
}

// Breaks a prose line into lines of at most `width` columns at its blanks.
// Its leading blanks (an indent) stay at the start of the first line; the
// blank where a line breaks is dropped; a word wider than `width` stays whole
// on a line of its own.
std::vector<std::string> WrapAtBlanks(std::string_view line, std::size_t width) {
  std::vector<std::string> out;
  const std::size_t indent = std::min(line.find_first_not_of(' '), line.size());
  std::string current(line.substr(0, indent));
  std::size_t current_width = indent;
  bool has_word = false;
  std::size_t at = indent;
  while (at < line.size()) {
    std::size_t end = std::min(line.find(' ', at), line.size());
    const std::string_view word = line.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    const std::size_t word_width = DisplayWidth(word);
    if (has_word && current_width + 1 + word_width > width) {
      out.push_back(std::move(current));
      current.clear();
      current_width = 0;
      has_word = false;
    }
    if (has_word) {
      current += ' ';
      ++current_width;
    }
    current.append(word);
    current_width += word_width;
    has_word = true;
  }
  out.push_back(std::move(current));
  return out;
}

std::string NumberRange(std::string_view what, std::size_t first, std::size_t shown,
                        std::size_t total) {
  return std::string(what) + " " + std::to_string(first + 1) + "-" + std::to_string(first + shown) +
         " of " + std::to_string(total);
}

}  // namespace

BoxContent MakeBoxContent(const char* text, const char* caption) {
  BoxContent content;
  content.caption = RenderMessageText(caption);
  std::replace(content.caption.begin(), content.caption.end(), '\n', ' ');
  content.caption = ExpandTabs(content.caption);
  std::string rendered = RenderMessageText(text);
  for (std::string_view line : SplitLines(rendered)) {
    content.prose.push_back(IsProse(line));
    content.lines.push_back(ExpandTabs(line));
    content.widest = std::max(content.widest, DisplayWidth(content.lines.back()));
  }
  return content;
}

BoxView LayOutBox(const BoxContent& content, std::size_t columns, std::size_t rows,
                  ScrollPosition wanted, bool with_hint, WideLines wide) {
  BoxView view;
  // The narrowest frame: borders, margins and the button.
  constexpr std::size_t kMinInner = kOkButton.size() + 2;
  auto button_alone = [&] {
    view.rows.assign(1, ColumnSlice(kOkButton, 0, std::min(columns, kOkButton.size())));
    view.width = std::min(columns, kOkButton.size());
    return view;
  };
  if (columns < kMinInner + 2 || rows < 3) return button_alone();

  // Horizontal: the text area is the widest line, or what the space leaves
  // inside the borders and margins. Prose wider than that is wrapped to it.
  const std::size_t max_text_columns = columns - 4;
  std::vector<std::string> lines;
  std::size_t widest = 0;
  for (std::size_t i = 0; i < content.lines.size(); ++i) {
    const std::string& line = content.lines[i];
    const bool wraps = i < content.prose.size() && content.prose[i];
    if (wraps && DisplayWidth(line) > max_text_columns) {
      for (std::string& piece : WrapAtBlanks(line, max_text_columns)) {
        lines.push_back(std::move(piece));
      }
    } else {
      lines.push_back(line);
    }
    if (wide == WideLines::kCut && DisplayWidth(lines.back()) > max_text_columns) {
      lines.back() = ColumnSlice(lines.back(), 0, max_text_columns - 1) + std::string(kCutMark);
    }
  }
  for (const std::string& line : lines) widest = std::max(widest, DisplayWidth(line));
  const std::size_t line_count = lines.size();
  view.line_count = line_count;
  const bool scrolls_across = widest > max_text_columns;

  // Vertical: top edge, blank, text, [position], blank, button, bottom edge;
  // without the blanks if that is what fits; else a view of the text
  // between the top edge and the position line.
  const std::size_t fixed_rows = 3 + (scrolls_across ? 1 : 0);
  const std::size_t blank_rows = line_count == 0 ? 1 : 2;
  bool blanks = fixed_rows + blank_rows + line_count <= rows;
  bool scrolls_down = !blanks && fixed_rows + line_count > rows;
  if (scrolls_down && rows < 5) return button_alone();  // no room for a view
  view.text_rows = scrolls_down ? rows - 4 : line_count;
  const bool position_line = scrolls_across || scrolls_down;

  std::vector<std::string> hints;
  if (with_hint) {
    std::string arrows =
        std::string(scrolls_down ? "\u2191\u2193" : "") + (scrolls_across ? "\u2190\u2192" : "");
    if (position_line) {
      hints.push_back("Enter: OK \u00B7 " + arrows + " PgUp PgDn Home End");
      hints.push_back("Enter: OK \u00B7 " + arrows + " PgUp PgDn");
      hints.push_back("Enter: OK \u00B7 " + arrows);
    }
    hints.push_back("Enter: OK");
  }

  // Inside width: one blank of margin each side, room for "─ caption ─" and
  // for the longest hint, as far as the space allows.
  const std::size_t caption_width = DisplayWidth(content.caption);
  std::size_t inner = std::max({widest + 2, caption_width + 4, kMinInner});
  if (!hints.empty()) inner = std::max(inner, DisplayWidth(hints.front()) + 4);
  inner = std::min(inner, columns - 2);
  view.text_columns = inner - 2;
  view.width = inner + 2;

  const std::size_t max_line = line_count - std::min(line_count, view.text_rows);
  const std::size_t max_column = widest - std::min(widest, view.text_columns);
  view.scroll.line = std::min(wanted.line, max_line);
  view.scroll.column = std::min(wanted.column, max_column);

  auto boxed = [&](std::string_view text) {
    return std::string(kVertical) + " " + ColumnSlice(text, 0, inner - 2) + " " +
           std::string(kVertical);
  };
  // An edge, with a label when it has one: "┌─ label ───┐"; the label is cut
  // to fit.
  auto edge = [&](std::string_view left, std::optional<std::string_view> label,
                  std::string_view right) {
    if (!label) return std::string(left) + Repeat(kHorizontal, inner) + std::string(right);
    std::string shown = ColumnSlice(*label, 0, std::min(DisplayWidth(*label), inner - 4));
    return std::string(left) + std::string(kHorizontal) + " " + shown + " " +
           Repeat(kHorizontal, inner - 3 - DisplayWidth(shown)) + std::string(right);
  };

  view.rows.push_back(edge("\u250C", content.caption, "\u2510"));
  if (blanks) view.rows.push_back(boxed(""));
  for (std::size_t i = 0; i < view.text_rows; ++i) {
    const std::string& line = lines[view.scroll.line + i];
    view.rows.push_back(std::string(kVertical) + " " +
                        ColumnSlice(line, view.scroll.column, view.text_columns) + " " +
                        std::string(kVertical));
  }
  if (position_line) {
    std::string where;
    if (scrolls_down) where = NumberRange("lines", view.scroll.line, view.text_rows, line_count);
    if (scrolls_down && scrolls_across) where += ", ";
    if (scrolls_across)
      where += NumberRange("columns", view.scroll.column, view.text_columns, widest);
    view.rows.push_back(boxed(where));
  }
  if (blanks && line_count > 0) view.rows.push_back(boxed(""));
  const std::size_t left = (inner - kOkButton.size()) / 2;
  view.button_row = view.rows.size();
  view.button_column = 1 + left;
  view.rows.push_back(std::string(kVertical) + std::string(left, ' ') + std::string(kOkButton) +
                      std::string(inner - kOkButton.size() - left, ' ') + std::string(kVertical));
  std::optional<std::string_view> hint;
  for (const std::string& candidate : hints) {
    if (DisplayWidth(candidate) + 4 <= inner) {
      hint = candidate;
      break;
    }
  }
  view.rows.push_back(edge("\u2514", hint, "\u2518"));
  return view;
}

}  // namespace keylab::platform
