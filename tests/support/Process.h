// Running the real program as a user would, and capturing what it prints.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct ProcessResult {
  int exitCode = -1;   // -1 when the program did not exit normally
  std::string output;  // standard output, line ends as "\n"
};

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::filesystem::path& workingDirectory);
