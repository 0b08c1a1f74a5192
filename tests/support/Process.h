// Running the real program as a user would, and capturing what it prints.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/Fixtures.h"

struct ProcessResult {
  int exitCode = -1;   // -1 when the program did not exit normally
  int signal = 0;      // the signal that ended it, 0 when it exited
  std::string output;  // standard output, line ends as "\n"
  std::string rawOutput;  // standard output byte for byte (CR LF line ends on Windows)
  std::string errors;     // standard error, where RunOptions::captureErrors asked for it
};

// How the child is set up before the program starts; the defaults run it
// exactly as RunProgram(program, arguments, workingDirectory) does.
struct RunOptions {
  long long fileSizeLimit = -1;       // RLIMIT_FSIZE in bytes; -1 leaves it
  long long memoryLimit = -1;         // RLIMIT_AS in bytes; -1 leaves it
  long long openFileLimit = -1;       // RLIMIT_NOFILE, soft and hard; -1 leaves it
  bool ignoreFileSizeSignal = false;  // SIGXFSZ ignored, so an oversized write fails instead
  bool ignoreInterrupt = false;       // SIGINT ignored, as for a job started in the background
  bool captureErrors = false;         // standard error into ProcessResult::errors, not the test's own
  long userId = -1;                   // run as this user and group (the parent must be root); -1 keeps them
  long groupId = -1;
  // Kill the program with killSignal once it has run this long; zero never.
  std::chrono::microseconds killAfter{0};
  int killSignal = 9;
  // Kill the program with killSignal once this many lines of its standard
  // output have been read (POSIX); zero never. What it wrote before the
  // signal landed is still read.
  int killAfterLines = 0;
  // The capacity of the pipe that standard output goes through (Linux;
  // rounded up to a page), 0 for the system's: a program that writes more
  // than it holds while nothing is read waits in that write.
  size_t pipeCapacity = 0;
  // Called with the program's process id once it has started and before
  // any of its output is read (POSIX): with a small pipeCapacity, the
  // program waits at its first write that doesn't fit until this returns.
  std::function<void(pid_t)> beforeReading;
  // "NAME=value" entries over the test's own environment. The program's
  // state directory is kept out of the user's home: HOME names a directory
  // of the test process's own (made once, owner-only), and XDG_STATE_HOME is
  // unset, unless set here.
  std::vector<std::string> environment;
};

#ifndef _WIN32
// The HOME that runs get unless their options say otherwise: a directory of
// the test process's own, made once and owner-only, with the program's run
// key in it from the start, so that every run of a test makes the same calls.
std::string TestHome();
// The run key that the program keeps in the state directory under home,
// made there as the program makes it where it is missing: what the tests
// mark their own stand-ins for the program's files with.
Bytes RunKeyUnder(const std::filesystem::path& home);
#endif

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::filesystem::path& workingDirectory);
ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::filesystem::path& workingDirectory, const RunOptions& options);
