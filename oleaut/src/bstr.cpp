// The POSIX stand-in for the OLE byte-string allocator (see bstr.h).
#include "bstr.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kMaxLength = 0x7FFFFFFFu;
constexpr size_t kPrefixBytes = sizeof(uint32_t);
// Two NUL bytes always follow the data, as the Windows allocator leaves them.
constexpr size_t kTerminatorBytes = 2;

char* BlockOf(BSTR text) { return text - kPrefixBytes; }

}  // namespace

extern "C" BSTR SysAllocStringByteLen(const char* bytes, uint32_t length) {
  if (length > kMaxLength) return nullptr;
  char* block = static_cast<char*>(std::malloc(kPrefixBytes + size_t{length} + kTerminatorBytes));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &length, kPrefixBytes);
  char* data = block + kPrefixBytes;
  if (bytes != nullptr) {
    std::memcpy(data, bytes, length);
  } else {
    std::memset(data, 0, length);
  }
  std::memset(data + length, 0, kTerminatorBytes);
  return data;
}

extern "C" void SysFreeString(BSTR text) {
  if (text != nullptr) std::free(BlockOf(text));
}

extern "C" uint32_t SysStringByteLen(BSTR text) {
  if (text == nullptr) return 0;
  uint32_t length;
  std::memcpy(&length, BlockOf(text), kPrefixBytes);
  return length;
}
