// The walk over a directory tree: a directory's data files first, then its
// subdirectories, depth-first.
#pragma once

#include <string>

// True for names ending in ".zor" in any letter case.
bool MatchesDataFilePattern(const std::string& name);
void ConvertTree(std::string prefix);
