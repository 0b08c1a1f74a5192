#include "convert/run/FileConverter.h"

#include <algorithm>
#include <cstdio>

#include "convert/run/Cause.h"
#include "convert/run/WorkAhead.h"
#include "convert/samples/Verification.h"
#include "convert/search/RunStatistics.h"

namespace {

// A data file as the walk found it: its name in an open directory, and the
// path that the run prints for it.
struct SourceFile {
  const Directory* directory = nullptr;
  std::string name;
  std::string path;
  FILE* open = nullptr;  // where it is still open, read from there again
};

// The source's stream for one attempt: closed on every way out, unless the
// commit queue took it (its old contents go when it closes).
struct SourceStream {
  FILE* file = nullptr;
  SourceStream() = default;
  SourceStream(const SourceStream&) = delete;
  SourceStream& operator=(const SourceStream&) = delete;
  ~SourceStream() { Close(); }
  void Close() {
    FILE* open = file;
    file = nullptr;
    if (open) std::fclose(open);
  }
  FILE* Release() {
    FILE* open = file;
    file = nullptr;
    return open;
  }
};

// "temp.zor"'s stream for one attempt: closed on every way out, unless it is
// kept open and empty for the next file.
struct TemporaryStream {
  OutputStream* stream = nullptr;
  TemporaryStream() = default;
  TemporaryStream(const TemporaryStream&) = delete;
  TemporaryStream& operator=(const TemporaryStream&) = delete;
  ~TemporaryStream() { Close(); }
  void Close() {
    if (stream && stream->file) CloseOutput(*stream);
    stream = nullptr;
  }
};

// What one attempt holds open, and where it ends the run at its file, why.
// Members end in reverse order: the source is closed before "temp.zor".
struct OpenFiles {
  TemporaryStream temp;
  SourceStream source;
  Failure failure = Failure::None;
  FileFault fault;  // what the system said of it, where it said anything
  // As on the way out, before the attempt is made again.
  void Close() {
    source.Close();
    temp.Close();
  }
};

// A replacement under way: what it made is removed on every way out, unless
// it was committed or handed to the commit queue. Until FinishReplacement
// takes the new contents' stream, it is the output's, and it is closed
// before the new file goes.
struct PendingReplacement {
  RunSink& sink;
  Replacement replacement;
  OutputStream* writing = nullptr;
  bool over = false;  // committed (the engine discards a failed commit itself) or queued
  explicit PendingReplacement(RunSink& into) : sink(into) {}
  PendingReplacement(const PendingReplacement&) = delete;
  PendingReplacement& operator=(const PendingReplacement&) = delete;
  ~PendingReplacement() { Discard(); }
  void Discard() {
    if (writing && writing->file) {
      std::fclose(writing->file);
      writing->file = nullptr;
    }
    writing = nullptr;
    if (!over) sink.DiscardReplacement(replacement);
    over = true;
  }
  CommitStatus Commit() {
    over = true;
    return sink.CommitReplacement(replacement, true);
  }
  Replacement Release() {
    over = true;
    Replacement taken = replacement;
    replacement = Replacement();
    return taken;
  }
};

ConversionResult Fail(Failure failure) { return {ConversionStatus::Failed, failure}; }

// A source that changed since it was read is left as it is: nothing goes
// into "temp.zor" for it.
bool LeavesSourceAsItIs(Failure failure) {
  return failure == Failure::SourceChanged || failure == Failure::ChangedDuringOverwrite;
}

Failure CommitFailure(CommitStatus status) {
  if (status == CommitStatus::SourceChanged) return Failure::SourceChanged;
  if (status == CommitStatus::ChangedDuringOverwrite) return Failure::ChangedDuringOverwrite;
  return Failure::CopyFails;
}

// What the system said of the conversion into "temp.zor" where it failed
// there: a write is temp.zor's own, a read the source's.
void NoteCauseInTempFile(const std::string& sourcePath, Failure failure) {
  if (failure == Failure::WriteFails) RewordFault("cannot write it");
  if (failure == Failure::WriteFails || failure == Failure::ReadFails)
    NoteCause(failure == Failure::WriteFails ? TempFileName : sourcePath, LastFault());
}

// The source from its start, for the failure's conversion. A file whose
// commit failed comes with its held stream and no directory: where that
// stream can't go back to the start, nothing can read it again.
FILE* SourceFromStart(const SourceFile& source) {
  if (source.open) return SeekFile(source.open, 0) ? source.open : nullptr;
  FileState state;
  return source.directory ? OpenFileIn(*source.directory, source.name, state) : nullptr;
}

// Where the run stops and why, as a step of the road hands it on: to the
// commit in order first, then to the one place where the run fails (both in
// Settle). Empty (stops false): the road goes on.
struct Stop {
  bool stops = false;
  Failure failure = Failure::None;
  // The file or directory it stops at (path, as printed), and the file to
  // convert again into "temp.zor" from its start: by its name in its
  // directory, or from the stream a failed commit held (open, closed with
  // the stop).
  SourceFile source;
  // Whether "temp.zor" is to hold that file's conversion (not where its
  // source changed since it was read, nor at a directory), and the stream
  // to write it through: the failing attempt's, or none, where the stop
  // comes from a commit after the attempts, and the file is opened anew.
  bool throughTemp = false;
  OutputStream* temp = nullptr;
  // What failed, in the system's words, for a dry run's note of the stop.
  std::string detail;
};

// The file the run stops at, converted again, this time into "temp.zor", so
// that it holds what the conversion writes there: the whole version-3 form,
// or what was written before a failure. The run ends with that conversion's
// own failure if it meets one, otherwise with after.
Failure FailThroughTempFile(ConversionRun& run, const SourceFile& source, OutputStream& temp, Failure after) {
  ConversionBuffers& buffers = run.buffers;
  ConversionResult result{ConversionStatus::Converted, Failure::None};
  ClearFault();
  FILE* file = temp.file ? SourceFromStart(source) : nullptr;
  if (file) {
    AttachInput(buffers.source, file);
    // On this thread alone: where a conversion fails, what it wrote before is
    // what one thread writes in its order.
    buffers.table.workers = nullptr;
    result = ConvertStream(buffers.source, OpenFileSize(file), temp, buffers.table);
    if (result.status == ConversionStatus::NotVersion2 && buffers.source.failed) result = Fail(Failure::ReadFails);
    std::fclose(file);
    if (result.status == ConversionStatus::Converted && temp.failed) result = Fail(Failure::WriteFails);
  }
  // A held stream that couldn't be read again goes too.
  if (source.open && file != source.open) std::fclose(source.open);
  if (!CloseOutput(temp) && result.status == ConversionStatus::Converted) result = Fail(Failure::WriteFails);
  NoteCauseInTempFile(source.path, result.failure);
  if (file) {
    NoteTemporaryFileHolds(result.status == ConversionStatus::Converted
                               ? "holds the file's whole converted form"
                               : "holds what its conversion wrote before it failed");
  }
  NoteWhereTheRunStops(source.path);
  return result.status == ConversionStatus::Failed ? result.failure : after;
}

// The failure stage, the one place where the run fails, once every earlier
// file is in place: it ends the run at a file (or directory) as it would
// have ended there had every earlier file been committed at once. The file
// goes through "temp.zor" unless its source changed; then the reason and
// "convert error" are the run's last output. It neither commits nor ends
// the process: the stop goes back up the walk.
void FailRun(ConversionRun& run, const Stop& stop) {
  ExpectWalkThread(run.walkThread, "FailRun");
  NoteWhereTheRunStops(stop.source.path);
  if (!stop.throughTemp) {
    if (stop.source.open) std::fclose(stop.source.open);
    FailConversion(stop.failure);
    return;
  }
  OutputStream& temp = stop.temp ? *stop.temp : ReopenTemporaryFile(run.temp);
  FailConversion(FailThroughTempFile(run, stop.source, temp, stop.failure));
}

// The commit stage: every waiting conversion put in place, in the order the
// walk converted them. Where one doesn't commit, the run stops at it, through
// "temp.zor" unless its source changed; the files after it stay as they were.
Stop CommitInOrder(ConversionRun& run) {
  const CommitOutcome outcome = CommitAll(run.queue);
  Stop stop;
  if (outcome.status == CommitStatus::Committed) return stop;
  NoteCause(outcome.stopped.path, LastFault());
  stop.stops = true;
  stop.failure = CommitFailure(outcome.status);
  stop.source.path = outcome.stopped.path;
  stop.source.open = outcome.stopped.sourceFile;
  stop.throughTemp = !LeavesSourceAsItIs(stop.failure);
  stop.detail = CauseText(LastFault());
  return stop;
}

// A dry run's stop: noted where the run would stop (a held stream let go),
// and the walk goes on as if the file had been skipped.
void NoteDryStop(ConversionRun& run, const Stop& stop) {
  if (!stop.stops) return;
  if (stop.source.open) std::fclose(stop.source.open);
  NoteStop(run.dryRun, stop.source.path, stop.failure, stop.detail);
}

// The commit in order, then the failure in one place: where a step of the
// road needs the waiting files in place (a file's turn, a directory tried
// again for want of handles, a directory the run stops at, the end of the
// walk) it comes here, with the stop it ends at, if any. A commit that fails
// stops the run at its file instead, the first that didn't commit: before
// the step's own stop, as if each file had been committed the moment it was
// converted. Neither stage comes back here.
Walk Settle(ConversionRun& run, const Stop& stepStop = Stop()) {
  const Stop committed = CommitInOrder(run);
  if (run.dryRun.on) {
    // The edge of a dry run: both stops noted (the first in walk order is
    // where the run ends), and it goes on.
    NoteDryStop(run, committed);
    NoteDryStop(run, stepStop);
    return Walk::On;
  }
  const Stop& stop = committed.stops ? committed : stepStop;
  if (!stop.stops) return Walk::On;
  FailRun(run, stop);
  return Walk::Stopped;
}

// Before a step that wanted a handle is tried again: the waiting files in
// place, which frees theirs, and the closing threads done, so that the second
// try finds the run's own handles alone, whatever other threads held a
// moment ago.
Walk FreeHandles(ConversionRun& run) {
  if (Settle(run) == Walk::Stopped) return Walk::Stopped;
  WaitForClosingThreads();
  return Walk::On;
}

enum class Attempt {
  Done,     // converted, skipped or held for its commit
  // A new file could not be made or written while others wait, or a handle
  // was wanted on a first try: try again once they are in place.
  Retry,
  // The source is another name of a waiting file, or is to be overwritten
  // in place, a commit of its own: the same try again once the waiting
  // files are in place, in their order, before anything is written for it.
  AfterCommit,
  Failed,   // the run ends at the file, with OpenFiles::failure, once what was made beside it is removed
  PassedOver,  // passed over (with a reason line, where it has one): the walk goes on
};

// Where the system's calls may have said why: the failures to read, write
// or put in place, and a source that changed (the engine says how).
bool SystemMaySayWhy(Failure failure) {
  return failure == Failure::ReadFails || failure == Failure::WriteFails || failure == Failure::CopyFails ||
         failure == Failure::SourceChanged || failure == Failure::ChangedDuringOverwrite;
}

// step, where given, is what failed in the words of the caller, who knows
// better than the call whose file it was.
Attempt FailedWith(OpenFiles& files, Failure failure, const char* step = nullptr) {
  files.failure = failure;
  if (step) RewordFault(step);
  files.fault = SystemMaySayWhy(failure) ? LastFault() : FileFault();
  return Attempt::Failed;
}

// Where a run ends with failure at the file: once the waiting conversions
// are in place, through "temp.zor" (the failure of the conversion into it,
// if it meets one), unless the source changed. Without a "temp.zor" of its
// own (its first read failed), nothing is written there.
Stop StopAtFile(ConversionRun& run, const SourceFile& source, const OpenFiles& files) {
  Stop stop;
  stop.stops = true;
  stop.failure = files.failure;
  stop.source = source;
  stop.throughTemp = !LeavesSourceAsItIs(files.failure);
  stop.temp = files.temp.stream ? files.temp.stream : &run.temp.stream;
  const bool silent = files.failure == Failure::UnusableRotation;
  stop.detail = silent ? "the converter prints no reason line" : CauseText(files.fault);
  return stop;
}

// Why a file named like a data file did not open.
const char* UnopenedText(NameKind kind) {
  if (kind == NameKind::Directory) return "a directory, not a regular file";
  if (kind == NameKind::Other) return "not a regular file";
  return "can't be opened";
}

// The source, open, unless it is to be skipped. A source that is
// "temp.zor" itself would be emptied before it is read; another name of a
// file converted a moment ago is read once its new contents are in place.
// A source that is skipped once open stays in file, to close on the way out;
// one that waits for the commit sets held.
bool OpenSource(ConversionRun& run, const SourceFile& source, SourceStream& file, FileState& state, bool& noHandle,
                bool& held) {
  static const char TemporaryFileText[] = "temp.zor in the working directory, the converter's own temporary file";
  // The one the run made there, which only its sink may know of.
  if (run.sink->MadeByTheRun(*source.directory, source.name)) {
    NoteSkip(run.dryRun, TemporaryFileText);
    return false;
  }
  ClearFault();
  file.file = OpenFileIn(*source.directory, source.name, state);
  noHandle = !file.file && NoHandleLeft();
  if (!file.file && !noHandle) {
    // Passed over in silence on standard output; where the system refused the
    // open (rights, say), standard error says so.
    TellCause(*run.sink, source.path, LastFault(), "it is passed over");
    NoteSkip(run.dryRun, UnopenedText(KindOfNameIn(*source.directory, source.name)));
  }
  if (!file.file || !state.known) return file.file != nullptr;
  if (IsTemporaryFile(run.temp, state.identity)) {
    NoteSkip(run.dryRun, TemporaryFileText);
    return false;
  }
  if (IsHeld(run.queue, state.identity)) {
    // Closed before the commit that puts its new contents in place, which
    // are read instead when it opens again.
    file.Close();
    held = true;
    return false;
  }
  // Its new form in place by now, where the sink has no files to show it:
  // read at version 3.
  if (run.sink->HoldsNewForm(state.identity) && NoteSameAsConverted(run.dryRun, state.identity)) return false;
  return true;
}

enum class VersionWord { Version2, Cleared, Other, Short, ReadError };

VersionWord ReadVersion(InputStream& in, uint32_t& version) {
  if (!ReadU32(in, version)) return in.failed ? VersionWord::ReadError : VersionWord::Short;
  if (version == 0) return VersionWord::Cleared;
  return static_cast<int32_t>(version) == Version2 ? VersionWord::Version2 : VersionWord::Other;
}

// Why a file that is not at version 2 is skipped.
std::string NotVersion2Text(VersionWord word, uint32_t version) {
  if (word == VersionWord::Short) return "not version 2: shorter than 4 bytes";
  if (word == VersionWord::Cleared)
    return "not version 2 (version 0: an overwrite in place that was stopped; the converter puts the old contents "
           "back from a copy it made, or else says \"copy of old contents refused\" or \"missing\")";
  return "not version 2 (version " + std::to_string(static_cast<int32_t>(version)) + ")";
}

// Standard error's words for a file whose copy of old contents was refused
// (which copy, and what rules it out), or is missing.
void TellClearedFile(RunSink& sink, const std::string& path, const RefusedCopy* refused) {
  if (!refused) {
    sink.Tell("ZorConverter: " + path +
              ": copy of old contents missing: its version word reads 0 (an overwrite in place that was stopped), "
              "and no copy of its old contents is beside it or in your state directory; it is passed over\n");
    return;
  }
  sink.Tell("ZorConverter: " + path + ": copy of old contents refused: " + refused->copyName + " " +
            (refused->inStateDirectory ? "in your state directory" : "beside it") + ": " + refused->why +
            "; both are left as they are\n");
}

// A file whose version word reads 0 is what an overwrite in place leaves
// when it is stopped: had its copy been found and trusted, recovery would
// have put its old contents back. It is passed over, but not in silence.
void ReportClearedFile(ConversionRun& run, const std::string& path, const FileState& state) {
  const RefusedCopy* refused = nullptr;
  for (const RefusedCopy& copy : run.refusedCopies)
    if (state.known && copy.target == state.identity) refused = &copy;
  PrintReasonLine(run.queue, refused ? Failure::CopyRefused : Failure::CopyMissing);
  TellClearedFile(*run.sink, path, refused);
}

// The version-3 form of the source into out, flushed: a flush that fails is
// a failed write. resultBytes is how much was written either way.
ConversionResult ConvertIntoOutput(ConversionBuffers& buffers, const FileState& state, OutputStream& out,
                                   uint64_t& resultBytes) {
  ConversionResult result = ConvertVersion2(buffers.source, static_cast<int64_t>(state.size), out, buffers.table);
  if (result.status == ConversionStatus::Converted && !FlushOutput(out))
    result = Fail(Failure::WriteFails);
  resultBytes = OutputPosition(out);
  return result;
}

// The version-3 form written straight into a new file beside the source,
// complete and checked; "temp.zor" is only written when this fails.
Attempt WriteNewForm(ConversionRun& run, const SourceFile& source, const FileState& state, OpenFiles& files,
                     PendingReplacement& pending, bool mayRetry, bool firstTry, uint64_t& resultBytes,
                     IntervalStatistics& counted) {
  ConversionBuffers& buffers = run.buffers;
  OutputStream& out = buffers.output;
  Replacement& replacement = pending.replacement;
  const bool made =
      run.sink->BeginReplacement(*source.directory, source.name, state, files.source.file, replacement, out);
  pending.writing = &out;
  // Out of handles, once more after the waiting files and the closing
  // threads have let theirs go; then the run stops, as for a source.
  if (!made && (mayRetry || (replacement.noHandleLeft && firstTry))) return Attempt::Retry;
  if (!made && replacement.noHandleLeft) {
    files.source.Close();
    return FailedWith(files, Failure::ReadFails);
  }
  if (!made) {
    files.source.Close();
    // Another program's file has taken the source's name since it was read:
    // it is left as it is, as at a commit that finds it.
    return FailedWith(files, replacement.targetChanged ? Failure::SourceChanged : Failure::CopyFails);
  }
  // Overwritten in place, it is committed at once, a commit of its own: the
  // waiting files go first, in their order, before anything is written here.
  if (replacement.overwriteInPlace && !run.queue.held.empty()) return Attempt::AfterCommit;
  const ConversionResult result = ConvertIntoOutput(buffers, state, out, resultBytes);
  NoteHolding(run.dryRun, result.holding);
  if (result.status != ConversionStatus::Converted) {
    // A write that fails beside the source is a failed copy, unless "temp.zor" can't be written either.
    const bool writeFailed = result.failure == Failure::WriteFails;
    if (writeFailed && mayRetry) return Attempt::Retry;
    if (!writeFailed) return FailedWith(files, result.failure);
    return FailedWith(files, Failure::CopyFails,
                      replacement.newInTarget ? "cannot write the new file beside it"
                                              : "cannot write its new file in your state directory");
  }
  pending.writing = nullptr;
  if (!run.sink->FinishReplacement(replacement, out, resultBytes)) {
    if (mayRetry) return Attempt::Retry;
    return FailedWith(files, Failure::CopyFails);
  }
  // Checked as it was written: its header and each track's block.
  counted = result.statistics;
  return Attempt::Done;
}

// The checked new form goes to the commit queue, or in place at once where
// the source is overwritten in place.
Attempt CommitOrHold(ConversionRun& run, const SourceFile& source, const FileState& state, OpenFiles& files,
                     PendingReplacement& pending, bool firstTry, uint64_t resultBytes) {
  if (pending.replacement.overwriteInPlace || MaxHeldReplacements <= 1) {
    // Closed first: it holds the file shared, and the overwrite needs it
    // alone. No file waits by now (WriteNewForm).
    files.source.Close();
    const CommitStatus status = pending.Commit();
    if (status == CommitStatus::Committed) return Attempt::Done;
    if (status == CommitStatus::Unprotected) {
      PrintReasonLine(run.queue, Failure::NoWriteLease);
      NoteSkip(run.dryRun, std::string(FailureText(Failure::NoWriteLease)) + " (" + CauseText(LastFault()) + ")",
               true);
      TellCause(*run.sink, source.path, LastFault(),
                "it is left as it is: close the program that has it open, or run as its owner");
      return Attempt::PassedOver;
    }
    // No handle for the file or its copy: nothing was written over it.
    if (status == CommitStatus::Failed && pending.replacement.noHandleLeft)
      return firstTry ? Attempt::Retry : FailedWith(files, Failure::ReadFails);
    return FailedWith(files, CommitFailure(status));
  }
  // Read whole: its cached pages are of no more use once it is replaced.
  run.sink->DropCachedSource(files.source.file, state.size);
  HeldReplacement entry;
  entry.replacement = pending.Release();
  entry.sourceFile = files.source.Release();
  entry.path = source.path;
  // A source of unknown identity gets one that no file has.
  entry.source = state.known ? state.identity : FileIdentity{~uint64_t{0}, ~uint64_t{0}};
  // A full queue is committed before the next file, on the file's road.
  QueueForCommit(run.queue, entry, resultBytes);
  return Attempt::Done;
}

Attempt ReadAndWriteNewForm(ConversionRun& run, const SourceFile& source, const FileState& state, OpenFiles& files,
                            PendingReplacement& replacement, bool mayRetry, bool firstTry, uint64_t& resultBytes,
                            IntervalStatistics& counted);

// How many files after this one may be worked ahead: as many as may be made
// ahead at once, and none before the run key is there (the first new file
// makes it).
size_t AheadWindow(const ConversionRun& run) {
  if (!WorksAhead(run.ahead) || !RunKeyKnown()) return 0;
  return static_cast<size_t>(MadeAheadAllowed());
}

// What was made ahead for the file whose turn it is, where its source's name
// still leads to the file that was read, unchanged, and one thread would
// convert it now: not "temp.zor", not another name of a file that waits.
bool TakeMadeAhead(ConversionRun& run, const SourceFile& source, AheadResult& ahead) {
  if (!source.directory || !TakeTurn(run.ahead, source.path, AheadWindow(run), ahead)) return false;
  FileState now;
  const bool same = StateOfFileIn(*source.directory, source.name, now) && SameState(now, ahead.state) &&
                    !IsTemporaryFile(run.temp, ahead.state.identity) && !IsHeld(run.queue, ahead.state.identity);
  if (!same) DiscardAheadResult(ahead);
  return same;
}

// One attempt at converting a file, over the attempt's files, with what was
// made for it ahead where ahead is given (the attempt takes it over). With
// mayRetry, a new file that can't be made or written beside the source ends
// the attempt instead of the run: files waiting beside their sources may be
// what fills the disk. A file that converts says what its intervals hold in
// counted, and sets converted. A failure comes out as Failed once the
// replacement under way is discarded, the source and "temp.zor" as the
// failure left them.
Attempt TryConvert(ConversionRun& run, const SourceFile& source, OpenFiles& files, bool mayRetry, bool firstTry,
                   AheadResult* ahead, bool& converted, IntervalStatistics& counted) {
  FileState state;
  bool noHandle = false, held = false;
  ClearFault();
  // What is made for it is the pending replacement's from here: every way
  // out that doesn't commit it removes it.
  PendingReplacement replacement(*run.sink);
  uint64_t resultBytes = 0;
  const bool madeAhead = ahead != nullptr;
  if (madeAhead) {
    files.source.file = ahead->sourceFile;
    state = ahead->state;
    replacement.replacement = ahead->replacement;
    resultBytes = ahead->resultBytes;
  } else if (!OpenSource(run, source, files.source, state, noHandle, held)) {
    if (held) return Attempt::AfterCommit;
    if (!noHandle) return Attempt::Done;
    // Out of handles the file would be passed over in silence: the waiting
    // files go in place first, which frees theirs, and the closing threads
    // let go of what they hold; then the run stops here.
    if (firstTry) return Attempt::Retry;
  }
  files.temp.stream = OpenTemporaryFileFor(run.temp);
  const TemporaryFileUse tempUse = run.temp.use;
  if (!files.temp.stream && tempUse == TemporaryFileUse::NoHandleLeft && firstTry) return Attempt::Retry;
  if (!files.temp.stream && !SkipsFile(tempUse)) {
    // An I/O error, or still no handle: the run stops here, as for a source.
    files.source.Close();
    const bool unread = tempUse == TemporaryFileUse::ReadFails;
    return FailedWith(files, Failure::ReadFails, unread ? "cannot read temp.zor in the working directory" : nullptr);
  }
  if (!files.temp.stream) {
    NoteSkipOpen(run.dryRun, TemporaryFileUseText(tempUse), files.source.file);
    return Attempt::Done;
  }
  if (!files.source.file) return FailedWith(files, Failure::ReadFails);
  Attempt attempt = Attempt::Done;
  if (madeAhead) {
    // Read, tested, converted, written and checked ahead of its turn, as
    // the steps below would have done now.
    counted = ahead->statistics;
  } else {
    attempt = ReadAndWriteNewForm(run, source, state, files, replacement, mayRetry, firstTry, resultBytes, counted);
    if (attempt == Attempt::PassedOver) return Attempt::Done;
  }
  if (attempt == Attempt::Done) {
    NoteConverted(run.dryRun, source.path, state, files.source.file, run.buffers.table.frameCount, resultBytes);
    attempt = CommitOrHold(run, source, state, files, replacement, firstTry, resultBytes);
  }
  // Passed over as a file that isn't at version 2 is: "temp.zor" is closed, as it stands.
  if (attempt == Attempt::PassedOver) return Attempt::Done;
  if (attempt != Attempt::Done) return attempt;
  converted = true;
  return Attempt::Done;
}

// The source read from its version word on and its new form written and
// checked: Done with the new form ready for its commit, PassedOver where the
// file is skipped (not at version 2), or the attempt's other outcomes.
Attempt ReadAndWriteNewForm(ConversionRun& run, const SourceFile& source, const FileState& state, OpenFiles& files,
                            PendingReplacement& replacement, bool mayRetry, bool firstTry, uint64_t& resultBytes,
                            IntervalStatistics& counted) {
  // Another converter is overwriting it in place this moment.
  if (!LockForReading(files.source.file)) {
    NoteFaultWithoutError("another converter holds it: it is being overwritten in place");
    return FailedWith(files, Failure::SourceChanged);
  }
  AttachInput(run.buffers.source, files.source.file);
  uint32_t versionWord = 0;
  const VersionWord version = ReadVersion(run.buffers.source, versionWord);
  if (version == VersionWord::ReadError) {
    // An error is no short file: the run stops where it can't read.
    files.source.Close();
    return FailedWith(files, Failure::ReadFails);
  }
  if (version == VersionWord::Cleared) ReportClearedFile(run, source.path, state);
  if (version != VersionWord::Version2) {
    NoteSkip(run.dryRun, NotVersion2Text(version, versionWord));
    return Attempt::PassedOver;
  }
  return WriteNewForm(run, source, state, files, replacement, mayRetry, firstTry, resultBytes, counted);
}

}  // namespace

void StartConversions(ConversionRun&) { StartRecovery(); }

void StartConversionThreads(ConversionRun& run, unsigned threads) {
  if (threads <= 1) return;
  StartWorkers(run.workers, threads - 1);
  run.buffers.table.workers = &run.workers;
  // Where new files wait for their commits in batches (not on Windows, which
  // commits each at once), the files after the walk's are worked ahead:
  // not where handles are few (the walk needs them more) or the address
  // space is limited (what fits must not depend on the thread count).
  if (MaxMadeAhead > 0 && MadeAheadAllowed() >= MinMadeAheadForWorkAhead && AddressSpaceLimit() == 0) {
    StartWorkAhead(run.ahead, std::min(threads - 1, MaxThreadsAhead), run.buffers);
  }
}

void EndConversionThreads(ConversionRun& run) {
  // A stop leaves what one thread leaves: nothing made ahead beside a later source.
  DiscardAhead(run.ahead);
  StopWorkAhead(run.ahead);
  StopWorkers(run.workers);
}

void ScoutAhead(ConversionRun& run, const std::string& prefix) { ScoutFrom(run.ahead, prefix); }

bool ConvertAhead(ConversionBuffers& buffers, const Directory& directory, const std::string& name,
                  AheadResult& result) {
  // A name that is a link, or a file with other names, is never opened
  // ahead: the walk may be overwriting that very file in place under
  // another name, which takes it alone (its lock, its lease).
  FileState plain, state;
  if (!PlainFileIn(directory, name, plain) || plain.size > MaxAheadBytes) return false;
  result.sourceFile = OpenFileIn(directory, name, state);
  result.state = state;
  // Declined: whatever was made goes, and the file waits for its turn.
  auto decline = [&result, &buffers]() {
    OutputStream& out = buffers.output;
    if (out.file) std::fclose(out.file);
    out.file = nullptr;
    buffers.source.file = nullptr;
    DiscardAheadResult(result);
    return false;
  };
  if (!result.sourceFile || !state.known || !(state.identity == plain.identity) || state.size > MaxAheadBytes ||
      !LockForReading(result.sourceFile))
    return decline();
  AttachInput(buffers.source, result.sourceFile);
  uint32_t versionWord = 0;
  if (ReadVersion(buffers.source, versionWord) != VersionWord::Version2) return decline();
  buffers.table.workers = nullptr;
  OutputStream& out = buffers.output;
  StartOutput(out, BeginReplacement(directory, name, state, result.sourceFile, result.replacement));
  // A file to be overwritten in place is committed at its turn, from the start.
  if (!out.file || result.replacement.overwriteInPlace) return decline();
  uint64_t bytes = 0;
  const ConversionResult converted = ConvertIntoOutput(buffers, state, out, bytes);
  if (converted.status != ConversionStatus::Converted) return decline();
  FILE* file = out.file;
  out.file = nullptr;
  if (!FinishReplacement(result.replacement, file, bytes)) return decline();
  buffers.source.file = nullptr;
  result.resultBytes = bytes;
  result.statistics = converted.statistics;
  return true;
}

void NoteUnlistedDirectory(ConversionRun& run, const std::string& path, const std::string& reason) {
  NoteUnlistedDirectory(run.dryRun, path, reason);
}

Walk StopAtDirectory(ConversionRun& run, const std::string& path, Failure failure, const char* detail) {
  Stop stop;
  stop.stops = true;
  stop.failure = failure;
  stop.source.path = path;
  stop.detail = detail ? detail : "";
  return Settle(run, stop);
}

DirectoryStep ListDirectoryOrStop(ConversionRun& run, const Directory& directory, const std::string& path,
                                  std::vector<DirectoryEntry>& entries) {
  ClearFault();
  ListingStatus status = run.sink->ListDirectory(directory, entries);
  if (status == ListingStatus::BrokenOff && NoHandleLeft()) {
    TellHandleWaitOnce(*run.sink, path, LastFault());
    // Once more with the run's own handles alone, as for a source.
    if (FreeHandles(run) == Walk::Stopped) return DirectoryStep::Stopped;
    ClearFault();
    status = run.sink->ListDirectory(directory, entries);
  }
  // A run passes over it in silence; a dry run notes why.
  if (status == ListingStatus::Unreadable) NoteUnlistedDirectory(run, path, LastErrorText());
  if (status == ListingStatus::BrokenOff) NoteCause(path, LastFault());
  if (status == ListingStatus::BrokenOff &&
      StopAtDirectory(run, path, Failure::ReadFails, "the directory's listing broke off with an error") ==
          Walk::Stopped)
    return DirectoryStep::Stopped;
  return status == ListingStatus::Complete ? DirectoryStep::Done : DirectoryStep::PassedOver;
}

DirectoryStep PrepareDirectory(ConversionRun& run, const Directory& directory, const std::string& path,
                               std::vector<DirectoryEntry>& entries) {
  RemoveKeptTemporaryFileBeforeListing(run.temp, directory);
  const DirectoryStep listed = ListDirectoryOrStop(run, directory, path, entries);
  // Passed over in silence on standard output (a listing that breaks off stops the run).
  if (listed == DirectoryStep::PassedOver) TellCause(*run.sink, path, LastFault(), "its files are passed over");
  if (listed != DirectoryStep::Done) return listed;
  // What a stopped run left here is repaired before anything is converted:
  // the files this run made ahead here are its own.
  ExpectWalkThread(run.walkThread, "RecoverDirectory");
  std::vector<DirectoryEntry> left = entries;
  LeaveOutMadeAhead(run.ahead, directory, left);
  run.refusedCopies = run.sink->RecoverDirectory(directory, left);
  return DirectoryStep::Done;
}

DirectoryStep OpenSubdirectoryOrStop(ConversionRun& run, const Directory& directory, const std::string& name,
                                     const std::string& path, Directory& subdirectory) {
  ClearFault();
  OpenStatus opened = OpenSubdirectory(directory, name, subdirectory);
  if (opened == OpenStatus::NoHandleLeft) {
    TellHandleWaitOnce(*run.sink, path, LastFault());
    // Once more with the run's own handles alone, as for a source.
    if (FreeHandles(run) == Walk::Stopped) return DirectoryStep::Stopped;
    ClearFault();
    opened = OpenSubdirectory(directory, name, subdirectory);
  }
  if (opened == OpenStatus::Opened) return DirectoryStep::Done;
  const std::string why = LastErrorText();
  // Out of handles, the rest of the tree would be passed over in silence: the run stops instead.
  if (opened == OpenStatus::NoHandleLeft) NoteCause(path, LastFault());
  // Passed over in silence on standard output.
  if (opened == OpenStatus::Unopenable) TellCause(*run.sink, path, LastFault(), "its files are passed over");
  if (opened == OpenStatus::NoHandleLeft &&
      StopAtDirectory(run, path, Failure::ReadFails, "no handle left to open it") == Walk::Stopped)
    return DirectoryStep::Stopped;
  if (opened == OpenStatus::Unopenable) NoteUnlistedDirectory(run, path, why);
  return DirectoryStep::PassedOver;
}

Walk FinishConversions(ConversionRun& run) {
  if (Settle(run) == Walk::Stopped) return Walk::Stopped;
  RemoveKeptTemporaryFile(run.temp);
  return Walk::On;
}

Walk ConvertFile(ConversionRun& run, const Directory& directory, const std::string& name, const std::string& path) {
  NoteFileTurn(run.dryRun, path);
  // The walk's names alone: nothing is opened.
  if (run.dryRun.namesOnly) return Walk::On;
  PrintProgress(run.queue, path);
  const SourceFile source{&directory, name, path};
  // The work ahead: what was made for it before its turn, taken by the first try.
  AheadResult ahead;
  bool madeAhead = TakeMadeAhead(run, source, ahead);
  // A file counts once it is converted: an attempt made again, or a dry
  // run's that fails, counts nothing, as if the file had been skipped.
  bool converted = false;
  IntervalStatistics counted;
  bool mayRetry = !run.queue.held.empty(), firstTry = true;
  for (;;) {
    OpenFiles files;
    Attempt attempt = TryConvert(run, source, files, mayRetry, firstTry, madeAhead ? &ahead : nullptr, converted,
                                 counted);
    madeAhead = false;
    // What was made ahead may hold what this file lacked (space for its new
    // file, memory): it goes, and the file is tried again with nothing held
    // ahead, as one thread would have met it. A failure that nothing held
    // ahead can cause is the file's own, and ends the run at once.
    const bool forWantOfRoom = files.failure == Failure::CopyFails || files.failure == Failure::WriteFails ||
                               files.failure == Failure::OutOfMemory;
    if (attempt == Attempt::Failed && firstTry && forWantOfRoom && DiscardAhead(run.ahead)) attempt = Attempt::Retry;
    if (attempt == Attempt::Retry && IsHandleShortage(LastFault())) TellHandleWaitOnce(*run.sink, path, LastFault());
    if (attempt == Attempt::Failed) NoteCause(path, files.fault);
    if (attempt == Attempt::Retry || attempt == Attempt::AfterCommit) {
      // Its files go before the waiting ones are put in place: the waiting
      // files free their old contents and their handles, and once the
      // closing threads are done the try again finds the run's own handles
      // alone, whatever other threads held a moment ago.
      files.Close();
      if (attempt == Attempt::Retry) DiscardAhead(run.ahead);
    }
    // The commit in order, on the file's road: where it failed, or is tried
    // again, or waits for a commit, or filled the queue. Then, where it
    // failed (or a commit did), the run stops there.
    if (attempt != Attempt::Done || QueueIsFull(run.queue)) {
      const Stop stop = attempt == Attempt::Failed ? StopAtFile(run, source, files) : Stop();
      if (Settle(run, stop) == Walk::Stopped) return Walk::Stopped;
    }
    if (attempt == Attempt::Retry) {
      WaitForClosingThreads();
      mayRetry = firstTry = false;
    }
    if (attempt == Attempt::Retry || attempt == Attempt::AfterCommit) continue;
    if (!converted) return Walk::On;
    // Left open, and empty, for the next conversion.
    if (KeepTemporaryFile(run.temp)) files.temp.stream = nullptr;
    ExpectWalkThread(run.walkThread, "MergeStatistics");
    MergeStatistics(run.statistics, counted, path);
    return Walk::On;
  }
}
