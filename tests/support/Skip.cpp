/*
 * Reads the CI environment variable afresh on each call, and decides from it whether a case that
 * can't run fails its test or prints a line.
 */
#include "support/Skip.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

bool SkipsAreFailures() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

const char* SkipFailurePrefix() {
  return SkipsAreFailures() ? "CI=true, where every test must run, and this one can't here:" : "";
}

void SkipCaseUnlessCi(const std::string& why) {
  if (SkipsAreFailures())
    ADD_FAILURE() << SkipFailurePrefix() << "\n" << why;
  else
    std::cout << "[ skipped  ] " << why << "\n";
}
