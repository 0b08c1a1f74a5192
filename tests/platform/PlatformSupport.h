// What the in-process tests of the file layer share.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The run key and copies in a state directory of the test's own, for the
// whole process: no test reaches the home of the user who runs them.
void UseOwnStateDirectory();
// The names in a directory, sorted.
std::vector<std::string> ListNames(const std::filesystem::path& directory);
bool MakeHardLink(const std::filesystem::path& existing, const std::filesystem::path& link);
