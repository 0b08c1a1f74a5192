// The walk over a directory tree, written once for the converter and for
// ZorInspect: a directory's data files first, in name order, then its
// subdirectories, depth-first; a directory reached again through a link is
// passed over, so link cycles end.
#pragma once

#include <cstdint>
#include <string>

#include "convert/format/ProgramNames.h"
#include "convert/run/DryRun.h"
#include "convert/samples/StreamConverter.h"
#include "convert/search/RunStatistics.h"

// The directory prefix at which the walk starts, from the one argument the
// converter takes: empty for the current directory (no argument given),
// otherwise the argument as typed, ending in a separator.
std::string StartPrefix(const std::string& argument, bool given);
// How many bytes of a file's samples a run holds at once (see SampleTable):
// the program's own limits, or smaller ones that make the ways of a large
// file's conversion testable on small files. The result is the same.
struct SampleLimits {
  uint64_t budgetBytes = DefaultSampleBudget;
  uint64_t cachedBytes = DefaultCachedSampleBytes;
};

// How a run ended: at the end of the walk, or stopped at a file or a
// directory (its reason and "convert error" printed already); and what the
// converted files' intervals hold, for the report of a run that didn't stop.
struct RunOutcome {
  bool stopped = false;
  RunStatistics statistics;
};

// The converter's run over the tree at prefix: every data file converted in
// place, or the run stops at the first file that fails, with every file
// before it converted and every file after it as it was. A start directory
// that can't be opened is passed over in silence. Nothing in it ends the
// process: the outcome comes back to the caller.
RunOutcome ConvertTree(std::string prefix, const SampleLimits& limits = SampleLimits());
// The same walk and per-file procedure as a dry run (see DryRun.h): what the
// converter would do with each data file, in walk order, with the
// directories it can't list among them, and the statistics of the files
// that convert. With namesOnly, the walk's
// data file names alone, no file opened.
DryRun DryRunTree(std::string prefix, const SampleLimits& limits = SampleLimits(), bool namesOnly = false);
