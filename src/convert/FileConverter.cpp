#include "convert/FileConverter.h"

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
bool VerifyResult(const std::string& path, const SampleTable& table) {
  ConversionBuffers& buffers = Buffers();
  InputStream& in = buffers.check;
  FILE* file = nullptr;
  if (!buffers.written.empty()) {
    AttachInputView(in, buffers.written.data(), buffers.written.size());
  } else {
    file = OpenFile(path, "rb");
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

// This program only ever leaves "temp.zor" empty or with version-3 output; one
// that holds version-2 data is the user's, and is never emptied.
bool HoldsVersion2(const char* path) {
  FILE* file = OpenFile(path, "rb");
  if (!file) return false;
  uint8_t bytes[4];
  bool found = std::fread(bytes, 1, sizeof bytes, file) == sizeof bytes &&
               static_cast<int32_t>(LoadU32(bytes)) == Version2;
  std::fclose(file);
  return found;
}

ConversionResult Fail(const char* reason) { return {ConversionStatus::Failed, reason}; }

}  // namespace

namespace {

// Ends the run at path as it would have ended there had every earlier file
// been committed at once: those files are put in place first. Then path is
// converted again, this time into "temp.zor", so that it holds what the
// conversion writes there: the whole version-3 form, or what was written
// before a failure. The run ends with that conversion's own failure if it
// meets one, otherwise with the failure that came after it.
[[noreturn]] void FailThroughTempFile(const std::string& path, OutputStream& temp, bool copyFails,
                                      const char* reason) {
  CommitHeldConversions();
  ConversionResult result{ConversionStatus::Converted, nullptr};
  FILE* source = temp.file ? OpenFile(path, "rb") : nullptr;
  if (source) {
    InputStream& in = Buffers().source;
    AttachInput(in, source);
    result = ConvertStream(in, OpenFileSize(source), temp, Buffers().table);
    std::fclose(source);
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
  std::string sourcePath;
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

}  // namespace

void CommitHeldConversions() {
  if (Held.empty()) return;
  // Every new file on disk first, then the renames, then the directories.
  std::vector<Replacement*> replacements;
  for (HeldReplacement& held : Held) replacements.push_back(&held.replacement);
  size_t failed = SyncReplacements(replacements.data(), replacements.size());
  size_t committed = 0;
  for (; committed < failed; ++committed) {
    if (!CommitReplacement(Held[committed].replacement, false)) {
      failed = committed;
      break;
    }
  }
  SyncTargetDirectories(replacements.data(), committed);
  if (failed == Held.size()) {
    Held.clear();
    HeldBytes = 0;
    ReleaseOutput(HeldOutput.size());
    return;
  }
  // As if the run had stopped at that file: the files after it are left as
  // they were, and nothing is printed past its progress line.
  for (size_t i = failed + 1; i < Held.size(); ++i) DiscardReplacement(Held[i].replacement);
  const std::string sourcePath = Held[failed].sourcePath;
  ReleaseOutput(Held[failed].outputEnd);
  Held.clear();
  HeldOutput.clear();
  OutputStream& temp = Buffers().temp;
  if (temp.file) CloseOutput(temp);
  StartOutput(temp, OpenFile(TempFileName, "wb"));
  FailThroughTempFile(sourcePath, temp, true, nullptr);
}

namespace {

// One attempt at converting path. With mayRetry, a new file that can't be
// made or written beside the source ends the attempt (false) instead of the
// run: files waiting beside their sources may be what fills the disk.
bool ConvertOnce(const std::string& path, bool mayRetry) {
  ConversionBuffers& buffers = Buffers();
  OpenFiles files;
  files.source = OpenFile(path, "rb");
  if (!files.source) return true;

  FileIdentity sourceId, tempId;
  const bool identified = GetOpenFileIdentity(files.source, sourceId);
  // A source that is the temporary file itself would be emptied before it is read.
  if (identified && GetFileIdentity(TempFileName, tempId) && sourceId == tempId) return true;
  if (identified && IsHeld(sourceId)) {
    // Another name of a file converted a moment ago: it is read once its new contents are in place.
    std::fclose(files.source);
    files.source = nullptr;
    CommitHeldConversions();
    files.source = OpenFile(path, "rb");
    if (!files.source) return true;
  }

  OutputStream& temp = buffers.temp;
  bool reused = false;
  if (!TempFileKept || !IsEmptyFileOfOneName(TempFileName, KeptTempFile)) {
    // No longer the file that was kept: it is treated as it is found.
    if (TempFileKept) CloseOutput(temp);
    // Where "temp.zor" can't be this program's own file, the file is skipped as
    // when "temp.zor" can't be opened.
    if (HoldsVersion2(TempFileName)) return true;
    StartOutput(temp, OpenFile(TempFileName, "wb"));
  } else {
    // Still the empty file that the last conversion left open: as good as opened "wb" again.
    StartOutput(temp, temp.file);
    reused = true;
  }
  TempFileKept = false;
  if (!temp.file) return true;
  files.temp = &temp;

  InputStream& in = buffers.source;
  AttachInput(in, files.source);
  uint32_t version;
  if (!ReadU32(in, version) || static_cast<int32_t>(version) != Version2) return true;

  // The version-3 form goes straight into the new file beside the source that
  // replaces it; "temp.zor" is only written when the conversion fails.
  Replacement replacement;
  OutputStream& out = buffers.output;
  StartOutput(out, BeginReplacement(path, replacement));
  if (!out.file && mayRetry) return false;
  if (!out.file) {
    std::fclose(files.source);
    files.source = nullptr;
    FailThroughTempFile(path, temp, true, nullptr);
  }
  files.output = &out;
  files.replacement = &replacement;

  SampleTable& table = buffers.table;
  ConversionResult result = ConvertVersion2(in, OpenFileSize(files.source), out, table);
  std::fclose(files.source);
  files.source = nullptr;
  if (result.status == ConversionStatus::Converted && !FlushOutput(out, &buffers.written)) result = Fail("write fails");
  const uint64_t resultBytes = OutputPosition(out);
  if (result.status != ConversionStatus::Converted) {
    std::fclose(out.file);
    out.file = nullptr;
    DiscardReplacement(replacement);
    // A write that fails beside the source is a failed copy, unless "temp.zor" can't be written either.
    bool writeFailed = result.reason && std::strcmp(result.reason, "write fails") == 0;
    if (writeFailed && mayRetry) return false;
    FailThroughTempFile(path, temp, writeFailed, result.reason);
  }
  FILE* file = out.file;
  out.file = nullptr;
  if (!FinishReplacement(replacement, file)) {
    if (mayRetry) return false;
    FailThroughTempFile(path, temp, true, nullptr);
  }
  if (!VerifyResult(replacement.newPath, table)) {
    DiscardReplacement(replacement);
    FailThroughTempFile(path, temp, false, "verify fails");
  }
  if (replacement.overwriteInPlace || MaxHeldReplacements <= 1) {
    CommitHeldConversions();
    if (!CommitReplacement(replacement)) FailThroughTempFile(path, temp, true, nullptr);
  } else {
    // A source of unknown identity gets one that no file has.
    const FileIdentity held = identified ? sourceId : FileIdentity{~uint64_t{0}, ~uint64_t{0}};
    Held.push_back({replacement, path, held, HeldOutput.size()});
    HeldBytes += resultBytes;
    if (Held.size() >= static_cast<size_t>(MaxHeldReplacements) || HeldBytes >= MaxHeldBytes) CommitHeldConversions();
  }
  // Left open, and empty, for the next conversion.
  TempFileKept = reused || GetOpenFileIdentity(temp.file, KeptTempFile);
  if (TempFileKept) files.temp = nullptr;
  return true;
}

}  // namespace

bool TemporaryFileKept() { return TempFileKept; }

void SettleTemporaryFile() {
  if (!TempFileKept) return;
  CloseOutput(Buffers().temp);
  RemoveFile(TempFileName);
  TempFileKept = false;
}

void ConvertFile(const std::string& path) {
  PrintProgress(path);
  // What the attempt counts is taken back if it has to be made again.
  const RunStatistics before = Statistics;
  if (ConvertOnce(path, !Held.empty())) return;
  // The waiting files go in place first, which frees their old contents.
  Statistics = before;
  CommitHeldConversions();
  ConvertOnce(path, false);
}
