#include "convert/TreeWalk.h"

#include <set>
#include <vector>

#include "convert/FileConverter.h"
#include "convert/RunStatistics.h"
#include "platform/Platform.h"

namespace {

// Directories already walked in this run; one reached again through a link is
// passed over, so link cycles end.
using VisitedDirectories = std::set<FileIdentity>;

// The walk goes down through open directories, so that every file is
// reached by its name alone; prefix is only what the run prints. It is one
// string for the whole walk, each level's name added on the way down and
// taken off on the way back, so that a deep tree doesn't hold a copy of
// every level's path.
void WalkDirectory(ConversionRun& run, std::string& prefix, const Directory& directory,
                   VisitedDirectories& visited) {
  FileIdentity identity;
  const bool identified = GetDirectoryIdentity(directory, identity);
  if (identified && !visited.insert(identity).second) return;

  std::vector<DirectoryEntry> entries;
  if (PrepareDirectory(run, directory, entries)) {
    for (const DirectoryEntry& entry : entries) {
      if (!MatchesDataFilePattern(entry.name)) continue;
      Statistics.currentFile = prefix + entry.name;
      ConvertFile(run, directory, entry.name, Statistics.currentFile);
    }
  }
  // Read again: the conversions may have changed the directory.
  if (!ListDirectoryOrStop(run, directory, entries)) return;
  for (const DirectoryEntry& entry : entries) {
    if (!entry.isDirectory || entry.name == "." || entry.name == "..") continue;
    Directory subdirectory;
    const OpenStatus opened = OpenSubdirectory(directory, entry.name, subdirectory);
    // Out of handles, the rest of the tree would be passed over in silence: the run stops instead.
    if (opened == OpenStatus::NoHandleLeft) StopAfterCommits(run, Failure::ReadFails);
    if (opened != OpenStatus::Opened) continue;
    const size_t length = prefix.size();
    prefix += entry.name;
    prefix += '/';
    WalkDirectory(run, prefix, subdirectory, visited);
    prefix.resize(length);
    CloseDirectory(subdirectory);
  }
}

}  // namespace

std::string StartPrefix(const std::string& argument, bool given) {
  std::string prefix;
  if (!given) return prefix;
  prefix = argument;
  if (prefix.empty() || (prefix.back() != '\\' && prefix.back() != '/')) prefix += '/';
  return prefix;
}

void ConvertTree(std::string prefix) {
  RaiseHandleLimit();
  Directory start;
  if (!OpenDirectory(prefix, start)) return;
  ConversionRun run;
  StartConversions(run);
  VisitedDirectories visited;
  WalkDirectory(run, prefix, start, visited);
  CloseDirectory(start);
  FinishConversions(run);
}
