// A dry run: the converter's walk and per-file procedure over a platform
// that writes nothing. Each data file is converted into memory by the same
// code and checked as a run checks it; nothing is committed, nothing is made
// beside a source, "temp.zor" is neither made nor emptied, and nothing is
// recovered. What a run would do with each file is noted instead, and a
// failure ends only that file: the walk goes on as if it had been skipped.
#pragma once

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
  // prints none, what it was.
  std::string reason;
  Failure failure = Failure::None;  // Fail
  // Convert: the source's tracks and frames (as stored), its size and the new form's.
  uint16_t tracks = 0;
  int32_t frames = 0;
  uint64_t bytes = 0;
  uint64_t bytesAfter = 0;
  SampleHolding holding = SampleHolding::Whole;  // Convert: how its samples were held
};

struct DryRun {
  bool on = false;
  bool namesOnly = false;  // only the walk's names: no file is opened
  std::vector<DryRunEntry> entries;
  // Files that convert, by identity, with the path of the first name: a run
  // finds them at version 3 under any other name after that.
  std::map<FileIdentity, std::string> converted;
  // The directory whose files are being converted is the working directory.
  bool inWorkingDirectory = false;
  // The report's statistics over the files that convert.
  RunStatistics statistics;
};
