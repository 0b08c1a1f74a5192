// Start-up: the banner and the help options; the walk and its start prefix
// are in convert/TreeWalk.
#pragma once

#include <string>

#include "convert/format/ProgramNames.h"

bool IsHelpOption(const char* argument);
// The whole program; returns the exit status.
int RunConverter(int argc, const char* const* argv);
