// A converted tree checked against a copy of it made before the conversion:
// every pair of data files in one pass, with the totals of the whole tree.
// --compare-trees prints it, --json writes it as data and --report draws it,
// all three from the same facts.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "convert/search/RunStatistics.h"
#include "inspect/Inspect.h"
#include "inspect/Json.h"  // JsonNumber, for the page's data too

// What happened to one data file, in the words every output uses.
enum class PairStatus {
  Ok,            // converted, every value within its bound
  Beyond,        // converted, a value beyond its bound
  NotConverted,  // a version-2 original whose counterpart is still version 2
  LeftAlone,     // not version 2 in the original, and the same bytes on both sides
  Missing,       // on one side only
  Malformed,     // a version-2 original that can't be decoded
  Failed,        // the conversion can't be checked or went wrong (see docs/inspect.md)
  NotChecked,    // on one side only, the other side's directory of it can't be listed
  NotReached,    // not converted, and would convert: the run stopped at a file before it
};
constexpr int PairStatusCount = 9;
const char* StatusWord(PairStatus status);
// 0 for the most severe status, then up: the order the page's table sorts statuses in.
int StatusSeverity(PairStatus status);
// True for the statuses that make the check fail (exit status 1).
bool IsFailure(PairStatus status);

enum Side { OriginalSide = 0, ConvertedSide = 1 };

// The largest angle between an original rotation and its decoded one.
struct WorstAngle {
  double degrees = -1.0;  // -1 while there is no rotation
  uint32_t track = 0;
  uint64_t frame = 0;
  std::string trackName;
};

constexpr int FractionBins = 21;  // 20 of 5% each up to the bound, then beyond it
constexpr int MaxIntervalFrames = 127;

struct PairCheck {
  std::string relative;  // path relative to both trees, raw bytes
  PairStatus status = PairStatus::Failed;
  std::string detail;  // what the status word leaves out: why, versions, where
  // NotConverted: why the converter fails on the original, from its own
  // conversion of it in memory; empty when it converts.
  std::string converterFailure;
  int missingFrom = -1;  // Missing: the side that lacks it
  bool present[2] = {false, false};
  uint64_t size[2] = {0, 0};  // bytes, where present
  bool hasShape = false;      // tracks and frames known (from the original)
  uint64_t tracks = 0;
  uint64_t frames = 0;
  // Converted pairs (Ok, Beyond) only:
  bool compared = false;
  uint64_t intervals[2] = {0, 0};  // by IntervalKind
  uint64_t beyond = 0;             // values beyond their bound
  WorstError firstBeyond;          // the first of them, in file order
  WorstError worst[2];             // by ChannelKind
  // The worst value that is not the usual truncation by less than one step
  // (IsOneStepTruncation), and why, in words.
  WorstError unusual;
  std::string nearReason;
  WorstAngle angle;
  bool grew = false;  // larger than its original
  // With keepDetail: the worst fraction of each track's channels.
  std::vector<std::array<double, ChannelsPerTrack>> channelWorst;

  double WorstFraction() const;  // of both kinds; -1 when not compared
  int WorstKind() const;         // the ChannelKind of WorstFraction
};

struct UnlistedDirectory {
  int side = OriginalSide;
  std::string path;    // as the walk builds it
  std::string reason;  // "can't list: Permission denied"
};

// Names a stopped or failed run leaves: ".ZorConverter-*" and "temp.zor".
struct Leftover {
  int side = OriginalSide;
  std::string path;
  std::string what;
};

struct TreeCheck {
  std::string directories[2];  // as given
  std::vector<PairCheck> pairs;  // the original's walk order, then what only the converted tree has
  std::vector<UnlistedDirectory> unlisted;
  std::vector<Leftover> leftovers;

  uint64_t counts[PairStatusCount] = {};
  uint64_t missing[2] = {0, 0};  // by the side that lacks the file
  uint64_t grew = 0;
  uint64_t nearBound = 0;  // pairs within their bounds with an error above NearBound of its bound
  uint64_t bytes[2] = {0, 0};  // over the converted pairs
  // The converter's report over the converted pairs, recomputed in walk order.
  RunStatistics statistics;
  uint64_t intervalLengths[2][MaxIntervalFrames + 1] = {};  // [IntervalKind][frames]
  // The worst error of every file, track and channel, by 5% of its bound.
  uint64_t fractionHistogram[FractionBins] = {};
  WorstError worst[2];  // the tree's, by ChannelKind
  std::string worstPath[2];
  WorstAngle angle;
  std::string anglePath;
};

// Above this fraction of its bound an error is listed as one to look at.
constexpr double NearBound = 0.95;

// Checks every pair of data files of the two trees. False, with problem, when
// one of them is not a directory, or when the two seem given the wrong way
// round (every original at version 3 and every converted file at version 2):
// usage errors. keepDetail keeps each pair's channelWorst; with progress,
// how far the check is goes there from time to time. A pair's tracks are read
// a group at a time, as many as make pairBudget bytes of samples of both
// sides (at least one track); a test makes it small, for the same result.
constexpr uint64_t PairMemoryBudget = uint64_t{96} << 20;
bool CheckTrees(const std::string& originalDirectory, const std::string& convertedDirectory, bool keepDetail,
                TreeCheck& check, std::string& problem, std::ostream* progress = nullptr,
                uint64_t pairBudget = PairMemoryBudget);
// CheckTrees for a command: the problem, where there is one, goes to err as
// the program's message.
bool CheckTreesOrSay(const std::string& originalDirectory, const std::string& convertedDirectory, TreeCheck& check,
                     std::ostream& err);
// One pair, as CheckTrees checks it, a group of tracks at a time.
PairCheck CheckPair(const std::string& originalPath, const std::string& convertedPath, const std::string& relative,
                    bool keepDetail);
// The path of a pair's file on one side, as the walk builds it.
std::string SidePath(const TreeCheck& check, int side, const std::string& relative);

// 0 when nothing went wrong, 1 otherwise: the exit status of every output.
int TreeExitStatus(const TreeCheck& check);
// "PASS" or "FAIL".
const char* VerdictWord(const TreeCheck& check);
// Why, in words: "2 files beyond their bounds, 1 missing, 3 not converted";
// for a pass, what was checked.
std::string VerdictReason(const TreeCheck& check);
// The converter's report text over the converted pairs (empty when it prints none).
std::string RecomputedReport(const TreeCheck& check);

// r3 (rotation w), t0 (translation x), ...
std::string ChannelLongName(int channel);
// The angle in degrees between two rotations given as quaternions, either
// sign; -1 when either has no length.
double RotationAngleDegrees(const double a[4], const double b[4]);

// Text of raw bytes as every output shows it: UTF-8 kept, a backslash
// doubled, control characters and bytes that are not UTF-8 as \xHH. It is
// valid UTF-8 and the bytes can be read back from it.
std::string ShownText(const std::string& bytes);
// ShownText for HTML and XML, the special characters escaped.
std::string HtmlText(const std::string& bytes);
// Text that is already valid UTF-8 (ShownText's, or the program's own) for
// HTML and XML: only the special characters escaped.
std::string MarkupText(const std::string& shown);

struct ReportOptions {
  uint64_t worst = 20;  // files with plots, worst first
  std::string date;     // shown when not empty
};

// onlyProblems: the lines of the files whose status fails the check, and none of the others.
std::string CompareTreesText(const TreeCheck& check, bool onlyProblems = false);
std::string TreeJson(const TreeCheck& check);
std::string TreeReportHtml(const TreeCheck& check, const ReportOptions& options);
// True when the file at path begins as the reports that TreeReportHtml makes:
// the only existing files that --report writes over.
bool IsOwnReport(const std::string& path);

// The scales of the plots: a step of 1, 2 or 5 times a power of ten that
// gives about count ticks over span (whole: at least 1), the ticks between
// low and high, and a tick's label with as many decimals as the step needs.
double TickStep(double span, int count, bool whole);
std::vector<double> Ticks(double low, double high, double step);
std::string TickLabel(double value, double step);
// A small plot of one channel for a page: the original under the decoded
// values, compressed intervals shaded, the largest error against its bound
// ringed, in width x height pixels.
std::string SmallSvgPlot(const PlotInput& plot, double width, double height);

// The commands: --json --compare-trees prints the JSON document; --report
// writes the page to path and prints one line. Both return the check's exit
// status, 2 (with the problem on err) for a directory that isn't one, and 1
// for a page that can't be written.
int JsonCompareTrees(const std::string& originalDirectory, const std::string& convertedDirectory, std::ostream& out,
                     std::ostream& err);
// Why --report may not write to path, or empty when it may: a *.zor name,
// or an existing file that is not a report of its own.
std::string ReportPathProblem(const std::string& path);
int WriteTreeReport(const std::string& path, const std::string& originalDirectory,
                    const std::string& convertedDirectory, const ReportOptions& options, std::ostream& out,
                    std::ostream& err);
// Today's date in UTC, as YYYY-MM-DD.
std::string TodayText();
