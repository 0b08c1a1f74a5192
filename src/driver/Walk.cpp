#include "driver/Walk.h"

#include <set>
#include <vector>

#include "convert/FileConverter.h"
#include "convert/RunStatistics.h"
#include "platform/Platform.h"

bool MatchesDataFilePattern(const std::string& name) {
  static const char Suffix[] = ".zor";
  if (name.size() < 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    char c = name[name.size() - 4 + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != Suffix[i]) return false;
  }
  return true;
}

namespace {

// Directories already walked in this run; one reached again through a link is
// passed over, so link cycles end.
using VisitedDirectories = std::set<FileIdentity>;

void WalkDirectory(const std::string& prefix, VisitedDirectories& visited) {
  FileIdentity identity;
  const bool identified = GetFileIdentity(prefix.empty() ? std::string(".") : prefix, identity);
  if (identified && !visited.insert(identity).second) return;

  // "temp.zor" that was kept in the current directory must not be found there.
  if (TemporaryFileKept()) {
    FileIdentity current;
    if (!identified || !GetFileIdentity(".", current) || current == identity) SettleTemporaryFile();
  }
  std::vector<DirectoryEntry> entries;
  if (ReadDirectoryEntries(prefix, entries)) {
    for (const DirectoryEntry& entry : entries) {
      if (!MatchesDataFilePattern(entry.name)) continue;
      Statistics.currentFile = prefix + entry.name;
      ConvertFile(Statistics.currentFile);
    }
  }
  // Read again: the conversions may have changed the directory.
  if (!ReadDirectoryEntries(prefix, entries)) return;
  for (const DirectoryEntry& entry : entries) {
    if (!entry.isDirectory || entry.name == "." || entry.name == "..") continue;
    WalkDirectory(prefix + entry.name + "/", visited);
  }
}

}  // namespace

void ConvertTree(std::string prefix) {
  VisitedDirectories visited;
  WalkDirectory(prefix, visited);
}
