// ZorInspect: data files of both versions made readable for people: a
// summary of each file, a check of a conversion against its source, and the
// values of one track as CSV or of one channel as an SVG plot.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <array>
#include <string>
#include <vector>

#include "convert/format/Decoder.h"
#include "convert/format/Format.h"
#include "convert/run/TreeWalk.h"
#include "platform/Platform.h"

// Which tracks' values a load keeps in memory; the rest are checked and counted only.
struct KeepTracks {
  bool all = false;
  int64_t only = -1;  // one track's index, or -1 for none
};

enum IntervalKind { DataKind = 0, CompressedKind = 1 };

// What one version-3 track block holds.
struct TrackSummary {
  uint64_t offset = 0;     // byte offset of its track block
  uint16_t wordCount = 0;  // the track block's count
  uint32_t intervals[2] = {0, 0};  // by IntervalKind
  uint64_t frames[2] = {0, 0};     // frames covered, by IntervalKind
};

struct LoadedTrack {
  uint32_t index = 0;
  DecodedTrack decoded;            // version 3
  std::vector<RawSample> samples;  // version 2, one per frame
};

struct DataFile {
  FileHeader header;
  uint64_t size = 0;         // bytes in the file
  uint64_t headerBytes = 0;  // bytes of the file header
  Version3Layout layout;     // version 3
  float tolerance = 0.0f;    // version 3: the one the converter works with for this shift
  std::vector<TrackSummary> trackSummaries;  // version 3, every track
  uint64_t ignoredBytes = 0;                 // version 2: bytes after the last sample
  std::vector<LoadedTrack> tracks;           // the kept tracks, in track order

  uint64_t Frames() const { return header.frameCount > 0 ? static_cast<uint64_t>(header.frameCount) : 0; }
  const LoadedTrack* Track(uint32_t index) const;
};

// Decodes a whole data file of either version of size bytes from in. Every
// count is checked against the bytes; on a fault, error names its offset.
// Safe on any bytes: nothing is allocated beyond what the bytes can fill.
bool DecodeDataFile(InputStream& in, uint64_t size, const KeepTracks& keep, DataFile& file, DecodeError& error);
// The same for a file; message is "PATH: byte N: what" on a fault, "PATH:
// cannot open: the system's reason" where it can't be opened, and "PATH:
// cannot read at byte N: the system's reason" where a read fails.
bool LoadDataFile(const std::string& path, const KeepTracks& keep, DataFile& file, std::string& message);
// Right after OpenFile(path, "rb") gave no stream: why, in the system's
// words, or what the name is where it is there and no regular file.
std::string WhyNotOpened(const std::string& path);
// Why a directory that a walk starts at can't be walked ("DIR: cannot open
// directory: No such file or directory"): missing, or not a directory. Empty
// otherwise, also where it can't be looked at, which the walk then tells as
// a directory that can't be listed. An empty path is the root.
std::string StartDirectoryProblem(const std::string& directory);

// Tracks first to end - 1 of a file decoded before with no track kept, in
// place of its kept tracks: only their bytes are read (a version-3 file from
// the track blocks' offsets the first decoding noted).
bool LoadTrackRange(const std::string& path, DataFile& file, uint32_t first, uint32_t end, std::string& message);

// A channel's value at a frame: decoded for version 3, as stored for version 2.
double ChannelValue(const DataFile& file, const LoadedTrack& track, uint64_t frame, int channel);
// The scale a channel's values are quantized with in a version-3 file.
float ChannelScale(const DataFile& file, int channel);

// Printable ASCII stays, except backslash and quote; every other byte becomes \xHH.
std::string EscapeName(const std::string& bytes);
const char* ChannelName(int channel);  // r0 r1 r2 r3 t0 t1 t2
// A channel given as 0 to 6 or by name; -1 when it is neither.
int ParseChannel(const std::string& text);
// Size of the version-2 form of a file with this header: header + T x F x 20.
uint64_t Version2Size(const FileHeader& header);

std::string SummaryText(const std::string& path, const DataFile& file);

enum ChannelKind { RotationKind = 0, TranslationKind = 1 };
ChannelKind KindOf(int channel);

// One decoded value against its sample, as the converter's own check holds
// it: the error, the bound, and whether it is within. The bound is not known
// where the sample is not a finite number.
struct ValueCheck {
  double error = 0.0;
  double bound = 0.0;
  bool within = true;
  bool boundKnown = true;
  bool oneStep = false;  // the usual truncation: see IsOneStepTruncation
};
ValueCheck CheckValue(int16_t quantized, float scale, float tolerance, float sample);
// The usual case of an error near its bound: the stored word is the sample
// times its channel's scale truncated toward zero, so the decoded value lies
// between zero and the sample, less than one step of 1 / scale from it.
bool IsOneStepTruncation(int16_t quantized, float scale, float sample);

// One value, or the worst among some values: the one whose error is the
// largest fraction of its bound (WorstRule).
struct WorstError {
  uint64_t values = 0;        // values looked at
  uint64_t unknownBound = 0;  // of them, those whose bound is not known
  double fraction = -1.0;     // error / bound; -1 while there is no value with a known bound
  double error = 0.0;
  double bound = 0.0;
  bool boundKnown = true;
  double original = 0.0;  // the sample
  double decoded = 0.0;   // what the stored word decodes to
  uint32_t track = 0;
  int channel = 0;
  uint64_t frame = 0;
  std::string trackName;  // raw bytes

  bool Known() const { return fraction >= 0.0; }
};

// The rule for the worst value of a file, which --compare and --compare-trees
// share: the largest fraction of its bound among the values whose bound is
// known, the first in file order (track, channel, frame) among equals. A value
// whose bound is not known is counted, never the worst.
void WorstRule(WorstError& worst, const ValueCheck& value, double original, double decoded, uint32_t track,
               int channel, uint64_t frame, const std::string& trackName);
// Adds the worst of later values (in file order) to the worst of earlier ones.
void MergeWorst(WorstError& into, const WorstError& later);
// One value as a WorstError of its own: the first beyond its bound, whatever its bound.
WorstError SingleValue(const ValueCheck& value, double original, double decoded, uint32_t track, int channel,
                       uint64_t frame, const std::string& trackName);

// One channel of a converted track against its original, value by value:
// the pass that --compare and --compare-trees share.
struct ChannelCheckResult {
  WorstError worst;
  WorstError unusual;      // the worst among the values that are not IsOneStepTruncation
  uint64_t beyond = 0;     // values beyond their bound
  WorstError firstBeyond;  // the first of them
};
// samples gets the channel's original values in single precision, as the converter reads them.
void CheckChannelValues(const DataFile& original, const LoadedTrack& source, const DataFile& converted,
                        const LoadedTrack& result, int channel, std::vector<float>& samples, ChannelCheckResult& values);

struct Comparison {
  WorstError overall[2];                                // by ChannelKind
  std::vector<std::array<WorstError, 2>> perTrack;      // [track][ChannelKind]
  uint64_t beyond = 0;                                  // values beyond their bound
  WorstError firstBeyond;                               // the first such, in file order
  bool namesDiffer = false;
};

// A fraction of a bound for people: "66.61%", "216.13%", "×2713"; "unknown" when it is not a number.
std::string FractionText(double fraction);
// An error and its bound as numbers that read apart: %.6g, or more digits
// where they would print alike.
void ErrorAndBoundText(double error, double bound, std::string& errorText, std::string& boundText, int digits = 6);
// The unit of a channel's values: "file units" for a translation; none for a
// rotation's components, which are those of a unit quaternion.
const char* ChannelUnit(int channel);
// "E of its bound B (P)" with units, or "E, bound unknown (the original is not a number)".
std::string ValueAgainstBound(const WorstError& value, int digits = 6);

// Checks every value of a version-3 conversion against its version-2 source
// with the converter's own bound. False, with message, when the files do not
// fit together (versions, counts); the result of the check is in comparison.
bool CompareFiles(const DataFile& original, const DataFile& converted, Comparison& comparison, std::string& message);
std::string ComparisonText(const std::string& originalPath, const DataFile& original, const std::string& convertedPath,
                           const DataFile& converted, const Comparison& comparison);

// Frames first to end - 1.
struct FrameRange {
  uint64_t first = 0;
  uint64_t end = 0;
};

// The track's seven channels frame by frame, with a header row; all frames, or those of range.
std::string CsvText(const DataFile& file, const LoadedTrack& track);
std::string CsvText(const DataFile& file, const LoadedTrack& track, const FrameRange& range);

struct PlotInput {
  std::string title;     // shortened in the middle of path where it is too wide
  std::string path;      // the plotted file's path, as the title starts
  std::string titleEnd;  // what follows the path in the title
  FrameRange frames;     // the frames shown; end 0: all
  const DataFile* file = nullptr;
  const LoadedTrack* track = nullptr;
  int channel = 0;
  std::string fileLabel;
  const DataFile* against = nullptr;  // the original, drawn beside the decoded values
  const LoadedTrack* againstTrack = nullptr;
  std::string againstLabel;
  // A plot inside a page: no namespace declaration and no marker (the page
  // has its own), and ids that start with idPrefix, unique in the page.
  bool inPage = false;
  std::string idPrefix;
};

// A line plot of one channel over the frames, compressed intervals shaded
// and each interval's kind in a strip below it; with the original, the
// differences below and the largest of them, against its bound, marked.
std::string SvgPlot(const PlotInput& plot);
// True when the file at path begins as the plots that SvgPlot makes: the only
// existing files that --svg writes over.
bool IsOwnPlot(const std::string& path);
// text shortened in the middle, with an ellipsis, to at most width pixels at
// fontSize in the plots' font (estimated); never cut inside a UTF-8 character.
std::string FitText(const std::string& text, double width, double fontSize);
double TextWidth(const std::string& text, double fontSize);

// --scan: one line per data file with what the converter would do with it,
// from the converter's own dry run (convert/run/DryRun.h), and one per directory
// it can't list, then the converter's report over the files that convert,
// then the totals; or all of it as one JSON document. Returns 0 when no file
// would fail and every directory was listed, 1 otherwise, 2 (with the
// problem on err) when DIR is missing or not a directory. Without a
// directory, the current one, as the converter without an argument.
struct ScanOptions {
  bool json = false;
  SampleLimits limits;  // the converter's own, unless a test makes them small
};
int ScanTree(const std::string& directory, bool hasDirectory, const ScanOptions& options, std::ostream& out,
             std::ostream& err);

// --compare-trees: every data file of the original tree against the file of
// the same relative path in the converted tree (inspect/TreeCheck.h). Returns
// 0 when nothing went wrong, 1 otherwise, 2 when a directory isn't one.
// onlyProblems leaves out the lines of the files that are ok or left alone.
int CompareTrees(const std::string& originalDirectory, const std::string& convertedDirectory, bool onlyProblems,
                 std::ostream& out, std::ostream& err);

// The whole program: returns its exit status (0 success, 1 a bad file or a
// failed comparison, 2 a usage error).
int RunInspect(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);
