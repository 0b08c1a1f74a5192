#include "convert/run/TreeWalk.h"

#include <set>
#include <vector>

#include "convert/run/Cause.h"
#include "convert/run/DrySink.h"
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
  // Read again: the conversions may have changed the directory.
  if (!ListDirectoryOrStop(run, directory, prefix, entries)) return;
  for (const DirectoryEntry& entry : entries) {
    if (!entry.isDirectory || entry.name == "." || entry.name == "..") continue;
    Directory subdirectory;
    ClearFault();
    OpenStatus opened = OpenSubdirectory(directory, entry.name, subdirectory);
    if (opened == OpenStatus::NoHandleLeft) {
      TellHandleWaitOnce(*run.sink, prefix + entry.name + "/", LastFault());
      // Once more with the run's own handles alone, as for a source.
      CommitHeldConversions(run);
      WaitForClosingThreads();
      opened = OpenSubdirectory(directory, entry.name, subdirectory);
    }
    const std::string why = opened == OpenStatus::Opened ? std::string() : LastErrorText();
    const size_t length = prefix.size();
    prefix += entry.name;
    prefix += '/';
    // Out of handles, the rest of the tree would be passed over in silence: the run stops instead.
    if (opened == OpenStatus::NoHandleLeft) NoteCause(prefix, LastFault());
    if (opened == OpenStatus::NoHandleLeft)
      StopAtDirectory(run, prefix, Failure::ReadFails, "no handle left to open it");
    if (opened == OpenStatus::Unopenable) NoteUnlistedDirectory(run, prefix, why);
    // Passed over in silence on standard output.
    if (opened == OpenStatus::Unopenable) TellCause(*run.sink, prefix, LastFault(), "its files are passed over");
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
  if (!OpenDirectory(prefix, start)) {
    // Only the banner on standard output: a typo converts nothing.
    TellCause(FileSystemSink(), prefix.empty() ? "./" : prefix, LastFault(), "nothing is converted");
    return RunStatistics();
  }
  ConversionRun run;
  UseLimits(run, limits);
  StartConversions(run);
  StartConversionThreads(run, ConversionThreads());
  ScoutAhead(run, prefix);
  WalkTree(run, prefix, start);
  CloseDirectory(start);
  FinishConversions(run);
  return run.statistics;
}

DryRun DryRunTree(std::string prefix, const SampleLimits& limits, bool namesOnly) {
  RaiseHandleLimit();
  // Before the run, which it outlives: the run's effects go there.
  DrySink sink;
  ConversionRun run;
  run.sink = run.temp.sink = run.queue.sink = &sink;
  run.dryRun.on = true;
  run.dryRun.namesOnly = namesOnly;
  Directory start;
  if (!OpenDirectory(prefix, start)) {
    NoteUnlistedDirectory(run, prefix.empty() ? "./" : prefix, LastErrorText());
    return run.dryRun;
  }
  UseLimits(run, limits);
  WalkTree(run, prefix, start);
  CloseDirectory(start);
  FinishConversions(run);
  FinishNotes(run.dryRun);
  run.dryRun.statistics = run.statistics;
  return run.dryRun;
}
