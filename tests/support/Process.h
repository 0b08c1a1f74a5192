// Running the real program as a user would, and capturing what it prints.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

struct ProcessResult {
  int exitCode = -1;   // -1 when the program did not exit normally
  int signal = 0;      // the signal that ended it, 0 when it exited
  std::string output;  // standard output, line ends as "\n"
  std::string rawOutput;  // standard output byte for byte (CR LF line ends on Windows)
};

// How the child is set up before the program starts; the defaults run it
// exactly as RunProgram(program, arguments, workingDirectory) does.
struct RunOptions {
  long long fileSizeLimit = -1;       // RLIMIT_FSIZE in bytes; -1 leaves it
  long long memoryLimit = -1;         // RLIMIT_AS in bytes; -1 leaves it
  long long openFileLimit = -1;       // RLIMIT_NOFILE, soft and hard; -1 leaves it
  bool ignoreFileSizeSignal = false;  // SIGXFSZ ignored, so an oversized write fails instead
  bool ignoreInterrupt = false;       // SIGINT ignored, as for a job started in the background
  long userId = -1;                   // run as this user and group (the parent must be root); -1 keeps them
  long groupId = -1;
  // Kill the program with killSignal once it has run this long; zero never.
  std::chrono::microseconds killAfter{0};
  int killSignal = 9;
  // "NAME=value" entries over the test's own environment. The program's
  // state directory is kept out of the user's home: HOME names a directory
  // that doesn't exist, and XDG_STATE_HOME is unset, unless set here.
  std::vector<std::string> environment;
};

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::filesystem::path& workingDirectory);
ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::filesystem::path& workingDirectory, const RunOptions& options);
