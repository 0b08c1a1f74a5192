// What the helper programs share on their command lines: the version they
// report (the converter's own), --help and --version, and usage errors.
#pragma once

#include <cstdio>
#include <string>

#include "convert/format/ProgramNames.h"

// The converter's own version.
inline const char* ToolVersion() { return ProgramVersion; }

// A usage error: the problem and the usage on standard error, exit status 2.
inline int UsageError(const char* program, const std::string& problem, const char* usage) {
  std::fprintf(stderr, "%s: %s\n%s", program, problem.c_str(), usage);
  return 2;
}

// --help (or -h) prints the usage on standard output, --version the version;
// true when argument is one of them (the program then ends with status 0).
inline bool AnswersHelpOrVersion(const char* program, const std::string& argument, const char* usage) {
  if (argument == "--help" || argument == "-h") {
    std::fputs(usage, stdout);
    return true;
  }
  if (argument == "--version") {
    std::printf("%s %s\n", program, ToolVersion());
    return true;
  }
  return false;
}
