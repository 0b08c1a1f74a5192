// ZorInspect --scan against the real converter, on
// seeded trees that ZorGenerate makes, with files that fail put among them;
// the scan on clips held each way the converter holds samples, on paths it
// can't walk, and as JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "InspectFixtures.h"
#include "JsonReader.h"
#include "convert/run/Report.h"
#include "support/Fixtures.h"
#include "support/Process.h"
#include "support/Skip.h"

namespace fs = std::filesystem;

namespace {

// Every regular file below root, by generic path relative to it, with its bytes.
std::map<std::string, Bytes> TreeBytes(const fs::path& root) {
  std::map<std::string, Bytes> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && !it->is_symlink())
      files[fs::relative(it->path(), root).generic_string()] = ReadFileBytes(it->path());
  return files;
}

// The converter's report built again from the JSON's figures: the values
// exact, the report's six digits made from them, its files under root.
std::string ReportTextOf(const Json& report, const std::string& root) {
  if (report.kind == Json::Null) return std::string();
  auto figure = [&report](const char* label, const char* key) {
    std::string line = label;
    line.resize(52, ' ');
    return line + Member(report, key).text + "\n";
  };
  auto value = [&report](const char* key) {
    return FormatFloat(static_cast<float>(std::stod(Member(report, key).text)));
  };
  return "\nMax trans for \"" + root + Member(report, "maxValueFile").text + "\" =" + value("maxValue") +
         "\nMin trans for \"" + root + Member(report, "minValueFile").text + "\" =" + value("minValue") + "\n" +
         figure("Number of compressed intervals =", "compressedIntervals") +
         figure("Number of data intervals =", "dataIntervals") + figure("Total number of intervals =", "totalIntervals") +
         figure("Average number of frames in a compressed interval =", "averageCompressedFrames") +
         figure("Average number of frames in a data interval =", "averageDataFrames") +
         figure("Max number of frames in a compressed interval =", "maxCompressedFrames") +
         figure("Max number of frames in a data interval =", "maxDataFrames");
}

struct ScanLine {
  std::string path;
  std::string kind;    // convert, skip or fail
  std::string detail;  // what follows "kind, "
  std::string stopsAt;  // for a file that the run doesn't reach, where it stops
};

// The parts of a scan's output: its file lines, the report, the total line.
struct ScanOutput {
  std::vector<ScanLine> files;
  std::string report;
  std::string total;
};

ScanOutput ParseScan(const std::string& output) {
  ScanOutput scan;
  const size_t end = output.rfind("\n\n");
  EXPECT_NE(end, std::string::npos) << output;
  if (end == std::string::npos) return scan;
  scan.total = output.substr(end + 2);
  std::string body = output.substr(0, end + 1);
  // The report starts with an empty line, as the converter's does.
  const size_t report = body.find("\n\n");
  if (report != std::string::npos) {
    scan.report = body.substr(report + 1);
    body = body.substr(0, report + 1);
  }
  static const std::string NotReached = ": not reached (the run stops at ";
  for (const std::string& line : Lines(body)) {
    ScanLine parsed;
    // "PATH: not reached (the run stops at F); KIND, ..." for a file after the stop.
    const size_t notReached = line.find(NotReached);
    const size_t stopEnd = notReached == std::string::npos ? notReached : line.find("); ", notReached);
    for (const char* kind : {"convert", "skip", "fail"}) {
      const std::string marker = std::string(notReached == std::string::npos ? ": " : "); ") + kind + ", ";
      const size_t found = line.find(marker, notReached == std::string::npos ? 0 : stopEnd);
      if (found == std::string::npos) continue;
      parsed.path = line.substr(0, notReached == std::string::npos ? found : notReached);
      if (notReached != std::string::npos)
        parsed.stopsAt = line.substr(notReached + NotReached.size(), stopEnd - notReached - NotReached.size());
      parsed.kind = kind;
      parsed.detail = line.substr(found + marker.size());
      break;
    }
    EXPECT_FALSE(parsed.kind.empty()) << line;
    scan.files.push_back(parsed);
  }
  return scan;
}

// The converter's progress lines and its report (from its empty line on).
struct ConverterOutput {
  std::vector<std::string> paths;
  std::vector<std::string> tail;  // the lines after the progress lines
  std::string report;
};

ConverterOutput ParseConverter(const std::string& output) {
  ConverterOutput result;
  std::vector<std::string> lines = Lines(output);
  EXPECT_FALSE(lines.empty());
  size_t i = 1;  // the banner
  for (; i < lines.size() && StartsWith(lines[i], "Compressing "); ++i) result.paths.push_back(lines[i].substr(12));
  for (; i < lines.size(); ++i) result.tail.push_back(lines[i]);
  const size_t report = output.find("\n\n");
  if (report != std::string::npos) result.report = output.substr(report + 1);
  return result;
}

ProcessResult Scan(const fs::path& work, const std::string& tree) {
  return RunProgram(ZOR_INSPECT_PATH, {"--scan", tree}, work);
}

// A version-2 file of two tracks whose one sample, at track 1 frame 2, breaks the conversion.
Bytes FailingClip(int kind) {
  std::vector<RawSample> samples;
  for (int f = 0; f < 5; ++f)
    for (int t = 0; t < 2; ++t) samples.push_back(Sample(100 * f * t, 0, 0, 32767, 0.5f * f, 1.0f, -2.0f));
  if (kind == 0) samples[2 * 2 + 1] = Sample(0, 0, 0, 0, 1.0f, 1.0f, 1.0f);  // a zero-length quaternion
  if (kind == 1) samples[2 * 2 + 1].translation[1] = 16384.0f;              // beyond any shift
  Bytes bytes = BuildVersion2({"root", "arm"}, 5, samples);
  if (kind == 2) bytes.resize(bytes.size() - 7);  // cut short
  return bytes;
}

const char* const FailReasons[3] = {"unusable rotation (the converter prints no reason line): track 1 \"arm\" frame 2, "
                                    "raw components (0, 0, 0, 0)",
                                    "translation out of range: 16384 at track 1 \"arm\" channel t1 frame 2",
                                    "truncated file"};

// A tree of seeded clips, a file of version 3, a few names that are not
// data files, and with failing, some clips that the converter can't convert.
void MakeTree(const fs::path& work, uint32_t seed, bool failing) {
  ProcessResult generated = RunProgram(ZOR_GENERATE_PATH,
                                       {"--dir", "tree", "--seed", std::to_string(seed), "--files", "9", "--tracks",
                                        "1-6", "--frames", "6-200"},
                                       work);
  ASSERT_EQ(generated.exitCode, 0) << generated.output;
  const fs::path tree = work / "tree";
  WriteFileBytes(tree / "set00" / "already.zor", WorkedVersion3());
  WriteFileBytes(tree / "set00" / "notes.txt", MakeBytes({1, 2, 3}));
  WriteFileBytes(tree / "set00" / "Short.ZOR", MakeBytes({2, 0}));
  fs::create_directories(tree / "set00" / "folder.zor" / "inside");
  WriteFileBytes(tree / "set00" / "folder.zor" / "inside" / "deep.zor", SmallVersion2());
#ifndef _WIN32
  // A link to a data file elsewhere in the tree, a second name of one, and a loop.
  fs::create_symlink("../clip00000.zor", tree / "set00" / "take1" / "alias.zor");
  fs::create_hard_link(tree / "set00" / "clip00002.zor", tree / "set00" / "take1" / "second-name.zor");
  fs::create_directory_symlink("..", tree / "set00" / "take1" / "up");
#endif
  if (!failing) return;
  std::mt19937 random(seed);
  const char* places[] = {"set00", "set00/take1", "set00/take0", "set00/folder.zor"};
  for (int kind = 0; kind < 3; ++kind) {
    const fs::path dir = tree / places[random() % 4];
    const std::string name = "bad" + std::to_string(kind) + "-" + std::to_string(random() % 1000) + ".zor";
    WriteFileBytes(dir / name, FailingClip(kind));
  }
}

// What the converter did with each path, learnt by running it until it
// finishes: after each stop the failing file is renamed out of the walk
// ("as if skipped"), and the run is made again. Returns the outcome of each
// path the first time a run reached it, and the output of every run; first
// gets the first run's progress lines and its report.
struct ConverterOutcome {
  std::string kind;
  std::string reason;  // fail: the line before "convert error", empty for none
  uint64_t size = 0;   // convert: the size of the result
};

std::map<std::string, ConverterOutcome> RunConverterToTheEnd(const fs::path& work, std::vector<std::string>& order,
                                                             std::vector<std::string>& renamed, ConverterOutput& first) {
  std::map<std::string, ConverterOutcome> outcomes;
  // Converted files, by a path of each: another name of one (a link) is not converted again.
  std::vector<fs::path> convertedFiles;
  auto convertedBefore = [&](const fs::path& path) {
    for (const fs::path& done : convertedFiles) {
      std::error_code error;
      if (fs::equivalent(done, path, error)) return true;
    }
    return false;
  };
  for (int run = 0; run < 10; ++run) {
    const std::map<std::string, Bytes> before = TreeBytes(work);
    ProcessResult converted = RunProgram(ZOR_CONVERTER_PATH, {"tree"}, work);
    const std::map<std::string, Bytes> after = TreeBytes(work);
    ConverterOutput output = ParseConverter(converted.output);
    if (run == 0) first = output;
    const bool failed = !output.tail.empty() && output.tail.back() == "convert error";
    for (size_t i = 0; i < output.paths.size(); ++i) {
      const std::string& path = output.paths[i];
      if (outcomes.count(path)) continue;
      order.push_back(path);
      ConverterOutcome outcome;
      std::error_code error;
      const fs::path onDisk = fs::weakly_canonical(work / path, error);
      const std::string key = fs::relative(onDisk, fs::weakly_canonical(work)).generic_string();
      if (failed && i + 1 == output.paths.size()) {
        outcome.kind = "fail";
        if (output.tail.size() == 2) outcome.reason = output.tail[0];
      } else if (before.count(key) && after.count(key) && before.at(key) != after.at(key) &&
                 !convertedBefore(work / path)) {
        outcome.kind = "convert";
        convertedFiles.push_back(work / path);
        outcome.size = after.at(key).size();
        EXPECT_EQ(after.at(key)[0], 3) << path;
      } else {
        outcome.kind = "skip";
      }
      outcomes[path] = outcome;
    }
    if (!failed) return outcomes;
    // Out of the walk, as if the converter had skipped it.
    const std::string failedPath = output.paths.back();
    fs::rename(work / failedPath, work / (failedPath + ".failed"));
    renamed.push_back(failedPath);
  }
  ADD_FAILURE() << "the converter did not finish";
  return outcomes;
}

void ExpectScanMatchesTheConverter(uint32_t seed, bool failing) {
  SCOPED_TRACE("seed " + std::to_string(seed) + (failing ? " with failing files" : ""));
  TempDir scanned, converted, reported;
  MakeTree(scanned.path, seed, failing);
  MakeTree(converted.path, seed, failing);
  MakeTree(reported.path, seed, failing);
  if (::testing::Test::HasFatalFailure()) return;

  const std::map<std::string, Bytes> original = TreeBytes(scanned.path);
  ProcessResult run = Scan(scanned.path, "tree");
  // A dry run: nothing is written, not even temp.zor.
  EXPECT_TRUE(TreeBytes(scanned.path) == original);
  EXPECT_EQ(run.exitCode, failing ? 1 : 0) << run.output;
  ScanOutput scan = ParseScan(run.output);

  std::vector<std::string> order, renamed;
  ConverterOutput first;
  std::map<std::string, ConverterOutcome> outcomes = RunConverterToTheEnd(converted.path, order, renamed, first);
  // The same names in the same order, each with the converter's outcome.
  std::vector<std::string> scanOrder;
  for (const ScanLine& line : scan.files) scanOrder.push_back(line.path);
  EXPECT_EQ(scanOrder, order);
  // The run stops at the first file that fails: its progress lines are the
  // scan's names up to that one, it prints no report, and every line after
  // it says that the run doesn't get there.
  size_t stop = scan.files.size();
  for (size_t i = 0; i < scan.files.size() && stop == scan.files.size(); ++i)
    if (scan.files[i].kind == "fail") stop = i;
  ASSERT_EQ(stop < scan.files.size(), failing);
  for (size_t i = 0; i < scan.files.size(); ++i)
    EXPECT_EQ(scan.files[i].stopsAt, i > stop ? scan.files[stop].path : std::string()) << scan.files[i].path;
  const size_t reached = failing ? stop + 1 : scan.files.size();
  EXPECT_EQ(first.paths, std::vector<std::string>(scanOrder.begin(), scanOrder.begin() + reached));
  EXPECT_EQ(scan.report, first.report);
  if (failing) {
    EXPECT_TRUE(scan.report.empty()) << scan.report;
    const std::string stops = "; the run stops at " + scan.files[stop].path + " (";
    EXPECT_NE(scan.total.find(stops), std::string::npos) << scan.total;
    const size_t after = scan.files.size() - stop - 1;
    EXPECT_NE(scan.total.find(", " + std::to_string(after) + (after == 1 ? " data file" : " data files") +
                              " not reached"),
              std::string::npos)
        << scan.total;
  }
  size_t fails = 0;
  for (const ScanLine& line : scan.files) {
    SCOPED_TRACE(line.path);
    ASSERT_TRUE(outcomes.count(line.path));
    const ConverterOutcome& outcome = outcomes[line.path];
    EXPECT_EQ(line.kind, outcome.kind) << line.detail;
    if (line.kind == "convert") {
      const std::string after = ", " + std::to_string(outcome.size) + " after";
      EXPECT_NE(line.detail.find(after), std::string::npos) << line.detail << " against" << after;
    }
    if (line.kind == "fail") {
      ++fails;
      // The converter's own reason, where it prints one, starts the detail.
      if (!outcome.reason.empty()) {
        EXPECT_TRUE(StartsWith(line.detail, outcome.reason)) << outcome.reason;
      }
      bool known = false;
      for (const char* reason : FailReasons) known = known || line.detail == reason;
      EXPECT_TRUE(known) << line.detail;
    }
  }
  EXPECT_EQ(fails, failing ? 3u : 0u);

  // On a tree from which the failing files are gone, the scan's report is
  // the converter's, byte for byte.
  for (const std::string& path : renamed) fs::rename(reported.path / path, reported.path / (path + ".failed"));
  const ProcessResult reportedScan = Scan(reported.path, "tree");
  EXPECT_EQ(reportedScan.exitCode, 0) << reportedScan.output;
  ProcessResult reference = RunProgram(ZOR_CONVERTER_PATH, {"tree"}, reported.path);
  ConverterOutput expected = ParseConverter(reference.output);
  EXPECT_FALSE(expected.report.empty()) << reference.output;
  EXPECT_EQ(ParseScan(reportedScan.output).report, expected.report);
  if (!failing) {
    // The scan's names are the converter's progress lines exactly.
    EXPECT_EQ(scanOrder, expected.paths);
  }
  size_t converts = 0, skips = 0;
  for (const ScanLine& line : scan.files) {
    if (line.kind == "convert") ++converts;
    if (line.kind == "skip") ++skips;
  }
  const std::string total = std::to_string(scan.files.size()) + " data files: " + std::to_string(converts) +
                            " convert, " + std::to_string(skips) + " skip, " + std::to_string(failing ? 3 : 0) + " fail; ";
  EXPECT_TRUE(StartsWith(scan.total, total)) << scan.total;
}

TEST(InspectScan, OutcomesAndReportAreTheConvertersOnTreesWhereNothingFails) {
  for (uint32_t seed : {1u, 2u, 3u}) ExpectScanMatchesTheConverter(seed, false);
}

TEST(InspectScan, OutcomesAreTheConvertersOnTreesWithFilesThatFail) {
  for (uint32_t seed : {4u, 5u, 6u, 7u}) ExpectScanMatchesTheConverter(seed, true);
}

TEST(InspectScan, EachReasonForAFailureIsNamed) {
  TempDir dir;
  fs::create_directory(dir.path / "tree");
  for (int kind = 0; kind < 3; ++kind)
    WriteFileBytes(dir.path / "tree" / ("f" + std::to_string(kind) + ".zor"), FailingClip(kind));
  WriteFileBytes(dir.path / "tree" / "good.zor", SmallVersion2());
  ProcessResult run = Scan(dir.path, "tree");
  EXPECT_EQ(run.exitCode, 1);
  // The run stops at the first; the others are told as they would be met.
  const std::string after = ": not reached (the run stops at tree/f0.zor); ";
  const std::string expected = std::string("tree/f0.zor: fail, ") + FailReasons[0] + "\ntree/f1.zor" + after +
                               "fail, " + FailReasons[1] + "\ntree/f2.zor" + after + "fail, " + FailReasons[2] +
                               "\ntree/good.zor" + after + "convert, 2 tracks, 10 frames, 421 bytes, " +
                               std::to_string(ConvertInMemory(SmallVersion2()).size()) + " after (";
  EXPECT_TRUE(StartsWith(run.output, expected)) << run.output;
  EXPECT_NE(run.output.find("\n4 data files: 1 convert, 0 skip, 3 fail; 421 bytes to convert, "), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("; the run stops at tree/f0.zor (unusable rotation), 3 data files not reached\n"),
            std::string::npos)
      << run.output;
}

TEST(InspectScan, StartPrefixIsTheConvertersAndNothingIsWritten) {
  TempDir dir;
  fs::create_directories(dir.path / "tree" / "sub");
  WriteFileBytes(dir.path / "tree" / "sub" / "a.zor", SmallVersion2());
  // Without an argument the current directory, with bare relative names.
  ProcessResult run = RunProgram(ZOR_INSPECT_PATH, {"--scan"}, dir.path / "tree");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(StartsWith(run.output, "sub/a.zor: convert, ")) << run.output;
  // A separator typed by the user stays.
  run = RunProgram(ZOR_INSPECT_PATH, {"--scan", "tree/"}, dir.path);
  EXPECT_TRUE(StartsWith(run.output, "tree/sub/a.zor: convert, ")) << run.output;
  run = RunProgram(ZOR_INSPECT_PATH, {"--scan", "./tree"}, dir.path);
  EXPECT_TRUE(StartsWith(run.output, "./tree/sub/a.zor: convert, ")) << run.output;
  // No data file: no report, the totals only.
  fs::create_directory(dir.path / "empty");
  run = RunProgram(ZOR_INSPECT_PATH, {"--scan", "empty"}, dir.path);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, "\n0 data files: 0 convert, 0 skip, 0 fail; 0 bytes to convert, 0 after\n");
  EXPECT_EQ(ReadFileBytes(dir.path / "tree" / "sub" / "a.zor"), SmallVersion2());
  EXPECT_FALSE(fs::exists(dir.path / "temp.zor"));
  EXPECT_FALSE(fs::exists(dir.path / "tree" / "temp.zor"));
}

TEST(InspectScan, ATempZorHoldingVersion2DataSkipsEveryFileAsTheConverterDoes) {
  TempDir dir;
  fs::create_directory(dir.path / "tree");
  WriteFileBytes(dir.path / "tree" / "a.zor", SmallVersion2());
  WriteFileBytes(dir.path / "temp.zor", SmallVersion2());
  ProcessResult run = Scan(dir.path, "tree");
  // The converter leaves a version-2 file as it is: no safe gate.
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(StartsWith(run.output, "tree/a.zor: skip, temp.zor in the working directory holds version-2 data"))
      << run.output;
  EXPECT_NE(run.output.find("; 1 version-2 file left unconverted\n"), std::string::npos) << run.output;
  ProcessResult converted = RunProgram(ZOR_CONVERTER_PATH, {"tree"}, dir.path);
  EXPECT_EQ(ReadFileBytes(dir.path / "tree" / "a.zor"), SmallVersion2()) << converted.output;
}

#ifndef _WIN32
// Where the working directory is not writable the converter can't make
// temp.zor and skips every file without a word; the scan says so.
TEST(InspectScan, AWorkingDirectoryThatIsNotWritableSkipsEveryFile) {
  TempDir dir;
  fs::create_directories(dir.path / "tree");
  fs::create_directories(dir.path / "work");
  WriteFileBytes(dir.path / "tree" / "a.zor", SmallVersion2());
  RunOptions options;
  if (geteuid() == 0) {
    // Root may write anywhere: run as nobody, who may read the tree and not write the working directory.
    options.userId = 65534;
    fs::permissions(dir.path, fs::perms::all);
    fs::permissions(dir.path / "tree", fs::perms::all);
    fs::permissions(dir.path / "tree" / "a.zor", fs::perms::all);
    // The programs must be reachable for nobody (a build below a private directory is not).
    if (RunProgram(ZOR_CONVERTER_PATH, {"-h"}, dir.path, options).exitCode != 1)
      ZOR_SKIP_UNLESS_CI() << "nobody can't run the programs where they were built";
  }
  fs::permissions(dir.path / "work", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  ProcessResult run = RunProgram(ZOR_INSPECT_PATH, {"--scan", "../tree"}, dir.path / "work", options);
  EXPECT_TRUE(StartsWith(run.output, "../tree/a.zor: skip, the working directory is not writable")) << run.output;
  ProcessResult converted = RunProgram(ZOR_CONVERTER_PATH, {"../tree"}, dir.path / "work", options);
  EXPECT_EQ(converted.output, "ZorConverter v2.01\nCompressing ../tree/a.zor\n");
  EXPECT_EQ(ReadFileBytes(dir.path / "tree" / "a.zor"), SmallVersion2());
  fs::permissions(dir.path / "work", fs::perms::owner_all);
}
#endif

std::string Percent(uint64_t after, uint64_t before) {
  char text[32];
  std::snprintf(text, sizeof text, " (%.1f%%)", 100.0 * static_cast<double>(after) / static_cast<double>(before));
  return text;
}

// The scan's line for a file that converts, from what the converter did with it.
std::string ConvertLine(const std::string& path, uint32_t tracks, int32_t frames, uint64_t before, uint64_t after) {
  return path + ": convert, " + std::to_string(tracks) + " tracks, " + std::to_string(frames) + " frames, " +
         std::to_string(before) + " bytes, " + std::to_string(after) + " after" + Percent(after, before);
}

// Every name below root, not through links, with what it is: a directory,
// a link and its target, or a file and its bytes.
std::map<std::string, std::string> TreeState(const fs::path& root) {
  std::map<std::string, std::string> state;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), root).generic_string();
    if (it->is_symlink()) {
      state[name] = "link to " + fs::read_symlink(it->path()).generic_string();
    } else if (it->is_directory()) {
      state[name] = "directory";
    } else {
      const Bytes bytes = ReadFileBytes(it->path());
      state[name] = "file " + std::string(bytes.begin(), bytes.end());
    }
  }
  return state;
}

#ifndef _WIN32
// Where the run stops at a file for want of rights, of a state directory or
// by a file's own fault, or passes over every file, the scan is that run:
// the scan and the converter, as the user nobody, on two copies of one tree
// with their own working directories and homes. The converter's whole
// output is what the scan's lines say it prints (its progress lines up to
// the stop, its reason lines, its report or "convert error"), and the scan
// passes exactly where the run stops nowhere and leaves no version-2 file.
TEST(InspectScan, TheScanIsTheRunWhereItStopsOrLeavesFilesAsTheyAre) {
  if (geteuid() != 0) ZOR_SKIP_UNLESS_CI() << "the rights of the trees need root to set, and the runs the user nobody";
  const uid_t nobody = 65534;
  struct TreeCase {
    const char* what;
    bool readOnlyDirectories;  // root's, 0555; else nobody's, 0755
    bool nobodysFiles;         // else root's
    fs::perms fileMode;
    bool stateDirectory;  // a home of nobody's; else root's own, which nobody can't enter
    bool writableWork;
    bool failingFirst;  // a file cut short first in the walk
    bool secondName;    // a.zor has another name, and is overwritten in place
    int scanExit;
    const char* stop;    // the line after the stop's progress line, or null
    const char* passed;  // the reason line of each file passed over, or null
  };
  const fs::perms rw = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  const fs::perms readOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  const TreeCase cases[] = {
      {"a read-only tree", true, false, readOnly, true, true, false, false, 1, "copy failsconvert error", nullptr},
      {"a read-only directory, no usable state directory", true, true, rw, false, true, false, false, 1,
       "copy failsconvert error", nullptr},
      {"a read-only directory, the state directory at hand", true, true, rw, true, true, false, false, 0, nullptr,
       nullptr},
      {"a second name, no usable state directory for the copy's mark", false, true, rw, false, true, false, true, 1,
       "copy failsconvert error", nullptr},
      {"a second name, the state directory at hand", false, true, rw, true, true, false, true, 0, nullptr, nullptr},
      {"another user's files, writable, in a read-only directory", true, false, fs::perms::all, true, true, false,
       false, 1, nullptr, "not overwritten in place: no write lease"},
      {"a working directory that can't be written", false, true, rw, true, false, false, false, 1, nullptr, nullptr},
      {"a file that fails early in the walk", false, true, rw, true, true, true, false, 1,
       "truncated file\nconvert error", nullptr},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir scanned, converted;
    for (const TempDir* dir : {&scanned, &converted}) {
      const fs::path tree = dir->path / "tree";
      fs::create_directories(tree / "sub");
      if (c.failingFirst) WriteFileBytes(tree / "0cut.zor", FailingClip(2));
      WriteFileBytes(tree / "a.zor", SmallVersion2());
      WriteFileBytes(tree / "b.zor", WorkedVersion2());
      WriteFileBytes(tree / "sub" / "c.zor", SmallVersion2());
      if (c.secondName) fs::create_hard_link(tree / "a.zor", tree / "a-other-name");
      for (const fs::path& file : {tree / "0cut.zor", tree / "a.zor", tree / "b.zor", tree / "sub" / "c.zor"}) {
        if (!fs::exists(file)) continue;
        ASSERT_EQ(chown(file.c_str(), c.nobodysFiles ? nobody : 0, c.nobodysFiles ? nobody : 0), 0);
        fs::permissions(file, c.fileMode);
      }
      for (const fs::path& directory : {tree / "sub", tree}) {
        ASSERT_EQ(chown(directory.c_str(), c.readOnlyDirectories ? 0 : nobody, 0), 0);
        fs::permissions(directory, c.readOnlyDirectories ? fs::perms::owner_read | fs::perms::owner_exec |
                                                                fs::perms::group_read | fs::perms::group_exec |
                                                                fs::perms::others_read | fs::perms::others_exec
                                                          : fs::perms::owner_all | fs::perms::group_read |
                                                                fs::perms::group_exec | fs::perms::others_read |
                                                                fs::perms::others_exec);
      }
      fs::create_directories(dir->path / "work");
      fs::create_directories(dir->path / "home");
      ASSERT_EQ(chown((dir->path / "work").c_str(), nobody, nobody), 0);
      ASSERT_EQ(chown((dir->path / "home").c_str(), nobody, nobody), 0);
      fs::permissions(dir->path / "home", fs::perms::owner_all);
      if (!c.writableWork) fs::permissions(dir->path / "work", fs::perms::owner_read | fs::perms::owner_exec);
      fs::permissions(dir->path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    }
    auto options = [&c, nobody](const TempDir& dir) {
      RunOptions run;
      run.userId = nobody;
      // Without one of its own, the tests' home: root's, which nobody can't enter.
      if (c.stateDirectory) run.environment = {"HOME=" + (dir.path / "home").string()};
      return run;
    };
    if (RunProgram(ZOR_CONVERTER_PATH, {"-h"}, scanned.path, options(scanned)).exitCode != 1)
      ZOR_SKIP_UNLESS_CI() << "nobody can't run the programs where they were built";

    const std::map<std::string, std::string> before = TreeState(scanned.path);
    const ProcessResult text = RunProgram(ZOR_INSPECT_PATH, {"--scan", "../tree"}, scanned.path / "work", options(scanned));
    const ProcessResult json =
        RunProgram(ZOR_INSPECT_PATH, {"--json", "--scan", "../tree"}, scanned.path / "work", options(scanned));
    // Nothing made, not even the state directory or its key.
    EXPECT_TRUE(TreeState(scanned.path) == before);
    const ProcessResult run = RunProgram(ZOR_CONVERTER_PATH, {"../tree"}, converted.path / "work", options(converted));

    EXPECT_EQ(text.exitCode, c.scanExit) << text.output;
    EXPECT_EQ(json.exitCode, text.exitCode);
    const ScanOutput scan = ParseScan(text.output);
    ASSERT_EQ(scan.files.size(), c.failingFirst ? 4u : 3u) << text.output;
    // The converter's output as the scan's lines tell it.
    std::string expected = "ZorConverter v2.01\n";
    size_t stop = scan.files.size();
    for (size_t i = 0; i < scan.files.size() && stop == scan.files.size(); ++i) {
      expected += "Compressing " + scan.files[i].path + "\n";
      if (c.passed) {
        EXPECT_EQ(scan.files[i].kind, "skip");
        EXPECT_TRUE(StartsWith(scan.files[i].detail, c.passed)) << scan.files[i].detail;
        expected += std::string(c.passed) + "\n";
      }
      if (scan.files[i].kind == "fail") stop = i;
    }
    EXPECT_EQ(stop < scan.files.size(), c.stop != nullptr) << text.output;
    if (c.stop) {
      expected += std::string(c.stop) + "\n";
      EXPECT_TRUE(StartsWith(c.stop, scan.files[stop].detail.substr(0, scan.files[stop].detail.find(" (")).c_str()))
          << scan.files[stop].detail;
      EXPECT_NE(scan.total.find("; the run stops at " + scan.files[stop].path + " ("), std::string::npos) << scan.total;
    } else {
      expected += scan.report;
    }
    EXPECT_EQ(run.output, expected);
    for (size_t i = 0; i < scan.files.size(); ++i)
      EXPECT_EQ(scan.files[i].stopsAt, i > stop ? scan.files[stop].path : std::string()) << scan.files[i].path;
    // A pass is a safe gate: the run stopped nowhere and left no version-2 file.
    size_t version2Left = 0;
    for (const auto& [name, bytes] : TreeBytes(converted.path / "tree"))
      if (bytes.size() >= 4 && bytes[0] == 2 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0) ++version2Left;
    EXPECT_EQ(text.exitCode == 0, version2Left == (c.failingFirst ? 1u : 0u) && !c.stop) << run.output;
    if (!c.stop && !c.passed && c.writableWork) {
      EXPECT_EQ(version2Left, 0u);
    }
    if (!c.writableWork) {
      for (const ScanLine& line : scan.files)
        EXPECT_TRUE(StartsWith(line.detail, "the working directory is not writable")) << line.detail;
    }
    if (c.stop == nullptr && text.exitCode != 0) {
      EXPECT_NE(scan.total.find("; 3 version-2 files left unconverted"), std::string::npos) << scan.total;
    }

    // The same facts in the JSON.
    const Json document = ParseJson(json.output);
    const Json& summary = Member(document, "summary");
    EXPECT_EQ(Member(summary, "exitStatus").text, std::to_string(text.exitCode));
    EXPECT_EQ(Member(summary, "stop").kind, c.stop ? Json::Object : Json::Null);
    EXPECT_EQ(Member(summary, "report").kind, !c.stop && text.exitCode == 0 ? Json::Object : Json::Null);
    const Json& files = Member(document, "files");
    ASSERT_EQ(files.items.size(), scan.files.size());
    for (size_t i = 0; i < scan.files.size(); ++i) {
      EXPECT_EQ(Member(files.items[i], "reached").text, i > stop ? "false" : "true");
      EXPECT_EQ(Member(files.items[i], "leftAtVersion2").text,
                scan.files[i].kind == "skip" && text.exitCode != 0 ? "true" : "false");
    }
  }
}
#endif

// Still, smooth and jittering tracks; with noisyLast the last track is noise
// that no track block can hold over ten thousand frames ("track too long").
Bytes HoldingClip(uint32_t tracks, int32_t frames, bool noisyLast, uint32_t seed) {
  std::mt19937 random(seed);
  auto spread = [&random](int range) { return static_cast<int>(random() % (2 * range + 1)) - range; };
  std::vector<RawSample> samples;
  std::vector<std::string> names;
  for (uint32_t t = 0; t < tracks; ++t) names.push_back("track" + std::to_string(t));
  for (int32_t f = 0; f < frames; ++f) {
    for (uint32_t t = 0; t < tracks; ++t) {
      const double angle = 0.01 * f * (1 + t % 5);
      if (noisyLast && t + 1 == tracks) {
        samples.push_back(Sample(spread(9000), spread(9000), spread(9000), 20000 + spread(5000), spread(5000) / 1000.0f,
                                 spread(5000) / 1000.0f, spread(5000) / 1000.0f));
      } else if (t % 3 == 0) {
        samples.push_back(StillSample(0.5f * static_cast<float>(t), -1.0f, 2.0f));
      } else if (t % 3 == 1) {
        samples.push_back(Sample(static_cast<int>(32767 * std::sin(angle)), 0, 0, static_cast<int>(32767 * std::cos(angle)),
                                 static_cast<float>(std::sin(angle)) * (1.0f + t), 0.25f, 0.001f * f));
      } else {
        samples.push_back(Sample(1000 + spread(100), 2000, -3000, 31000, spread(500) / 999.0f, 0.0f, -0.5f));
      }
    }
  }
  return BuildVersion2(names, frames, samples);
}

// How the scan is run: by ZorInspect itself at the converter's own sample
// limits, or by the same scan at limits that make small clips take a large
// clip's ways.
struct HoldingCase {
  const char* samples;  // the JSON's word for how each clip's samples are held
  bool ownLimits;
  uint64_t budget;
  uint64_t cached;
};

ProcessResult ScanAs(const HoldingCase& c, const fs::path& work, bool json) {
  std::vector<std::string> arguments;
  if (c.ownLimits) {
    if (json) arguments.push_back("--json");
    arguments.insert(arguments.end(), {"--scan", "tree"});
    return RunProgram(ZOR_INSPECT_PATH, arguments, work);
  }
  arguments = {std::to_string(c.budget), std::to_string(c.cached)};
  if (json) arguments.push_back("--json");
  arguments.push_back("tree");
  return RunProgram(ZOR_SCAN_WITH_LIMITS_PATH, arguments, work);
}

// A tree of three clips, the one in the middle failing with "track too
// long" in its last track, once the tracks before it are encoded and
// checked: the scan gives, byte for byte, the lines and the report that the
// converter's own results make, and writes nothing.
TEST(InspectScan, PredictsTheConverterOnClipsDecodedWholeHeldRawAndByTrackGroups) {
  struct Clip {
    const char* name;
    uint32_t tracks;
    int32_t frames;
    bool failing;
  };
  const Clip clips[] = {{"a.zor", 5, 3000, false}, {"b.zor", 3, 10000, true}, {"c.zor", 4, 2500, false}};
  const uint64_t small = uint64_t{64} << 10;  // less than any of the clips' samples, more than one track of a and c
  const HoldingCase cases[] = {
      {"decoded whole", true, DefaultSampleBudget, DefaultCachedSampleBytes},
      {"held raw", false, DefaultSampleBudget, small},
      {"by track groups", false, small, small},
  };
  for (const HoldingCase& c : cases) {
    SCOPED_TRACE(c.samples);
    TempDir scanned, converted, reported;
    for (const TempDir* dir : {&scanned, &converted, &reported}) {
      fs::create_directory(dir->path / "tree");
      for (const Clip& clip : clips)
        if (dir != &reported || !clip.failing)
          WriteFileBytes(dir->path / "tree" / clip.name, HoldingClip(clip.tracks, clip.frames, clip.failing, clip.tracks));
    }
    const std::map<std::string, std::string> before = TreeState(scanned.path);
    ProcessResult text = ScanAs(c, scanned.path, false);
    ProcessResult json = ScanAs(c, scanned.path, true);
    // Nothing written, beside the sources or in the working directory (no temp.zor).
    EXPECT_TRUE(TreeState(scanned.path) == before);

    // The converter stops at b.zor with its reason, a.zor converted, b.zor and c.zor as they were.
    ProcessResult stopped = RunProgram(ZOR_CONVERTER_PATH, {"tree"}, converted.path);
    EXPECT_EQ(stopped.output,
              "ZorConverter v2.01\nCompressing tree/a.zor\nCompressing tree/b.zor\ntrack too long\nconvert error\n");
    for (const char* name : {"b.zor", "c.zor"})
      EXPECT_EQ(ReadFileBytes(converted.path / "tree" / name), ReadFileBytes(scanned.path / "tree" / name)) << name;
    // Without b.zor it converts the others and prints its report.
    ProcessResult finished = RunProgram(ZOR_CONVERTER_PATH, {"tree"}, reported.path);
    const ConverterOutput reference = ParseConverter(finished.output);
    ASSERT_EQ(reference.paths, (std::vector<std::string>{"tree/a.zor", "tree/c.zor"})) << finished.output;
    ASSERT_FALSE(reference.report.empty());

    uint64_t bytes[3], after[3];
    for (int i = 0; i < 3; ++i) {
      bytes[i] = fs::file_size(scanned.path / "tree" / clips[i].name);
      after[i] = fs::file_size((clips[i].failing ? converted : reported).path / "tree" / clips[i].name);
    }
    EXPECT_EQ(ReadFileBytes(converted.path / "tree" / "a.zor"), ReadFileBytes(reported.path / "tree" / "a.zor"));
    // The run stops at b.zor and prints no report; c.zor is told as it would be met.
    std::string cLine = ConvertLine("tree/c.zor", 4, 2500, bytes[2], after[2]);
    cLine.insert(std::strlen("tree/c.zor: "), "not reached (the run stops at tree/b.zor); ");
    const std::string expected =
        ConvertLine("tree/a.zor", 5, 3000, bytes[0], after[0]) + "\ntree/b.zor: fail, track too long\n" + cLine +
        "\n\n3 data files: 2 convert, 0 skip, 1 fail; " + std::to_string(bytes[0] + bytes[2]) + " bytes to convert, " +
        std::to_string(after[0] + after[2]) + " after" + Percent(after[0] + after[2], bytes[0] + bytes[2]) +
        "; the run stops at tree/b.zor (track too long), 1 data file not reached\n";
    EXPECT_EQ(text.output, expected);
    EXPECT_EQ(text.exitCode, 1);

    // The same facts as JSON, with the way each clip's samples were held.
    EXPECT_EQ(json.exitCode, 1);
    const Json document = ParseJson(json.output);
    const Json& files = Member(document, "files");
    ASSERT_EQ(files.items.size(), 3u) << json.output;
    for (int i : {0, 2}) {
      EXPECT_EQ(Member(files.items[i], "status").text, "convert");
      EXPECT_EQ(Member(files.items[i], "samples").text, c.samples) << clips[i].name;
      EXPECT_EQ(Member(files.items[i], "bytesAfter").text, std::to_string(after[i]));
    }
    EXPECT_EQ(Member(files.items[1], "status").text, "fail");
    EXPECT_EQ(Member(files.items[1], "reason").text, "track too long");
    for (int i : {0, 1, 2}) {
      EXPECT_EQ(Member(files.items[i], "reached").text, i < 2 ? "true" : "false") << clips[i].name;
      EXPECT_EQ(Member(files.items[i], "stopsRun").text, i == 1 ? "true" : "false") << clips[i].name;
    }
    // No report where the run stops; the one it prints once b.zor is out of
    // its way, exactly.
    const Json& summary = Member(document, "summary");
    EXPECT_EQ(Member(summary, "report").kind, Json::Null);
    EXPECT_EQ(Member(Member(summary, "stop"), "path").text, "b.zor");
    EXPECT_EQ(Member(Member(summary, "stop"), "reason").text, "track too long");
    EXPECT_EQ(ReportTextOf(Member(summary, "reportWithoutStops"), "tree/"), reference.report);
  }
}

// The clip that the scan once failed with "verify fails": its decoded
// samples pass 16 MiB, so the converter holds them raw, at its own limits.
TEST(InspectScan, AClipWhoseDecodedSamplesPass16MiBIsPredictedAsItConverts) {
  TempDir scanned, converted;
  for (const TempDir* dir : {&scanned, &converted}) {
    ProcessResult generated = RunProgram(
        ZOR_GENERATE_PATH, {"--dir", "tree", "--seed", "11", "--files", "1", "--tracks", "70", "--frames", "9000"},
        dir->path);
    ASSERT_EQ(generated.exitCode, 0) << generated.output;
  }
  const std::map<std::string, std::string> before = TreeState(scanned.path);
  ProcessResult text = Scan(scanned.path, "tree");
  ProcessResult json = RunProgram(ZOR_INSPECT_PATH, {"--json", "--scan", "tree"}, scanned.path);
  EXPECT_TRUE(TreeState(scanned.path) == before);

  ProcessResult run = RunProgram(ZOR_CONVERTER_PATH, {"tree"}, converted.path);
  const ConverterOutput reference = ParseConverter(run.output);
  const std::string path = "tree/set00/clip00000.zor";
  ASSERT_EQ(reference.paths, std::vector<std::string>{path}) << run.output;
  const uint64_t bytes = fs::file_size(scanned.path / path), after = fs::file_size(converted.path / path);
  EXPECT_EQ(text.output, ConvertLine(path, 70, 9000, bytes, after) + "\n" + reference.report +
                             "\n1 data file: 1 convert, 0 skip, 0 fail; " + std::to_string(bytes) + " bytes to convert, " +
                             std::to_string(after) + " after" + Percent(after, bytes) + "\n");
  EXPECT_EQ(text.exitCode, 0);
  const Json document = ParseJson(json.output);
  const Json& files = Member(document, "files");
  ASSERT_EQ(files.items.size(), 1u) << json.output;
  EXPECT_EQ(Member(files.items[0], "samples").text, "held raw");
}

// Runs a program in work with its standard error in a file beside the tree
// (POSIX: through the shell); elsewhere err stays empty and unchecked.
struct ProgramRun {
  ProcessResult result;
  std::string err;
  bool errSeen = false;
};

ProgramRun RunWithErr(const std::string& program, const std::vector<std::string>& arguments, const fs::path& work,
                      const RunOptions& options = RunOptions()) {
  ProgramRun run;
#ifdef _WIN32
  run.result = RunProgram(program, arguments, work, options);
#else
  std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" 2>scan-stderr.txt", program};
  shell.insert(shell.end(), arguments.begin(), arguments.end());
  run.result = RunProgram("/bin/sh", shell, work, options);
  const Bytes err = ReadFileBytes(work / "scan-stderr.txt");
  run.err.assign(err.begin(), err.end());
  run.errSeen = true;
  fs::remove(work / "scan-stderr.txt");
#endif
  return run;
}

// The converter passes over a start it can't open in silence; the scan says
// what is wrong, on standard error alone, with exit status 2.
TEST(InspectScan, APathThatIsMissingOrNoDirectoryIsAnError) {
  TempDir dir;
  WriteFileBytes(dir.path / "a.zor", SmallVersion2());
  struct PathCase {
    const char* path;
    std::string problem;
  };
  const std::string missing = std::strerror(ENOENT), notDirectory = std::strerror(ENOTDIR);
  const PathCase cases[] = {
      {"no-such-dir", "cannot open directory: " + missing},
      {"no-such-dir/sub", "cannot open directory: " + missing},
      {"a.zor", "cannot open directory: " + notDirectory},
      {"a.zor/sub", "cannot open directory: " + notDirectory},
  };
  for (const PathCase& c : cases) {
    for (bool json : {false, true}) {
      SCOPED_TRACE(std::string(c.path) + (json ? " --json" : ""));
      std::vector<std::string> arguments = {"--scan", c.path};
      if (json) arguments.insert(arguments.begin(), "--json");
      ProgramRun run = RunWithErr(ZOR_INSPECT_PATH, arguments, dir.path);
      EXPECT_EQ(run.result.exitCode, 2);
      EXPECT_EQ(run.result.output, "");
      if (run.errSeen) {
        EXPECT_EQ(run.err, std::string("ZorInspect: ") + c.path + ": " + c.problem + "\n");
      }
    }
  }
  EXPECT_EQ(ReadFileBytes(dir.path / "a.zor"), SmallVersion2());
}

#ifndef _WIN32
// A directory that the user may not open, or may open and not search: the
// converter passes over it without a word, the scan names it with the
// system's reason and fails, and the files around it are scanned as before.
TEST(InspectScan, ADirectoryThatCantBeListedIsNamedWithTheReason) {
  struct ModeCase {
    const char* what;
    fs::perms mode;  // for the user who runs the programs
  };
  const ModeCase cases[] = {{"not to be opened", fs::perms::none}, {"opened, not searched", fs::perms::owner_read}};
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path tree = dir.path / "tree";
    fs::create_directories(tree / "locked");
    WriteFileBytes(tree / "a.zor", SmallVersion2());
    WriteFileBytes(tree / "z.zor", WorkedVersion3());
    WriteFileBytes(tree / "locked" / "b.zor", SmallVersion2());
    RunOptions options;
    fs::perms locked = c.mode;
    if (geteuid() == 0) {
      // Root may list anything: run as nobody, to whom the directory gives only what others get.
      options.userId = 65534;
      options.groupId = 65534;
      for (const fs::path& path : {dir.path, tree, tree / "a.zor", tree / "z.zor"}) fs::permissions(path, fs::perms::all);
      // Theirs, so that a.zor's new file gets its owner and takes its name.
      for (const fs::path& path : {tree / "a.zor", tree / "z.zor"}) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
      }
      locked = fs::perms::owner_all | (c.mode == fs::perms::owner_read ? fs::perms::others_read : fs::perms::none);
      if (RunProgram(ZOR_CONVERTER_PATH, {"-h"}, dir.path, options).exitCode != 1)
        ZOR_SKIP_UNLESS_CI() << "nobody can't run the programs where they were built";
    }
    const std::map<std::string, std::string> before = TreeState(dir.path);
    fs::permissions(tree / "locked", locked);
    ProgramRun text = RunWithErr(ZOR_INSPECT_PATH, {"--scan", "tree"}, dir.path, options);
    ProgramRun json = RunWithErr(ZOR_INSPECT_PATH, {"--json", "--scan", "tree"}, dir.path, options);
    fs::permissions(tree / "locked", fs::perms::owner_all);
    EXPECT_TRUE(TreeState(dir.path) == before);
    fs::permissions(tree / "locked", locked);
    ProcessResult converted = RunProgram(ZOR_CONVERTER_PATH, {"tree"}, dir.path, options);
    fs::permissions(tree / "locked", fs::perms::owner_all);

    EXPECT_EQ(text.result.exitCode, 1);
    EXPECT_EQ(text.err, "");
    const std::vector<std::string> lines = Lines(text.result.output);
    ASSERT_GE(lines.size(), 4u) << text.result.output;
    EXPECT_TRUE(StartsWith(lines[0], "tree/a.zor: convert, 2 tracks, 10 frames, 421 bytes, ")) << lines[0];
    EXPECT_EQ(lines[1], "tree/z.zor: skip, not version 2 (version 3)");
    EXPECT_EQ(lines[2], "tree/locked/: can't list: Permission denied");
    EXPECT_TRUE(StartsWith(lines.back(), "2 data files: 1 convert, 1 skip, 0 fail; 421 bytes to convert, ")) << lines.back();
    EXPECT_NE(lines.back().find("; 1 directory that can't be listed"), std::string::npos) << lines.back();

    EXPECT_EQ(json.result.exitCode, 1);
    const Json document = ParseJson(json.result.output);
    const Json& unlisted = Member(document, "unlisted");
    ASSERT_EQ(unlisted.items.size(), 1u) << json.result.output;
    // Relative to the scanned tree, as every path of the document.
    EXPECT_EQ(Member(Member(document, "roots"), "scanned").text, "tree/");
    EXPECT_EQ(Member(unlisted.items[0], "tree").text, "scanned");
    EXPECT_EQ(Member(unlisted.items[0], "path").text, "locked/");
    EXPECT_EQ(Member(unlisted.items[0], "reason").text, "Permission denied");
    EXPECT_EQ(Member(Member(document, "summary"), "unlisted").text, "1");

    // The converter converts a.zor and says nothing of the directory.
    EXPECT_EQ(converted.output.find("locked"), std::string::npos) << converted.output;
    EXPECT_TRUE(StartsWith(converted.output, "ZorConverter v2.01\nCompressing tree/a.zor\nCompressing tree/z.zor\n\n"))
        << converted.output;
    EXPECT_EQ(ReadFileBytes(tree / "locked" / "b.zor"), SmallVersion2());
  }
}
#endif

// The JSON document holds the facts of the text lines, file by file, and the
// report's figures; names of any bytes come back whole, relative to the
// scanned tree (the root that the text lines start with).
TEST(InspectScan, JsonHasTheFactsOfTheTextLines) {
  TempDir dir;
  const fs::path tree = dir.path / "tree";
  fs::create_directories(tree / "sub" / "dir.zor");
  WriteFileBytes(tree / "good.zor", SmallVersion2());
  WriteFileBytes(tree / "old.zor", WorkedVersion3());
  WriteFileBytes(tree / "rotation.zor", FailingClip(0));
  WriteFileBytes(tree / "sub" / "cut.zor", FailingClip(2));
#ifdef _WIN32
  // Windows names hold no quote, backslash or control byte.
  const std::string oddName = "odd 'name' & {x}.zor";
#else
  const std::string oddName = "odd\x01\xc3\xa9\xff\"\\.zor";
#endif
  WriteFileBytes(tree / "sub" / oddName, WorkedVersion2());
  ProcessResult text = Scan(dir.path, "tree");
  ProcessResult json = RunProgram(ZOR_INSPECT_PATH, {"--json", "--scan", "tree"}, dir.path);
  EXPECT_EQ(json.exitCode, text.exitCode);
  EXPECT_EQ(json.exitCode, 1);
  // Control bytes are escaped; the reader takes nothing but valid UTF-8.
  for (char c : json.output)
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << "a raw control byte: " << int(c);

  const ScanOutput scan = ParseScan(text.output);
  const Json document = ParseJson(json.output);
  const Json& files = Member(document, "files");
  ASSERT_EQ(files.items.size(), scan.files.size()) << json.output;
  ASSERT_EQ(scan.files.size(), 6u) << text.output;
  EXPECT_EQ(Member(document, "schema").text, "1");
  const std::string root = Member(Member(document, "roots"), "scanned").text;
  EXPECT_EQ(root, "tree/");
  uint64_t counts[3] = {0, 0, 0};
  for (size_t i = 0; i < scan.files.size(); ++i) {
    const ScanLine& line = scan.files[i];
    const Json& file = files.items[i];
    SCOPED_TRACE(line.path);
    // The exact bytes: the path itself where it is UTF-8, else pathBytes beside it.
    EXPECT_EQ(root + (HasMember(file, "pathBytes") ? FromHex(Member(file, "pathBytes").text) : Member(file, "path").text),
              line.path);
    EXPECT_EQ(Member(file, "status").text, line.kind);
    if (line.kind == "convert") {
      ++counts[0];
      const std::string detail = Member(file, "tracks").text + " tracks, " + Member(file, "frames").text +
                                 " frames, " + Member(file, "bytes").text + " bytes, " +
                                 Member(file, "bytesAfter").text + " after (";
      EXPECT_TRUE(StartsWith(line.detail, detail)) << line.detail << " against " << detail;
      EXPECT_EQ(Member(file, "samples").text, "decoded whole");
    } else {
      ++counts[line.kind == "skip" ? 1 : 2];
      EXPECT_EQ(Member(file, "reason").text, line.detail);
    }
  }
#ifdef _WIN32
  EXPECT_EQ(Member(files.items[5], "path").text, "sub/" + oddName);
#else
  // The byte 0xFF is not UTF-8: U+FFFD in the readable path, every byte in pathBytes.
  EXPECT_EQ(Member(files.items[5], "path").text, "sub/odd\x01\xc3\xa9\xef\xbf\xbd\"\\.zor");
  EXPECT_EQ(FromHex(Member(files.items[5], "pathBytes").text), "sub/" + oddName);
#endif
  for (size_t i = 0; i < 5; ++i) EXPECT_FALSE(HasMember(files.items[i], "pathBytes")) << i;
  EXPECT_EQ(Member(files.items[4], "reason").text, "a directory, not a regular file");

  const Json& summary = Member(document, "summary");
  EXPECT_EQ(Member(summary, "files").text, std::to_string(scan.files.size()));
  EXPECT_EQ(Member(Member(summary, "counts"), "convert").text, std::to_string(counts[0]));
  EXPECT_EQ(Member(Member(summary, "counts"), "skip").text, std::to_string(counts[1]));
  EXPECT_EQ(Member(Member(summary, "counts"), "fail").text, std::to_string(counts[2]));
  EXPECT_EQ(Member(summary, "verdict").text, "FAIL");
  EXPECT_EQ(Member(summary, "exitStatus").text, std::to_string(json.exitCode));
  EXPECT_EQ(Member(summary, "unlisted").text, "0");
  EXPECT_EQ(Member(document, "unlisted").items.size(), 0u);
  EXPECT_TRUE(StartsWith(scan.total, Member(summary, "files").text + " data files: " + std::to_string(counts[0]) +
                                         " convert, " + std::to_string(counts[1]) + " skip, " +
                                         std::to_string(counts[2]) + " fail; " + Member(summary, "bytes").text +
                                         " bytes to convert, " + Member(summary, "bytesAfter").text + " after"))
      << scan.total;
  // The run stops at rotation.zor: the three files after it are told as
  // the run would meet them, and it prints no report.
  for (size_t i = 0; i < scan.files.size(); ++i) {
    EXPECT_EQ(Member(files.items[i], "reached").text, i <= 2 ? "true" : "false") << scan.files[i].path;
    EXPECT_EQ(Member(files.items[i], "stopsRun").text, i == 2 ? "true" : "false") << scan.files[i].path;
    EXPECT_EQ(scan.files[i].stopsAt, i <= 2 ? "" : "tree/rotation.zor") << scan.files[i].path;
  }
  EXPECT_EQ(Member(Member(summary, "stop"), "path").text, "rotation.zor");
  EXPECT_EQ(Member(Member(summary, "stop"), "reason").text, "unusable rotation");
  EXPECT_EQ(Member(summary, "notReached").text, "3");
  EXPECT_EQ(Member(summary, "reason").text,
            "the run stops at tree/rotation.zor (unusable rotation), 3 data files not reached, 2 files would fail");
  EXPECT_EQ(Member(summary, "report").kind, Json::Null);
  EXPECT_TRUE(scan.report.empty()) << text.output;

  // Without the files that fail, the report is printed: its lines are built
  // again from the figures of both documents, the one that stops (as the
  // report past its stops) and the one that doesn't.
  fs::remove(tree / "rotation.zor");
  fs::remove(tree / "sub" / "cut.zor");
  const ProcessResult passing = Scan(dir.path, "tree");
  const ProcessResult passingJson = RunProgram(ZOR_INSPECT_PATH, {"--json", "--scan", "tree"}, dir.path);
  EXPECT_EQ(passing.exitCode, 0) << passing.output;
  const std::string report = ParseScan(passing.output).report;
  EXPECT_FALSE(report.empty()) << passing.output;
  EXPECT_EQ(ReportTextOf(Member(summary, "reportWithoutStops"), root), report);
  EXPECT_EQ(ReportTextOf(Member(Member(ParseJson(passingJson.output), "summary"), "report"), root), report);

  // Where nothing converts there is no report.
  TempDir empty;
  fs::create_directory(empty.path / "tree");
  WriteFileBytes(empty.path / "tree" / "old.zor", WorkedVersion3());
  json = RunProgram(ZOR_INSPECT_PATH, {"--json", "--scan", "tree"}, empty.path);
  EXPECT_EQ(json.exitCode, 0);
  EXPECT_EQ(Member(Member(ParseJson(json.output), "summary"), "report").kind, Json::Null) << json.output;
  EXPECT_EQ(Member(Member(ParseJson(json.output), "summary"), "verdict").text, "PASS") << json.output;
}

#ifndef _WIN32
// The walk comes back into the working directory through a link: the
// converter finds temp.zor there as it left it (made for a file it skipped,
// or removed after one it converted), and the scan names the same files
// without making it.
TEST(InspectScan, TempZorIsListedWhereTheConverterLeavesIt) {
  struct TempCase {
    const char* what;
    bool converts;
    bool usersTemp;                  // an empty temp.zor of the user's in the working directory to start with
    std::vector<std::string> paths;  // the converter's progress lines, and the scan's names
  };
  const TempCase cases[] = {
      {"made for a file that is skipped", false, false, {"tree/old.zor", "tree/up/temp.zor"}},
      {"made for a file that converts, and removed", true, false, {"tree/new.zor"}},
      {"the user's, used for a file that converts, and removed", true, true, {"tree/new.zor"}},
      {"the user's, used for a file that is skipped", false, true, {"tree/old.zor", "tree/up/temp.zor"}},
  };
  for (const TempCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir scanned, converted;
    for (const TempDir* dir : {&scanned, &converted}) {
      fs::create_directory(dir->path / "tree");
      WriteFileBytes(dir->path / "tree" / (c.converts ? "new.zor" : "old.zor"),
                     c.converts ? SmallVersion2() : WorkedVersion3());
      fs::create_directory_symlink("..", dir->path / "tree" / "up");
      if (c.usersTemp) WriteFileBytes(dir->path / "temp.zor", Bytes());
    }
    const std::map<std::string, std::string> before = TreeState(scanned.path);
    ProcessResult scan = Scan(scanned.path, "tree");
    EXPECT_TRUE(TreeState(scanned.path) == before);
    ProcessResult run = RunProgram(ZOR_CONVERTER_PATH, {"tree"}, converted.path);
    const ConverterOutput reference = ParseConverter(run.output);
    EXPECT_EQ(reference.paths, c.paths) << run.output;
    std::vector<std::string> names;
    const ScanOutput parsed = ParseScan(scan.output);
    for (const ScanLine& line : parsed.files) names.push_back(line.path);
    EXPECT_EQ(names, c.paths) << scan.output;
    if (!c.converts) {
      EXPECT_TRUE(StartsWith(scan.output, "tree/old.zor: skip, not version 2 (version 3)\ntree/up/temp.zor: skip, "
                                          "temp.zor in the working directory, the converter's own temporary file\n"))
          << scan.output;
    }
  }
}
#endif

}  // namespace
