// ZorInspect --scan: the converter's own dry run over a tree (convert/DryRun.h),
// shown as text or as JSON. The walk, the per-file procedure, the
// conversion and its check are the converter's; this file only says what
// they found.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <system_error>

#include "convert/Decoder.h"
#include "convert/Report.h"
#include "convert/StreamConverter.h"
#include "convert/TreeWalk.h"
#include "inspect/Inspect.h"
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
  uint64_t counts[3] = {0, 0, 0};    // convert, skip, fail
  // Directories, not files: they are kept out of counts and out of the number of files that both
  // printers show.
  uint64_t unlisted = 0;
  // Both sums cover the converting files alone, so that their ratio compares the same files.
  uint64_t bytes = 0;
  uint64_t bytesAfter = 0;
  ReportFigures report;
};

// Runs the dry run, then goes once over its entries to complete the reasons and add up the totals.
// The entries are moved out of the run, which leaves its statistics in place for the report
// figures at the end.
ScanResult Scan(const std::string& prefix, const SampleLimits& limits) {
  ScanResult result;
  DryRun run = DryRunTree(prefix, limits);
  result.entries = std::move(run.entries);
  for (DryRunEntry& entry : result.entries) {
    if (entry.status == DryRunStatus::Unlisted) {
      ++result.unlisted;
      continue;
    }
    // The longer reason replaces the short one in the entry itself, so text and JSON show the
    // same.
    if (entry.status == DryRunStatus::Fail) entry.reason = FailReason(entry);
    // Whatever is neither convert nor fail counts as a skip. A Named entry does too, although its
    // own line says "named", so the skip total can exceed the lines that say "skip".
    const int kind = entry.status == DryRunStatus::Convert ? 0 : entry.status == DryRunStatus::Fail ? 2 : 1;
    ++result.counts[kind];
    if (kind == 0) {
      result.bytes += entry.bytes;
      result.bytesAfter += entry.bytesAfter;
    }
  }
  result.report = ReportFiguresOf(run.statistics);
  return result;
}

// A converting file reads like "a/b: convert, 20 tracks, 300 frames, 1000 bytes, 250 after
// (25.0%)"; the others end in their reason.
std::string LineText(const DryRunEntry& entry) {
  std::string line = entry.path + ": " + StatusWord(entry.status);
  if (entry.status == DryRunStatus::Convert)
    return line + FormatText(", %u tracks, %lld frames, %llu bytes, %llu after", entry.tracks,
                             static_cast<long long>(entry.frames), static_cast<unsigned long long>(entry.bytes),
                             static_cast<unsigned long long>(entry.bytesAfter)) +
           Percent(entry.bytesAfter, entry.bytes);
  return line + (entry.status == DryRunStatus::Unlisted ? ": " : ", ") + entry.reason;
}

void PrintText(const ScanResult& result, std::ostream& out) {
  for (const DryRunEntry& entry : result.entries) out << LineText(entry) << "\n";
  // The report the converter prints after a run over the files that convert.
  out << ReportText(result.report);
  // Unlisted directories are left out here and get their own clause, which appears only when there
  // are some.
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
  out << "\n";
}

std::string JsonNumber(uint64_t value) { return std::to_string(value); }

// The report's text of the value, which is a JSON number wherever it is finite.
std::string JsonFloat(float value) { return std::isfinite(value) ? FormatFloat(value) : "null"; }

// Writes one object with the files, the unlisted directories and the summary. The entries are gone
// through twice because each of the two arrays takes only its own kind.
void PrintJson(const ScanResult& result, std::ostream& out) {
  out << "{\"files\": [";
  // The separator gets its comma once an element is written, so passing over an entry leaves no
  // stray comma and an empty array stays valid.
  const char* separator = "\n  ";
  for (const DryRunEntry& entry : result.entries) {
    if (entry.status == DryRunStatus::Unlisted) continue;
    out << separator << "{\"path\": " << JsonBytesString(entry.path) << ", \"status\": \"" << StatusWord(entry.status)
        << "\"";
    if (entry.status == DryRunStatus::Convert) {
      out << ", \"tracks\": " << entry.tracks << ", \"frames\": " << entry.frames
          << ", \"bytes\": " << JsonNumber(entry.bytes) << ", \"bytesAfter\": " << JsonNumber(entry.bytesAfter)
          << ", \"samples\": \"" << HoldingWord(entry.holding) << "\"";
    } else {
      out << ", \"reason\": " << JsonBytesString(entry.reason);
    }
    out << "}";
    separator = ",\n  ";
  }
  out << "],\n \"unlisted\": [";
  // Back to the form without a comma, for the first element of the second array.
  separator = "\n  ";
  for (const DryRunEntry& entry : result.entries) {
    if (entry.status != DryRunStatus::Unlisted) continue;
    out << separator << "{\"path\": " << JsonBytesString(entry.path) << ", \"reason\": " << JsonBytesString(entry.reason) << "}";
    separator = ",\n  ";
  }
  const uint64_t files = result.counts[0] + result.counts[1] + result.counts[2];
  out << "],\n \"summary\": {\"files\": " << JsonNumber(files) << ", \"convert\": " << JsonNumber(result.counts[0])
      << ", \"skip\": " << JsonNumber(result.counts[1]) << ", \"fail\": " << JsonNumber(result.counts[2])
      << ", \"unlisted\": " << JsonNumber(result.unlisted) << ", \"bytes\": " << JsonNumber(result.bytes)
      << ", \"bytesAfter\": " << JsonNumber(result.bytesAfter) << ",\n  \"report\": ";
  const ReportFigures& r = result.report;
  // Without a due report its figures are not written; null tells a reader so, where zeros could be
  // taken for results.
  if (!r.due) {
    out << "null";
  } else {
    out << "{\"maxTrans\": " << JsonFloat(r.maxValue) << ", \"maxTransFile\": " << JsonBytesString(r.maxValueFile)
        << ", \"minTrans\": " << JsonFloat(r.minValue) << ", \"minTransFile\": " << JsonBytesString(r.minValueFile)
        << ",\n   \"compressedIntervals\": " << r.compressedIntervals << ", \"dataIntervals\": " << r.dataIntervals
        << ", \"totalIntervals\": " << r.totalIntervals
        << ",\n   \"averageCompressedFrames\": " << r.averageCompressedFrames
        << ", \"averageDataFrames\": " << r.averageDataFrames
        << ",\n   \"maxCompressedFrames\": " << r.maxCompressedFrames << ", \"maxDataFrames\": " << r.maxDataFrames
        << "}";
  }
  out << "}}\n";
}

}  // namespace

std::string JsonBytesString(const std::string& bytes) {
  std::string text = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      text += static_cast<char>(c);
    } else {
      // Control bytes, and every byte above ASCII as the character of that
      // number (Latin-1): any name survives, valid UTF-8 or not.
      text += FormatText("\\u%04x", c);
    }
  }
  return text + "\"";
}

// Returns 0 when no file fails and each directory could be listed, 1 when one of these is not so,
// and 2 when the start is no directory, in which case nothing is scanned. Skipped files don't
// change the result.
int ScanTree(const std::string& directory, bool hasDirectory, const ScanOptions& options, std::ostream& out,
             std::ostream& err) {
  if (hasDirectory) {
    // The converter passes over such a start in silence; a scan says so.
    std::error_code error;
    // A start given as an empty text is looked up as the root. The overload with an error code
    // reports trouble through it instead of throwing.
    const fs::file_status status = fs::status(directory.empty() ? std::string("/") : directory, error);
    // A missing path is told by the returned type, whatever the error code says. With another
    // error, such as a refused look-up, the start is not turned away here and goes on to the scan.
    const bool missing = status.type() == fs::file_type::not_found;
    if (missing || (!error && !fs::is_directory(status))) {
      err << "ZorInspect: " << directory << (missing ? ": no such directory\n" : ": not a directory\n");
      return 2;
    }
  }
  const ScanResult result = Scan(StartPrefix(directory, hasDirectory), options.limits);
  if (options.json) {
    PrintJson(result, out);
  } else {
    PrintText(result, out);
  }
  return result.counts[2] == 0 && result.unlisted == 0 ? 0 : 1;
}
