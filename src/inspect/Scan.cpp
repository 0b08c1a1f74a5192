// ZorInspect --scan: a dry run of the converter over a tree. The walk is the
// converter's, every version-2 file is converted in memory by the converter's
// own code and checked as the converter checks it, and nothing is written.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "convert/Decoder.h"
#include "convert/FileConverter.h"
#include "convert/RunStatistics.h"
#include "convert/Report.h"
#include "convert/StreamConverter.h"
#include "convert/TreeWalk.h"
#include "inspect/Inspect.h"
#include "inspect/Text.h"
#include "platform/Platform.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

bool Writable(const std::string& path) {
#ifdef _WIN32
  return _access(path.c_str(), 2) == 0;
#else
  return access(path.c_str(), W_OK) == 0;
#endif
}

bool IsTempName(const std::string& name) { return name == TempFileName; }

}  // namespace

// The converter's walk (driver/Walk.cpp) without its conversions: the same
// listing, order, name matching, cycle rule and prefix strings. A scan
// changes nothing, so each directory is listed once, where the converter
// lists it again after its conversions. The one place to change when the
// converter's walk changes.
void CollectWalk(const std::string& prefix, std::set<FileIdentity>& visited, std::vector<WalkedDirectory>& walked) {
  Directory opened;
  if (!OpenDirectory(prefix, opened)) return;
  FileIdentity identity, current;
  const bool identified = GetDirectoryIdentity(opened, identity);
  if (identified && !visited.insert(identity).second) {
    CloseDirectory(opened);
    return;
  }
  WalkedDirectory directory;
  directory.prefix = prefix;
  const bool currentKnown = GetFileIdentity(".", current);
  directory.isCurrent = identified && currentKnown && current == identity;
  directory.settlesTemporaryFile = !identified || !currentKnown || current == identity;
  std::vector<DirectoryEntry> entries;
  const ListingStatus status = ListDirectory(opened, entries);
  CloseDirectory(opened);
  directory.brokenOff = status == ListingStatus::BrokenOff;
  if (status == ListingStatus::Complete)
    for (const DirectoryEntry& entry : entries)
      if (MatchesDataFilePattern(entry.name)) directory.dataNames.push_back(entry.name);
  walked.push_back(directory);
  if (status != ListingStatus::Complete) return;
  for (const DirectoryEntry& entry : entries) {
    if (!entry.isDirectory || entry.name == "." || entry.name == "..") continue;
    CollectWalk(prefix + entry.name + "/", visited, walked);
  }
}

namespace {

// "temp.zor" in the working directory, as the converter finds it: it opens
// it for every file before reading the version, skips the file where it
// can't, keeps it empty between converted files and removes it before it
// lists the working directory.
struct TemporaryFile {
  std::string problem;  // why every file is skipped there; empty when it can be used
  bool exists = false;  // present at this point of the run
  bool users = true;    // still the file that was there before the run
  bool kept = false;    // kept after a converted file; removed before the working directory is listed
};

// Whether the converter's OpenFile(TempFileName, "wb") would work, and
// HoldsVersion2, without writing anything.
TemporaryFile FindTemporaryFile() {
  TemporaryFile temp;
  std::error_code error;
  const fs::file_status link = fs::symlink_status(TempFileName, error);
  temp.exists = !error && fs::exists(link);
  if (!temp.exists) {
    if (!Writable("."))
      temp.problem = "the working directory is not writable: temp.zor can't be made there (every file is skipped)";
    return temp;
  }
  FILE* file = OpenFile(TempFileName, "rb");
  if (file) {
    InputStream in;
    AttachInput(in, file);
    uint32_t version = 0;
    const bool holds = ReadU32(in, version) && static_cast<int32_t>(version) == Version2;
    std::fclose(file);
    if (holds) {
      temp.problem = "temp.zor in the working directory holds version-2 data (every file is skipped)";
      return temp;
    }
  }
  const fs::file_status target = fs::status(TempFileName, error);
  const bool device = !error && fs::is_character_file(target);
  const bool plain = fs::is_regular_file(link) && fs::hard_link_count(TempFileName, error) == 1 && !error;
  if (!(device || plain) || !Writable(TempFileName))
    temp.problem =
        "temp.zor in the working directory can't be written (a link, a file with other names, or read-only): every "
        "file is skipped";
  return temp;
}

struct ScanOutcome {
  ScanKind kind = ScanKind::Skip;
  std::string detail;
  uint64_t bytesBefore = 0;
  uint64_t bytesAfter = 0;
};

std::string QuotedTrack(const FileHeader& header, uint64_t track) {
  return FormatText("track %llu \"%s\"", static_cast<unsigned long long>(track),
                    track < header.tracks.size() ? EscapeName(header.tracks[track].name).c_str() : "?");
}

// The first sample, in file order, that makes the conversion fail: a
// rotation the converter can't use, or a translation it can't carry. The
// converter names neither; the raw samples are read again for them.
std::string FindFailingSample(const std::string& path, bool rotation) {
  FILE* file = OpenFile(path, "rb");
  if (!file) return std::string();
  InputStream in;
  AttachInput(in, file);
  Decoder decoder;
  decoder.in = &in;
  FileHeader header;
  std::string found;
  std::vector<RawSample> samples;
  uint64_t count = 0;
  if (DecodeFileHeader(decoder, header)) {
    const uint64_t frames = header.frameCount > 0 ? static_cast<uint64_t>(header.frameCount) : 0;
    const uint16_t tracks = static_cast<uint16_t>(header.tracks.size());
    for (uint64_t f = 0; f < frames && tracks > 0; ++f) {
      if (!DecodeVersion2Frame(decoder, tracks, samples)) break;
      for (uint16_t t = 0; t < tracks; ++t) {
        const RawSample& s = samples[t];
        if (rotation) {
          if (!RawRotationFails(s.rotation)) continue;
          if (count++ == 0)
            found = FormatText("%s frame %llu, raw components (%d, %d, %d, %d)", QuotedTrack(header, t).c_str(),
                               static_cast<unsigned long long>(f), s.rotation[0], s.rotation[1], s.rotation[2],
                               s.rotation[3]);
        } else {
          for (int c = 0; c < 3; ++c) {
            // A NaN is passed over by the converter too.
            if (!(std::fabs(s.translation[c]) >= TranslationLimit)) continue;
            if (count++ == 0)
              found = FormatText("%g at %s channel %s frame %llu", static_cast<double>(s.translation[c]),
                                 QuotedTrack(header, t).c_str(), ChannelName(RotationChannels + c),
                                 static_cast<unsigned long long>(f));
          }
        }
      }
    }
  }
  std::fclose(file);
  if (count > 1) found += FormatText(" (the first of %llu)", static_cast<unsigned long long>(count));
  return found;
}

struct Scanner {
  TemporaryFile temp;
  // Files that convert, by identity: reached again under another name (a
  // link), the converter finds them at version 3.
  std::map<FileIdentity, std::string> converted;
  SampleTable table;
  OutputStream out;
  InputStream in;
  InputStream check;

  ScanOutcome Scan(const WalkedDirectory& directory, const std::string& name);
  ScanOutcome Convert(const std::string& path, FILE* source);
};

ScanOutcome Skip(const std::string& why) { return {ScanKind::Skip, why, 0, 0}; }

ScanOutcome Scanner::Scan(const WalkedDirectory& directory, const std::string& name) {
  const std::string path = directory.prefix + name;
  if (directory.isCurrent && IsTempName(name) && !temp.users)
    return Skip("temp.zor in the working directory, the converter's own temporary file");
  FILE* source = OpenFile(path, "rb");
  if (!source) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (fs::is_directory(status)) return Skip("a directory, not a regular file");
    if (fs::exists(status)) return Skip("not a regular file");
    return Skip("can't be opened");
  }
  FileIdentity identity, tempIdentity;
  const bool identified = GetOpenFileIdentity(source, identity);
  if (identified && temp.exists && GetFileIdentity(TempFileName, tempIdentity) && identity == tempIdentity) {
    std::fclose(source);
    return Skip("temp.zor in the working directory, the converter's temporary file");
  }
  if (!temp.problem.empty()) {
    std::fclose(source);
    return Skip(temp.problem);
  }
  // The converter opens "temp.zor" here, and from now on it is the converter's.
  temp.exists = true;
  temp.users = false;
  temp.kept = false;
  if (identified) {
    auto earlier = converted.find(identity);
    if (earlier != converted.end()) {
      // Reached again under another name (a link): by then it is at version 3.
      std::fclose(source);
      return Skip("not version 2 by then (version 3): the same file as " + earlier->second);
    }
  }
  ScanOutcome outcome = Convert(path, source);
  std::fclose(source);
  if (outcome.kind == ScanKind::Convert) {
    temp.kept = true;
    if (identified) converted.emplace(identity, path);
  }
  return outcome;
}

ScanOutcome Scanner::Convert(const std::string& path, FILE* source) {
  const int64_t size = OpenFileSize(source);
  AttachInput(in, source);
  uint32_t version = 0;
  if (!ReadU32(in, version)) return Skip("not version 2: shorter than 4 bytes");
  if (version == 0)
    return Skip("not version 2 (version 0: an overwrite in place that was stopped; the converter puts the old "
                "contents back from a copy it made, or else says \"copy of old contents refused\" or \"missing\")");
  if (static_cast<int32_t>(version) != Version2)
    return Skip(FormatText("not version 2 (version %lld)", static_cast<long long>(static_cast<int32_t>(version))));
  // What the converter counts for this file, taken back if it fails.
  const RunStatistics before = Statistics;
  Statistics.currentFile = path;
  StartOutput(out, nullptr);
  ConversionResult result = ConvertVersion2(in, size, out, table);
  Failure failure = result.failure;
  if (result.status == ConversionStatus::Converted) {
    // The converter's own check of what it wrote.
    AttachInputView(check, out.buffer.data(), out.buffer.size());
    DecodeError error;
    if (!VerifyConversion(check, table, error)) {
      result.status = ConversionStatus::Failed;
      failure = Failure::VerifyFails;
    }
  }
  if (result.status != ConversionStatus::Converted) {
    Statistics = before;
    ScanOutcome outcome;
    outcome.kind = ScanKind::Fail;
    if (failure == Failure::UnusableRotation) {
      outcome.detail = "unusable rotation (the converter prints no reason line)";
      const std::string where = FindFailingSample(path, true);
      if (!where.empty()) outcome.detail += ": " + where;
    } else {
      outcome.detail = FailureText(failure);
      if (failure == Failure::TranslationOutOfRange) {
        const std::string where = FindFailingSample(path, false);
        if (!where.empty()) outcome.detail += ": " + where;
      }
    }
    return outcome;
  }
  ScanOutcome outcome;
  outcome.kind = ScanKind::Convert;
  outcome.bytesBefore = size >= 0 ? static_cast<uint64_t>(size) : 0;
  outcome.bytesAfter = out.buffer.size();
  outcome.detail = FormatText("%u tracks, %lld frames, %llu bytes, %llu after", table.trackCount,
                              static_cast<long long>(table.frameCount),
                              static_cast<unsigned long long>(outcome.bytesBefore),
                              static_cast<unsigned long long>(outcome.bytesAfter));
  if (outcome.bytesBefore > 0)
    outcome.detail += FormatText(" (%.1f%%)", 100.0 * static_cast<double>(outcome.bytesAfter) / outcome.bytesBefore);
  return outcome;
}

const char* KindText(ScanKind kind) {
  switch (kind) {
    case ScanKind::Convert: return "convert";
    case ScanKind::Skip: return "skip";
    case ScanKind::Fail: return "fail";
  }
  return "?";
}

}  // namespace

int ScanTree(const std::string& directory, bool hasDirectory, std::ostream& out) {
  const std::string prefix = StartPrefix(directory, hasDirectory);
  std::vector<WalkedDirectory> walked;
  std::set<FileIdentity> visited;
  CollectWalk(prefix, visited, walked);

  Scanner scanner;
  scanner.temp = FindTemporaryFile();
  uint64_t counts[3] = {0, 0, 0};
  uint64_t bytesBefore = 0, bytesAfter = 0;
  for (WalkedDirectory& walkedDirectory : walked) {
    if (walkedDirectory.settlesTemporaryFile && scanner.temp.kept) {
      scanner.temp.exists = false;
      scanner.temp.kept = false;
    }
    if (walkedDirectory.isCurrent && !scanner.temp.users) {
      // The working directory lists "temp.zor" as the converter leaves it at this point.
      std::vector<std::string>& names = walkedDirectory.dataNames;
      auto at = std::lower_bound(names.begin(), names.end(), std::string(TempFileName));
      const bool listed = at != names.end() && IsTempName(*at);
      if (scanner.temp.exists && !listed) names.insert(at, TempFileName);
      if (!scanner.temp.exists && listed) names.erase(at);
    }
    if (walkedDirectory.brokenOff) {
      // No file of it is known; the converter stops here.
      counts[static_cast<int>(ScanKind::Fail)] += 1;
      out << walkedDirectory.prefix << ": " << KindText(ScanKind::Fail)
          << ", read fails (the directory's listing broke off with an error)\n";
      out.flush();
    }
    for (const std::string& name : walkedDirectory.dataNames) {
      ScanOutcome outcome = scanner.Scan(walkedDirectory, name);
      counts[static_cast<int>(outcome.kind)] += 1;
      bytesBefore += outcome.bytesBefore;
      bytesAfter += outcome.bytesAfter;
      out << walkedDirectory.prefix << name << ": " << KindText(outcome.kind) << ", " << outcome.detail << "\n";
      out.flush();
    }
  }
  // The report the converter prints after a run over the files that convert.
  out << ReportText();
  const uint64_t files = counts[0] + counts[1] + counts[2];
  std::string total =
      FormatText("\n%llu data file%s: %llu convert, %llu skip, %llu fail", static_cast<unsigned long long>(files),
                 files == 1 ? "" : "s", static_cast<unsigned long long>(counts[0]),
                 static_cast<unsigned long long>(counts[1]), static_cast<unsigned long long>(counts[2]));
  total += FormatText("; %llu bytes to convert, %llu after", static_cast<unsigned long long>(bytesBefore),
                      static_cast<unsigned long long>(bytesAfter));
  if (bytesBefore > 0) total += FormatText(" (%.1f%%)", 100.0 * static_cast<double>(bytesAfter) / bytesBefore);
  out << total << "\n";
  return counts[static_cast<int>(ScanKind::Fail)] == 0 ? 0 : 1;
}
