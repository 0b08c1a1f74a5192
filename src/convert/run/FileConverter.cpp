#include "convert/run/FileConverter.h"

#include <algorithm>
#include <cstdio>

#include "convert/run/WorkAhead.h"
#include "convert/samples/Verification.h"
#include "convert/search/RunStatistics.h"

namespace {

// A data file as the walk found it: its name in an open directory, and the
// path that the run prints for it.
struct SourceFile {
  const Directory* directory;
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
  ~TemporaryStream() {
    if (stream && stream->file) CloseOutput(*stream);
  }
};

// What one attempt holds open, and where it ends the run at its file, why.
// Members end in reverse order: the source is closed before "temp.zor".
struct OpenFiles {
  TemporaryStream temp;
  SourceStream source;
  Failure failure = Failure::None;
};

// A replacement under way: what it made is removed on every way out, unless
// it was committed or handed to the commit queue. Until FinishReplacement
// takes the new contents' stream, it is the output's, and it is closed
// before the new file goes.
struct PendingReplacement {
  Replacement replacement;
  OutputStream* writing = nullptr;
  bool over = false;  // committed (the engine discards a failed commit itself) or queued
  PendingReplacement() = default;
  PendingReplacement(const PendingReplacement&) = delete;
  PendingReplacement& operator=(const PendingReplacement&) = delete;
  ~PendingReplacement() { Discard(); }
  void Discard() {
    if (writing && writing->file) {
      std::fclose(writing->file);
      writing->file = nullptr;
    }
    writing = nullptr;
    if (!over) DiscardReplacement(replacement);
    over = true;
  }
  CommitStatus Commit() {
    over = true;
    return CommitReplacement(replacement);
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

// The source from its start, for the failure's conversion. A file whose
// commit failed comes with its held stream and no directory: where that
// stream can't go back to the start, nothing can read it again.
FILE* SourceFromStart(const SourceFile& source) {
  if (source.open) return SeekFile(source.open, 0) ? source.open : nullptr;
  FileState state;
  return source.directory ? OpenFileIn(*source.directory, source.name, state) : nullptr;
}

// The failure stage, for a file's own failure (FailAtFile) and a failed
// commit (CommitHeldConversions) alike. Ends the run at a file as it would
// have ended there had every earlier file been committed at once: those
// files are put in place first. Then the file is converted again, this time
// into "temp.zor", so that it holds what the conversion writes there: the
// whole version-3 form, or what was written before a failure. The run ends
// with that conversion's own failure if it meets one, otherwise with after.
[[noreturn]] void FailThroughTempFile(ConversionRun& run, const SourceFile& source, OutputStream& temp,
                                      Failure after) {
  CommitHeldConversions(run);
  ConversionBuffers& buffers = run.buffers;
  ConversionResult result{ConversionStatus::Converted, Failure::None};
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
  if (!CloseOutput(temp) && result.status == ConversionStatus::Converted) result = Fail(Failure::WriteFails);
  if (file) {
    NoteTemporaryFileHolds(result.status == ConversionStatus::Converted
                               ? "holds the file's whole converted form"
                               : "holds what its conversion wrote before it failed");
  }
  NoteWhereTheRunStops(source.path);
  if (result.status == ConversionStatus::Failed) FailConversion(result.failure);
  FailConversion(after);
}

// Where a commit of the waiting files failed: the run ends at the file that
// failed, through "temp.zor" unless its source changed.
[[noreturn]] void StopAtFailedCommit(ConversionRun& run, const CommitOutcome& outcome) {
  const Failure failure = CommitFailure(outcome.status);
  NoteWhereTheRunStops(outcome.stopped.path);
  if (LeavesSourceAsItIs(failure)) FailConversion(failure);
  OutputStream& temp = ReopenTemporaryFile(run.temp);
  FailThroughTempFile(run, {nullptr, std::string(), outcome.stopped.path, outcome.stopped.sourceFile}, temp, failure);
}

enum class Attempt {
  Done,     // converted, skipped or held for its commit
  // A new file could not be made or written while others wait, or a handle
  // was wanted on a first try: try again once they are in place.
  Retry,
  Failed,   // the run ends at the file, with OpenFiles::failure, once what was made beside it is removed
  Stopped,  // a dry run's failure, noted: the walk goes on
  PassedOver,  // passed over (with a reason line, where it has one): the walk goes on
};

Attempt FailedWith(OpenFiles& files, Failure failure) {
  files.failure = failure;
  return Attempt::Failed;
}

// A dry run's notes on the file being converted; a run passes over a
// skipped file in silence.
DryRunEntry& DryRunFile(ConversionRun& run) { return run.dryRun.entries.back(); }

void NoteSkip(ConversionRun& run, const std::string& reason) {
  if (!run.dryRun.on) return;
  DryRunFile(run).status = DryRunStatus::Skip;
  DryRunFile(run).reason = reason;
}

void NoteFailure(DryRunEntry& entry, Failure failure, const char* detail) {
  entry.status = DryRunStatus::Fail;
  entry.failure = failure;
  const char* text = FailureText(failure);
  entry.reason = text ? text : failure == Failure::UnusableRotation ? "unusable rotation" : "";
  if (detail) entry.reason += std::string(" (") + detail + ")";
}

// Where a run ends with failure at the file: after the waiting conversions
// are in place, through "temp.zor" (the failure of the conversion into it,
// if it meets one), unless the source changed. A dry run notes the failure
// and ends only the attempt.
Attempt FailAtFile(ConversionRun& run, const SourceFile& source, OutputStream& temp, Failure failure) {
  if (!run.dryRun.on) {
    NoteWhereTheRunStops(source.path);
    if (LeavesSourceAsItIs(failure)) StopAfterCommits(run, failure);
    FailThroughTempFile(run, source, temp, failure);
  }
  const bool silent = failure == Failure::UnusableRotation;
  NoteFailure(DryRunFile(run), failure, silent ? "the converter prints no reason line" : nullptr);
  return Attempt::Stopped;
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
// A source that is skipped once open stays in file, to close on the way out.
bool OpenSource(ConversionRun& run, const SourceFile& source, SourceStream& file, FileState& state, bool& noHandle) {
  static const char TemporaryFileText[] = "temp.zor in the working directory, the converter's own temporary file";
  // What a run has made there is not there in a dry run.
  if (run.dryRun.on && run.dryRun.inWorkingDirectory && source.name == TempFileName &&
      run.temp.dryName == DryTemporaryName::Own) {
    NoteSkip(run, TemporaryFileText);
    return false;
  }
  file.file = OpenFileIn(*source.directory, source.name, state);
  noHandle = !file.file && NoHandleLeft();
  if (!file.file && !noHandle && run.dryRun.on)
    NoteSkip(run, UnopenedText(KindOfNameIn(*source.directory, source.name)));
  if (!file.file || !state.known) return file.file != nullptr;
  if (IsTemporaryFile(state.identity)) {
    NoteSkip(run, TemporaryFileText);
    return false;
  }
  if (run.dryRun.on) {
    // Committed by now in a run, and read at version 3.
    auto earlier = run.dryRun.converted.find(state.identity);
    if (earlier == run.dryRun.converted.end()) return true;
    NoteSkip(run, "not version 2 by then (version 3): the same file as " + earlier->second);
    return false;
  }
  if (!IsHeld(run.queue, state.identity)) return true;
  // Closed before the commit that puts its new contents in place, which are read instead.
  file.Close();
  CommitHeldConversions(run);
  file.file = OpenFileIn(*source.directory, source.name, state);
  noHandle = !file.file && NoHandleLeft();
  return file.file != nullptr;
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

// A file whose version word reads 0 is what an overwrite in place leaves
// when it is stopped: had its copy been found and trusted, recovery would
// have put its old contents back. It is passed over, but not in silence.
void ReportClearedFile(ConversionRun& run, const FileState& state) {
  // A dry run repairs nothing, so it doesn't know which copies would be refused.
  if (run.dryRun.on) return;
  bool refused = false;
  for (const FileIdentity& identity : run.refusedCopies) refused = refused || (state.known && identity == state.identity);
  PrintReasonLine(run.queue, refused ? Failure::CopyRefused : Failure::CopyMissing);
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

// A dry run's new form: written into memory and checked as it is written,
// as WriteNewForm's, the bytes dropped once checked. Nothing is made beside
// the source.
Attempt WriteNewFormInMemory(ConversionRun& run, const FileState& state, OpenFiles& files,
                             uint64_t& resultBytes, IntervalStatistics& counted) {
  ConversionBuffers& buffers = run.buffers;
  OutputStream& out = buffers.output;
  StartOutput(out, nullptr);
  out.dropWritten = true;
  const ConversionResult result = ConvertIntoOutput(buffers, state, out, resultBytes);
  out.dropWritten = false;
  DryRunFile(run).holding = result.holding;
  if (result.status != ConversionStatus::Converted) return FailedWith(files, result.failure);
  counted = result.statistics;
  return Attempt::Done;
}

// What a dry run notes of a file that converts; from then on it is at
// version 3 under every name.
void NoteConverted(ConversionRun& run, const SourceFile& source, const FileState& state, FILE* sourceFile,
                   uint64_t resultBytes) {
  DryRunEntry& entry = DryRunFile(run);
  entry.status = DryRunStatus::Convert;
  // The table holds the last group's tracks only, where the file went by groups.
  uint8_t count[2];
  if (ReadFileAt(sourceFile, 4, count, sizeof count) == 2) entry.tracks = LoadU16(count);
  entry.frames = run.buffers.table.frameCount;
  entry.bytes = state.size;
  entry.bytesAfter = resultBytes;
  if (state.known) run.dryRun.converted.emplace(state.identity, source.path);
}

// The version-3 form written straight into a new file beside the source,
// complete and checked; "temp.zor" is only written when this fails.
Attempt WriteNewForm(ConversionRun& run, const SourceFile& source, const FileState& state, OpenFiles& files,
                     PendingReplacement& pending, bool mayRetry, bool firstTry, uint64_t& resultBytes,
                     IntervalStatistics& counted) {
  if (run.dryRun.on) return WriteNewFormInMemory(run, state, files, resultBytes, counted);
  ConversionBuffers& buffers = run.buffers;
  OutputStream& out = buffers.output;
  Replacement& replacement = pending.replacement;
  StartOutput(out, BeginReplacement(*source.directory, source.name, state, files.source.file, replacement));
  pending.writing = &out;
  // Out of handles, once more after the waiting files and the closing
  // threads have let theirs go; then the run stops, as for a source.
  if (!out.file && (mayRetry || (replacement.noHandleLeft && firstTry))) return Attempt::Retry;
  if (!out.file && replacement.noHandleLeft) {
    files.source.Close();
    return FailedWith(files, Failure::ReadFails);
  }
  if (!out.file) {
    files.source.Close();
    // Another program's file has taken the source's name since it was read:
    // it is left as it is, as at a commit that finds it.
    return FailedWith(files, replacement.targetChanged ? Failure::SourceChanged : Failure::CopyFails);
  }
  const ConversionResult result = ConvertIntoOutput(buffers, state, out, resultBytes);
  if (result.status != ConversionStatus::Converted) {
    // A write that fails beside the source is a failed copy, unless "temp.zor" can't be written either.
    const bool writeFailed = result.failure == Failure::WriteFails;
    if (writeFailed && mayRetry) return Attempt::Retry;
    return FailedWith(files, writeFailed ? Failure::CopyFails : result.failure);
  }
  FILE* file = out.file;
  out.file = nullptr;
  pending.writing = nullptr;
  if (!FinishReplacement(replacement, file, resultBytes)) {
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
  if (run.dryRun.on) {
    NoteConverted(run, source, state, files.source.file, resultBytes);
    return Attempt::Done;
  }
  if (pending.replacement.overwriteInPlace || MaxHeldReplacements <= 1) {
    // Closed first: it holds the file shared, and the overwrite needs it alone.
    files.source.Close();
    // A failed commit of the waiting files ends the run here: this file's new
    // file goes first, since the stop never comes back to remove it.
    const CommitOutcome outcome = CommitAll(run.queue);
    if (outcome.status != CommitStatus::Committed) {
      pending.Discard();
      StopAtFailedCommit(run, outcome);
    }
    const CommitStatus status = pending.Commit();
    if (status == CommitStatus::Committed) return Attempt::Done;
    if (status == CommitStatus::Unprotected) {
      PrintReasonLine(run.queue, Failure::NoWriteLease);
      return Attempt::PassedOver;
    }
    // No handle for the file or its copy: nothing was written over it.
    if (status == CommitStatus::Failed && pending.replacement.noHandleLeft)
      return firstTry ? Attempt::Retry : FailedWith(files, Failure::ReadFails);
    return FailedWith(files, CommitFailure(status));
  }
  // Read whole: its cached pages are of no more use once it is replaced.
  DropCacheOnClosingThreads(files.source.file, state.size);
  HeldReplacement entry;
  entry.replacement = pending.Release();
  entry.sourceFile = files.source.Release();
  entry.path = source.path;
  // A source of unknown identity gets one that no file has.
  entry.source = state.known ? state.identity : FileIdentity{~uint64_t{0}, ~uint64_t{0}};
  if (QueueForCommit(run.queue, entry, resultBytes)) CommitHeldConversions(run);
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
  if (run.dryRun.on || !source.directory || !TakeTurn(run.ahead, source.path, AheadWindow(run), ahead)) return false;
  FileState now;
  const bool same = StateOfFileIn(*source.directory, source.name, now) && SameState(now, ahead.state) &&
                    !IsTemporaryFile(ahead.state.identity) && !IsHeld(run.queue, ahead.state.identity);
  if (!same) DiscardAheadResult(ahead);
  return same;
}

// One attempt at converting a file, over the attempt's files. With mayRetry,
// a new file that can't be made or written beside the source ends the
// attempt instead of the run: files waiting beside their sources may be what
// fills the disk. A file that converts says what its intervals hold in
// counted, and sets converted. A failure comes out as Failed once the
// replacement under way is discarded, the source and "temp.zor" as the
// failure left them.
Attempt TryConvert(ConversionRun& run, const SourceFile& source, OpenFiles& files, bool mayRetry, bool firstTry,
                   bool& converted, IntervalStatistics& counted) {
  FileState state;
  bool noHandle = false;
  // What is made for it is the pending replacement's from here: every way
  // out that doesn't commit it removes it.
  PendingReplacement replacement;
  uint64_t resultBytes = 0;
  AheadResult ahead;
  const bool madeAhead = firstTry && TakeMadeAhead(run, source, ahead);
  if (madeAhead) {
    files.source.file = ahead.sourceFile;
    state = ahead.state;
    replacement.replacement = ahead.replacement;
    resultBytes = ahead.resultBytes;
  } else if (!OpenSource(run, source, files.source, state, noHandle)) {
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
    return FailedWith(files, Failure::ReadFails);
  }
  if (!files.temp.stream) {
    NoteSkip(run, TemporaryFileUseText(tempUse));
    return Attempt::Done;
  }
  if (!files.source.file) return FailedWith(files, Failure::ReadFails);
  Attempt attempt = Attempt::Done;
  if (madeAhead) {
    // Read, tested, converted, written and checked ahead of its turn, as
    // the steps below would have done now.
    counted = ahead.statistics;
  } else {
    attempt = ReadAndWriteNewForm(run, source, state, files, replacement, mayRetry, firstTry, resultBytes, counted);
    if (attempt == Attempt::PassedOver) return Attempt::Done;
  }
  if (attempt == Attempt::Done) attempt = CommitOrHold(run, source, state, files, replacement, firstTry, resultBytes);
  // Passed over as a file that isn't at version 2 is: "temp.zor" is closed, as it stands.
  if (attempt == Attempt::PassedOver) return Attempt::Done;
  if (attempt != Attempt::Done) return attempt;
  converted = true;
  // Left open, and empty, for the next conversion.
  if (KeepTemporaryFile(run.temp)) files.temp.stream = nullptr;
  return Attempt::Done;
}

// The source read from its version word on and its new form written and
// checked: Done with the new form ready for its commit, PassedOver where the
// file is skipped (not at version 2), or the attempt's other outcomes.
Attempt ReadAndWriteNewForm(ConversionRun& run, const SourceFile& source, const FileState& state, OpenFiles& files,
                            PendingReplacement& replacement, bool mayRetry, bool firstTry, uint64_t& resultBytes,
                            IntervalStatistics& counted) {
  // Another converter is overwriting it in place this moment.
  if (!LockForReading(files.source.file)) return FailedWith(files, Failure::SourceChanged);
  AttachInput(run.buffers.source, files.source.file);
  uint32_t versionWord = 0;
  const VersionWord version = ReadVersion(run.buffers.source, versionWord);
  if (version == VersionWord::ReadError) {
    // An error is no short file: the run stops where it can't read.
    files.source.Close();
    return FailedWith(files, Failure::ReadFails);
  }
  if (version == VersionWord::Cleared) ReportClearedFile(run, state);
  if (version != VersionWord::Version2) {
    NoteSkip(run, NotVersion2Text(version, versionWord));
    return Attempt::PassedOver;
  }
  return WriteNewForm(run, source, state, files, replacement, mayRetry, firstTry, resultBytes, counted);
}

// The attempt, and the one place where a file's own failure ends the run
// (or a dry run's attempt).
Attempt ConvertOnce(ConversionRun& run, const SourceFile& source, bool mayRetry, bool firstTry, bool& converted,
                    IntervalStatistics& counted) {
  OpenFiles files;
  const Attempt attempt = TryConvert(run, source, files, mayRetry, firstTry, converted, counted);
  if (attempt != Attempt::Failed) return attempt;
  // What was made ahead may hold what this file lacked (space for its new
  // file, memory): it goes, and the file is tried again with nothing held
  // ahead, as one thread would have met it. A failure that nothing held
  // ahead can cause is the file's own, and ends the run at once.
  const bool forWantOfRoom = files.failure == Failure::CopyFails || files.failure == Failure::WriteFails ||
                             files.failure == Failure::OutOfMemory;
  if (firstTry && forWantOfRoom && DiscardAhead(run.ahead)) return Attempt::Retry;
  // Without a "temp.zor" of its own (its first read failed), nothing is written there.
  return FailAtFile(run, source, files.temp.stream ? *files.temp.stream : run.temp.stream, files.failure);
}

}  // namespace

void CommitHeldConversions(ConversionRun& run) {
  const CommitOutcome outcome = CommitAll(run.queue);
  if (outcome.status != CommitStatus::Committed) StopAtFailedCommit(run, outcome);
}

void StopAfterCommits(ConversionRun& run, Failure failure) {
  CommitHeldConversions(run);
  FailConversion(failure);
}

void StartConversions(ConversionRun&) { StartRecovery(); }

void StartConversionThreads(ConversionRun& run, unsigned threads) {
  if (run.dryRun.on || threads <= 1) return;
  StartWorkers(run.workers, threads - 1);
  run.buffers.table.workers = &run.workers;
  SetPoolToStopAtExit(&run.workers);
  // Where new files wait for their commits in batches (not on Windows, which
  // commits each at once), the files after the walk's are worked ahead:
  // not where handles are few (the walk needs them more) or the address
  // space is limited (what fits must not depend on the thread count).
  if (MaxMadeAhead > 0 && MadeAheadAllowed() >= MinMadeAheadForWorkAhead && AddressSpaceLimit() == 0) {
    StartWorkAhead(run.ahead, std::min(threads - 1, MaxThreadsAhead), run.buffers);
    SetWorkAheadToDiscardAtExit(&run.ahead);
  }
}

void ScoutAhead(ConversionRun& run, const std::string& prefix) {
  if (!run.dryRun.on) ScoutFrom(run.ahead, prefix);
}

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
  if (!run.dryRun.on) return;
  DryRunEntry entry;
  entry.path = path;
  entry.status = DryRunStatus::Unlisted;
  entry.reason = reason;
  run.dryRun.entries.push_back(entry);
}

void StopAtDirectory(ConversionRun& run, const std::string& path, Failure failure, const char* detail) {
  if (!run.dryRun.on) {
    NoteWhereTheRunStops(path);
    StopAfterCommits(run, failure);
  }
  DryRunEntry entry;
  entry.path = path;
  NoteFailure(entry, failure, detail);
  run.dryRun.entries.push_back(entry);
}

bool ListDirectoryOrStop(ConversionRun& run, const Directory& directory, const std::string& path,
                         std::vector<DirectoryEntry>& entries) {
  ListingStatus status = ListDirectory(directory, entries);
  if (status == ListingStatus::BrokenOff && NoHandleLeft() && !run.dryRun.on) {
    // Once more with the run's own handles alone, as for a source.
    CommitHeldConversions(run);
    WaitForClosingThreads();
    status = ListDirectory(directory, entries);
  }
  if (status == ListingStatus::Unreadable && run.dryRun.on) NoteUnlistedDirectory(run, path, LastErrorText());
  if (status == ListingStatus::BrokenOff)
    StopAtDirectory(run, path, Failure::ReadFails, "the directory's listing broke off with an error");
  return status == ListingStatus::Complete;
}

bool PrepareDirectory(ConversionRun& run, const Directory& directory, const std::string& path,
                      std::vector<DirectoryEntry>& entries) {
  RemoveKeptTemporaryFileBeforeListing(run.temp, directory);
  if (!ListDirectoryOrStop(run, directory, path, entries)) return false;
  if (run.dryRun.on) {
    // Nothing is repaired: what is there is what a dry run reads.
    run.dryRun.inWorkingDirectory = IsWorkingDirectory(directory);
    if (run.dryRun.inWorkingDirectory) ListTemporaryFileAsRunLeavesIt(run.temp, entries);
    return true;
  }
  // What a stopped run left here is repaired before anything is converted:
  // the files this run made ahead here are its own.
  std::vector<DirectoryEntry> left = entries;
  LeaveOutMadeAhead(run.ahead, directory, left);
  run.refusedCopies = RecoverDirectory(directory, left);
  return true;
}

void FinishConversions(ConversionRun& run) {
  CommitHeldConversions(run);
  RemoveKeptTemporaryFile(run.temp);
}

void ConvertFile(ConversionRun& run, const Directory& directory, const std::string& name, const std::string& path) {
  if (run.dryRun.on) {
    DryRunEntry entry;
    entry.path = path;
    run.dryRun.entries.push_back(entry);
    if (run.dryRun.namesOnly) return;
  } else {
    PrintProgress(run.queue, path);
  }
  const SourceFile source{&directory, name, path};
  // A file counts once it is converted: an attempt made again, or a dry
  // run's that fails, counts nothing, as if the file had been skipped.
  bool converted = false;
  IntervalStatistics counted;
  Attempt attempt = ConvertOnce(run, source, !run.queue.held.empty(), true, converted, counted);
  if (attempt == Attempt::Retry) {
    // The waiting files go in place first, which frees their old contents
    // and their handles; once the closing threads are done, the try again
    // finds the run's own handles alone, whatever other threads held a moment ago.
    DiscardAhead(run.ahead);
    CommitHeldConversions(run);
    WaitForClosingThreads();
    attempt = ConvertOnce(run, source, false, false, converted, counted);
  }
  if (attempt == Attempt::Done && converted) MergeStatistics(run.statistics, counted, path);
}
