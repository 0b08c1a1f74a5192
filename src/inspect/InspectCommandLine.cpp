/*
 * Turns the program's arguments into one Options value, refuses combinations that don't belong
 * together, and runs the one mode that is left, or a summary of each file when no mode is given.
 * ParseOptions does all checks that need no file, so the mode functions index options.files and
 * use the track and channel without testing them again. Each mode writes its result to out and its
 * problems to err, and its return value becomes the exit status. The CSV and plot modes share the
 * steps that load a single track and settle the frame range. A plot's output path is examined
 * before any data is loaded, and the plot is built whole in memory before it is written.
 */
#include <cstdlib>
#include <filesystem>
#include <ostream>

#include "convert/format/ProgramNames.h"
#include "inspect/Inspect.h"
#include "inspect/Text.h"
#include "inspect/TreeCheck.h"
#include "platform/OutputFile.h"
#include "platform/Platform.h"

namespace {

// These three values are promised under "Exit status" in UsageText, so a change here has to be
// made there as well.
constexpr int ExitSuccess = 0;
constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

// Repeats facts that are kept elsewhere: the default of 20 files is Options::worst, the limits of
// N come from ParseTrack, and the channel names from ParseChannel. They have to be changed
// together.
const char* const UsageText =
    "usage: ZorInspect FILE...\n"
    "       ZorInspect --compare ORIGINAL CONVERTED\n"
    "       ZorInspect --scan [--json] [DIR]\n"
    "       ZorInspect --compare-trees [--only-problems] ORIGINAL_DIR CONVERTED_DIR\n"
    "       ZorInspect --json --compare-trees ORIGINAL_DIR CONVERTED_DIR\n"
    "       ZorInspect --report OUT.html ORIGINAL_DIR CONVERTED_DIR [--worst N] [--date]\n"
    "       ZorInspect --csv FILE --track N [--frames A-B]\n"
    "       ZorInspect --svg OUT.svg FILE --track N --channel C [--against ORIGINAL]\n"
    "                  [--frames A-B]\n"
    "       ZorInspect --help | --version\n"
    "\n"
    "  FILE...          version, tracks and frames of each data file; for version 3\n"
    "                   also the translation shift, scale and tolerance, and per\n"
    "                   track the words and intervals used, and the size against\n"
    "                   version 2\n"
    "  --compare        the worst error of a version-3 conversion against its\n"
    "                   version-2 original (the largest fraction of the bound the\n"
    "                   converter holds it to), per channel kind and per track\n"
    "  --scan           a dry run: walks DIR as \"ZorConverter DIR\" would (without\n"
    "                   DIR, the current directory), converts each version-2 file in\n"
    "                   memory and writes nothing; one line per data file (convert,\n"
    "                   skip or fail, and why) and per directory it can't list, then\n"
    "                   the converter's report over the files that convert, then the\n"
    "                   totals; with --json, all of it as one JSON document\n"
    "  --compare-trees  --compare on each data file of ORIGINAL_DIR (a copy made\n"
    "                   before the conversion) and the file of the same relative path\n"
    "                   in CONVERTED_DIR; one line per data file (ok, beyond,\n"
    "                   not-converted, not-reached, left-alone, missing, malformed,\n"
    "                   failed or not-checked), then the converter's report\n"
    "                   recomputed and a summary; --only-problems leaves out the\n"
    "                   lines of files that are ok or left alone; with --json, the\n"
    "                   same facts as one JSON document\n"
    "  --report         the check of --compare-trees as one self-contained HTML\n"
    "                   page: the verdict, the totals, the problems, a table of\n"
    "                   every file, and plots of the N worst files (default 20)\n"
    "                   and of the problem files; --date puts today's date on it.\n"
    "                   OUT.html must be new or a report that ZorInspect wrote,\n"
    "                   and never a *.zor name\n"
    "  --csv            the values of track N's seven channels, one frame a line\n"
    "  --svg            a plot of channel C of track N, compressed intervals shaded\n"
    "                   and each interval's kind in a strip below; with --against,\n"
    "                   the original beside it and the differences from it below.\n"
    "                   OUT.svg must be new or a plot that ZorInspect wrote, and\n"
    "                   never a *.zor name\n"
    "  --frames A-B     only frames A to B (both included)\n"
    "  N counts from 0; C is 0 to 6 or one of r0 r1 r2 r3 t0 t1 t2.\n"
    "\n"
    "Exit status: 0 done (and every value within its bound, no file that would\n"
    "fail, no file missing), 1 a file that can't be read or is malformed, a value\n"
    "beyond its bound, a file that the converter would fail on or a directory it\n"
    "can't list (--scan), a file missing from one tree, any other status but ok\n"
    "and left-alone, a directory that can't be listed or a leftover of a run\n"
    "(--compare-trees, --report), 2 a usage error or a directory argument that is\n"
    "missing or not a directory.\n";

// Filled by ParseOptions alone and read-only afterwards. An option whose value has no spare "not
// given" state has a flag of its own, such as hasFrames; the others use a default that no valid
// argument can produce.
struct Options {
  bool help = false;
  bool version = false;
  bool compare = false;
  bool scan = false;
  bool compareTrees = false;
  // Needed because 0-0 is a valid range, so the two numbers can't show whether --frames was given.
  bool hasFrames = false;
  uint64_t firstFrame = 0;
  uint64_t lastFrame = 0;
  bool csv = false;
  bool svg = false;
  std::string svgPath;
  std::string against;
  // Kept apart from the path, since an empty argument after --against is accepted as its value.
  bool hasAgainst = false;
  // -1 means not given. ParseTrack yields 0 or more, so a value of at least 0 also shows that
  // --track came before; channel works the same way.
  int64_t track = -1;
  int channel = -1;
  std::vector<std::string> files;
  // --json, --report and what goes with them.
  bool json = false;
  bool report = false;
  std::string reportPath;
  bool hasWorst = false;
  // Holds the default until --worst replaces it. 0 is accepted as well, so hasWorst, not this
  // number, tells whether the option was given.
  uint64_t worst = 20;
  bool date = false;
  bool onlyProblems = false;
};

// A short local name for SayUsageError, so that a mode can report a problem and return the status
// in one statement.
int Usage(std::ostream& err, const std::string& problem) { return SayUsageError(err, problem); }

// Accepts plain decimal digits only, with no sign or space. The limit of five characters keeps the
// sum at 99999 or less before the range test, and also refuses longer forms with leading zeros:
// "00012" is 12, "000012" is refused. track is set only on success. --worst uses this too, for its
// number of files.
bool ParseTrack(const std::string& text, int64_t& track) {
  if (text.empty() || text.size() > 5) return false;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65534) return false;
  track = value;
  return true;
}

// "A-B" with A <= B.
bool ParseFrames(const std::string& text, uint64_t& first, uint64_t& last) {
  // Splits at the first dash: "10-20" gives 10 and 20. "-5" fails on its empty first half, and
  // "1-2-3" fails because the second half, "2-3", holds a character that is no digit.
  const size_t dash = text.find('-');
  if (dash == std::string::npos) return false;
  auto number = [](const std::string& digits, uint64_t& value) {
    // Ten digits make at most 9999999999, which fits in 64 bits, so the sum below can't overflow.
    if (digits.empty() || digits.size() > 10) return false;
    value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  // A failure may leave first or last already changed; ParseOptions then returns a problem and its
  // caller doesn't go on to use the options.
  return number(text.substr(0, dash), first) && number(text.substr(dash + 1), last) && first <= last;
}

// Reads the options; an empty string when they make sense together, the problem otherwise.
std::string ParseOptions(const std::vector<std::string>& arguments, Options& options) {
  // Set by "--": every argument after it is a file, which is how a name that starts with a dash
  // can be given.
  bool onlyFiles = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    // Takes the next argument as an option's value and moves the loop's own index past it, so it
    // isn't read again as an option or a file. It is taken whatever it looks like: in "--svg
    // --csv", the plot's path is "--csv".
    auto value = [&](std::string& into) {
      if (i + 1 >= arguments.size()) return false;
      into = arguments[++i];
      return true;
    };
    // An empty argument and a lone "-" count as files, not as options.
    if (onlyFiles || a.empty() || a[0] != '-' || a == "-") {
      options.files.push_back(a);
    } else if (a == "--") {
      onlyFiles = true;
    } else if (a == "-h" || a == "--help") {
      options.help = true;
    } else if (a == "--version") {
      options.version = true;
    } else if (a == "--compare") {
      options.compare = true;
    } else if (a == "--scan") {
      options.scan = true;
    } else if (a == "--compare-trees") {
      options.compareTrees = true;
    } else if (a == "--json") {
      options.json = true;
    } else if (a == "--report") {
      // An option that takes a value may be given once; the repeat is refused before a second
      // value is read. Plain switches such as --csv may be repeated without effect.
      if (options.report || !value(options.reportPath)) return "--report needs the path of the page to write";
      options.report = true;
    } else if (a == "--worst") {
      std::string text;
      int64_t worst = -1;
      // Parsed into a signed local first because ParseTrack works on int64_t; after success it is
      // 0 to 65534, so the cast below loses nothing.
      if (options.hasWorst || !value(text) || !ParseTrack(text, worst))
        return "--worst needs one number of files from 0 to 65534";
      options.worst = static_cast<uint64_t>(worst);
      options.hasWorst = true;
    } else if (a == "--date") {
      options.date = true;
    } else if (a == "--only-problems") {
      options.onlyProblems = true;
    } else if (a == "--frames") {
      std::string text;
      if (options.hasFrames || !value(text) || !ParseFrames(text, options.firstFrame, options.lastFrame))
        return "--frames needs one range A-B of frame numbers, A at most B";
      options.hasFrames = true;
    } else if (a == "--csv") {
      options.csv = true;
    } else if (a == "--svg") {
      if (options.svg || !value(options.svgPath)) return "--svg needs the path of the plot to write";
      options.svg = true;
    } else if (a == "--against") {
      if (options.hasAgainst || !value(options.against)) return "--against needs the original file";
      options.hasAgainst = true;
    } else if (a == "--track") {
      std::string text;
      if (options.track >= 0 || !value(text) || !ParseTrack(text, options.track))
        return "--track needs one track number from 0 to 65534";
    } else if (a == "--channel") {
      std::string text;
      // The assignment inside the condition is intended: ParseChannel returns -1 for a text that
      // is no channel, and that ends the parsing here.
      if (options.channel >= 0 || !value(text) || (options.channel = ParseChannel(text)) < 0)
        return "--channel needs one channel: 0 to 6 or r0 r1 r2 r3 t0 t1 t2";
    } else {
      return "unknown option " + a;
    }
  }
  // Help and version skip the checks of combinations, so "--help --csv" prints the help. An
  // unknown option or a bad value has already returned above, even beside --help.
  if (options.help || options.version) return "";
  // Each bool adds 0 or 1, so the sum is the number of modes asked for. 0 is valid and means the
  // summaries.
  int modes = options.compare + options.csv + options.svg + options.scan + options.compareTrees + options.report;
  if (modes > 1) return "choose one of --compare, --scan, --compare-trees, --report, --csv and --svg";
  if (options.json && !options.compareTrees && !options.scan) return "--json goes with --scan or --compare-trees";
  if (!options.report && (options.hasWorst || options.date)) return "--worst and --date go with --report";
  if (options.onlyProblems && (!options.compareTrees || options.json))
    return "--only-problems goes with --compare-trees (its text)";
  if (options.report && options.files.size() != 2)
    return "--report needs two directories: ORIGINAL_DIR CONVERTED_DIR";
  // The two modes that work on a single track; --track and --frames belong to these and to no
  // other.
  bool trackUsed = options.csv || options.svg;
  if (!trackUsed && options.track >= 0) return "--track goes with --csv or --svg";
  if (!options.svg && (options.channel >= 0 || options.hasAgainst)) return "--channel and --against go with --svg";
  if (!trackUsed && options.hasFrames) return "--frames goes with --csv or --svg";
  if (trackUsed && options.track < 0) return "--track is missing";
  if (options.svg && options.channel < 0) return "--channel is missing";
  if (options.compare && options.files.size() != 2) return "--compare needs two files: ORIGINAL CONVERTED";
  // --scan may come without a directory, so only more than one is refused; the test for an empty
  // list further down leaves it out through modes.
  if (options.scan && options.files.size() > 1) return "--scan takes one directory";
  if (options.compareTrees && options.files.size() != 2)
    return "--compare-trees needs two directories: ORIGINAL_DIR CONVERTED_DIR";
  if (trackUsed && options.files.size() != 1) return "give one data file";
  if (modes == 0 && options.files.empty()) return "no data file given";
  return "";
}

// A file that can't be loaded doesn't stop the rest: its message goes to err, the loop goes on,
// and the status stays at failure whatever later files give.
int Summaries(const Options& options, std::ostream& out, std::ostream& err) {
  int status = ExitSuccess;
  bool printed = false;
  for (size_t i = 0; i < options.files.size(); ++i) {
    DataFile file;
    std::string message;
    // The default KeepTracks keeps no track's values in memory; the summary is made from what the
    // load counts.
    if (!LoadDataFile(options.files[i], KeepTracks(), file, message)) {
      // Both streams may end in the same terminal or log. Flushing out before the message and err
      // after it keeps each message between the summaries of its neighbours.
      out.flush();
      SayFailure(err, message);
      err.flush();
      status = ExitFailure;
      continue;
    }
    // The blank line separates two printed summaries, so files that failed, also at the start,
    // leave no stray gap.
    if (printed) out << "\n";
    out << SummaryText(options.files[i], file);
    printed = true;
  }
  return status;
}

int Compare(const Options& options, std::ostream& out, std::ostream& err) {
  // Every value of both files is compared, so both are loaded with all their tracks.
  KeepTracks all;
  all.all = true;
  DataFile original, converted;
  std::string message;
  // The second file isn't loaded when the first fails, so message belongs to the one that went
  // wrong.
  if (!LoadDataFile(options.files[0], all, original, message) ||
      !LoadDataFile(options.files[1], all, converted, message)) {
    SayFailure(err, message);
    return ExitFailure;
  }
  Comparison comparison;
  // False means that the files don't fit together, not that a value is too far off. A value beyond
  // its bound still gets the full text below and shows in the returned status.
  if (!CompareFiles(original, converted, comparison, message)) {
    SayFailure(err, options.files[0] + " against " + options.files[1] + ": " + message);
    return ExitFailure;
  }
  out << ComparisonText(options.files[0], original, options.files[1], converted, comparison);
  return comparison.beyond == 0 ? ExitSuccess : ExitFailure;
}

// Loads the one track that --csv and --svg work on.
bool LoadTrack(const std::string& path, int64_t track, DataFile& file, std::ostream& err) {
  KeepTracks keep;
  keep.only = track;
  std::string message;
  if (!LoadDataFile(path, keep, file, message)) {
    SayFailure(err, message);
    return false;
  }
  // The callers use the pointer from Track without testing it, so a track number past the file's
  // last has to be caught here.
  if (!file.Track(static_cast<uint32_t>(track))) {
    SayFailure(err, FormatText("%s: no track %lld; the file has %zu tracks", path.c_str(), static_cast<long long>(track),
                               file.header.tracks.size()));
    return false;
  }
  return true;
}

// The frames to show: all of them, or the range asked for when the file has it.
bool ChooseFrames(const Options& options, const std::string& path, const DataFile& file, FrameRange& range,
                  std::ostream& err) {
  // FrameRange excludes its end, so {0, Frames()} covers the whole file, and is empty for a file
  // without frames.
  range = FrameRange{0, file.Frames()};
  if (!options.hasFrames) return true;
  // Testing the last frame is enough, because ParseFrames made sure that the first isn't greater.
  // With 10 frames, 0-9 passes and 0-10 is refused; with none, every range is refused.
  if (options.lastFrame >= file.Frames()) {
    // The hint with the valid range is built only when there are frames, as Frames() - 1 would
    // wrap around at 0. The temporary strings behind c_str() live until the whole statement ends.
    SayFailure(err, FormatText("%s: no frames %llu-%llu; the file has %llu frames%s", path.c_str(),
                               static_cast<unsigned long long>(options.firstFrame),
                               static_cast<unsigned long long>(options.lastFrame),
                               static_cast<unsigned long long>(file.Frames()),
                               file.Frames() > 0
                                   ? FormatText(" (0-%llu)", static_cast<unsigned long long>(file.Frames() - 1)).c_str()
                                   : ""));
    return false;
  }
  // The user's last frame is included, the range's end isn't: 10-20 becomes {10, 21}.
  range = FrameRange{options.firstFrame, options.lastFrame + 1};
  return true;
}

int Csv(const Options& options, std::ostream& out, std::ostream& err) {
  DataFile file;
  if (!LoadTrack(options.files[0], options.track, file, err)) return ExitFailure;
  FrameRange range;
  if (!ChooseFrames(options, options.files[0], file, range, err)) return ExitFailure;
  out << CsvText(file, *file.Track(static_cast<uint32_t>(options.track)), range);
  return ExitSuccess;
}

// True when path names the same file as the plot's output.
bool IsPlotPath(const Options& options, const std::string& path) {
  // Compares the identities of the files and not the spelling of the paths, so "a.svg" and
  // "./a.svg" are seen as one. If either identity can't be had, the answer is false.
  FileIdentity plot, data;
  return GetFileIdentity(options.svgPath, plot) && GetFileIdentity(path, data) && plot == data;
}

// Settles whether the output path may be written first, then loads, draws and writes. The refusals
// that concern the path or its name are usage errors (2); a data file that can't be used or a
// failed write is a failure (1).
int Svg(const Options& options, std::ostream& out, std::ostream& err) {
  const uint32_t track = static_cast<uint32_t>(options.track);
  // A slip in the order of the arguments must not overwrite a data file, nor
  // anything else that is not a plot of this program's.
  if (MatchesDataFilePattern(options.svgPath))
    return Usage(err, options.svgPath + ": a plot is never written to a name that matches *.zor");
  // options.against is empty without --against, and is then passed over.
  for (const std::string& path : {options.files[0], options.against})
    if (!path.empty() && IsPlotPath(options, path)) return Usage(err, "the plot would overwrite " + path);
  std::error_code error;
  // symlink_status looks at the link itself and not at what it points to, which the link test
  // below depends on. With the error_code it reports trouble through the status instead of
  // throwing; a path that isn't there gives exists == false.
  const std::filesystem::file_status status = std::filesystem::symlink_status(options.svgPath, error);
  const bool exists = std::filesystem::exists(status);
  if (std::filesystem::is_symlink(status)) return Usage(err, options.svgPath + " is a link: it is left as it is");
  // IsOwnPlot is asked only about a regular file, so a directory or a device is refused without
  // being read.
  if (exists && (!std::filesystem::is_regular_file(status) || !IsOwnPlot(options.svgPath)))
    return Usage(err, options.svgPath + " exists and is not a plot that ZorInspect wrote: it is left as it is");
  // plot keeps pointers to both objects and to tracks inside them, so they have to stay alive and
  // unchanged until SvgPlot has returned.
  DataFile file, original;
  if (!LoadTrack(options.files[0], options.track, file, err)) return ExitFailure;
  FrameRange range;
  if (!ChooseFrames(options, options.files[0], file, range, err)) return ExitFailure;
  PlotInput plot;
  plot.file = &file;
  plot.track = file.Track(track);
  plot.frames = range;
  plot.path = options.files[0];
  plot.channel = options.channel;
  plot.fileLabel = (file.header.version == Version3 ? "decoded: " : "values: ") + options.files[0];
  if (options.hasAgainst) {
    if (!LoadTrack(options.against, options.track, original, err)) return ExitFailure;
    // The original is drawn beside the decoded values and subtracted frame by frame, so the two
    // need the same number of frames, even when --frames shows only a part.
    if (original.Frames() != file.Frames()) {
      SayFailure(err, FormatText("%s has %llu frames, %s has %llu", options.against.c_str(),
                                 static_cast<unsigned long long>(original.Frames()), options.files[0].c_str(),
                                 static_cast<unsigned long long>(file.Frames())));
      return ExitFailure;
    }
    plot.against = &original;
    plot.againstTrack = original.Track(track);
    plot.againstLabel = "original: " + options.against;
  }
  // Raw bytes: the plot shows them as the report's table does.
  plot.titleEnd = FormatText(", track %u \"", track) + file.header.tracks[track].name +
                  FormatText("\", channel %s", ChannelLongName(options.channel).c_str());
  // path and titleEnd are also passed on by themselves, so that SvgPlot can shorten the path alone
  // when the title is too wide.
  plot.title = options.files[0] + plot.titleEnd;
  std::string svg = SvgPlot(plot);
  // A name found free is taken only while it still is; an old plot is
  // replaced as a name, so that what was put there since is never written through.
  std::string problem;
  const OutputStatus written = WriteOutputFile(options.svgPath, svg.data(), svg.size(), exists, problem);
  // Something appeared under the name between the look at it above and this write; it is refused
  // with the same words and status as one that was there from the start.
  if (written == OutputStatus::Exists)
    return Usage(err, options.svgPath + " exists and is not a plot that ZorInspect wrote: it is left as it is");
  if (written != OutputStatus::Written) {
    SayFailure(err, options.svgPath + ": " + problem);
    return ExitFailure;
  }
  // end - 1 turns the range back into the included last frame that the user typed: {10, 21} prints
  // as 10-20.
  out << options.svgPath << ": channel " << ChannelName(options.channel) << " of track " << track << ", ";
  if (options.hasFrames)
    out << "frames " << range.first << "-" << range.end - 1 << " of " << file.Frames() << "\n";
  else
    out << file.Frames() << " frames\n";
  return ExitSuccess;
}

int Report(const Options& options, std::ostream& out, std::ostream& err) {
  // Checked before the trees are, so a bad output path is told at once and not after a long
  // comparison.
  const std::string problem = ReportPathProblem(options.reportPath);
  if (!problem.empty()) return Usage(err, problem);
  ReportOptions report;
  report.worst = options.worst;
  // Without --date the field keeps its default, so the current date is passed on only when asked
  // for.
  if (options.date) report.date = TodayText();
  return WriteTreeReport(options.reportPath, options.files[0], options.files[1], report, out, err);
}

}  // namespace

// Stands outside the unnamed namespace, as do SayUsageError and RunInspect, because the
// declarations in the headers need external linkage; the functions above call it through its
// declaration.
void SayFailure(std::ostream& err, const std::string& message) { err << "ZorInspect: " << message << "\n"; }

// Returns the usage status itself, so a caller can report the problem and return in one statement.
int SayUsageError(std::ostream& err, const std::string& problem) {
  SayFailure(err, problem);
  SayFailure(err, "see --help for the usage");
  return ExitUsage;
}

// The order of the tests matters only where options may be combined: --help wins over --version,
// both win over any mode, and --json is looked at before the plain tree comparison. ParseOptions
// has already refused two modes at once.
int RunInspect(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  Options options;
  std::string problem = ParseOptions(arguments, options);
  if (!problem.empty()) return Usage(err, problem);
  if (options.help) {
    out << UsageText;
    return ExitSuccess;
  }
  if (options.version) {
    out << "ZorInspect " << ProgramVersion << "\n";
    return ExitSuccess;
  }
  // The check of two trees as data or as a page.
  if (options.compareTrees && options.json) return JsonCompareTrees(options.files[0], options.files[1], out, err);
  if (options.report) return Report(options, out, err);

  if (options.compare) return Compare(options, out, err);
  if (options.scan) {
    ScanOptions scan;
    scan.json = options.json;
    // Whether a directory was given is passed separately, because an empty argument also arrives
    // as an empty string and must not be taken for "none given".
    return ScanTree(options.files.empty() ? std::string() : options.files[0], !options.files.empty(), scan, out, err);
  }
  // Reached only without --json, which has returned above; this call has no parameter for it.
  if (options.compareTrees) return CompareTrees(options.files[0], options.files[1], options.onlyProblems, out, err);
  if (options.csv) return Csv(options, out, err);
  if (options.svg) return Svg(options, out, err);
  // With no mode chosen, ParseOptions has made sure that there is at least one file.
  return Summaries(options, out, err);
}
