/*
 * Keeps byte strings in length-prefixed BSTRs, so embedded NULs survive the trip from Assign to
 * View.
 */
#include "index/owned_text.h"

#include <cstdint>

namespace keylab {

BSTR FreshCopy(std::string_view bytes) {
  // The size limit keeps the 32-bit cast below from truncating.
  if (bytes.empty() || bytes.size() >= 0x80000000u) return nullptr;
  return SysAllocStringByteLen(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

void OwnedText::Assign(std::string_view bytes) {
  // Copied before the release, since `bytes` may be a View of text_ itself.
  BSTR fresh = FreshCopy(bytes);
  SysFreeString(text_);
  text_ = fresh;
}

void OwnedText::Clear() {
  SysFreeString(text_);
  text_ = nullptr;
}

std::string_view OwnedText::View() const {
  if (text_ == nullptr) return {};
  return std::string_view(BstrBytes(text_), SysStringByteLen(text_));
}

}  // namespace keylab
