// Converted files whose new contents wait beside their sources, to be
// committed together: their disk writes are waited for at once rather than
// file by file, in the order they were converted. The progress lines of the
// files after a waiting one are held until it is in place, so that a failed
// commit ends the output where the run ends: at that file, as if every file
// had been committed the moment it was converted.
#pragma once

#include "convert/run/WalkThread.h"
#include "convert/samples/Failure.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "convert/run/RunSink.h"
#include "platform/Platform.h"

struct HeldReplacement {
  Replacement replacement;
  FILE* sourceFile = nullptr;  // open until the commit: the source's old contents go when it closes
  std::string path;
  FileIdentity source;
  size_t outputEnd = 0;  // where its progress line ends in the held output
};

// The walk's alone: no other thread writes or reads any of it, and the
// functions below that commit or print check that they run on the thread
// that made it. (What a signal removes is the platform's cleanup slots,
// which each replacement claims for itself.)
struct CommitQueue {
  // Where the replacements are committed and the lines printed.
  RunSink* sink = &FileSystemSink();
  // Written and read by: the walk's thread.
  std::vector<HeldReplacement> held;
  std::string heldOutput;  // progress lines that come after a held replacement's
  uint64_t heldBytes = 0;
  WalkThread walkThread;  // the thread that made it
};

// Room for this much new contents at a time. A batch's old contents are
// freed only once it is committed, and the last batch's at the run's end: a
// few megabytes let the others' freeing overlap the next conversions, and
// leave little for the end (see docs/speed.md).
constexpr uint64_t MaxHeldBytes = uint64_t{8} << 20;

// Prints a file's progress line, or holds it behind the waiting files.
void PrintProgress(CommitQueue& queue, const std::string& path);
// A reason line that doesn't end the run, in its place after the progress lines.
void PrintReasonLine(CommitQueue& queue, Failure reason);
bool IsHeld(const CommitQueue& queue, const FileIdentity& source);
// Adds a replacement whose new contents are complete and checked.
void QueueForCommit(CommitQueue& queue, HeldReplacement entry, uint64_t bytes);
// True when the queue is full and must be committed before the next file.
bool QueueIsFull(const CommitQueue& queue);

struct CommitOutcome {
  CommitStatus status = CommitStatus::Committed;  // of the first that didn't commit, if any
  HeldReplacement stopped;                        // that one; its source stream is the caller's
};
// Puts every waiting replacement in place: their new files on disk, then
// each in its source's place, then their directories flushed. A failure
// leaves the files after the failing one as they were and releases the
// held output up to the failing one's progress line.
CommitOutcome CommitAll(CommitQueue& queue);
