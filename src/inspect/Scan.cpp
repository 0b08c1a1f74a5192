// ZorInspect --scan: the converter's own dry run over a tree (convert/run/DryRun.h),
// shown as text or as JSON. The walk, the per-file procedure, the
// conversion and its check are the converter's; this file only says what
// they found.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <system_error>

#include "convert/format/Decoder.h"
#include "convert/run/Report.h"
#include "convert/run/TreeWalk.h"
#include "convert/samples/SampleRules.h"
#include "convert/samples/StreamConverter.h"
#include "inspect/Inspect.h"
#include "inspect/Json.h"
#include "inspect/Text.h"
#include "platform/Platform.h"

namespace {

namespace fs = std::filesystem;

// An index past the header's tracks gives "?" for the name. The escaped name is a temporary whose
// characters last until the return statement has built its text, so the pointer to them must not
// be kept in a variable first.
std::string QuotedTrack(const FileHeader& header, uint64_t track) {
  return FormatText("track %llu \"%s\"", static_cast<unsigned long long>(track),
                    track < header.tracks.size() ? EscapeName(header.tracks[track].name).c_str() : "?");
}

// The first sample, in file order, that makes the conversion fail: a
// rotation the converter can't use, or a translation it can't carry. The
// converter names neither; the raw samples are read again for them.
std::string FindFailingSample(const std::string& path, bool rotation) {
  // A file that can't be opened gives an empty text, as does one in which no such sample turns up;
  // FailReason then leaves the reason as it was.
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
    // A frame count of zero or below reads no frame, where a plain cast would turn a negative one
    // into a huge number.
    const uint64_t frames = header.frameCount > 0 ? static_cast<uint64_t>(header.frameCount) : 0;
    const uint16_t tracks = static_cast<uint16_t>(header.tracks.size());
    // Without tracks a frame holds no samples, so the loop is left at once, however many frames
    // the header claims.
    for (uint64_t f = 0; f < frames && tracks > 0; ++f) {
      // Frames are decoded one after the other from the stream, so a frame that can't be read ends
      // the search; what was found before it is still reported.
      if (!DecodeVersion2Frame(decoder, tracks, samples)) break;
      for (uint16_t t = 0; t < tracks; ++t) {
        const RawSample& s = samples[t];
        if (rotation) {
          if (!RawRotationFails(s.rotation)) continue;
          // The text is built for the first hit alone; later hits only raise the count that the
          // end of the function reports.
          if (count++ == 0)
            found = FormatText("%s frame %llu, raw components (%d, %d, %d, %d)", QuotedTrack(header, t).c_str(),
                               static_cast<unsigned long long>(f), s.rotation[0], s.rotation[1], s.rotation[2],
                               s.rotation[3]);
        } else {
          // Each component counts by itself: a frame whose first and third translation are out of
          // range adds 2. The translation channels follow the rotation channels in the numbering,
          // hence the offset in the name.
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
  // With three hits the text ends in " (the first of 3)"; a single hit stands without a count.
  if (count > 1) found += FormatText(" (the first of %llu)", static_cast<unsigned long long>(count));
  return found;
}

// The words go into the text and into the JSON's "status", so a changed word changes what readers
// of the JSON must match. The "?" is left for a value outside the listed ones.
const char* StatusWord(DryRunStatus status) {
  switch (status) {
    case DryRunStatus::Convert: return "convert";
    case DryRunStatus::Skip: return "skip";
    case DryRunStatus::Fail: return "fail";
    case DryRunStatus::Unlisted: return "can't list";
    case DryRunStatus::Named: return "named";
  }
  return "?";
}

const char* HoldingWord(SampleHolding holding) {
  switch (holding) {
    case SampleHolding::Whole: return "decoded whole";
    case SampleHolding::Raw: return "held raw";
    case SampleHolding::Groups: return "by track groups";
  }
  return "?";
}

// Why a file fails: the dry run's reason, and for a sample that the
// converter can't take, which one.
std::string FailReason(const DryRunEntry& entry) {
  // Works on a copy of the reason. The file is read a second time only for the two failures that
  // come from a single sample; the flag tells FindFailingSample which of its two tests to apply.
  std::string reason = entry.reason;
  const bool rotation = entry.failure == Failure::UnusableRotation;
  if (rotation || entry.failure == Failure::TranslationOutOfRange) {
    const std::string where = FindFailingSample(entry.path, rotation);
    if (!where.empty()) reason += ": " + where;
  }
  return reason;
}

// The leading space is part of the text, so callers append it directly: 250 after 1000 gives "
// (25.0%)". With nothing before there is no ratio, and the text is empty.
std::string Percent(uint64_t after, uint64_t before) {
  return before > 0 ? FormatText(" (%.1f%%)", 100.0 * static_cast<double>(after) / static_cast<double>(before))
                    : std::string();
}

// The scan's facts, in walk order, and their totals.
struct ScanResult {
  std::vector<DryRunEntry> entries;  // each fail's reason with its sample
  uint64_t counts[3] = {0, 0, 0};    // convert, skip, fail: each file's own outcome
  uint64_t unlisted = 0;
  uint64_t bytes = 0;
  uint64_t bytesAfter = 0;
  // Where the run stops (the entry, its path and its failure's words), and
  // the data files after it, which it never gets to.
  size_t stop = NoStop;
  std::string stopPath;
  std::string stopReason;
  uint64_t notReached = 0;
  uint64_t leftAtVersion2 = 0;  // skipped at version 2: the run leaves them so
  // The report's, over the files that convert by their own outcomes; the
  // run prints it only where it stops nowhere.
  RunStatistics statistics;
  ReportFigures report;
  int exitStatus = 0;
};

// A failure's words in short: its reason line, or what it is where the run prints none.
std::string ShortReason(const DryRunEntry& entry) {
  const char* text = FailureText(entry.failure);
  return text ? text : entry.failure == Failure::UnusableRotation ? "unusable rotation" : entry.reason;
}

ScanResult Scan(const std::string& prefix, const SampleLimits& limits) {
  ScanResult result;
  DryRun run = DryRunTree(prefix, limits);
  result.entries = std::move(run.entries);
  result.stop = run.stop;
  if (result.stop != NoStop) {
    result.stopPath = result.entries[result.stop].path;
    result.stopReason = ShortReason(result.entries[result.stop]);
  }
  for (DryRunEntry& entry : result.entries) {
    if (entry.status == DryRunStatus::Unlisted) {
      ++result.unlisted;
      continue;
    }
    if (entry.notReached) ++result.notReached;
    if (entry.status == DryRunStatus::Fail) entry.reason = FailReason(entry);
    if (entry.status == DryRunStatus::Skip && entry.leftAtVersion2) ++result.leftAtVersion2;
    const int kind = entry.status == DryRunStatus::Convert ? 0 : entry.status == DryRunStatus::Fail ? 2 : 1;
    ++result.counts[kind];
    if (kind == 0) {
      result.bytes += entry.bytes;
      result.bytesAfter += entry.bytesAfter;
    }
  }
  result.statistics = run.statistics;
  result.report = ReportFiguresOf(run.statistics);
  // A safe gate: the run would stop nowhere, leave no version-2 file as it
  // is, and pass over no directory.
  const bool clean = result.stop == NoStop && result.counts[2] == 0 && result.leftAtVersion2 == 0 &&
                     result.unlisted == 0;
  result.exitStatus = clean ? 0 : 1;
  return result;
}

// What the run never gets to, in the words of a line.
std::string NotReachedText(const ScanResult& result) {
  return "not reached (the run stops at " + result.stopPath + ")";
}

std::string LineText(const DryRunEntry& entry, const ScanResult& result) {
  std::string line = entry.path + ": " + (entry.notReached ? NotReachedText(result) + "; " : "") +
                     StatusWord(entry.status);
  if (entry.status == DryRunStatus::Convert)
    return line + FormatText(", %u tracks, %lld frames, %llu bytes, %llu after", entry.tracks,
                             static_cast<long long>(entry.frames), static_cast<unsigned long long>(entry.bytes),
                             static_cast<unsigned long long>(entry.bytesAfter)) +
           Percent(entry.bytesAfter, entry.bytes);
  return line + (entry.status == DryRunStatus::Unlisted ? ": " : ", ") + entry.reason;
}

std::string Plural(uint64_t count, const char* one, const char* many) {
  return FormatText("%llu %s", static_cast<unsigned long long>(count), count == 1 ? one : many);
}

// Where the run stops, in words.
std::string StopText(const ScanResult& result) {
  return "the run stops at " + result.stopPath + " (" + result.stopReason + ")";
}

void PrintText(const ScanResult& result, std::ostream& out) {
  for (const DryRunEntry& entry : result.entries) out << LineText(entry, result) << "\n";
  // The report the converter prints after its run, which it doesn't where it stops.
  if (result.stop == NoStop) out << ReportText(result.report);
  const uint64_t files = result.counts[0] + result.counts[1] + result.counts[2];
  out << FormatText("\n%llu data file%s: %llu convert, %llu skip, %llu fail; %llu bytes to convert, %llu after",
                    static_cast<unsigned long long>(files), files == 1 ? "" : "s",
                    static_cast<unsigned long long>(result.counts[0]), static_cast<unsigned long long>(result.counts[1]),
                    static_cast<unsigned long long>(result.counts[2]), static_cast<unsigned long long>(result.bytes),
                    static_cast<unsigned long long>(result.bytesAfter))
      << Percent(result.bytesAfter, result.bytes);
  if (result.unlisted > 0)
    out << FormatText("; %llu director%s that can't be listed", static_cast<unsigned long long>(result.unlisted),
                      result.unlisted == 1 ? "y" : "ies");
  if (result.stop != NoStop)
    out << "; " << StopText(result) << ", " << Plural(result.notReached, "data file", "data files") << " not reached";
  if (result.leftAtVersion2 > 0)
    out << "; " << Plural(result.leftAtVersion2, "version-2 file", "version-2 files") << " left unconverted";
  out << "\n";
}

double Ratio(uint64_t after, uint64_t before) {
  return before > 0 ? static_cast<double>(after) / static_cast<double>(before) : NAN;
}

// The verdict's words: where the run stops and what would fail or be left
// as it is, or that nothing would.
std::string VerdictReason(const ScanResult& result) {
  std::string reason;
  auto add = [&reason](const std::string& part) { reason += (reason.empty() ? "" : ", ") + part; };
  if (result.stop != NoStop) add(StopText(result));
  if (result.notReached > 0) add(Plural(result.notReached, "data file not reached", "data files not reached"));
  if (result.counts[2] > 0) add(Plural(result.counts[2], "file would fail", "files would fail"));
  if (result.leftAtVersion2 > 0)
    add(Plural(result.leftAtVersion2, "version-2 file left unconverted", "version-2 files left unconverted"));
  if (result.unlisted > 0) add(Plural(result.unlisted, "directory can't be listed", "directories can't be listed"));
  if (reason.empty())
    reason = "nothing would fail: " + FormatText("%llu convert, %llu skip", static_cast<unsigned long long>(result.counts[0]),
                                                 static_cast<unsigned long long>(result.counts[1]));
  return reason;
}

// The members every file has in both documents (docs/json.md), then the scan's own.
std::string FileObject(const DryRunEntry& entry, size_t index, const ScanResult& result, const std::string& root) {
  const bool converts = entry.status == DryRunStatus::Convert;
  JsonObject object;
  object.AddText("path", RelativeTo(entry.path, root));
  object.AddText("status", StatusWord(entry.status));
  if (converts) {
    object.AddNull("reason");
    object.AddInteger("bytes", entry.bytes);
    object.AddInteger("bytesAfter", entry.bytesAfter);
    object.AddNumber("ratio", Ratio(entry.bytesAfter, entry.bytes));
    object.AddInteger("tracks", entry.tracks);
    object.AddSigned("frames", entry.frames);
    object.AddText("samples", HoldingWord(entry.holding));
  } else {
    object.AddText("reason", entry.reason);
    for (const char* key : {"bytes", "bytesAfter", "ratio", "tracks", "frames", "samples"}) object.AddNull(key);
  }
  object.AddBool("reached", !entry.notReached);
  object.AddBool("stopsRun", index == result.stop);
  object.AddBool("leftAtVersion2", entry.status == DryRunStatus::Skip && entry.leftAtVersion2);
  return object.End();
}

void PrintJson(const ScanResult& result, const std::string& root, std::ostream& out) {
  JsonObject roots;
  roots.AddText("scanned", root);
  std::vector<std::string> files, unlisted;
  for (size_t i = 0; i < result.entries.size(); ++i) {
    const DryRunEntry& entry = result.entries[i];
    if (entry.status != DryRunStatus::Unlisted) {
      files.push_back(FileObject(entry, i, result, root));
      continue;
    }
    JsonObject object;
    object.AddText("tree", "scanned");
    object.AddText("path", RelativeTo(entry.path, root));
    object.AddText("reason", entry.reason);
    object.AddBool("reached", !entry.notReached);
    unlisted.push_back(object.End());
  }
  JsonObject counts;
  counts.AddInteger("convert", result.counts[0]);
  counts.AddInteger("skip", result.counts[1]);
  counts.AddInteger("fail", result.counts[2]);
  JsonObject summary;
  summary.AddText("verdict", result.exitStatus == 0 ? "PASS" : "FAIL");
  summary.AddText("reason", VerdictReason(result));
  summary.AddInteger("exitStatus", static_cast<uint64_t>(result.exitStatus));
  summary.AddInteger("files", result.counts[0] + result.counts[1] + result.counts[2]);
  summary.Add("counts", counts.End());
  summary.AddInteger("unlisted", result.unlisted);
  summary.AddInteger("bytes", result.bytes);
  summary.AddInteger("bytesAfter", result.bytesAfter);
  summary.AddNumber("ratio", Ratio(result.bytesAfter, result.bytes));
  // The converter prints no report where it stops.
  summary.Add("report", result.stop == NoStop ? JsonReport(result.statistics, root) : std::string("null"));
  if (result.stop == NoStop) {
    summary.AddNull("stop");
  } else {
    JsonObject stop;
    stop.AddText("path", RelativeTo(result.stopPath, root));
    stop.AddText("reason", result.stopReason);
    summary.Add("stop", stop.End());
  }
  summary.AddInteger("notReached", result.notReached);
  summary.AddInteger("leftAtVersion2", result.leftAtVersion2);
  summary.Add("reportWithoutStops", JsonReport(result.statistics, root));
  out << FormatText("{\"schema\": %d, \"command\": \"scan\", \"roots\": ", JsonSchemaVersion) << roots.End()
      << ",\n\"files\": " << JsonLines(files) << ",\n\"unlisted\": " << JsonLines(unlisted)
      << ",\n\"summary\": " << summary.End() << "}\n";
}

}  // namespace

std::string StartDirectoryProblem(const std::string& directory) {
  std::error_code error;
  const fs::file_status status = fs::status(directory.empty() ? std::string("/") : directory, error);
  // Missing, or a name below a file: the system's reason comes with it.
  if (status.type() == fs::file_type::not_found)
    return directory + ": cannot open directory: " +
           (error ? error.message() : std::make_error_code(std::errc::no_such_file_or_directory).message());
  if (!error && !fs::is_directory(status))
    return directory + ": cannot open directory: " + std::make_error_code(std::errc::not_a_directory).message();
  return "";
}

int ScanTree(const std::string& directory, bool hasDirectory, const ScanOptions& options, std::ostream& out,
             std::ostream& err) {
  if (hasDirectory) {
    // The converter passes over such a start in silence; a scan says so.
    const std::string problem = StartDirectoryProblem(directory);
    if (!problem.empty()) {
      SayFailure(err, problem);
      return 2;
    }
  }
  const std::string root = StartPrefix(directory, hasDirectory);
  const ScanResult result = Scan(root, options.limits);
  if (options.json) {
    PrintJson(result, root, out);
  } else {
    PrintText(result, out);
  }
  return result.exitStatus;
}
