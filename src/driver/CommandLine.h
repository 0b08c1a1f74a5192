// Start-up: the banner, the help options and the start prefix.
#pragma once

#include <string>

#include "convert/ProgramNames.h"

bool IsHelpOption(const char* argument);
// The directory prefix at which the walk starts: empty for the current
// directory, otherwise the argument as typed ending in a separator.
std::string BuildStartPrefix(int argc, const char* const* argv);
// The whole program; returns the exit status.
int RunConverter(int argc, const char* const* argv);
