// Work ahead of the walk: a scout walks the tree ahead of the walk's
// thread, in the walk's order, and the data files after the one whose turn
// it is are opened, converted into new files beside their sources, written
// out and checked on threads of their own, in any order. At a file's turn
// the walk's thread takes what was made for it, where its source is still
// the file that was read, or converts the file itself. The commits,
// recovery, "temp.zor", every line of output and the statistics stay on the
// walk's thread, in walk order; whatever was made ahead and not taken is
// removed before the run goes on or ends, so that a run leaves what one
// thread leaves (a kill aside: the next run removes those files). Only what
// takes the common road is worked ahead: a version-2 file small enough to
// convert on one thread, whose new file takes its name, in a directory with
// nothing of a stopped run's in it (its recovery would do nothing) that is
// not the working directory (where "temp.zor" lives). Anything else, and any
// failure ahead, is left for the file's turn.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "convert/search/RunStatistics.h"
#include "platform/Platform.h"

struct ConversionBuffers;

// A file's new form, made ahead: the source open (and held shared) as it was
// read, its new file written out and checked, what its intervals counted.
struct AheadResult {
  FILE* sourceFile = nullptr;
  FileState state;
  Replacement replacement;
  uint64_t resultBytes = 0;
  IntervalStatistics statistics;
};

// Lets go of a result that won't be used: its new file removed, its source closed.
void DiscardAheadResult(AheadResult& result);

// Files of at most this size are worked ahead; larger ones share the
// threads within their own conversion instead.
constexpr uint64_t MaxAheadBytes = uint64_t{4} << 20;
// The threads that work ahead, at most: the walk's own calls (the commits)
// are the longest part of a small file's road, and more threads than this
// only wait on each other's locks in the kernel (docs/speed.md).
constexpr unsigned MaxThreadsAhead = 4;
// Work ahead only where this many files may be made ahead at once
// (MadeAheadAllowed): each file found or made ahead holds handles that the
// walk would otherwise have.
constexpr int MinMadeAheadForWorkAhead = 16;

struct WorkAheadState;

// The threads that work ahead and what they share; opaque.
struct WorkAhead {
  std::unique_ptr<WorkAheadState> state;
  WorkAhead();
  ~WorkAhead();
  WorkAhead(const WorkAhead&) = delete;
  WorkAhead& operator=(const WorkAhead&) = delete;
};

// Starts count threads that work ahead (none: nothing is worked ahead).
// limits is the buffers whose sample limits each thread's own buffers take.
void StartWorkAhead(WorkAhead& ahead, unsigned count, const ConversionBuffers& limits);
// Whether threads were started.
bool WorksAhead(const WorkAhead& ahead);
// The walk from its start (prefix, as the walk opens it), scouted ahead.
void ScoutFrom(WorkAhead& ahead, const std::string& prefix);
// At the turn of the file printed as path (name in directory): what was
// made for it, or false where nothing was (the walk's thread converts it).
// window is how many files after it may be worked ahead now (0: none, for
// now). Files that the scout found before it and whose turn never came (the
// tree changed under the walk) are let go.
bool TakeTurn(WorkAhead& ahead, const std::string& path, size_t window, AheadResult& result);
// The entries of directory without the new files made ahead there: they are
// this run's own, live, and no stopped run's for recovery to look at.
void LeaveOutMadeAhead(WorkAhead& ahead, const Directory& directory, std::vector<DirectoryEntry>& entries);
// Removes whatever was made ahead and not taken, waiting for the files under
// way, and lets no more start until the next turn; true where anything was
// held (space, handles, memory) that a failure may have wanted.
bool DiscardAhead(WorkAhead& ahead);
// Ends the threads (after DiscardAhead): the walk's owner does, on every
// way out of its run, a stop included.
void StopWorkAhead(WorkAhead& ahead);

// Converts the file name in directory ahead of its turn, on the calling
// thread with its own buffers: true with result filled where the common road
// went to its end (FileConverter.cpp).
bool ConvertAhead(ConversionBuffers& buffers, const Directory& directory, const std::string& name,
                  AheadResult& result);
