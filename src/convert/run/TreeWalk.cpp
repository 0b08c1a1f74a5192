#include "convert/run/TreeWalk.h"

#include <set>
#include <vector>

#include "convert/run/FileConverter.h"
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
  if (PrepareDirectory(run, directory, prefix, entries)) {
    for (const DirectoryEntry& entry : entries) {
      if (!MatchesDataFilePattern(entry.name)) continue;
      ConvertFile(run, directory, entry.name, prefix + entry.name);
    }
  }
  // Read again: the conversions may have changed the directory (a dry run's
  // have not).
  if (!run.dryRun.on && !ListDirectoryOrStop(run, directory, prefix, entries)) return;
  for (const DirectoryEntry& entry : entries) {
    if (!entry.isDirectory || entry.name == "." || entry.name == "..") continue;
    Directory subdirectory;
    OpenStatus opened = OpenSubdirectory(directory, entry.name, subdirectory);
    if (opened == OpenStatus::NoHandleLeft && !run.dryRun.on) {
      // Once more with the run's own handles alone, as for a source.
      CommitHeldConversions(run);
      WaitForClosingThreads();
      opened = OpenSubdirectory(directory, entry.name, subdirectory);
    }
    const std::string why = opened == OpenStatus::Opened || !run.dryRun.on ? std::string() : LastErrorText();
    const size_t length = prefix.size();
    prefix += entry.name;
    prefix += '/';
    // Out of handles, the rest of the tree would be passed over in silence: the run stops instead.
    if (opened == OpenStatus::NoHandleLeft)
      StopAtDirectory(run, prefix, Failure::ReadFails, "no handle left to open it");
    if (opened == OpenStatus::Unopenable) NoteUnlistedDirectory(run, prefix, why);
    if (opened != OpenStatus::Opened) {
      prefix.resize(length);
      continue;
    }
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

namespace {

// The walk from its start over a run set up for it.
void WalkTree(ConversionRun& run, std::string& prefix, const Directory& start) {
  VisitedDirectories visited;
  WalkDirectory(run, prefix, start, visited);
}

void UseLimits(ConversionRun& run, const SampleLimits& limits) {
  run.buffers.table.budgetBytes = limits.budgetBytes;
  run.buffers.table.cachedBytes = limits.cachedBytes;
}

}  // namespace

RunStatistics ConvertTree(std::string prefix, const SampleLimits& limits) {
  RaiseHandleLimit();
  Directory start;
  if (!OpenDirectory(prefix, start)) return RunStatistics();
  ConversionRun run;
  UseLimits(run, limits);
  StartConversions(run);
  StartConversionThreads(run, ConversionThreads());
  ScoutAhead(run, prefix);
  WalkTree(run, prefix, start);
  CloseDirectory(start);
  FinishConversions(run);
  // The replaced sources still queued to be closed free their blocks on
  // the closing threads side by side: left to the process's end, they
  // would be closed one after the other there.
  WaitForClosingQueue();
  return run.statistics;
}

DryRun DryRunTree(std::string prefix, const SampleLimits& limits, bool namesOnly) {
  RaiseHandleLimit();
  ConversionRun run;
  run.dryRun.on = true;
  run.dryRun.namesOnly = namesOnly;
  run.temp.dryRun = true;
  Directory start;
  if (!OpenDirectory(prefix, start)) {
    NoteUnlistedDirectory(run, prefix.empty() ? "./" : prefix, LastErrorText());
    return run.dryRun;
  }
  UseLimits(run, limits);
  WalkTree(run, prefix, start);
  CloseDirectory(start);
  FinishConversions(run);
  run.dryRun.statistics = run.statistics;
  return run.dryRun;
}
