// QKBT_ASSERT(condition): a precondition or invariant that a comment states
// and the engine's own code is meant to keep, checked where a broken one
// should stop the program at once rather than write a wrong byte. A failed
// check prints the condition and where it is, then aborts.
//
// Checked in builds without NDEBUG, and in those that define
// QKBTREE_ASSERTIONS (the sanitizer and fuzz builds do: CMake's
// QKBTREE_ASSERTIONS option). Elsewhere the condition is not evaluated, so
// it may cost what a check in a test build may cost, and must have no
// effect the program relies on.
#ifndef QKBTREE_SRC_ASSERTION_H
#define QKBTREE_SRC_ASSERTION_H

#if !defined(NDEBUG) || defined(QKBTREE_ASSERTIONS)
#define QKBT_ASSERTIONS_ON 1
#else
#define QKBT_ASSERTIONS_ON 0
#endif

#if QKBT_ASSERTIONS_ON
#include <cstdio>
#include <cstdlib>

namespace qkbt {
[[noreturn]] inline void AssertionFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}
}  // namespace qkbt

#define QKBT_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : ::qkbt::AssertionFailed(#condition, __FILE__, __LINE__))
#else
// Not evaluated, but still compiled: the names it uses stay used.
#define QKBT_ASSERT(condition) static_cast<void>(sizeof(!(condition)))
#endif

#endif  // QKBTREE_SRC_ASSERTION_H
