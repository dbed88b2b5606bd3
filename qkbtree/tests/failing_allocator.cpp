#include "failing_allocator.h"

#include <cstdlib>
#include <new>

namespace {

// When positive, the allocation that counts it down to 0 fails.
thread_local long fail_countdown = 0;

}  // namespace

namespace qkbt_test {

void FailAllocationAfter(long count) { fail_countdown = count; }

bool DisarmAllocationFailure() {
  const bool failed = fail_countdown == 0;
  fail_countdown = 0;
  return failed;
}

}  // namespace qkbt_test

// The replacement allocator takes from malloc and gives back to free (which
// GCC would otherwise call a mismatch once it sees both inlined).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  if (fail_countdown > 0 && --fail_countdown == 0) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
