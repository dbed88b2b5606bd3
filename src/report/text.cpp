#include "report/text.h"

#include <new>
#include <stdexcept>
#include <utility>

namespace keylab {
namespace {

GrowthGate& Gate() {
  static GrowthGate gate;
  return gate;
}

// Throws std::bad_alloc when the test hook refuses a text of this length.
void CheckGrowth(std::size_t new_length) {
  const GrowthGate& gate = Gate();
  if (gate && !gate(new_length)) throw std::bad_alloc();
}

std::size_t TotalLength(std::initializer_list<std::string_view> pieces) {
  std::size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  return total;
}

}  // namespace

void SetGrowthGateForTesting(GrowthGate gate) { Gate() = std::move(gate); }

Text MakeText(std::string_view bytes) {
  try {
    CheckGrowth(bytes.size());
    return Text(bytes);
  } catch (const std::bad_alloc&) {
    return Text();
  }
}

Text NumberText(std::int32_t value) {
  // Work on the magnitude as an unsigned 32-bit value: -2147483648 has no
  // positive counterpart in int32_t, but its magnitude fits here.
  std::uint32_t magnitude =
      value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
  char digits[10];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);

  char out[11];
  std::size_t length = 0;
  out[length++] = value < 0 ? '-' : ' ';
  while (count > 0) out[length++] = digits[--count];
  return Text(out, length);  // at most 11 bytes: held inside the string itself
}

Text TrimLeft(std::string_view text) {
  std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return Text();
  return MakeText(text.substr(first));
}

Text Join(std::string_view left, std::string_view right) { return JoinAll({left, right}); }

Text JoinAll(std::initializer_list<std::string_view> pieces) {
  Text out;
  if (!AppendAll(out, pieces)) return Text();
  return out;
}

bool AppendAll(Text& target, std::initializer_list<std::string_view> pieces) {
  const std::size_t before = target.size();
  try {
    CheckGrowth(before + TotalLength(pieces));
    // std::string grows its buffer geometrically, so appending is amortized
    // O(appended length).
    for (std::string_view piece : pieces) target.append(piece);
    return true;
  } catch (const std::bad_alloc&) {
    target.resize(before);  // shrinking never allocates
    return false;
  } catch (const std::length_error&) {
    target.resize(before);
    return false;
  }
}

}  // namespace keylab
