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

// The walk goes down through open directories, so that every file is
// reached by its name alone; prefix is only what the run prints. It is one
// string for the whole walk, each level's name added on the way down and
// taken off on the way back, so that a deep tree doesn't hold a copy of
// every level's path.
void WalkDirectory(Converter& converter, std::string& prefix, const Directory& directory,
                   VisitedDirectories& visited) {
  FileIdentity identity;
  const bool identified = GetDirectoryIdentity(directory, identity);
  if (identified && !visited.insert(identity).second) return;

  std::vector<DirectoryEntry> entries;
  if (PrepareDirectory(converter, directory, entries)) {
    for (const DirectoryEntry& entry : entries) {
      if (!MatchesDataFilePattern(entry.name)) continue;
      Statistics.currentFile = prefix + entry.name;
      ConvertFile(converter, directory, entry.name, Statistics.currentFile);
    }
  }
  // Read again: the conversions may have changed the directory.
  if (!ListDirectoryOrStop(converter, directory, entries)) return;
  for (const DirectoryEntry& entry : entries) {
    if (!entry.isDirectory || entry.name == "." || entry.name == "..") continue;
    Directory subdirectory;
    const OpenStatus opened = OpenSubdirectory(directory, entry.name, subdirectory);
    // Out of handles, the rest of the tree would be passed over in silence: the run stops instead.
    if (opened == OpenStatus::NoHandleLeft) StopAfterCommits(converter, Failure::ReadFails);
    if (opened != OpenStatus::Opened) continue;
    const size_t length = prefix.size();
    prefix += entry.name;
    prefix += '/';
    WalkDirectory(converter, prefix, subdirectory, visited);
    prefix.resize(length);
    CloseDirectory(subdirectory);
  }
}

}  // namespace

void ConvertTree(std::string prefix) {
  RaiseHandleLimit();
  Directory start;
  if (!OpenDirectory(prefix, start)) return;
  Converter converter;
  StartConversions(converter);
  VisitedDirectories visited;
  WalkDirectory(converter, prefix, start, visited);
  CloseDirectory(start);
  FinishConversions(converter);
}
