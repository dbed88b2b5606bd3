/*
 * Turns a status into a fixed English phrase through one switch that names every enumerator, with
 * a fallback after it for other values.
 */
#include "status.h"

namespace qkbt {

// The results are string literals: they live as long as the program, the caller frees nothing, and
// no allocation is needed even to report kNoMemory.
const char* StatusText(Status s) {
  switch (s) {
    case Status::kOk:
      return "ok";
    case Status::kNotFound:
      return "not found";
    case Status::kBadHandle:
      return "bad handle";
    case Status::kBadArgument:
      return "bad argument";
    case Status::kBadKey:
      return "bad key (empty or longer than the key width)";
    case Status::kDuplicate:
      return "duplicate key";
    case Status::kIoError:
      return "I/O error";
    case Status::kNotAnIndex:
      return "not an index file";
    case Status::kCorrupt:
      return "corrupt index";
    case Status::kInUse:
      return "index in use";
    case Status::kNoMemory:
      return "out of memory";
    case Status::kBadKeyWidth:
      return "key width out of range";
    case Status::kWidthMismatch:
      return "key width differs from the index's";
    case Status::kBadVersion:
      return "index of a newer format version";
    case Status::kFull:
      return "index file full";
    case Status::kTooManyOpen:
      return "too many open indexes";
    case Status::kReadOnly:
      return "index opened read-only";
    case Status::kOutOfTurn:
      return "call out of turn (transaction open, or none open)";
  }
  // Reached by a number cast from int32_t that names no enumerator, such as 18 or -1. With no
  // default case above, compilers can warn when a new enumerator lacks its text.
  return "unknown status";
}

}  // namespace qkbt
