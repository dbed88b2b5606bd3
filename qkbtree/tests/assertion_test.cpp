// QKBT_ASSERT (assertion.h): a false condition ends the process naming the
// condition, file and line; the sanitizer builds check conditions (which
// run-tests' asan and tsan stages build, as QKBTREE_ASSERTIONS), the
// default build does not evaluate them.
#include "assertion.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZER_BUILD 1
#endif
#endif

namespace {

TEST(Assertion, AFalseConditionAbortsNamingItsConditionFileAndLine) {
  if (!QKBT_ASSERTIONS_ON) GTEST_SKIP() << "assertions are off in this build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(QKBT_ASSERT(1 + 1 == 3),
               "assertion_test\\.cpp:[0-9]+: assertion failed: 1 \\+ 1 == 3");
}

TEST(Assertion, ChecksInTheSanitizerBuildsAndNotInTheDefaultOne) {
  int evaluated = 0;
  QKBT_ASSERT(++evaluated == 1);
#if defined(SANITIZER_BUILD) || !defined(NDEBUG)
  EXPECT_EQ(evaluated, 1) << "a sanitizer or debug build checks assertions";
#else
  EXPECT_EQ(evaluated, 0) << "a release build evaluates no assertion";
#endif
}

}  // namespace
