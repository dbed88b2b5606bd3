// The engine's one error type. The values are the numbers the C interface
// returns (api.cpp checks each against qkbtree.h at compile time); what each
// means is written in qkbtree.h alone.
#ifndef QKBTREE_SRC_STATUS_H
#define QKBTREE_SRC_STATUS_H

#include <cstdint>

namespace qkbt {

enum class Status : int32_t {
  kOk = 0,
  kNotFound = 1,
  kBadHandle = 2,
  kBadArgument = 3,
  kBadKey = 4,
  kDuplicate = 5,
  kIoError = 6,
  kNotAnIndex = 7,
  kCorrupt = 8,
  kInUse = 9,
  kNoMemory = 10,
  kBadKeyWidth = 11,
  kWidthMismatch = 12,
  kBadVersion = 13,
  kFull = 14,
  kTooManyOpen = 15,
  kReadOnly = 16,
  kOutOfTurn = 17,
};

constexpr int32_t Code(Status s) { return static_cast<int32_t>(s); }

// A reader's looks at the writer's publications never settled: the meta
// records and their logs' marks read differently every time, or the
// writer's commits or probes met every try to announce a state. Callers see
// it as kInUse, which qkbtree.h describes for a read-only handle as "the
// writer's newest state could not be taken"; the handle keeps the state it
// had.
inline constexpr Status kNeverSettled = Status::kInUse;

// A short English description of a status, for tools and messages
// (QKBTSTATUSTEXT); "unknown status" for a value that is no status.
const char* StatusText(Status s);
inline const char* StatusText(int32_t code) { return StatusText(static_cast<Status>(code)); }

}  // namespace qkbt

#endif  // QKBTREE_SRC_STATUS_H
