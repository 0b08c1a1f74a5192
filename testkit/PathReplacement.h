// The file layer by path, for the tests: a replacement begun from a path
// string, the new contents copied in from a file, and a directory's entries
// read by its path. The program itself reaches every file through open
// directories; these only shorten what a test has to write.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "platform/Platform.h"

struct PathReplacement {
  Replacement engine;
  std::string targetPath;  // as given
  std::string newPath;     // the new contents, where they are beside the target (else empty)
};

// BeginReplacement for the file that targetPath names (links followed).
FILE* BeginReplacement(const std::string& targetPath, PathReplacement& replacement);
// BeginReplacement and FinishReplacement, with the contents of the file at contentsPath.
bool PrepareReplacement(const std::string& contentsPath, const std::string& targetPath, PathReplacement& replacement);

// Every entry of the directory named by prefix (empty: the current
// directory; otherwise a path ending in a separator), sorted by name
// byte-wise ascending. False when the directory can't be read whole.
bool ReadDirectoryEntries(const std::string& prefix, std::vector<DirectoryEntry>& entries);
