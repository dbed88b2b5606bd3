// The library's one error type: a status code, the same numbers the C
// interface returns. What each means is written in qkbtree.h alone.
#ifndef QKBTREE_SRC_STATUS_H
#define QKBTREE_SRC_STATUS_H

#include <cstdint>

#include "qkbtree.h"

namespace qkbt {

enum class Status : int32_t {
  kOk = QKBT_OK,
  kNotFound = QKBT_NOT_FOUND,
  kBadHandle = QKBT_BAD_HANDLE,
  kBadArgument = QKBT_BAD_ARGUMENT,
  kBadKey = QKBT_BAD_KEY,
  kDuplicate = QKBT_DUPLICATE,
  kIoError = QKBT_IO_ERROR,
  kNotAnIndex = QKBT_NOT_AN_INDEX,
  kCorrupt = QKBT_CORRUPT,
  kInUse = QKBT_IN_USE,
  kNoMemory = QKBT_NO_MEMORY,
  kBadKeyWidth = QKBT_BAD_KEY_WIDTH,
  kWidthMismatch = QKBT_WIDTH_MISMATCH,
  kBadVersion = QKBT_BAD_VERSION,
  kFull = QKBT_FULL,
  kTooManyOpen = QKBT_TOO_MANY_OPEN,
  kReadOnly = QKBT_READ_ONLY,
};

inline int32_t Code(Status s) { return static_cast<int32_t>(s); }

// A short English description of a status, for tools and messages
// (QKBTSTATUSTEXT); "unknown status" for a value that is no status.
const char* StatusText(Status s);
inline const char* StatusText(int32_t code) { return StatusText(static_cast<Status>(code)); }

}  // namespace qkbt

#endif  // QKBTREE_SRC_STATUS_H
