// What the helper programs share on their command lines: the version they
// report (the converter's own), --help and --version, usage errors, and
// failures on files with the system's reason.
#pragma once

#include <cstdio>
#include <string>

#include "convert/format/ProgramNames.h"
#include "platform/Platform.h"

// The converter's own version.
inline const char* ToolVersion() { return ProgramVersion; }

// A usage error: the problem and where the usage is on standard error, exit
// status 2. The whole usage would bury the problem.
inline int UsageError(const char* program, const std::string& problem) {
  std::fprintf(stderr, "%s: %s\n%s: see --help for the usage\n", program, problem.c_str(), program);
  return 2;
}

// A file or directory that can't be read or written, as compressors tell
// it: "PROGRAM: PATH: what failed: the system's reason", exit status 1.
inline int FileError(const char* program, const std::string& path, const std::string& failure) {
  std::fprintf(stderr, "%s: %s: %s\n", program, path.c_str(), failure.c_str());
  return 1;
}

// Puts text on standard output at once, so that a failure is seen at the
// call that met it, with its reason; exit status 1 then, else status.
inline int WriteStandardOutput(const char* program, const std::string& text, int status) {
  if (std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0) return status;
  return FileError(program, "standard output", "cannot write: " + LastErrorText());
}

// --help (or -h) prints the usage on standard output, --version the version:
// then the exit status (0, or 1 where standard output can't be written);
// -1 when argument is neither.
inline int AnswerHelpOrVersion(const char* program, const std::string& argument, const char* usage) {
  if (argument == "--help" || argument == "-h") return WriteStandardOutput(program, usage, 0);
  if (argument == "--version") return WriteStandardOutput(program, std::string(program) + " " + ToolVersion() + "\n", 0);
  return -1;
}
