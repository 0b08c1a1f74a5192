// Converting one data file from version 2 to version 3 in place: the
// per-file procedure. The road of a file: its turn in the walk; what was
// made for it ahead of its turn taken, or else the file opened by its name
// in its open directory, converted into a new file beside it and checked;
// handed to the commit queue, which puts it in its source's place together
// with the files after it (or at once, where the source is overwritten in
// place); then, where anything failed, the run fails in one place. The
// commit in order and the failure after it are one stage (Settle in
// FileConverter.cpp), which every step that needs the waiting files in
// place comes to; a failure there comes back up the walk as a value, as if
// each earlier file had been committed the moment it was converted. Every
// effect goes through the run's sink (RunSink.h): a dry run (DryRun.h) is the
// same procedure over a probing sink that writes nothing, and notes each
// outcome where a run would print or stop.
#pragma once

#include <string>
#include <vector>

#include "convert/run/CommitQueue.h"
#include "convert/run/DryRun.h"
#include "convert/run/RunSink.h"
#include "convert/run/RunStop.h"
#include "convert/run/TemporaryFile.h"
#include "convert/run/WalkThread.h"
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

// What the conversions of one run share; the walk owns it, and makes it on
// the thread that walks (walkThread). The threads ahead and the workers
// reach only what is handed to them: their own buffers, and a production's
// pieces.
struct ConversionRun {
  WalkThread walkThread;
  ConversionBuffers buffers;
  TemporaryFile temp;
  CommitQueue queue;
  // The files of the directory being converted whose version word reads 0
  // and whose copy of old contents recovery refused, with why.
  std::vector<RefusedCopy> refusedCopies;
  // Where its effects go: the file system, or a dry run's probing sink
  // (set with the queue's and temp's before the walk, with dryRun.on).
  RunSink* sink = &FileSystemSink();
  // A dry run's notes.
  DryRun dryRun;
  // What the files converted so far wrote, merged in walk order.
  RunStatistics statistics;
  // Last, so that they end first: their work reaches into the rest.
  WorkerPool workers;
  WorkAhead ahead;
};

// Where the walk stands after one of its steps: it goes on, or the run has
// stopped (its failure told, once, by Settle) and the walk comes back up at
// once, leaving everything as it stands.
enum class Walk { On, Stopped };
// A directory step: done (listed, opened), passed over, or the run stopped.
enum class DirectoryStep { Done, PassedOver, Stopped };

// Starts the workers of a run (none for one thread, or for a dry run).
void StartConversionThreads(ConversionRun& run, unsigned threads);
// Ends them in order, on every way out of the run (a stop included): what
// was made ahead goes, then the threads ahead end, then the workers.
void EndConversionThreads(ConversionRun& run);

// Before the walk from prefix: the files after the one whose turn it is may
// be worked ahead (WorkAhead.h).
void ScoutAhead(ConversionRun& run, const std::string& prefix);

// Converts the file name in directory, printed as path.
Walk ConvertFile(ConversionRun& run, const Directory& directory, const std::string& name, const std::string& path);
// Once, before the first directory: what stopped runs left in the user's
// state directory is looked at.
void StartConversions(ConversionRun& run);
// A directory's entries; passed over where it can't be listed. A listing
// that breaks off stops the run: it would pass over files as if they weren't
// there. path is the directory's as the run prints it (a dry run notes it).
DirectoryStep ListDirectoryOrStop(ConversionRun& run, const Directory& directory, const std::string& path,
                                  std::vector<DirectoryEntry>& entries);
// A directory's entries, once "temp.zor" is settled and what a stopped run
// left there is repaired (ListDirectoryOrStop otherwise). A dry run repairs
// nothing and lists "temp.zor" in the working directory as a run would find it.
DirectoryStep PrepareDirectory(ConversionRun& run, const Directory& directory, const std::string& path,
                               std::vector<DirectoryEntry>& entries);
// The subdirectory name of directory, opened into subdirectory; path is
// its path as the run prints it. One that can't be opened is passed over
// (a dry run notes why); one that no handle is left for, even with the run's
// own handles alone, stops the run.
DirectoryStep OpenSubdirectoryOrStop(ConversionRun& run, const Directory& directory, const std::string& name,
                                     const std::string& path, Directory& subdirectory);
// A directory that can't be opened or listed: a run passes over it in
// silence, a dry run notes it with the system's reason.
void NoteUnlistedDirectory(ConversionRun& run, const std::string& path, const std::string& reason);
// Stops the run with failure at a directory once the waiting conversions are
// in place; a dry run notes it (with detail) and goes on.
Walk StopAtDirectory(ConversionRun& run, const std::string& path, Failure failure, const char* detail);
// At the end of the walk: every waiting conversion in place, "temp.zor"
// settled; or the run stops where a commit fails.
Walk FinishConversions(ConversionRun& run);
