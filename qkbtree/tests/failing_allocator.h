// Allocation failure on demand, for tests of what a call does when memory
// runs out. Linking failing_allocator.cpp into a test replaces the global
// operator new (which a shared library's allocations also reach on Linux).
#ifndef QKBTREE_TESTS_FAILING_ALLOCATOR_H
#define QKBTREE_TESTS_FAILING_ALLOCATOR_H

namespace qkbt_test {

// The countth allocation from now on this thread throws std::bad_alloc
// (0: none fails). Per thread, so that only the code under test is hit.
void FailAllocationAfter(long count);
// Whether the armed allocation failed; disarms what is left.
bool DisarmAllocationFailure();

}  // namespace qkbt_test

#endif  // QKBTREE_TESTS_FAILING_ALLOCATOR_H
