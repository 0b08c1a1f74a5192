// The walk over a directory tree: a directory's data files first, then its
// subdirectories, depth-first.
#pragma once

#include <string>

#include "convert/ProgramNames.h"

void ConvertTree(std::string prefix);
