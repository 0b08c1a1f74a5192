// Converting one data file from version 2 to version 3 in place: the
// per-file procedure. A file is opened by its name in its open directory,
// converted into a new file beside it, checked, and handed to the commit
// queue, which puts it in its source's place together with the files after
// it (or at once, where the source is overwritten in place). Every failure
// ends the run through FailThroughTempFile or FailConversion, as if each
// earlier file had been committed the moment it was converted. A dry run
// (DryRun.h) goes the same way, writes nothing, and notes each outcome.
#pragma once

#include <string>
#include <vector>

#include "convert/run/CommitQueue.h"
#include "convert/run/DryRun.h"
#include "convert/run/RunStop.h"
#include "convert/run/TemporaryFile.h"
#include "convert/run/WorkAhead.h"
#include "convert/samples/Failure.h"
#include "convert/samples/StreamConverter.h"
#include "convert/samples/WorkerPool.h"
#include "convert/search/RunStatistics.h"
#include "platform/Platform.h"

// Storage kept from file to file, so that a tree of many files neither
// allocates nor faults in fresh memory for each one.
struct ConversionBuffers {
  InputStream source;
  OutputStream output;
  SampleTable table;
};

// What the conversions of one run share; the walk owns it.
struct ConversionRun {
  ConversionBuffers buffers;
  TemporaryFile temp;
  CommitQueue queue;
  // The files of the directory being converted whose version word reads 0
  // and whose copy of old contents recovery refused.
  std::vector<FileIdentity> refusedCopies;
  // Set (with temp.dryRun) before the walk: a dry run, which writes nothing.
  DryRun dryRun;
  // What the files converted so far wrote, merged in walk order.
  RunStatistics statistics;
  // Last, so that they end first: their work reaches into the rest.
  WorkerPool workers;
  WorkAhead ahead;
};

// Starts the workers of a run (none for one thread, or for a dry run).
void StartConversionThreads(ConversionRun& run, unsigned threads);

// Before the walk from prefix: the files after the one whose turn it is may
// be worked ahead (WorkAhead.h).
void ScoutAhead(ConversionRun& run, const std::string& prefix);

// Converts the file name in directory, printed as path.
void ConvertFile(ConversionRun& run, const Directory& directory, const std::string& name, const std::string& path);
// Once, before the first directory: what stopped runs left in the user's
// state directory is looked at.
void StartConversions(ConversionRun& run);
// A directory's entries; false where it can't be listed. A listing that
// breaks off ends the run: it would pass over files as if they weren't there.
// path is the directory's as the run prints it (a dry run notes it).
bool ListDirectoryOrStop(ConversionRun& run, const Directory& directory, const std::string& path,
                         std::vector<DirectoryEntry>& entries);
// A directory's entries, once "temp.zor" is settled and what a stopped run
// left there is repaired (ListDirectoryOrStop otherwise). A dry run repairs
// nothing and lists "temp.zor" in the working directory as a run would find it.
bool PrepareDirectory(ConversionRun& run, const Directory& directory, const std::string& path,
                      std::vector<DirectoryEntry>& entries);
// A directory that can't be opened or listed: a run passes over it in
// silence, a dry run notes it with the system's reason.
void NoteUnlistedDirectory(ConversionRun& run, const std::string& path, const std::string& reason);
// Ends the run with failure at a directory once the waiting conversions are
// in place; returns only in a dry run, which notes it (with detail) and goes on.
void StopAtDirectory(ConversionRun& run, const std::string& path, Failure failure, const char* detail);
// Puts every waiting conversion in place (a failure ends the run there).
void CommitHeldConversions(ConversionRun& run);
// At the end of the walk: every waiting conversion in place, "temp.zor" settled.
void FinishConversions(ConversionRun& run);
// Ends the run with failure once the waiting conversions are in place.
[[noreturn]] void StopAfterCommits(ConversionRun& run, Failure failure);
