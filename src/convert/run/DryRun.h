// A dry run: the converter's walk and per-file procedure over a probing
// sink (DrySink.h) that writes nothing. Each data file is converted into
// memory by the same code and checked as a run checks it; its new file, its
// commit, "temp.zor" and the rest are answered by the sink as the file
// system would answer them, and nothing is recovered. What the run would do
// with each file is noted here. Where the run would stop, the dry run notes
// the stop and goes on as if the file that stops it had been skipped: the
// files after it are not reached by the run, and their own outcomes are
// noted all the same, so that one dry run tells every problem of a tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "convert/samples/Failure.h"
#include "convert/samples/StreamConverter.h"
#include "convert/search/RunStatistics.h"
#include "platform/Platform.h"

enum class DryRunStatus : uint8_t {
  Convert,
  Skip,
  Fail,
  Unlisted,  // a directory that can't be listed: a run passes over it in silence
  Named,     // a run that names the files only opens none of them
};

// One data file's outcome in walk order, or a directory's (its path then
// ends in a separator).
struct DryRunEntry {
  std::string path;
  DryRunStatus status = DryRunStatus::Named;
  // Skip and Unlisted: why. Fail: the failure's text, or where the run
  // prints none, what it was, with what failed in the system's words.
  std::string reason;
  Failure failure = Failure::None;  // Fail
  // Skip: the file is at version 2, and the run leaves it so.
  bool leftAtVersion2 = false;
  // After the entry where the run stops: the run never gets to it, and
  // the rest is its own outcome.
  bool notReached = false;
  // Convert: the source's tracks and frames (as stored), its size and the new form's.
  uint16_t tracks = 0;
  int32_t frames = 0;
  uint64_t bytes = 0;
  uint64_t bytesAfter = 0;
  SampleHolding holding = SampleHolding::Whole;  // Convert: how its samples were held
};

constexpr size_t NoStop = ~size_t{0};

struct DryRun {
  bool on = false;
  bool namesOnly = false;  // only the walk's names: no file is opened
  std::vector<DryRunEntry> entries;
  // Files that convert, by identity, with the path of the first name: a run
  // finds them at version 3 under any other name after that.
  std::map<FileIdentity, std::string> converted;
  // The entry where the run stops, or NoStop.
  size_t stop = NoStop;
  // The report's statistics over the files that convert, each by its own
  // outcome (as if the files that stop the run were skipped).
  RunStatistics statistics;
};

// The notes, each nothing where the dry run is off. A data file's turn
// starts its entry; the notes after it are of that file.
void NoteFileTurn(DryRun& dry, const std::string& path);
void NoteSkip(DryRun& dry, const std::string& reason, bool leftAtVersion2 = false);
// A file skipped with its source open (file): whether it is at version 2 is read.
void NoteSkipOpen(DryRun& dry, const std::string& reason, FILE* file);
void NoteHolding(DryRun& dry, SampleHolding holding);
// A file converted, its new form checked: it goes in place unless a later note says otherwise.
void NoteConverted(DryRun& dry, const std::string& path, const FileState& state, FILE* sourceFile, int32_t frames,
                   uint64_t bytesAfter);
// Another name of a file converted above: at version 3 by then. False where none was.
bool NoteSameAsConverted(DryRun& dry, const FileIdentity& identity);
void NoteUnlistedDirectory(DryRun& dry, const std::string& path, const std::string& reason);
// Where the run stops, at the data file of path (its latest entry) or, where
// there is none, a directory of its own; detail says more, where given.
void NoteStop(DryRun& dry, const std::string& path, Failure failure, const std::string& detail);
// After the walk: the entries after the stop marked as not reached.
void FinishNotes(DryRun& dry);
