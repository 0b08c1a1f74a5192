#include "convert/FileConverter.h"

#include <cstddef>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "convert/Decoder.h"
#include "convert/Format.h"
#include "convert/RunStatistics.h"
#include "platform/Platform.h"

void FailConversion(const char* reason) {
  if (reason) std::printf("%s\n", reason);
  std::fputs("convert error\n", stdout);
  std::fflush(stdout);
  std::exit(1);
}

namespace {

// Storage kept from file to file, so that a tree of many files neither
// allocates nor faults in fresh memory for each one.
struct ConversionBuffers {
  InputStream source;
  InputStream check;
  OutputStream output;
  OutputStream temp;
  SampleTable table;
  std::vector<uint8_t> written;  // a whole result that never left the output's buffer
};

ConversionBuffers& Buffers() {
  static ConversionBuffers buffers;
  return buffers;
}

// Everything one conversion holds open; closed on every way out of ConvertFile.
struct OpenFiles {
  FILE* source = nullptr;
  OutputStream* temp = nullptr;
  OutputStream* output = nullptr;
  Replacement* replacement = nullptr;
  ~OpenFiles() {
    if (source) std::fclose(source);
    if (output && output->file) {
      std::fclose(output->file);
      output->file = nullptr;
      if (replacement) DiscardReplacement(*replacement);
    }
    if (temp && temp->file) CloseOutput(*temp);
  }
};


[[noreturn]] void FailCopy() {
  std::fputs("copy fails", stdout);
  FailConversion();
}

// Decodes the result and checks it against the samples: read back from the
// file, or where the output's buffer held all of it, from the very bytes
// that were written.
bool VerifyResult(const Replacement& replacement, const SampleTable& table) {
  ConversionBuffers& buffers = Buffers();
  InputStream& in = buffers.check;
  FILE* file = nullptr;
  if (!buffers.written.empty()) {
    AttachInputView(in, buffers.written.data(), buffers.written.size());
  } else {
    file = OpenNewContents(replacement);
    if (!file) return false;
    AttachInput(in, file);
  }
  DecodeError error;
  bool ok = VerifyConversion(in, table, error);
  if (file) std::fclose(file);
  // The checked bytes' storage goes back to the output, so that the next
  // result is written into memory already in use rather than into fresh pages.
  if (!buffers.written.empty()) {
    buffers.output.buffer.swap(buffers.written);
    buffers.written.clear();
  }
  return ok;
}

ConversionResult Fail(const char* reason) { return {ConversionStatus::Failed, reason}; }

}  // namespace

namespace {

// A data file as the walk found it: its name in an open directory, and the
// path that the run prints for it.
struct SourceFile {
  const Directory* directory;
  std::string name;
  std::string path;
  FILE* open = nullptr;  // where it is still open, read from there again
};

// Ends the run at a file as it would have ended there had every earlier file
// been committed at once: those files are put in place first. Then the file
// is converted again, this time into "temp.zor", so that it holds what the
// conversion writes there: the whole version-3 form, or what was written
// before a failure. The run ends with that conversion's own failure if it
// meets one, otherwise with the failure that came after it.
[[noreturn]] void FailThroughTempFile(const SourceFile& source, OutputStream& temp, bool copyFails,
                                      const char* reason) {
  CommitHeldConversions();
  ConversionResult result{ConversionStatus::Converted, nullptr};
  FileState state;
  FILE* file = !temp.file ? nullptr : source.open && SeekFile(source.open, 0) ? source.open
                                                                                : OpenFileIn(*source.directory, source.name, state);
  if (file) {
    InputStream& in = Buffers().source;
    AttachInput(in, file);
    result = ConvertStream(in, OpenFileSize(file), temp, Buffers().table);
    if (result.status == ConversionStatus::NotVersion2 && in.failed) result = Fail("read fails");
    std::fclose(file);
    if (result.status == ConversionStatus::Converted && temp.failed) result = Fail("write fails");
  }
  if (!CloseOutput(temp) && result.status == ConversionStatus::Converted) result = Fail("write fails");
  if (result.status == ConversionStatus::Failed) FailConversion(result.reason);
  if (copyFails) FailCopy();
  FailConversion(reason);
}

// Converted files whose new contents wait beside them for their commits.
// They are committed together, so that their disk writes are waited for at
// once rather than file by file, in the order they were converted.
struct HeldReplacement {
  Replacement replacement;
  FILE* sourceFile = nullptr;  // kept open until the commit: its old contents go when it closes
  std::string path;
  FileIdentity source;
  size_t outputEnd = 0;  // where its progress line ends in HeldOutput
};

std::vector<HeldReplacement> Held;
// "temp.zor" goes after every converted file. Kept open and empty in
// between, it is used again as long as the name still holds it, and removed
// once the difference could show: before the current directory is searched
// for data files, and at the end.
bool TempFileKept = false;
FileIdentity KeptTempFile;  // what "temp.zor" was when it was kept, open
// Progress lines that come after a held replacement's. They are printed
// once the replacements before them are in place: a failed commit ends the
// run, and what was printed must then end with that file.
std::string HeldOutput;
uint64_t HeldBytes = 0;
constexpr uint64_t MaxHeldBytes = uint64_t{64} << 20;

void PrintProgress(const std::string& path) {
  std::string line = "Compressing " + path + "\n";
  if (!Held.empty()) {
    HeldOutput += line;
    return;
  }
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

void ReleaseOutput(size_t end) {
  std::fwrite(HeldOutput.data(), 1, end, stdout);
  std::fflush(stdout);
  HeldOutput.erase(0, end);
}

bool IsHeld(const FileIdentity& source) {
  for (const HeldReplacement& held : Held)
    if (held.source == source) return true;
  return false;
}

// Once committed, a source's last reference is the stream it was read
// through: closing that frees its old blocks, out of the conversions' way.
void ReleaseHeld(bool committed) {
  for (HeldReplacement& held : Held) {
    if (!held.sourceFile) continue;
    if (committed) {
      CloseLater(held.sourceFile);
    } else {
      std::fclose(held.sourceFile);
    }
  }
  Held.clear();
  HeldBytes = 0;
}

}  // namespace

void CommitHeldConversions() {
  if (Held.empty()) return;
  // Every new file on disk first, then the renames, then the directories.
  std::vector<Replacement*> replacements;
  for (HeldReplacement& held : Held) replacements.push_back(&held.replacement);
  size_t failed = SyncReplacements(replacements.data(), replacements.size());
  size_t committed = 0;
  CommitStatus status = CommitStatus::Failed;
  for (; committed < failed; ++committed) {
    status = CommitReplacementChecked(Held[committed].replacement, false);
    if (status != CommitStatus::Committed) {
      failed = committed;
      break;
    }
  }
  SyncTargetDirectories(replacements.data(), committed);
  if (failed == Held.size()) {
    ReleaseHeld(true);
    ReleaseOutput(HeldOutput.size());
    return;
  }
  // As if the run had stopped at that file: the files after it are left as
  // they were, and nothing is printed past its progress line.
  for (size_t i = failed + 1; i < Held.size(); ++i) DiscardReplacement(Held[i].replacement);
  ReleaseOutput(Held[failed].outputEnd);
  HeldOutput.clear();
  if (status == CommitStatus::SourceChanged) FailConversion("source changed");
  HeldReplacement stopped = std::move(Held[failed]);
  Held.erase(Held.begin() + static_cast<std::ptrdiff_t>(failed));
  ReleaseHeld(false);
  OutputStream& temp = Buffers().temp;
  if (temp.file) CloseOutput(temp);
  StartOutput(temp, OpenTemporaryFile(TempFileName));
  FailThroughTempFile({nullptr, std::string(), stopped.path, stopped.sourceFile}, temp, true, nullptr);
}

void StopAfterCommits(const char* reason) {
  CommitHeldConversions();
  FailConversion(reason);
}

namespace {

enum class Attempt {
  Done,   // converted, skipped or held for its commit
  Retry,  // a new file could not be made or written while others wait: try again once they are in place
};

// "temp.zor" for the next conversion: the empty file that the last one left
// open, if the name still holds it, or else opened as found.
OutputStream* PrepareTempFile() {
  OutputStream& temp = Buffers().temp;
  if (TempFileKept && IsEmptyFileOfOneName(TempFileName, KeptTempFile)) {
    // As good as opened "wb" again.
    StartOutput(temp, temp.file);
  } else {
    if (TempFileKept) CloseOutput(temp);
    StartOutput(temp, OpenTemporaryFile(TempFileName));
    TempFileKept = false;
  }
  return temp.file ? &temp : nullptr;
}

// One attempt at converting a file. With mayRetry, a new file that can't be
// made or written beside the source ends the attempt instead of the run:
// files waiting beside their sources may be what fills the disk.
Attempt ConvertOnce(const SourceFile& source, bool mayRetry) {
  ConversionBuffers& buffers = Buffers();
  OpenFiles files;
  FileState state;
  files.source = OpenFileIn(*source.directory, source.name, state);
  if (!files.source) return Attempt::Done;

  FileIdentity tempId;
  const bool identified = state.known;
  const FileIdentity& sourceId = state.identity;
  // A source that is the temporary file itself would be emptied before it is read.
  if (identified && GetFileIdentity(TempFileName, tempId) && sourceId == tempId) return Attempt::Done;
  if (identified && IsHeld(sourceId)) {
    // Another name of a file converted a moment ago: it is read once its new contents are in place.
    std::fclose(files.source);
    files.source = nullptr;
    CommitHeldConversions();
    files.source = OpenFileIn(*source.directory, source.name, state);
    if (!files.source) return Attempt::Done;
  }

  // Where "temp.zor" can't be this program's own file, the file is skipped
  // as when "temp.zor" can't be opened.
  const bool reused = TempFileKept;
  OutputStream* temp = PrepareTempFile();
  TempFileKept = false;
  if (!temp) return Attempt::Done;
  files.temp = temp;

  // Another converter is overwriting it in place this moment.
  if (!HoldForReading(files.source)) StopAfterCommits("source changed");
  InputStream& in = buffers.source;
  AttachInput(in, files.source);
  uint32_t version;
  if (!ReadU32(in, version)) {
    // An error is no short file: the run stops where it can't read.
    if (!in.failed) return Attempt::Done;
    std::fclose(files.source);
    files.source = nullptr;
    FailThroughTempFile(source, *temp, false, "read fails");
  }
  if (static_cast<int32_t>(version) != Version2) return Attempt::Done;

  // The version-3 form goes straight into the new file beside the source that
  // replaces it; "temp.zor" is only written when the conversion fails.
  Replacement replacement;
  OutputStream& out = buffers.output;
  StartOutput(out, BeginReplacement(*source.directory, source.name, state, files.source, replacement));
  if (!out.file && mayRetry) return Attempt::Retry;
  if (!out.file) {
    std::fclose(files.source);
    files.source = nullptr;
    FailThroughTempFile(source, *temp, true, nullptr);
  }
  files.output = &out;
  files.replacement = &replacement;

  SampleTable& table = buffers.table;
  ConversionResult result = ConvertVersion2(in, static_cast<int64_t>(state.size), out, table);
  if (result.status == ConversionStatus::Converted && !FlushOutput(out, &buffers.written)) result = Fail("write fails");
  const uint64_t resultBytes = OutputPosition(out);
  if (result.status != ConversionStatus::Converted) {
    std::fclose(out.file);
    out.file = nullptr;
    DiscardReplacement(replacement);
    // A write that fails beside the source is a failed copy, unless "temp.zor" can't be written either.
    bool writeFailed = result.reason && std::strcmp(result.reason, "write fails") == 0;
    if (writeFailed && mayRetry) return Attempt::Retry;
    FailThroughTempFile(source, *temp, writeFailed, result.reason);
  }
  FILE* file = out.file;
  out.file = nullptr;
  if (!FinishReplacement(replacement, file)) {
    if (mayRetry) return Attempt::Retry;
    FailThroughTempFile(source, *temp, true, nullptr);
  }
  // A result converted a group of tracks at a time was checked as it was written.
  if (!result.verified && !VerifyResult(replacement, table)) {
    DiscardReplacement(replacement);
    FailThroughTempFile(source, *temp, false, "verify fails");
  }
  if (replacement.overwriteInPlace || MaxHeldReplacements <= 1) {
    // Closed first: it holds the file shared, and the overwrite needs it alone.
    std::fclose(files.source);
    files.source = nullptr;
    CommitHeldConversions();
    const CommitStatus status = CommitReplacementChecked(replacement);
    if (status == CommitStatus::SourceChanged) FailConversion("source changed");
    if (status != CommitStatus::Committed) FailThroughTempFile(source, *temp, true, nullptr);
  } else {
    // A source of unknown identity gets one that no file has.
    const FileIdentity held = identified ? sourceId : FileIdentity{~uint64_t{0}, ~uint64_t{0}};
    HeldReplacement entry;
    entry.replacement = replacement;
    replacement = Replacement();
    entry.sourceFile = files.source;
    files.source = nullptr;
    entry.path = source.path;
    entry.source = held;
    entry.outputEnd = HeldOutput.size();
    Held.push_back(std::move(entry));
    HeldBytes += resultBytes;
    if (Held.size() >= static_cast<size_t>(MaxHeldReplacements) || HeldBytes >= MaxHeldBytes) CommitHeldConversions();
  }
  // Left open, and empty, for the next conversion.
  TempFileKept = reused || GetOpenFileIdentity(temp->file, KeptTempFile);
  if (TempFileKept) files.temp = nullptr;
  return Attempt::Done;
}

}  // namespace

bool TemporaryFileKept() { return TempFileKept; }

void SettleTemporaryFile() {
  if (!TempFileKept) return;
  CloseOutput(Buffers().temp);
  // Only while it is still the empty file that this run left.
  RemoveTemporaryFile(TempFileName, KeptTempFile);
  TempFileKept = false;
}

void ConvertFile(const Directory& directory, const std::string& name, const std::string& path) {
  PrintProgress(path);
  const SourceFile source{&directory, name, path};
  // What the attempt counts is taken back if it has to be made again.
  const RunStatistics before = Statistics;
  if (ConvertOnce(source, !Held.empty()) == Attempt::Done) return;
  // The waiting files go in place first, which frees their old contents.
  Statistics = before;
  CommitHeldConversions();
  WaitForClosing();
  ConvertOnce(source, false);
}

void ConvertFile(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  std::string prefix = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  Directory directory;
  if (!OpenDirectory(prefix, directory)) {
    PrintProgress(path);
    return;
  }
  ConvertFile(directory, path.substr(slash == std::string::npos ? 0 : slash + 1), path);
  CloseDirectory(directory);
}
