// A test that can't run on this machine: a skip here, a failure in CI.
//
// Where the environment variable CI is "true", CI has installed and set up
// everything the tests need (tools/setup-debian.sh), so a test that finds a
// tool, a user, root or a file-system feature missing fails instead of
// passing as skipped. Use it like GTEST_SKIP():
//
//   if (strace.empty()) ZOR_SKIP_UNLESS_CI() << "strace is not installed";
//
// Skips that the build decides, not the machine (a sanitizer that can't run
// a test at all), stay plain GTEST_SKIP().
#pragma once

#include <string>

#include <gtest/gtest.h>

// True where CI is "true" in the environment: there a skip is a failure.
bool SkipsAreFailures();

// The text that stands before the reason of a skip turned into a failure.
const char* SkipFailurePrefix();

#define ZOR_SKIP_UNLESS_CI()                                                                           \
  return GTEST_MESSAGE_AT_(__FILE__, __LINE__, SkipFailurePrefix(),                                    \
                           SkipsAreFailures() ? ::testing::TestPartResult::kFatalFailure              \
                                              : ::testing::TestPartResult::kSkip)

// A feature that Windows may not give (symbolic links without the right to
// make them, a file's life): the Windows build, which CI runs under wine,
// where neither is there, skips even under CI=true; on every other system,
// which has them, as ZOR_SKIP_UNLESS_CI().
#ifdef _WIN32
#define ZOR_SKIP_UNLESS_CI_OR_WINDOWS() GTEST_SKIP()
#else
#define ZOR_SKIP_UNLESS_CI_OR_WINDOWS() ZOR_SKIP_UNLESS_CI()
#endif

// One case of a test that can't run here, the test going on with its other
// cases: a "[ skipped  ] WHY" line in its output, or under CI=true a failure
// of the test (not fatal) with that reason.
void SkipCaseUnlessCi(const std::string& why);
