// ZorInspect --compare-trees, --json and --report: every status on a tree
// made for it, the directories given and those that can't be listed, the
// names runs leave, the converter's report recomputed, the escaping of names
// and what the page may and may not hold.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <cmath>
#include <limits>
#include <tuple>
#include <string>
#include <vector>

#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "InspectFixtures.h"
#include "inspect/TreeCheck.h"
#include "support/Fixtures.h"
#include "support/Process.h"
#include "support/Skip.h"

namespace fs = std::filesystem;

namespace {

// What one run of the program gave. The exit code stays -1 until Inspect fills it in, and err
// means something only where errCaptured is true.
struct InspectRun {
  int exitCode = -1;
  std::string out;
  std::string err;
  // Stays false on Windows, where Inspect leaves err empty. A test must look at this before it
  // compares err, or an empty string would be taken for silence.
  bool errCaptured = false;
};

// Runs ZorInspect in dir; on POSIX systems standard error is told apart through the shell.
InspectRun Inspect(const fs::path& dir, const std::vector<std::string>& arguments, const RunOptions& options = RunOptions()) {
  InspectRun run;
#ifdef _WIN32
  ProcessResult result = RunProgram(ZOR_INSPECT_PATH, arguments, dir, options);
#else
  // After "-c" and its command, sh takes the next word as $0 and the rest as $@. The program's
  // path and its arguments therefore arrive quoted and whole, blanks included. With exec the
  // program takes the shell's place, so the exit code is its own.
  std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" 2>\"$TMPDIR_ERR\"", ZOR_INSPECT_PATH};
  shell.insert(shell.end(), arguments.begin(), arguments.end());
  // The process id keeps test processes that run at the same time from writing to one another's
  // file. Within a process the calls follow each other, and each removes its file before it
  // returns.
  const fs::path errPath = fs::temp_directory_path() / ("inspect-err-" + std::to_string(getpid()) + ".txt");
  RunOptions withErr = options;
  // The path travels in the environment and not in the command's text, so no character in it needs
  // quoting for the shell.
  withErr.environment.push_back("TMPDIR_ERR=" + errPath.string());
  ProcessResult result = RunProgram("/bin/sh", shell, dir, withErr);
  Bytes err = ReadFileBytes(errPath);
  run.err.assign(err.begin(), err.end());
  run.errCaptured = true;
  fs::remove(errPath);
#endif
  run.exitCode = result.exitCode;
  run.out = result.output;
  return run;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  // The search goes on one character after the start of the last match, so overlapping matches
  // count: "aa" is found twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A pair of trees with one file of every status.
struct StatusTrees {
  TempDir dir;
  // Members are initialised in the order of their declaration, so dir has to stay above the two
  // paths that are built from it.
  fs::path before = dir.path / "before", after = dir.path / "after";
  // Makes twelve data files: ten names on both sides through Put, sub/gone.zor in before alone and
  // extra.zor in after alone. The tests below hold the totals as literal text, so a file added
  // here changes the expected counts, verdict lines and JSON.
  StatusTrees() {
    fs::create_directories(before / "sub");
    fs::create_directories(after / "sub");
    // By the expected lines below, this clip has 2 tracks of 10 frames in 421 bytes, and its
    // converted form has 146 bytes, which is 34.68% of that.
    const Bytes v2 = SmallVersion2();
    const Bytes v3 = ConvertInMemory(v2);
    Put("a.zor", v2, v3);
    Put("still.zor", v2, v2);
    Bytes moved = v3;
    // Track 1, channel 4, frame 6, moved by 2 steps: the place that the checks later look for,
    // where channel 4 is shown as t0. A fatal ASSERT can't stand in a constructor, hence EXPECT.
    EXPECT_TRUE(MoveDataValue(moved, 1, 4, 6, 2));  // one step past the bound
    Put("sub/b.zor", v2, moved);
    WriteFileBytes(before / "sub" / "gone.zor", v2);
    WriteFileBytes(after / "extra.zor", v3);
    Put("old.zor", WorkedVersion3(), WorkedVersion3());
    // Two bytes are too few for the 4-byte version, so the file counts as "not version 2" and is
    // left alone; it is not called malformed.
    Put("short.zor", MakeBytes({2, 0}), MakeBytes({2, 0}));
    // The version is still readable in the first 40 bytes, but the samples break off. The original
    // itself can't be read, which gives malformed and not failed.
    Put("cut.zor", Bytes(v2.begin(), v2.begin() + 40), Bytes(v2.begin(), v2.begin() + 40));
    // Here the original is whole and the converted file ends after 30 bytes, so the blame falls on
    // the conversion: failed.
    Put("broken.zor", v2, Bytes(v3.begin(), v3.begin() + 30));
    // An original of version 3 should come through unchanged. Here 58 bytes stand against 146, so
    // it fails although both files are of version 3.
    Put("changed3.zor", WorkedVersion3(), v3);
    // Both files can be decoded, but 2 tracks of 10 frames can't be compared value by value with 1
    // track of 1 frame.
    Put("shape.zor", v2, WorkedVersion3());
    Bytes zero = v2;
    // Clearing the low byte turns version 2 into version 0 and leaves the size at 421 bytes, which
    // the check tells as an overwrite in place that was stopped.
    zero[0] = 0;
    Put("zero.zor", v2, zero);
    // The name ends like a data file's, so a walk that looked at names alone would count 13 files
    // and not 12.
    fs::create_directories(before / "folder.zor");  // not a data file
    fs::create_directories(after / "folder.zor");
  }
  // Writes one name on both sides. A name may begin with "sub/", since the constructor has made
  // that directory in both trees by then.
  void Put(const std::string& name, const Bytes& original, const Bytes& converted) {
    WriteFileBytes(before / name, original);
    WriteFileBytes(after / name, converted);
  }
};

TEST(InspectTreeCheck, EveryStatusIsToldCountedAndFailsTheCheck) {
  StatusTrees trees;
  InspectRun run = Inspect(trees.dir.path, {"--compare-trees", "before", "after"});
  EXPECT_EQ(run.exitCode, 1);
  const std::vector<std::string> lines = Lines(run.out);
  // The original's walk order, then what only the converted tree has.
  const std::vector<std::string> starts = {
      "a.zor: ok; 2 tracks, 10 frames; 421 -> 146 bytes (34.68%); 12 compressed and 2 data intervals; rotation ",
      "broken.zor: failed, the converted file can't be decoded: byte 30: truncated channel block; 2 tracks, 10 frames; "
      "421 -> 30 bytes (7.13%)",
      "changed3.zor: failed, not version 2 in the original (version 3), which the converter leaves alone, but the "
      "converted file differs from it; 58 -> 146 bytes",
      "cut.zor: malformed, the original is malformed: byte 21: truncated sample",
      "old.zor: left-alone, not version 2 (version 3); 58 -> 58 bytes (100.00%)",
      "shape.zor: failed, the files differ in shape: 2 tracks x 10 frames against 1 tracks x 1 frames; 2 tracks, 10 "
      "frames; 421 -> 58 bytes (13.78%)",
      "short.zor: left-alone, not version 2 (shorter than 4 bytes); 2 -> 2 bytes (100.00%)",
      "still.zor: not-converted, version 2 on both sides, the same bytes; 2 tracks, 10 frames; 421 -> 421 bytes "
      "(100.00%)",
      "zero.zor: failed, the converted file is version 0: an overwrite in place that was stopped (the next run puts "
      "the old contents back); 2 tracks, 10 frames; 421 -> 421 bytes (100.00%)",
      "sub/b.zor: beyond, 1 of 140 values beyond their bounds, the first at track 1 \"a\\x01\\\"b\" t0 frame 6; 2 "
      "tracks, 10 frames; 421 -> 146 bytes (34.68%); 12 compressed and 2 data intervals; rotation ",
      "sub/gone.zor: missing from after; 421 bytes in before",
      "extra.zor: missing from before; 146 bytes in after",
  };
  ASSERT_GE(lines.size(), starts.size()) << run.out;
  for (size_t i = 0; i < starts.size(); ++i) EXPECT_TRUE(StartsWith(lines[i], starts[i])) << lines[i];
  EXPECT_NE(lines[0].find(", largest"), 0u);
  EXPECT_NE(run.out.find("\n12 data files: 1 ok, 1 beyond, 1 not-converted, 2 left-alone, 2 missing (1 from before, 1 "
                         "from after), 1 malformed, 4 failed, 0 not-checked, 0 not-reached\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\nFAIL: 1 file beyond its bounds, 2 missing (1 from the converted tree, 1 from the "
                         "original), 1 not converted, 4 failed, 1 malformed original\n"),
            std::string::npos)
      << run.out;

  // With the problems taken out, what is left passes.
  for (const char* name : {"sub/b.zor", "sub/gone.zor", "still.zor", "cut.zor", "broken.zor", "changed3.zor",
                           "shape.zor", "zero.zor"}) {
    fs::remove(trees.before / name);
    fs::remove(trees.after / name);
  }
  fs::remove(trees.after / "extra.zor");
  run = Inspect(trees.dir.path, {"--compare-trees", "before", "after"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("\nPASS: 1 file converted within its bounds, 2 left alone\n"), std::string::npos) << run.out;
}

// The worst value of each kind against its bound, and its place, as the
// text, the JSON and the page give them, for a value moved a few steps.
TEST(InspectTreeCheck, TheWorstValueIsTheOneMovedPastItsBound) {
  StatusTrees trees;
  TreeCheck check;
  std::string problem;
  // Calls the check itself and not the program, so that the numbers can be compared as numbers.
  // Fatal, since the rest reads the pairs it fills in.
  ASSERT_TRUE(CheckTrees((trees.dir.path / "before").string(), (trees.dir.path / "after").string(), false, check,
                         problem));
  const PairCheck* beyond = nullptr;
  for (const PairCheck& pair : check.pairs)
    if (pair.relative == "sub/b.zor") beyond = &pair;
  // Guards the uses of the pointer below, which leads into check.pairs and holds only as long as
  // that vector isn't changed.
  ASSERT_NE(beyond, nullptr);
  EXPECT_EQ(beyond->status, PairStatus::Beyond);
  // One value was moved, so one is beyond, out of the 140 that 2 tracks of 10 frames with 7 values
  // each make.
  EXPECT_EQ(beyond->beyond, 1u);
  const WorstError& worst = beyond->worst[TranslationKind];
  EXPECT_EQ(worst.track, 1u);
  EXPECT_EQ(worst.channel, 4);
  EXPECT_EQ(worst.frame, 6u);
  // The fraction is the error divided by its bound, so 1.0 is the limit itself and anything above
  // it is beyond.
  EXPECT_GT(worst.fraction, 1.0);
  EXPECT_DOUBLE_EQ(worst.fraction, worst.error / worst.bound);
  // The worst over the whole tree names its file. a.zor has the same clip but stays at or below
  // 1.0, so it can't take this place.
  EXPECT_EQ(check.worstPath[TranslationKind], "sub/b.zor");
  // The untouched copy of the same file stays within.
  EXPECT_LE(check.pairs[0].worst[TranslationKind].fraction, 1.0);
  // The 12 compressed and 2 data intervals of the text output, added up.
  EXPECT_EQ(beyond->intervals[CompressedKind] + beyond->intervals[DataKind], 14u);
}

TEST(InspectTreeCheck, ADirectoryArgumentThatIsNoDirectoryIsAUsageError) {
  TempDir dir;
  fs::create_directories(dir.path / "tree");
  WriteFileBytes(dir.path / "file.txt", MakeBytes({1}));
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  };
  const std::string missing = ": cannot open directory: " + std::string(std::strerror(ENOENT)) + "\n";
  const std::string notDirectory = ": cannot open directory: " + std::string(std::strerror(ENOTDIR)) + "\n";
  const Case cases[] = {
      {{"--compare-trees", "nowhere", "tree"}, "ZorInspect: nowhere" + missing},
      {{"--compare-trees", "tree", "file.txt"}, "ZorInspect: file.txt" + notDirectory},
      {{"--json", "--compare-trees", "tree", "nowhere"}, "ZorInspect: nowhere" + missing},
      {{"--report", "r.html", "file.txt", "tree"}, "ZorInspect: file.txt" + notDirectory},
      {{"--compare-trees", "tree", "file.txt/sub"}, "ZorInspect: file.txt/sub" + notDirectory},
  };
  for (const Case& c : cases) {
    InspectRun run = Inspect(dir.path, c.arguments);
    EXPECT_EQ(run.exitCode, 2) << c.err;
    EXPECT_EQ(run.out, "") << c.err;
    if (run.errCaptured) {
      EXPECT_EQ(run.err, c.err);
    }
  }
  EXPECT_FALSE(fs::exists(dir.path / "r.html"));
}

TEST(InspectTreeCheck, LeftoversOfRunsFailTheCheck) {
  TempDir dir;
  for (const char* side : {"before", "after"}) {
    fs::create_directories(dir.path / side / "set");
    WriteFileBytes(dir.path / side / "set" / "a.zor", SmallVersion2());
  }
  WriteFileBytes(dir.path / "after" / "set" / "a.zor", ConvertInMemory(SmallVersion2()));
  InspectRun run = Inspect(dir.path, {"--compare-trees", "before", "after"});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  WriteFileBytes(dir.path / "after" / "set" / ".ZorConverter-new-Ab12Cd", MakeBytes({9}));
  WriteFileBytes(dir.path / "after" / "temp.zor", Bytes());
  run = Inspect(dir.path, {"--compare-trees", "before", "after"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("\nafter/temp.zor: leftover, the converter's temporary file"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nafter/set/.ZorConverter-new-Ab12Cd: leftover, a new file that a stopped run left\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\n0 directories can't be listed; 2 leftovers\nFAIL: "), std::string::npos) << run.out;
  // temp.zor holding a conversion is a leftover only, never a data file missing from the original.
  WriteFileBytes(dir.path / "after" / "temp.zor", ConvertInMemory(SmallVersion2()));
  run = Inspect(dir.path, {"--compare-trees", "before", "after"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out.find("temp.zor: missing"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\n1 data file: 1 ok, 0 beyond, 0 not-converted, 0 left-alone, 0 missing"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\nFAIL: 2 leftovers of runs\n"), std::string::npos) << run.out;
}

// Both trees given the wrong way round: one line that says so, for each command, and nothing else.
TEST(InspectTreeCheck, SwappedTreesAreToldInOneLine) {
  TempDir dir;
  for (const char* side : {"before", "after"}) fs::create_directories(dir.path / side / "set");
  for (const char* name : {"a.zor", "set/b.zor"}) {
    WriteFileBytes(dir.path / "before" / name, SmallVersion2());
    WriteFileBytes(dir.path / "after" / name, ConvertInMemory(SmallVersion2()));
  }
  const std::string line = "ZorInspect: the trees seem given the wrong way round: every data file of after is at "
                           "version 3 and every one of before at version 2; the copy made before the conversion "
                           "comes first\n";
  const std::vector<std::vector<std::string>> commands = {{"--compare-trees", "after", "before"},
                                                          {"--json", "--compare-trees", "after", "before"},
                                                          {"--report", "r.html", "after", "before"}};
  for (const std::vector<std::string>& command : commands) {
    InspectRun run = Inspect(dir.path, command);
    EXPECT_EQ(run.exitCode, 2) << command[0];
    EXPECT_EQ(run.out, "") << command[0];
    if (run.errCaptured) {
      EXPECT_EQ(run.err, line) << command[0];
    }
  }
  EXPECT_FALSE(fs::exists(dir.path / "r.html"));
  // The right way round, the same trees pass; one file of each kind on both sides is no swap.
  EXPECT_EQ(Inspect(dir.path, {"--compare-trees", "before", "after"}).exitCode, 0);
  WriteFileBytes(dir.path / "before" / "c.zor", WorkedVersion3());
  WriteFileBytes(dir.path / "after" / "c.zor", WorkedVersion3());
  InspectRun mixed = Inspect(dir.path, {"--compare-trees", "after", "before"});
  EXPECT_EQ(mixed.exitCode, 1);
  EXPECT_NE(mixed.out.find("\nc.zor: left-alone, "), std::string::npos) << mixed.out;
  EXPECT_NE(mixed.out.find("\nset/b.zor: failed, "), std::string::npos) << mixed.out;
}

// --only-problems: the full text without the lines of the files that are ok or left alone.
TEST(InspectTreeCheck, OnlyProblemsLeavesOutTheFilesThatPass) {
  StatusTrees trees;
  const InspectRun all = Inspect(trees.dir.path, {"--compare-trees", "before", "after"});
  const InspectRun problems = Inspect(trees.dir.path, {"--compare-trees", "--only-problems", "before", "after"});
  EXPECT_EQ(problems.exitCode, all.exitCode);
  std::string expected;
  size_t left = 0;
  for (const std::string& line : Lines(all.out)) {
    if (StartsWith(line, "a.zor: ok;") || StartsWith(line, "old.zor: left-alone") ||
        StartsWith(line, "short.zor: left-alone")) {
      ++left;
      continue;
    }
    expected += line + "\n";
  }
  EXPECT_EQ(left, 3u) << all.out;
  EXPECT_EQ(problems.out, expected);
  EXPECT_NE(problems.out.find("sub/b.zor: beyond"), std::string::npos);
  EXPECT_EQ(Inspect(trees.dir.path, {"--json", "--compare-trees", "--only-problems", "before", "after"}).exitCode, 2);
}

#ifndef _WIN32
// A directory that this user can't read: root reads every directory, so
// then the check runs as nobody.
TEST(InspectTreeCheck, ADirectoryThatCantBeListedIsNamedWithTheReason) {
  TempDir dir;
  RunOptions options;
  if (geteuid() == 0) {
    passwd* who = getpwnam("nobody");
    if (!who) ZOR_SKIP_UNLESS_CI() << "running as root needs the user nobody, to whom a directory can be closed";
    options.userId = static_cast<long>(who->pw_uid);
    options.groupId = static_cast<long>(who->pw_gid);
    if (::group* nogroup = getgrnam("nogroup")) options.groupId = nogroup->gr_gid;
  }
  for (const char* side : {"before", "after"}) {
    fs::create_directories(dir.path / side / "open");
    fs::create_directories(dir.path / side / "locked");
    WriteFileBytes(dir.path / side / "open" / "a.zor", SmallVersion2());
    WriteFileBytes(dir.path / side / "locked" / "b.zor", SmallVersion2());
  }
  WriteFileBytes(dir.path / "after" / "open" / "a.zor", ConvertInMemory(SmallVersion2()));
  WriteFileBytes(dir.path / "after" / "locked" / "b.zor", ConvertInMemory(SmallVersion2()));
  if (options.userId >= 0) {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir.path)) {
      ASSERT_EQ(chown(entry.path().c_str(), options.userId, options.groupId), 0);
    }
    ASSERT_EQ(chown(dir.path.c_str(), options.userId, options.groupId), 0);
  }
  InspectRun probe = Inspect(dir.path, {"--compare-trees", "before", "after"}, options);
  if (probe.exitCode != 0) ZOR_SKIP_UNLESS_CI() << "the program can't run here as nobody: " << probe.out << probe.err;
  ASSERT_EQ(chmod((dir.path / "after" / "locked").c_str(), 0), 0);
  InspectRun run = Inspect(dir.path, {"--compare-trees", "before", "after"}, options);
  chmod((dir.path / "after" / "locked").c_str(), 0755);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("\nafter/locked/: can't list: Permission denied\n"), std::string::npos) << run.out;
  // What it holds is not checked (not missing: whether it is there is not known), and the directory
  // counts as a problem of its own.
  EXPECT_TRUE(StartsWith(run.out, "locked/b.zor: not-checked, in after/locked/, which can't be listed; 421 bytes in before\n"))
      << run.out;
  EXPECT_NE(run.out.find(", 0 missing (0 from before, 0 from after), 0 malformed, 0 failed, 1 not-checked, 0 not-reached\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\n1 directory can't be listed; 0 leftovers\nFAIL: 1 not checked, 1 directory can't be listed\n"),
            std::string::npos)
      << run.out;
}

// A file of either tree that this user can't open fails its pair, with the
// system's reason; root opens every file, so then the check runs as nobody.
TEST(InspectTreeCheck, AFileThatCantBeOpenedIsNamedWithTheReason) {
  TempDir dir;
  RunOptions options;
  if (geteuid() == 0) {
    passwd* who = getpwnam("nobody");
    if (!who) ZOR_SKIP_UNLESS_CI() << "running as root needs the user nobody, to whom a file can be closed";
    options.userId = static_cast<long>(who->pw_uid);
    options.groupId = static_cast<long>(who->pw_gid);
  }
  for (const char* side : {"before", "after"}) {
    fs::create_directories(dir.path / side);
    WriteFileBytes(dir.path / side / "a.zor", side == std::string("before") ? SmallVersion2() : ConvertInMemory(SmallVersion2()));
  }
  if (options.userId >= 0) {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir.path)) {
      ASSERT_EQ(chown(entry.path().c_str(), options.userId, options.groupId), 0);
    }
    ASSERT_EQ(chown(dir.path.c_str(), options.userId, options.groupId), 0);
  }
  InspectRun probe = Inspect(dir.path, {"--compare-trees", "before", "after"}, options);
  if (probe.exitCode != 0) ZOR_SKIP_UNLESS_CI() << "the program can't run here as nobody: " << probe.out << probe.err;
  const std::string denied = std::strerror(EACCES);
  struct Case {
    const char* side;
    std::string detail;
  };
  const Case cases[] = {{"before", "the original can't be opened: " + denied},
                        {"after", "the converted file can't be opened: " + denied}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.side);
    ASSERT_EQ(chmod((dir.path / c.side / "a.zor").c_str(), 0), 0);
    InspectRun run = Inspect(dir.path, {"--compare-trees", "before", "after"}, options);
    InspectRun json = Inspect(dir.path, {"--json", "--compare-trees", "before", "after"}, options);
    chmod((dir.path / c.side / "a.zor").c_str(), 0644);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(StartsWith(run.out, "a.zor: failed, " + c.detail + ";")) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(json.exitCode, 1);
    EXPECT_NE(json.out.find("\"" + c.detail + "\""), std::string::npos) << json.out;
  }
}
#endif

// The figures of the converter's report, recomputed from the two trees,
// are what the converter printed when it converted them.
TEST(InspectTreeCheck, TheRecomputedReportIsTheConvertersOwn) {
  TempDir dir;
  ProcessResult generated = RunProgram(
      ZOR_GENERATE_PATH, {"--dir", "tree", "--seed", "21", "--files", "12", "--tracks", "1-9", "--frames", "5-400"},
      dir.path);
  ASSERT_EQ(generated.exitCode, 0) << generated.output;
  // The converter rewrites the files of "tree" where they are, so the originals must be copied
  // before it runs.
  fs::copy(dir.path / "tree", dir.path / "copy", fs::copy_options::recursive);
  ProcessResult converted = RunProgram(ZOR_CONVERTER_PATH, {"tree"}, dir.path);
  ASSERT_EQ(converted.output.find("convert error"), std::string::npos) << converted.output;
  // The report begins at this blank line and heading. What comes before it, such as the lines for
  // single files, isn't compared.
  const size_t report = converted.output.find("\n\nMax trans for ");
  ASSERT_NE(report, std::string::npos) << converted.output;
  InspectRun run = Inspect(dir.path, {"--compare-trees", "copy", "tree"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  // Takes the converter's output from the report to its very end and wants it unchanged, directly
  // followed by the totals. A difference in one digit or one line end fails.
  EXPECT_NE(run.out.find(converted.output.substr(report) + "\n12 data files: 12 ok,"), std::string::npos)
      << converted.output.substr(report) << "\n---\n" << run.out;
}

TEST(InspectTreeCheck, ShownTextKeepsUtf8AndTellsEveryOtherByte) {
  // The JSON's strings are no longer ShownText's: JsonTest.cpp has them.
  struct Case {
    std::string bytes, shown, html;
  };
  const Case cases[] = {
      {"plain/name.zor", "plain/name.zor", "plain/name.zor"},
      {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\\b", "a\\\\b", "a\\\\b"},
      {"tab\there", "tab\\x09here", "tab\\x09here"},
      {std::string("nul\0x", 5), "nul\\x00x", "nul\\x00x"},
      {"lone \xC3 byte", "lone \\xC3 byte", "lone \\xC3 byte"},
      {"overlong \xC0\x80", "overlong \\xC0\\x80", "overlong \\xC0\\x80"},
      {"surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80", "surrogate \\xED\\xA0\\x80"},
      {"<script>\"x\"&'y'", "<script>\"x\"&'y'", "&lt;script&gt;&quot;x&quot;&amp;&#39;y&#39;"},
      {"del\x7F", "del\\x7F", "del\\x7F"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShownText(c.bytes), c.shown) << c.shown;
    EXPECT_EQ(HtmlText(c.bytes), c.html) << c.shown;
  }
  EXPECT_EQ(JsonNumber(0.5), "0.5");
  EXPECT_EQ(JsonNumber(std::numeric_limits<double>::infinity()), "null");
}

// A name of any bytes comes out of the JSON escaped, and the document has
// every file with its status.
TEST(InspectTreeCheck, TheJsonHoldsEveryFileWithItsStatusAndEscapedNames) {
  StatusTrees trees;
  InspectRun run = Inspect(trees.dir.path, {"--json", "--compare-trees", "before", "after"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(StartsWith(run.out, "{\"schema\": 1, \"command\": \"compare-trees\", \"roots\": {\"original\": "
                                  "\"before/\", \"converted\": \"after/\"},\n\"files\": [\n  {\"path\": "))
      << run.out.substr(0, 200);
  EXPECT_EQ(Count(run.out, "\n  {\"path\": "), 12u);
  for (const char* status : {"ok", "beyond", "not-converted", "left-alone", "missing", "malformed", "failed"})
    EXPECT_NE(run.out.find(std::string("\"status\": \"") + status + "\""), std::string::npos) << status;
  // The track "a\x01"b" of the small clip, as the worst place of a.zor: UTF-8,
  // with only the control character and the quote escaped, as JSON wants.
  EXPECT_NE(run.out.find("\"trackName\": \"a\\u0001\\\"b\""), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("trackNameBytes"), std::string::npos);
  EXPECT_NE(run.out.find("\"summary\": {\"verdict\": \"FAIL\", "), std::string::npos);
  EXPECT_NE(run.out.find("\"exitStatus\": 1, "), std::string::npos);
  EXPECT_NE(run.out.find("\"counts\": {\"ok\": 1, \"beyond\": 1, \"not-converted\": 1, \"left-alone\": 2, \"missing\": "
                         "2, \"malformed\": 1, \"failed\": 4, \"not-checked\": 0, \"not-reached\": 0}"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.substr(run.out.size() - 3), "}}\n");
}

// Makes the page for a StatusTrees and returns its text. Exit code and verdict line are fixed
// here, so a test may add files that pass, but a further problem file would break both
// expectations.
std::string ReportOf(const fs::path& dir, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> arguments = {"--report", "report.html", "before", "after"};
  // The further options come after the two directories, so this also checks that the program takes
  // them in that place.
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  InspectRun run = Inspect(dir, arguments);
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_EQ(run.out,
            "report.html: FAIL: 1 file beyond its bounds, 2 missing (1 from the converted tree, 1 from the original), "
            "1 not converted, 4 failed, 1 malformed original\n");
  return Text(ReadFileBytes(dir / "report.html"));
}

TEST(InspectReport, APageThatStandsAloneAndTellsEveryFile) {
  StatusTrees trees;
  // A track named like markup, in a clip of its own.
  std::vector<RawSample> samples;
  for (int f = 0; f < 8; ++f) samples.push_back(Sample(100 * f, 0, 0, 32767, 0.5f * f, 0.0f, 0.0f));
  const Bytes markup = BuildVersion2({"<script>alert(1)</script>"}, 8, samples);
  // The clip is converted properly and counts as ok: the verdict that ReportOf expects stays the
  // same, while the table gets a 13th row.
  trees.Put("markup.zor", markup, ConvertInMemory(markup));
  const std::string page = ReportOf(trees.dir.path);
  EXPECT_TRUE(StartsWith(page, "<!DOCTYPE html>\n<!-- Report made by ZorInspect -->\n"));
  // A default-src of 'none' makes a browser refuse whatever the policy doesn't then allow by name.
  EXPECT_NE(page.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "),
            std::string::npos);
  // This and the next three checks look for the usual ways in which a page reaches for something
  // outside itself: web addresses, linked files and src attributes.
  EXPECT_EQ(page.find("http:"), std::string::npos);
  EXPECT_EQ(page.find("https:"), std::string::npos);
  EXPECT_EQ(page.find("<link"), std::string::npos);
  EXPECT_EQ(page.find(" src="), std::string::npos);
  // The page's own script is the only one; the track's name is text.
  EXPECT_EQ(Count(page, "<script"), 1u);
  // Shows that the name is on the page in its escaped form; a single script tag would also be
  // found if the name had been left out.
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("<title>FAIL: 1 file beyond its bounds, 2 missing"), std::string::npos);
  EXPECT_NE(page.find("<section id=\"summary\" class=\"fail\">\n<p class=\"verdict\">FAIL</p>"), std::string::npos);
  // One row per data file, with its status.
  const size_t body = page.find("<tbody>"), end = page.find("</tbody>");
  ASSERT_NE(body, std::string::npos);
  // Cut down to the table's body, because the sections further down carry the same data-path and
  // data-status attributes.
  const std::string rows = page.substr(body, end - body);
  // The twelve files of StatusTrees and markup.zor.
  EXPECT_EQ(Count(rows, "<tr data-path="), 13u);
  const std::pair<const char*, const char*> statuses[] = {
      {"a.zor", "ok"},        {"markup.zor", "ok"},       {"sub/b.zor", "beyond"},  {"still.zor", "not-converted"},
      {"old.zor", "left-alone"}, {"short.zor", "left-alone"}, {"sub/gone.zor", "missing"}, {"extra.zor", "missing"},
      {"cut.zor", "malformed"}, {"broken.zor", "failed"},   {"changed3.zor", "failed"}, {"shape.zor", "failed"},
      {"zero.zor", "failed"}};
  for (const auto& [path, status] : statuses)
    EXPECT_NE(rows.find(std::string("<tr data-path=\"") + path + "\" data-status=\"" + status + "\">"),
              std::string::npos)
        << path;
  // Problem files get a section, the beyond one with its plot.
  const size_t section = page.find("<section class=\"file\" id=\"file-");
  ASSERT_NE(section, std::string::npos);
  // Searches from the first section on, so that a table row before it with the same attributes
  // can't satisfy the check.
  EXPECT_NE(page.find("data-path=\"sub/b.zor\" data-status=\"beyond\">", section), std::string::npos);
  EXPECT_GE(Count(page, "<figure class=\"plot\">\n<svg "), 1u);
  EXPECT_EQ(page.find("<p class=\"nothing\">"), std::string::npos);
  // Control bytes in shown names are written as \x and two digits, so this text would mean that a
  // line end of the page had been escaped like part of a name.
  EXPECT_EQ(page.find("\\x0A"), std::string::npos);
}

TEST(InspectReport, TheSameTreesGiveTheSameBytesAndADateOnlyWhenAsked) {
  StatusTrees trees;
  const std::string first = ReportOf(trees.dir.path);
  const std::string second = ReportOf(trees.dir.path);
  // Compared with == inside EXPECT_TRUE, so that a difference doesn't print two whole pages. The
  // second run also writes over the page of the first.
  EXPECT_TRUE(first == second);
  const std::string dated = ReportOf(trees.dir.path, {"--date"});
  EXPECT_NE(dated.find(", " + TodayText() + "</p>"), std::string::npos);
  EXPECT_EQ(first.find(TodayText()), std::string::npos);
  // Fewer plots with --worst 0: the problem files keep theirs.
  const std::string fewer = ReportOf(trees.dir.path, {"--worst", "0"});
  EXPECT_LE(Count(fewer, "<figure class=\"plot\">"), Count(first, "<figure class=\"plot\">"));
  // sub/b.zor is beyond its bounds, so its plot remains even when no plots are asked for among the
  // worst files.
  EXPECT_GE(Count(fewer, "<figure class=\"plot\">"), 1u);
}

TEST(InspectReport, AnAllClearTreeSaysPassAndNothingToLookAt) {
  TempDir dir;
  for (const char* side : {"before", "after"}) fs::create_directories(dir.path / side);
  // Version-3 files only: left alone, nothing converted, nothing close to a bound.
  WriteFileBytes(dir.path / "before" / "old.zor", WorkedVersion3());
  WriteFileBytes(dir.path / "after" / "old.zor", WorkedVersion3());
  InspectRun run = Inspect(dir.path, {"--report", "report.html", "before", "after"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // A tree in which nothing was converted still passes, with a count of 0.
  EXPECT_EQ(run.out, "report.html: PASS: 0 files converted within their bounds, 1 left alone\n");
  const std::string page = Text(ReadFileBytes(dir.path / "report.html"));
  EXPECT_NE(page.find("<section id=\"summary\" class=\"pass\">\n<p class=\"verdict\">PASS</p>"), std::string::npos);
  EXPECT_NE(page.find("<p class=\"nothing\">nothing to look at</p>"), std::string::npos);
  // Written over: it is a report of its own. Anything else stays.
  run = Inspect(dir.path, {"--report", "report.html", "before", "after"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // A file that begins like markup but is no report of the program's: the run must refuse the name
  // with exit code 2 and leave these three bytes as they are.
  WriteFileBytes(dir.path / "mine.html", MakeBytes({'<', 'p', '>'}));
  run = Inspect(dir.path, {"--report", "mine.html", "before", "after"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(ReadFileBytes(dir.path / "mine.html"), MakeBytes({'<', 'p', '>'}));
}

}  // namespace

namespace {

// One track "n" of 12 frames whose t1 moves by 0.3 a frame, with a NaN at frame 3 when asked.
Bytes MovingClip(bool withNan) {
  std::vector<RawSample> samples;
  for (int f = 0; f < 12; ++f) {
    const float t1 = withNan && f == 3 ? std::numeric_limits<float>::quiet_NaN() : 0.3f * f + 0.01f;
    samples.push_back(Sample(0, 0, 0, 32767, 1.0f, t1, 0.0f));
  }
  return BuildVersion2({"n"}, 12, samples);
}

// The worst place of --compare's text, as "channel t1 frame 5" of the all-tracks line.
std::string WorstOfCompare(const std::string& text, const char* kind) {
  const size_t line = text.find(std::string("  ") + kind);
  const size_t at = text.find(" at track ", line);
  const size_t end = text.find_first_of(",;\n", at);
  return text.substr(at + 4, end - at - 4);
}

}  // namespace

// --compare and --compare-trees name the same worst value of a file, by the
// one rule: the largest fraction of its bound among the values whose bound is
// known. A NaN original, stored as 0, has no bound: counted, never the worst.
TEST(InspectWorstValue, CompareAndCompareTreesNameTheSameWorstValue) {
  struct Case {
    const char* name;
    Bytes original;
    Bytes converted;
    std::string translationPlace;  // as both texts give it
    uint64_t unknownBound;
  };
  const Bytes small = SmallVersion2();
  Bytes moved = ConvertInMemory(small);
  ASSERT_TRUE(MoveDataValue(moved, 1, 4, 6, 2));
  const Case cases[] = {
      // The larger error has the larger bound: a smaller one is the larger fraction.
      {"small", small, ConvertInMemory(small), "track 0 \"hip\" t1 frame 0", 0},
      {"moved", small, moved, "track 1 \"a\\x01\\\"b\" t0 frame 6", 0},
      {"nan", MovingClip(true), ConvertInMemory(MovingClip(true)), "", 1},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::create_directories(dir.path / "before");
    fs::create_directories(dir.path / "after");
    WriteFileBytes(dir.path / "before" / "f.zor", c.original);
    WriteFileBytes(dir.path / "after" / "f.zor", c.converted);
    TreeCheck check;
    std::string problem;
    ASSERT_TRUE(CheckTrees((dir.path / "before").string(), (dir.path / "after").string(), false, check, problem))
        << problem;
    ASSERT_EQ(check.pairs.size(), 1u);
    const PairCheck& pair = check.pairs[0];
    ASSERT_TRUE(pair.compared) << c.name << ": " << pair.detail;
    DataFile v2, v3;
    KeepTracks all;
    all.all = true;
    std::string message;
    ASSERT_TRUE(LoadDataFile((dir.path / "before" / "f.zor").string(), all, v2, message)) << message;
    ASSERT_TRUE(LoadDataFile((dir.path / "after" / "f.zor").string(), all, v3, message)) << message;
    Comparison comparison;
    ASSERT_TRUE(CompareFiles(v2, v3, comparison, message)) << message;
    for (int kind = 0; kind < 2; ++kind) {
      const WorstError& a = comparison.overall[kind];
      const WorstError& b = pair.worst[kind];
      EXPECT_EQ(std::make_tuple(a.track, a.channel, a.frame), std::make_tuple(b.track, b.channel, b.frame)) << c.name;
      EXPECT_EQ(a.fraction, b.fraction) << c.name;
      EXPECT_TRUE(std::isfinite(b.fraction) && b.Known()) << c.name;
      EXPECT_EQ(a.unknownBound, b.unknownBound) << c.name;
    }
    EXPECT_EQ(pair.worst[TranslationKind].unknownBound, c.unknownBound) << c.name;
    EXPECT_EQ(pair.beyond, comparison.beyond) << c.name;
    if (c.unknownBound > 0) {
      // The NaN at frame 3 is never the worst, though its error is 0 and its bound none.
      EXPECT_NE(pair.worst[TranslationKind].frame, 3u);
      EXPECT_LE(pair.worst[TranslationKind].fraction, 1.0);
    }

    // The programs' texts name the same place; no output holds inf or nan.
    InspectRun compare = Inspect(dir.path, {"--compare", "before/f.zor", "after/f.zor"});
    InspectRun tree = Inspect(dir.path, {"--compare-trees", "before", "after"});
    InspectRun json = Inspect(dir.path, {"--json", "--compare-trees", "before", "after"});
    InspectRun page = Inspect(dir.path, {"--report", "r.html", "before", "after"});
    const std::string place = WorstOfCompare(compare.out, "translation");  // "track 0 "hip" channel t1 frame 0"
    const std::string treePlace = place.substr(0, place.find(" channel ")) + " " + place.substr(place.find(" channel ") + 9);
    if (!c.translationPlace.empty()) {
      EXPECT_EQ(treePlace, c.translationPlace) << compare.out;
    }
    EXPECT_NE(tree.out.find("translation "), std::string::npos);
    const size_t translation = tree.out.find("; translation ");
    ASSERT_NE(translation, std::string::npos) << tree.out;
    EXPECT_NE(tree.out.find(" at " + treePlace, translation), std::string::npos) << c.name << "\n" << compare.out << tree.out;
    // The page without its script, whose code may well name NaN.
    std::string html = Text(ReadFileBytes(dir.path / "r.html"));
    html = html.substr(0, html.rfind("<script>"));
    for (const std::string* text : std::vector<const std::string*>{&compare.out, &tree.out, &json.out, &html}) {
      for (const char* word : {"inf", "nan", "NaN", "Inf"}) {
        // Whole words only: "info" and "information" may stay.
        for (size_t at = text->find(word); at != std::string::npos; at = text->find(word, at + 1)) {
          const char after = at + 3 < text->size() ? (*text)[at + 3] : ' ';
          const char before = at > 0 ? (*text)[at - 1] : ' ';
          EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(after)) || std::isalpha(static_cast<unsigned char>(before)))
              << c.name << ": [" << text->substr(at > 60 ? at - 60 : 0, 120) << "]";
        }
      }
    }
    if (c.unknownBound > 0) {
      EXPECT_NE(compare.out.find("1 value whose original is not a number, with no bound"), std::string::npos)
          << compare.out;
      EXPECT_NE(html.find("1 value has an original that is not a number: its bound is unknown."), std::string::npos);
    }
  }
}

TEST(InspectWorstValue, NumbersReadAsTheyShould) {
  const std::pair<double, const char*> fractions[] = {
      {0.0, "0.00%"},          {0.6661, "66.61%"}, {0.99946, "99.95%"}, {2.1613, "216.13%"},
      {27.13, "\xC3\x97" "27.1"}, {2712.8269, "\xC3\x97" "2713"},    {NAN, "unknown"},
      {INFINITY, "unknown"}};
  for (const auto& [fraction, text] : fractions) EXPECT_EQ(FractionText(fraction), text) << fraction;
  struct Digits {
    double error, bound;
    int digits;
    const char *errorText, *boundText;
  };
  const Digits digits[] = {
      {0.000480891, 0.000504492, 3, "0.000481", "0.000504"},
      // Alike at three digits, and at four and five: as many as tell them apart.
      {0.0005044912, 0.0005044921, 3, "0.000504491", "0.000504492"},
      {0.0005044912, 0.0005044921, 6, "0.000504491", "0.000504492"},
      {0.25, 0.25, 3, "0.25", "0.25"},
  };
  for (const Digits& d : digits) {
    std::string error, bound;
    ErrorAndBoundText(d.error, d.bound, error, bound, d.digits);
    EXPECT_EQ(error, d.errorText);
    EXPECT_EQ(bound, d.boundText);
  }
  // The usual case near a bound: the word is the sample times the scale truncated toward zero.
  struct Step {
    int16_t quantized;
    float scale, sample;
    bool oneStep;
  };
  const Step steps[] = {
      {10, 31.0f, 10.999f / 31.0f, true},    // nearly a whole step, toward zero
      {-10, 31.0f, -10.999f / 31.0f, true},  // the same below zero
      {11, 31.0f, 10.999f / 31.0f, false},   // away from zero
      {9, 31.0f, 10.5f / 31.0f, false},      // more than one step
      {10, 31.0f, 11.0003f / 31.0f, false},  // a compressed interval's one value below this frame's step
      {0, 31.0f, NAN, false},                // no bound
      {0, 32767.0f, 0.0f, true},
  };
  for (const Step& s : steps) EXPECT_EQ(IsOneStepTruncation(s.quantized, s.scale, s.sample), s.oneStep) << s.sample;
}

namespace {

// 12 frames, t0 at 1000 so that the shift is 5 (scale 31, steps of 1/31);
// t1 as given in steps (value * 31).
Bytes StepClip(const std::vector<double>& t1Steps) {
  std::vector<RawSample> samples;
  for (size_t f = 0; f < t1Steps.size(); ++f)
    samples.push_back(Sample(0, 0, 0, 32767, 1000.0f, static_cast<float>(t1Steps[f] / 31.0), 0.0f));
  return BuildVersion2({"s"}, static_cast<int32_t>(t1Steps.size()), samples);
}

std::string Between(const std::string& text, const std::string& start, const std::string& end) {
  const size_t a = text.find(start);
  if (a == std::string::npos) return "";
  const size_t b = text.find(end, a);
  return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

}  // namespace

// A passing tree whose errors near their bounds are the usual truncation by
// less than one step has nothing under its problems; one whose compressed
// interval stands a little more than a step from a frame's original is told
// as information, with why.
TEST(InspectReport, TheUsualOneStepTruncationIsNoProblemAndTheRestIsInformation) {
  TempDir dir;
  for (const char* side : {"before", "after"}) fs::create_directories(dir.path / side);
  // Moving by several steps a frame: data intervals, each value nearly a step above its word.
  std::vector<double> usual;
  for (int f = 0; f < 12; ++f) usual.push_back(5.0 * f + 0.9995);
  // Within the tolerance (1/1000 of a step) around a mean just below 11: one
  // compressed value 10/31 for all, 1.0003 steps below the frames at 11.0003.
  std::vector<double> unusual;
  for (int f = 0; f < 12; ++f) unusual.push_back(f % 3 == 2 ? 11.0003 : 10.9996);
  const Bytes usualClip = StepClip(usual), unusualClip = StepClip(unusual);
  WriteFileBytes(dir.path / "before" / "usual.zor", usualClip);
  WriteFileBytes(dir.path / "after" / "usual.zor", ConvertInMemory(usualClip));

  TreeCheck check;
  std::string problem;
  ASSERT_TRUE(CheckTrees((dir.path / "before").string(), (dir.path / "after").string(), false, check, problem));
  ASSERT_EQ(check.pairs.size(), 1u);
  EXPECT_GT(check.pairs[0].worst[TranslationKind].fraction, NearBound);
  EXPECT_FALSE(check.pairs[0].unusual.fraction > NearBound);
  InspectRun run = Inspect(dir.path, {"--report", "r.html", "before", "after"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  std::string page = Text(ReadFileBytes(dir.path / "r.html"));
  EXPECT_NE(Between(page, "<section id=\"problems\">", "</section>").find("nothing to look at"), std::string::npos);
  EXPECT_EQ(page.find("problem-near-bound"), std::string::npos);
  EXPECT_EQ(page.find("To look at:"), std::string::npos);

  WriteFileBytes(dir.path / "before" / "unusual.zor", unusualClip);
  WriteFileBytes(dir.path / "after" / "unusual.zor", ConvertInMemory(unusualClip));
  run = Inspect(dir.path, {"--report", "r.html", "before", "after"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  page = Text(ReadFileBytes(dir.path / "r.html"));
  const std::string problems = Between(page, "<section id=\"problems\">", "</section>");
  EXPECT_NE(problems.find("nothing to look at"), std::string::npos) << problems;
  const std::string notes = Between(page, "<section id=\"notes\">", "</section>");
  EXPECT_NE(notes.find("id=\"problem-near-bound\""), std::string::npos) << notes;
  EXPECT_NE(notes.find("unusual.zor"), std::string::npos) << notes;
  EXPECT_EQ(notes.find("usual.zor</"), notes.find("unusual.zor</") + 2) << notes;  // usual.zor only inside unusual.zor
  EXPECT_NE(notes.find("in a compressed interval of 12 frames"), std::string::npos) << notes;
  EXPECT_NE(notes.find(" file units"), std::string::npos) << notes;
  InspectRun text = Inspect(dir.path, {"--compare-trees", "before", "after"});
  EXPECT_NE(text.out.find("; 0 grew; 1 with an error above 95% of its bound\n"), std::string::npos) << text.out;
}

// A run that stops at a file it fails on: that file says why, from the
// converter's own conversion of the original, and those after it that would
// convert are not reached.
TEST(InspectTreeCheck, TheFileARunStopsAtSaysWhyAndThoseAfterItAreNotReached) {
  TempDir dir;
  fs::create_directories(dir.path / "tree");
  std::vector<RawSample> far;
  for (int f = 0; f < 8; ++f) far.push_back(Sample(0, 0, 0, 32767, f == 2 ? 16384.0f : 1.0f, 0.0f, 0.0f));
  WriteFileBytes(dir.path / "tree" / "a.zor", SmallVersion2());
  WriteFileBytes(dir.path / "tree" / "b.zor", BuildVersion2({"far"}, 8, far));
  WriteFileBytes(dir.path / "tree" / "c.zor", SmallVersion2());
  fs::copy(dir.path / "tree", dir.path / "copy", fs::copy_options::recursive);
  ProcessResult converted = RunProgram(ZOR_CONVERTER_PATH, {"tree"}, dir.path);
  ASSERT_NE(converted.output.find("translation out of range\nconvert error"), std::string::npos) << converted.output;
  InspectRun run = Inspect(dir.path, {"--compare-trees", "copy", "tree"});
  EXPECT_EQ(run.exitCode, 1);
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_GE(lines.size(), 3u) << run.out;
  EXPECT_TRUE(StartsWith(lines[0], "a.zor: ok;")) << lines[0];
  EXPECT_TRUE(StartsWith(lines[1], "b.zor: not-converted, version 2 on both sides, the same bytes; the converter fails "
                                   "on it: translation out of range; 1 tracks, 8 frames"))
      << lines[1];
  EXPECT_TRUE(StartsWith(lines[2], "c.zor: not-reached, version 2 on both sides; the run stopped before it, at b.zor "
                                   "(translation out of range); 2 tracks, 10 frames"))
      << lines[2];
  EXPECT_NE(run.out.find("\nFAIL: 1 not converted, 1 not reached\n"), std::string::npos) << run.out;
  // Without the stop, a file left at version 2 that would convert is only not converted.
  fs::remove(dir.path / "copy" / "b.zor");
  fs::remove(dir.path / "tree" / "b.zor");
  run = Inspect(dir.path, {"--compare-trees", "copy", "tree"});
  EXPECT_NE(run.out.find("\nc.zor: not-converted, version 2 on both sides, the same bytes; 2 tracks"), std::string::npos)
      << run.out;
}

// A pair read one track at a time gives every fact that it gives read whole.
TEST(InspectTreeCheck, APairReadATrackAtATimeGivesTheSameFacts) {
  TempDir dir;
  ProcessResult generated = RunProgram(
      ZOR_GENERATE_PATH, {"--dir", "copy", "--seed", "4", "--files", "5", "--tracks", "3-12", "--frames", "50-600"},
      dir.path);
  ASSERT_EQ(generated.exitCode, 0) << generated.output;
  fs::copy(dir.path / "copy", dir.path / "tree", fs::copy_options::recursive);
  RunProgram(ZOR_CONVERTER_PATH, {"tree"}, dir.path);
  StatusTrees statuses;  // every status among them, a value moved past its bound too
  fs::copy(statuses.before, dir.path / "copy" / "statuses", fs::copy_options::recursive);
  fs::copy(statuses.after, dir.path / "tree" / "statuses", fs::copy_options::recursive);
  TreeCheck whole, byTrack;
  std::string problem;
  const std::string copy = (dir.path / "copy").string(), tree = (dir.path / "tree").string();
  ASSERT_TRUE(CheckTrees(copy, tree, true, whole, problem)) << problem;
  ASSERT_TRUE(CheckTrees(copy, tree, true, byTrack, problem, nullptr, 1)) << problem;
  ASSERT_EQ(whole.pairs.size(), byTrack.pairs.size());
  EXPECT_GE(whole.counts[static_cast<int>(PairStatus::Ok)], 6u);
  EXPECT_EQ(whole.counts[static_cast<int>(PairStatus::Beyond)], 1u);
  auto same = [](const WorstError& a, const WorstError& b) {
    return a.values == b.values && a.unknownBound == b.unknownBound && a.fraction == b.fraction && a.error == b.error &&
           a.track == b.track && a.channel == b.channel && a.frame == b.frame && a.trackName == b.trackName;
  };
  for (size_t i = 0; i < whole.pairs.size(); ++i) {
    const PairCheck &a = whole.pairs[i], &b = byTrack.pairs[i];
    EXPECT_EQ(a.status, b.status) << a.relative;
    EXPECT_EQ(a.detail, b.detail) << a.relative;
    EXPECT_EQ(a.beyond, b.beyond) << a.relative;
    EXPECT_TRUE(same(a.firstBeyond, b.firstBeyond) && same(a.unusual, b.unusual)) << a.relative;
    for (int kind = 0; kind < 2; ++kind) EXPECT_TRUE(same(a.worst[kind], b.worst[kind])) << a.relative;
    EXPECT_EQ(a.intervals[0], b.intervals[0]) << a.relative;
    EXPECT_EQ(a.intervals[1], b.intervals[1]) << a.relative;
    EXPECT_EQ(a.angle.degrees, b.angle.degrees) << a.relative;
    EXPECT_TRUE(a.channelWorst == b.channelWorst) << a.relative;
  }
  EXPECT_EQ(CompareTreesText(whole), CompareTreesText(byTrack));
  EXPECT_EQ(TreeJson(whole), TreeJson(byTrack));
}
