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

// The entries of a directory. A listing that breaks off would pass over
// files silently as if they weren't there: the run stops instead.
bool ListOrStop(const Directory& directory, std::vector<DirectoryEntry>& entries) {
  const ListingStatus status = ListDirectory(directory, entries);
  if (status == ListingStatus::BrokenOff) StopAfterCommits("read fails");
  return status == ListingStatus::Complete;
}

// The walk goes down through open directories, so that every file is
// reached by its name alone; prefix is only what the run prints.
void WalkDirectory(const std::string& prefix, const Directory& directory, VisitedDirectories& visited) {
  FileIdentity identity;
  const bool identified = GetDirectoryIdentity(directory, identity);
  if (identified && !visited.insert(identity).second) return;

  // "temp.zor" that was kept in the current directory must not be found there.
  if (TemporaryFileKept()) {
    FileIdentity current;
    if (!identified || !GetFileIdentity(".", current) || current == identity) SettleTemporaryFile();
  }
  std::vector<DirectoryEntry> entries;
  if (ListOrStop(directory, entries)) {
    // What a stopped run left here is repaired before anything is converted.
    RecoverDirectory(directory, entries);
    for (const DirectoryEntry& entry : entries) {
      if (!MatchesDataFilePattern(entry.name)) continue;
      Statistics.currentFile = prefix + entry.name;
      ConvertFile(directory, entry.name, Statistics.currentFile);
    }
  }
  // Read again: the conversions may have changed the directory.
  if (!ListOrStop(directory, entries)) return;
  for (const DirectoryEntry& entry : entries) {
    if (!entry.isDirectory || entry.name == "." || entry.name == "..") continue;
    Directory subdirectory;
    if (!OpenSubdirectory(directory, entry.name, subdirectory)) continue;
    WalkDirectory(prefix + entry.name + "/", subdirectory, visited);
    CloseDirectory(subdirectory);
  }
}

}  // namespace

void ConvertTree(std::string prefix) {
  Directory working;
  if (OpenDirectory("", working)) SetWorkingDirectory(working);
  CloseDirectory(working);
  Directory start;
  if (!OpenDirectory(prefix, start)) return;
  VisitedDirectories visited;
  WalkDirectory(prefix, start, visited);
  CloseDirectory(start);
}
