// ZorInspect --scan against the real converter on seeded trees that
// ZorGenerate makes, with files that fail put among them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "InspectFixtures.h"
#include "support/Fixtures.h"
#include "support/Process.h"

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

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool StartsWith(const std::string& text, const std::string& start) { return text.compare(0, start.size(), start) == 0; }

struct ScanLine {
  std::string path;
  std::string kind;    // convert, skip or fail
  std::string detail;  // what follows "kind, "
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
  for (const std::string& line : Lines(body)) {
    ScanLine parsed;
    for (const char* kind : {"convert", "skip", "fail"}) {
      const std::string marker = std::string(": ") + kind + ", ";
      const size_t found = line.find(marker);
      if (found == std::string::npos) continue;
      parsed.path = line.substr(0, found);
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
// path the first time a run reached it, and the output of every run.
struct ConverterOutcome {
  std::string kind;
  std::string reason;  // fail: the line before "convert error", empty for none
  uint64_t size = 0;   // convert: the size of the result
};

std::map<std::string, ConverterOutcome> RunConverterToTheEnd(const fs::path& work, std::vector<std::string>& order,
                                                             std::vector<std::string>& renamed) {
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
  std::map<std::string, ConverterOutcome> outcomes = RunConverterToTheEnd(converted.path, order, renamed);
  // The same names in the same order, each with the converter's outcome.
  std::vector<std::string> scanOrder;
  for (const ScanLine& line : scan.files) scanOrder.push_back(line.path);
  EXPECT_EQ(scanOrder, order);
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

  // The report over the files that convert is the converter's over a tree
  // from which the failing files are gone, byte for byte.
  for (const std::string& path : renamed) fs::rename(reported.path / path, reported.path / (path + ".failed"));
  ProcessResult reference = RunProgram(ZOR_CONVERTER_PATH, {"tree"}, reported.path);
  ConverterOutput expected = ParseConverter(reference.output);
  EXPECT_FALSE(expected.report.empty()) << reference.output;
  EXPECT_EQ(scan.report, expected.report);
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
  const std::string expected = std::string("tree/f0.zor: fail, ") + FailReasons[0] + "\ntree/f1.zor: fail, " +
                               FailReasons[1] + "\ntree/f2.zor: fail, " + FailReasons[2] +
                               "\ntree/good.zor: convert, 2 tracks, 10 frames, 421 bytes, " +
                               std::to_string(ConvertInMemory(SmallVersion2()).size()) + " after (";
  EXPECT_TRUE(StartsWith(run.output, expected)) << run.output;
  EXPECT_NE(run.output.find("\n4 data files: 1 convert, 0 skip, 3 fail; 421 bytes to convert, "), std::string::npos)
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
  run = RunProgram(ZOR_INSPECT_PATH, {"--scan", "no-such-dir"}, dir.path);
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
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(StartsWith(run.output, "tree/a.zor: skip, temp.zor in the working directory holds version-2 data"))
      << run.output;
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
      GTEST_SKIP() << "nobody can't run the programs where they were built";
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

}  // namespace
