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
Walk WalkDirectory(ConversionRun& run, std::string& prefix, const Directory& directory, VisitedDirectories& visited) {
  FileIdentity identity;
  const bool identified = GetDirectoryIdentity(directory, identity);
  if (identified && !visited.insert(identity).second) return Walk::On;

  std::vector<DirectoryEntry> entries;
  const DirectoryStep prepared = PrepareDirectory(run, directory, prefix, entries);
  if (prepared == DirectoryStep::Stopped) return Walk::Stopped;
  if (prepared == DirectoryStep::Done) {
    for (const DirectoryEntry& entry : entries) {
      if (!MatchesDataFilePattern(entry.name)) continue;
      if (ConvertFile(run, directory, entry.name, prefix + entry.name) == Walk::Stopped) return Walk::Stopped;
    }
  }
  // Read again: the conversions may have changed the directory.
  const DirectoryStep listed = ListDirectoryOrStop(run, directory, prefix, entries);
  if (listed != DirectoryStep::Done) return listed == DirectoryStep::Stopped ? Walk::Stopped : Walk::On;
  for (const DirectoryEntry& entry : entries) {
    if (!entry.isDirectory || entry.name == "." || entry.name == "..") continue;
    const size_t length = prefix.size();
    prefix += entry.name;
    prefix += '/';
    Directory subdirectory;
    const DirectoryStep opened = OpenSubdirectoryOrStop(run, directory, entry.name, prefix, subdirectory);
    const Walk walked = opened == DirectoryStep::Done ? WalkDirectory(run, prefix, subdirectory, visited)
                        : opened == DirectoryStep::Stopped ? Walk::Stopped
                                                           : Walk::On;
    prefix.resize(length);
    if (opened == DirectoryStep::Done) CloseDirectory(subdirectory);
    if (walked == Walk::Stopped) return Walk::Stopped;
  }
  return Walk::On;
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
Walk WalkTree(ConversionRun& run, std::string& prefix, const Directory& start) {
  VisitedDirectories visited;
  return WalkDirectory(run, prefix, start, visited);
}

void UseLimits(ConversionRun& run, const SampleLimits& limits) {
  run.buffers.table.budgetBytes = limits.budgetBytes;
  run.buffers.table.cachedBytes = limits.cachedBytes;
}

}  // namespace

RunOutcome ConvertTree(std::string prefix, const SampleLimits& limits) {
  RaiseHandleLimit();
  RunOutcome outcome;
  Directory start;
  if (!OpenDirectory(prefix, start)) {
    // Only the banner on standard output: a typo converts nothing.
    TellCause(FileSystemSink(), prefix.empty() ? "./" : prefix, LastFault(), "nothing is converted");
    return outcome;
  }
  // Made here, on the walk's thread: it owns the walk, its threads and its stop.
  ConversionRun run;
  UseLimits(run, limits);
  StartConversions(run);
  StartConversionThreads(run, ConversionThreads());
  ScoutAhead(run, prefix);
  Walk walked = WalkTree(run, prefix, start);
  CloseDirectory(start);
  if (walked == Walk::On) walked = FinishConversions(run);
  // The replaced sources still queued to be closed free their blocks on
  // the closing threads side by side: left to the process's end, they
  // would be closed one after the other there.
  WaitForClosingQueue();
  // On the way up, a stop's too: what was made ahead goes, then the threads end.
  EndConversionThreads(run);
  outcome.stopped = walked == Walk::Stopped;
  outcome.statistics = run.statistics;
  return outcome;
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
  // A dry run never stops: it notes where the run would stop, and goes on.
  WalkTree(run, prefix, start);
  CloseDirectory(start);
  FinishConversions(run);
  FinishNotes(run.dryRun);
  run.dryRun.statistics = run.statistics;
  return run.dryRun;
}
