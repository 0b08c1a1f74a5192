/*
 * Runs the built command-line programs as child processes in temporary directories and checks
 * their exit status, their output and the files they leave. Generate and RunProgram serve the
 * tests that need only standard output and the files; on POSIX systems RunTool puts a shell in
 * between, so that standard error can be compared as well. Several tests walk a table of command
 * lines with the message expected for each, then look at the directory to see what the run left
 * there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/Fixtures.h"
#include "support/Process.h"
#include "support/Skip.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// Every file below root, by path relative to it, with its bytes.
std::vector<std::pair<std::string, Bytes>> TreeContents(const fs::path& root) {
  // Directory iteration has no fixed order, so the pairs are sorted by path and then by bytes; two
  // trees with the same files then compare equal with ==. Paths are kept relative because the
  // roots differ.
  std::vector<std::pair<std::string, Bytes>> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files.emplace_back(fs::relative(entry.path(), root).string(), ReadFileBytes(entry.path()));
  std::sort(files.begin(), files.end());
  return files;
}

// Runs the generator from the parent of the tree's directory: the parent must exist, while the
// directory itself is left for the program to make.
ProcessResult Generate(const fs::path& directory, const std::vector<std::string>& options) {
  std::vector<std::string> arguments = {"--dir", directory.string()};
  arguments.insert(arguments.end(), options.begin(), options.end());
  return RunProgram(ZOR_GENERATE, arguments, directory.parent_path());
}

TEST(ZorGenerate, SameSeedSameBytesOtherSeedOtherBytes) {
  TempDir temp;
  const std::vector<std::string> options = {"--seed", "42", "--files", "5", "--tracks", "3-9", "--frames", "20-300"};
  ASSERT_EQ(Generate(temp.path / "a", options).exitCode, 0);
  ASSERT_EQ(Generate(temp.path / "b", options).exitCode, 0);
  std::vector<std::string> other = options;
  other[1] = "43";
  ASSERT_EQ(Generate(temp.path / "c", other).exitCode, 0);

  auto a = TreeContents(temp.path / "a");
  ASSERT_EQ(a.size(), 5u);
  EXPECT_TRUE(a == TreeContents(temp.path / "b"));
  auto c = TreeContents(temp.path / "c");
  ASSERT_EQ(c.size(), 5u);
  EXPECT_NE(a[0].second, c[0].second);
}

// The sample tree in the repository is what its README says made it.
TEST(ZorGenerate, TheSamplesAreWhatTheirCommandMakes) {
  TempDir temp;
  ASSERT_EQ(Generate(temp.path / "samples", {"--seed", "1", "--files", "3", "--tracks", "2-5", "--frames", "60-240"}).exitCode, 0);
  auto samples = TreeContents(ZOR_SAMPLES_DIR);
  // The repository's directory may hold other files, such as the README, so only .zor files stay
  // in the comparison. Paths count too: a clip under another set directory is a mismatch.
  samples.erase(std::remove_if(samples.begin(), samples.end(),
                               [](const auto& file) { return fs::path(file.first).extension() != ".zor"; }),
                samples.end());
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_TRUE(samples == TreeContents(temp.path / "samples"));
}

// Walks the version 2 layout by hand: a 4-byte version, a 2-byte track count, the track names, a
// 4-byte frame count, then the raw samples. Fixed counts instead of ranges make the expected size
// exact.
TEST(ZorGenerate, WritesVersion2FilesOfTheAskedShape) {
  TempDir temp;
  ASSERT_EQ(Generate(temp.path / "t", {"--seed", "3", "--files", "2", "--tracks", "4", "--frames", "17"}).exitCode, 0);
  for (const auto& [name, bytes] : TreeContents(temp.path / "t")) {
    SCOPED_TRACE(name);
    ASSERT_GE(bytes.size(), 6u);
    EXPECT_EQ(LoadU32(bytes.data()), 2u);
    EXPECT_EQ(LoadU16(bytes.data() + 4), 4u);
    size_t at = 6;
    // Each name is a 2-byte length and that many bytes, so a name of 5 characters moves the offset
    // by 7. After four names it stands at the frame count.
    for (int t = 0; t < 4; ++t) at += 2 + LoadU16(bytes.data() + at);
    ASSERT_LE(at + 4, bytes.size());
    EXPECT_EQ(LoadU32(bytes.data() + at), 17u);
    EXPECT_EQ(bytes.size(), at + 4 + 4 * 17 * RawSampleBytes);
  }
}

TEST(ZorGenerate, SizeTargetIsReachedAndTheTreeConverts) {
  TempDir temp;
  // A megabyte is 1048576 bytes here, so 1.5 asks for 1572864, the number compared below. The
  // check is a lower bound: a tree that ends above the target passes.
  ASSERT_EQ(Generate(temp.path / "tree", {"--seed", "9", "--megabytes", "1.5"}).exitCode, 0);
  uintmax_t total = 0;
  for (const auto& [name, bytes] : TreeContents(temp.path / "tree")) total += bytes.size();
  EXPECT_GE(total, 1572864u);

  // The tree is given by a relative name, so the working directory has to be temp.path. The
  // converter rewrites files in place: the same paths must begin with version 3 afterwards.
  ProcessResult run = RunProgram(ZOR_CONVERTER, {"tree"}, temp.path);
  EXPECT_EQ(run.output.find("convert error"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Number of compressed intervals"), std::string::npos) << run.output;
  for (const auto& [name, bytes] : TreeContents(temp.path / "tree")) {
    SCOPED_TRACE(name);
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(LoadU32(bytes.data()), 3u);
  }
}

// Two frames: the rest pose, then the root moved and turned about z, and two
// children with the same angles in opposite channel orders.
const char* const TinyBvh =
    "HIERARCHY\n"
    "ROOT Hips\n"
    "{\n"
    "  OFFSET 1 2 3\n"
    "  CHANNELS 6 Xposition Yposition Zposition Zrotation Xrotation Yrotation\n"
    "  JOINT Left Arm\n"
    "  {\n"
    "    OFFSET 0 5 0\n"
    "    CHANNELS 3 Xrotation Yrotation Zrotation\n"
    "    End Site\n"
    "    {\n"
    "      OFFSET 0 1 0\n"
    "    }\n"
    "  }\n"
    "  JOINT Other\n"
    "  {\n"
    "    OFFSET 0.5 0 0\n"
    "    CHANNELS 3 Yrotation Xrotation Zrotation\n"
    "  }\n"
    "}\n"
    "MOTION\n"
    "Frames: 2\n"
    "Frame Time: 0.0333333\n"
    "0 0 0 0 0 0 0 0 0 0 0 0\n"
    "10 20 30 90 0 0 90 45 0 45 90 0\n";

TEST(BvhToZor, TracksPerJointWithLocalRotationAndTranslation) {
  TempDir temp;
  WriteFileBytes(temp.path / "tiny.bvh", Bytes(TinyBvh, TinyBvh + std::char_traits<char>::length(TinyBvh)));
  ProcessResult run = RunProgram(ZOR_BVH_TO_ZOR, {"tiny.bvh", "tiny.zor"}, temp.path);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // 90 degrees about z: (0, 0, sin 45, cos 45) * 32767. Left Arm is x 90 then
  // y 45, Other y 45 then x 90: the same terms, z of opposite sign.
  Bytes expected = BuildVersion2({"Hips", "Left Arm", "Other"}, 2,
                                 {Sample(0, 0, 0, 32767, 1, 2, 3), Sample(0, 0, 0, 32767, 0, 5, 0),
                                  Sample(0, 0, 0, 32767, 0.5f, 0, 0), Sample(0, 0, 23170, 23170, 11, 22, 33),
                                  Sample(21406, 8867, 8867, 21406, 0, 5, 0),
                                  Sample(21406, 8867, -8867, 21406, 0.5f, 0, 0)});
  EXPECT_EQ(Hex(ReadFileBytes(temp.path / "tiny.zor")), Hex(expected));
}

TEST(BvhToZor, RefusesARecordingWithAShortFrame) {
  TempDir temp;
  std::string text = TinyBvh;
  // rfind gives the last match, and erase without a count cuts from there to the end: the newline
  // goes with the value, which leaves 11 numbers where the channels ask for 12.
  text.erase(text.rfind(" 0\n"));  // the last frame loses a value
  WriteFileBytes(temp.path / "short.bvh", Bytes(text.begin(), text.end()));
  ProcessResult run = RunProgram(ZOR_BVH_TO_ZOR, {"short.bvh", "short.zor"}, temp.path);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_FALSE(fs::exists(temp.path / "short.zor"));
}

// What one run gave, with the two streams apart. Where errCaptured is false, err is empty because
// nothing was seen, not because the program was silent, so callers test the flag before they judge
// err.
struct ToolRun {
  int exitCode = -1;
  std::string out;
  std::string err;
  bool errCaptured = false;
};

// On POSIX systems standard error goes to a file through the shell, so that
// the two streams can be told apart; elsewhere only standard output is seen.
// With output, standard output goes to that file instead (POSIX only).
ToolRun RunTool(const std::string& program, const std::vector<std::string>& arguments, const fs::path& dir,
                const RunOptions& options = RunOptions(), const std::string& output = std::string()) {
  ToolRun run;
#ifdef _WIN32
  (void)output;
  ProcessResult result = RunProgram(program, arguments, dir, options);
#else
  // The name goes into the shell's text unquoted, so it has to be a path without spaces or
  // characters special to the shell, such as /dev/full.
  const std::string redirect = output.empty() ? std::string() : " >" + output;
  // With sh -c, the word after the command text becomes $0 and the rest $@, so arguments with
  // spaces or quotes reach the program unchanged. exec puts the program in the shell's own
  // process: the exit status is the program's, and the limits, user and ignored signals set
  // through the options carry over to it. The shell makes the error file in the working directory,
  // so the run's user must be allowed to write there.
  std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\"" + redirect + " 2>tool-stderr.txt", program};
  shell.insert(shell.end(), arguments.begin(), arguments.end());
  ProcessResult result = RunProgram("/bin/sh", shell, dir, options);
  Bytes err = ReadFileBytes(dir / "tool-stderr.txt");
  run.err.assign(err.begin(), err.end());
  run.errCaptured = true;
  fs::remove(dir / "tool-stderr.txt");
#endif
  run.exitCode = result.exitCode;
  run.out = result.output;
  return run;
}

TEST(ToolConventions, HelpOnStandardOutputVersionAndUsageErrorsOnStandardError) {
  TempDir temp;
  struct Tool {
    const char* program;
    const char* name;
    std::vector<std::vector<std::string>> usageErrors;
  };
  // An empty list is a run without arguments. The others are unknown options, options without
  // their value, a seed that isn't a number, a range that ends too high, and missing required
  // arguments.
  const Tool tools[] = {
      {ZOR_GENERATE, "ZorGenerate",
       {{}, {"--frobnicate"}, {"--dir"}, {"--dir", "d", "--seed", "x"}, {"--dir", "d", "--frames", "10-9001"},
        {"--files", "3"}}},
      {ZOR_BVH_TO_ZOR, "BvhToZor", {{}, {"only-one.bvh"}, {"a.bvh", "b.zor", "--scale"}, {"a.bvh", "b.zor", "--x", "2"}}},
  };
  for (const Tool& tool : tools) {
    SCOPED_TRACE(tool.name);
    for (const char* help : {"--help", "-h"}) {
      ToolRun run = RunTool(tool.program, {help}, temp.path);
      EXPECT_EQ(run.exitCode, 0);
      // 7 is the length of "usage: ", so for BvhToZor 15 characters are compared and the rest of
      // the help text is free to change.
      EXPECT_EQ(run.out.compare(0, 7 + std::strlen(tool.name), std::string("usage: ") + tool.name), 0) << run.out;
      if (run.errCaptured) {
        EXPECT_EQ(run.err, "");
      }
    }
    ToolRun version = RunTool(tool.program, {"--version"}, temp.path);
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, std::string(tool.name) + " v2.01\n");
    for (const std::vector<std::string>& arguments : tool.usageErrors) {
      ToolRun run = RunTool(tool.program, arguments, temp.path);
      EXPECT_EQ(run.exitCode, 2) << arguments.size();
      EXPECT_EQ(run.out, "");
      if (run.errCaptured) {
        // The problem, then where the usage is: two lines, not the whole usage.
        const std::string start = std::string(tool.name) + ": ";
        const std::string hint = "\n" + std::string(tool.name) + ": see --help for the usage\n";
        EXPECT_EQ(run.err.compare(0, start.size(), start), 0) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
        // The size is tested first: with a shorter err the subtraction would wrap around, and
        // compare throws for a position past the end.
        EXPECT_TRUE(run.err.size() > hint.size() && run.err.compare(run.err.size() - hint.size(), hint.size(), hint) == 0)
            << run.err;
      }
    }
  }
  EXPECT_FALSE(fs::exists(temp.path / "d"));
  EXPECT_FALSE(fs::exists(temp.path / "b.zor"));
}

// A second run into the same place is refused, with the file as it was,
// unless --force is given; a refusal writes nothing at all.
TEST(ToolConventions, AnExistingFileIsWrittenOverOnlyWithForce) {
  TempDir temp;
  WriteFileBytes(temp.path / "tiny.bvh", Bytes(TinyBvh, TinyBvh + std::char_traits<char>::length(TinyBvh)));
  const Bytes keep = MakeBytes({'k', 'e', 'e', 'p'});
  fs::create_directories(temp.path / "tree" / "set00");
  WriteFileBytes(temp.path / "tiny.zor", keep);
  // The generator's third and last file is the one in the way. A program that checked names only
  // as it came to them would have written clip00000 before the refusal, which the untouched path
  // brings to light.
  WriteFileBytes(temp.path / "tree" / "set00" / "clip00002.zor", keep);
  struct Case {
    const char* program;
    std::vector<std::string> arguments;
    std::string refusal;
    fs::path kept;       // the existing file
    fs::path untouched;  // a file of the same run that a refusal must not write either
  };
  const std::vector<std::string> generate = {"--dir", "tree", "--files", "3", "--tracks", "2", "--frames", "9"};
  const Case cases[] = {
      {ZOR_BVH_TO_ZOR, {"tiny.bvh", "tiny.zor"}, "BvhToZor: tiny.zor exists: it is left as it is (--force writes over it)\n",
       temp.path / "tiny.zor", fs::path()},
      {ZOR_GENERATE, generate,
       "ZorGenerate: tree/set00/clip00002.zor exists: nothing is written (--force writes over it)\n",
       temp.path / "tree" / "set00" / "clip00002.zor", temp.path / "tree" / "set00" / "clip00000.zor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    ToolRun run = RunTool(c.program, c.arguments, temp.path);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    if (run.errCaptured) {
      EXPECT_EQ(run.err.compare(0, c.refusal.size(), c.refusal), 0) << run.err;
    }
    EXPECT_EQ(ReadFileBytes(c.kept), keep);
    if (!c.untouched.empty()) {
      EXPECT_FALSE(fs::exists(c.untouched));
    }

    // The same command again, in the state that the refusal left. The first four bytes must now
    // read as version 2 instead of the old content.
    std::vector<std::string> forced = c.arguments;
    forced.push_back("--force");
    run = RunTool(c.program, forced, temp.path);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const Bytes written = ReadFileBytes(c.kept);
    ASSERT_GE(written.size(), 4u);
    EXPECT_EQ(LoadU32(written.data()), 2u);
    if (!c.untouched.empty()) {
      EXPECT_TRUE(fs::exists(c.untouched));
    }
  }
}

// A link planted at an output's name, to a file of the same tree: without
// --force the name is refused, with it the link itself gives way to the new
// file. Its target keeps its bytes either way.
TEST(ToolConventions, ALinkAtAnOutputNameIsNeverWrittenThrough) {
  struct Case {
    const char* program;
    std::vector<std::string> arguments;
    fs::path output;  // relative to the run's directory
  };
  const Case cases[] = {
      {ZOR_BVH_TO_ZOR, {"tiny.bvh", "tiny.zor"}, "tiny.zor"},
      {ZOR_GENERATE, {"--dir", "tree", "--files", "3", "--tracks", "2", "--frames", "9"}, fs::path("tree/set00/clip00002.zor")},
  };
  const Bytes secret = MakeBytes({'s', 'e', 'c', 'r', 'e', 't'});
  for (const Case& c : cases) {
    for (bool force : {false, true}) {
      SCOPED_TRACE(c.output.string() + (force ? " --force" : ""));
      // A fresh directory for each combination, so that a forced run that replaced the link
      // doesn't change what the next one starts from.
      TempDir temp;
      WriteFileBytes(temp.path / "tiny.bvh", Bytes(TinyBvh, TinyBvh + std::char_traits<char>::length(TinyBvh)));
      WriteFileBytes(temp.path / "secret.bin", secret);
      fs::create_directories((temp.path / c.output).parent_path());
      // The overload with an error code doesn't throw, so a system without links can be reported.
      // The skip macro returns from the whole test, not just from this combination.
      std::error_code error;
      fs::create_symlink(temp.path / "secret.bin", temp.path / c.output, error);
      if (error) ZOR_SKIP_UNLESS_CI_OR_WINDOWS() << "no symbolic links here: " << error.message();
      std::vector<std::string> arguments = c.arguments;
      if (force) arguments.push_back("--force");
      ToolRun run = RunTool(c.program, arguments, temp.path);
      EXPECT_EQ(ReadFileBytes(temp.path / "secret.bin"), secret);
      if (!force) {
        EXPECT_EQ(run.exitCode, 2);
        if (run.errCaptured) {
          EXPECT_NE(run.err.find(c.output.generic_string() + " exists"), std::string::npos) << run.err;
        }
        EXPECT_TRUE(fs::is_symlink(temp.path / c.output));
      } else {
        EXPECT_EQ(run.exitCode, 0) << run.err;
        // symlink_status doesn't follow a link. With plain status, a link still in place would
        // count as the regular file it points to, and the check would pass although nothing was
        // replaced.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(temp.path / c.output)));
        const Bytes written = ReadFileBytes(temp.path / c.output);
        EXPECT_TRUE(written.size() >= 4 && LoadU32(written.data()) == 2u) << Hex(written);
      }
    }
  }
}

// A recording's counts are checked against what the file can hold before
// anything is kept: a hostile header is a parse error with its cause, exit
// status 1, never an abort, and no file is written.
TEST(BvhToZor, HostileCountsAreParseErrorsWithTheirCause) {
  const std::string tiny = TinyBvh;
  // Ends just before the MOTION line, so that cases can add a motion part of their own. Its three
  // joints have 6, 3 and 3 channels: a frame needs 12 numbers.
  const std::string hierarchy = tiny.substr(0, tiny.find("MOTION\n"));
  const std::string frames = "0 0 0 0 0 0 0 0 0 0 0 0\n";
  // Finds the last joint, Other, by its channel order, since Left Arm's line has the same count
  // but goes on with Xrotation. The 10 characters replaced are "CHANNELS 3"; the channel names
  // after them stay.
  auto withChannels = [&](const std::string& count) {
    std::string text = tiny;
    text.replace(text.find("CHANNELS 3 Yrotation"), 10, "CHANNELS " + count);
    return text;
  };
  // Without channels a frame takes no bytes, so the size of the file puts no bound on the frame
  // count; this case needs a refusal of its own.
  const std::string stillRoot = "HIERARCHY\nROOT Hips\n{\n  OFFSET 0 0 0\n  CHANNELS 0\n}\n";
  struct Case {
    std::string text;
    std::string cause;
  };
  // The 25 bytes of the first case are the newline after the frame time and one frame line of 24.
  // Three frames are 36 numbers, at least 71 bytes with separators: two lines give 49, too few,
  // while 30 more spaces give 79, so that case passes the bound and fails on its third frame,
  // counted from 0. With no number after "Frames:", the next word, Frame, is taken as the count.
  const Case cases[] = {
      {hierarchy + "MOTION\nFrames: 2147483647\nFrame Time: 0.03\n" + frames,
       "Frames: 2147483647 of 12 channels is more than the 25 bytes after it can hold"},
      {hierarchy + "MOTION\nFrames: 99999999999\nFrame Time: 0.03\n" + frames, "bad frame count 99999999999"},
      {hierarchy + "MOTION\nFrames: nan\nFrame Time: 0.03\n" + frames, "bad frame count nan"},
      {hierarchy + "MOTION\nFrames: -5\nFrame Time: 0.03\n" + frames, "bad frame count -5"},
      {hierarchy + "MOTION\nFrames: 1.5\nFrame Time: 0.03\n" + frames, "bad frame count 1.5"},
      {hierarchy + "MOTION\nFrames:\nFrame Time: 0.03\n" + frames, "bad frame count Frame"},
      {hierarchy + "MOTION\nFrame Time: 0.03\n" + frames, "Frames: expected"},
      {hierarchy + "MOTION\nFrames: 3\nFrame Time: 0.03\n" + frames + frames, "Frames: 3 of 12 channels is more than"},
      // Within what the bytes bound, the numbers still fall short.
      {hierarchy + "MOTION\nFrames: 3\nFrame Time: 0.03\n" + frames + frames + std::string(30, ' '), "frame 2 is short"},
      {hierarchy + "MOTION\nFrames: 1\nFrame Time: 0.03\n0 0 0 nan 0 0 0 0 0 0 0 0\n", "not a finite number"},
      {stillRoot + "MOTION\nFrames: 1000000000\nFrame Time: 0.03\n", "no joint has a channel"},
      {withChannels("99999999999"), "bad channel count 99999999999 in Other"},
      {withChannels("2147483647"), "bad channel count 2147483647 in Other"},
      {withChannels("nan"), "bad channel count nan in Other"},
      {withChannels("-1"), "bad channel count -1 in Other"},
  };
  TempDir temp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    WriteFileBytes(temp.path / "hostile.bvh", Bytes(c.text.begin(), c.text.end()));
    ToolRun run = RunTool(ZOR_BVH_TO_ZOR, {"hostile.bvh", "hostile.zor"}, temp.path);
    EXPECT_EQ(run.exitCode, 1) << run.err;  // -1 for a signal
    EXPECT_EQ(run.out, "");
    if (run.errCaptured) {
      EXPECT_EQ(run.err.compare(0, 23, "BvhToZor: hostile.bvh: "), 0) << run.err;
      EXPECT_NE(run.err.find(c.cause), std::string::npos) << run.err;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp.path / "hostile.zor")));
  }
}

// Counts that would not fit in memory are usage errors with their cause,
// found before anything is written.
TEST(ZorGenerate, HostileCountsAreUsageErrorsWithTheirCause) {
  struct Case {
    std::vector<std::string> options;
    std::string cause;
  };
  // 99999999999999999999 doesn't fit in 64 bits and must give the same message as 100001, one over
  // the limit. 65535 tracks times 9000 frames are 589815000 samples, over the 67108864 allowed.
  // With no tracks and no frames a clip is 10 bytes, 4 + 2 + 4, so 100000 of them hold 1000000,
  // short of the 1048576 in one megabyte.
  const Case cases[] = {
      {{"--files", "100000000"}, "--files needs a whole number from 0 to 100000"},
      {{"--files", "99999999999999999999"}, "--files needs a whole number from 0 to 100000"},
      {{"--files", "100001"}, "--files needs a whole number from 0 to 100000"},
      {{"--megabytes", "1e15"}, "--megabytes asks for more than 100000 files of this shape can hold"},
      {{"--megabytes", "inf"}, "--megabytes asks for more than 100000 files of this shape can hold"},
      {{"--megabytes", "nan"}, "--megabytes needs a number, 0 or more"},
      {{"--tracks", "65535", "--frames", "9000"}, "--tracks MAX times --frames MAX is at most 67108864 samples a clip"},
      {{"--megabytes", "1", "--tracks", "0", "--frames", "0"}, "--megabytes needs more than 100000 files of this shape"},
  };
  TempDir temp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    std::vector<std::string> arguments = {"--dir", "tree"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    ToolRun run = RunTool(ZOR_GENERATE, arguments, temp.path);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_EQ(run.out, "");
    if (run.errCaptured) {
      // 13 is the length of the program name with its colon and space; the cause has to follow at
      // once, while the text after it is left open.
      EXPECT_EQ(run.err.compare(0, 13 + c.cause.size(), "ZorGenerate: " + c.cause), 0) << run.err;
    }
    EXPECT_FALSE(fs::exists(temp.path / "tree"));
  }
}

// Where a file or directory can't be opened, read, made or written, each
// program names it on standard error with what failed and the system's
// reason, "PROGRAM: PATH: what failed: reason", and exits with 1 (2 for a
// start directory of ZorInspect's that isn't one); nothing is left behind.
// A usage error is its problem and one line that points to --help.
TEST(ToolConventions, EveryFailureOnAFileSaysWhy) {
  // How the run is set up: as it is; standard output on a full device; in a
  // directory that the user may not write (as nobody, where the tests run as
  // root); with a file size limit, so that a write fails halfway.
  enum class Setting { Plain, FullOutput, ReadOnly, SizeLimit };
  struct Case {
    Setting setting;
    const char* program;
    std::vector<std::string> arguments;
    std::string path;     // what the line names
    std::string failure;  // what failed
    int error;            // whose system text is the reason
    int exitCode;
    std::string absent = "";  // an output that must not be there afterwards
  };
  const std::vector<std::string> track = {"--track", "0", "--channel", "0"};
  auto svg = [&](const std::string& out) {
    std::vector<std::string> arguments = {"--svg", out, "clip.zor"};
    arguments.insert(arguments.end(), track.begin(), track.end());
    return arguments;
  };
  // One clip of 4 tracks and 200 frames, 800 samples: small, yet more than the 4096 bytes that a
  // SizeLimit run may write to a file.
  const std::vector<std::string> shape = {"--files", "1", "--tracks", "4", "--frames", "200"};
  auto generate = [&](const std::string& dir) {
    std::vector<std::string> arguments = {"--dir", dir};
    arguments.insert(arguments.end(), shape.begin(), shape.end());
    return arguments;
  };
  const char* const inspect = ZOR_INSPECT;
  // Paths are relative to the work directory set up below. notes.txt is a plain file, so a path
  // through it gives ENOTDIR, where a missing name gives ENOENT. For a deeper tree the generator
  // names the first directory that it can't make: notes.txt/a for notes.txt/a/b. With --force,
  // BvhToZor writes a new file beside the name and then moves it there, so the same obstacle is
  // reported in other words.
  const Case cases[] = {
      {Setting::Plain, inspect, {"gone.zor"}, "gone.zor", "cannot open", ENOENT, 1},
      {Setting::Plain, inspect, {"notes.txt/a.zor"}, "notes.txt/a.zor", "cannot open", ENOTDIR, 1},
      {Setting::Plain, inspect, {"folder"}, "folder", "cannot open", EISDIR, 1},
      {Setting::Plain, inspect, {"--csv", "gone.zor", "--track", "0"}, "gone.zor", "cannot open", ENOENT, 1},
      {Setting::Plain, inspect, {"--compare", "clip.zor", "gone.zor"}, "gone.zor", "cannot open", ENOENT, 1},
      {Setting::Plain, inspect, svg("no/dir/p.svg"), "no/dir/p.svg", "cannot create", ENOENT, 1},
      {Setting::Plain, inspect, svg("notes.txt/p.svg"), "notes.txt/p.svg", "cannot create", ENOTDIR, 1},
      {Setting::Plain, inspect, {"--report", "no/dir/r.html", "tree", "tree"}, "no/dir/r.html", "cannot create", ENOENT, 1},
      {Setting::Plain, inspect, {"--report", "notes.txt/r.html", "tree", "tree"}, "notes.txt/r.html", "cannot create",
       ENOTDIR, 1},
      {Setting::Plain, inspect, {"--scan", "gone"}, "gone", "cannot open directory", ENOENT, 2},
      {Setting::Plain, inspect, {"--scan", "notes.txt"}, "notes.txt", "cannot open directory", ENOTDIR, 2},
      {Setting::Plain, inspect, {"--compare-trees", "gone", "tree"}, "gone", "cannot open directory", ENOENT, 2},
      {Setting::Plain, inspect, {"--json", "--compare-trees", "tree", "notes.txt/sub"}, "notes.txt/sub",
       "cannot open directory", ENOTDIR, 2},
      {Setting::Plain, ZOR_BVH_TO_ZOR, {"gone.bvh", "out.zor"}, "gone.bvh", "cannot open", ENOENT, 1, "out.zor"},
      {Setting::Plain, ZOR_BVH_TO_ZOR, {"folder", "out.zor"}, "folder", "cannot read", EISDIR, 1, "out.zor"},
      {Setting::Plain, ZOR_BVH_TO_ZOR, {"tiny.bvh", "conv/mocap/01_01.zor"}, "conv/mocap/01_01.zor", "cannot create",
       ENOENT, 1},
      {Setting::Plain, ZOR_BVH_TO_ZOR, {"tiny.bvh", "notes.txt/out.zor"}, "notes.txt/out.zor", "cannot create", ENOTDIR,
       1},
      {Setting::Plain, ZOR_BVH_TO_ZOR, {"tiny.bvh", "notes.txt/out.zor", "--force"}, "notes.txt/out.zor",
       "cannot create a new file beside it", ENOTDIR, 1},
      // A directory at the name: the new file is written and can't take it.
      {Setting::Plain, ZOR_BVH_TO_ZOR, {"tiny.bvh", "taken.zor", "--force"}, "taken.zor",
       "cannot put the new file in its place", EISDIR, 1},
      {Setting::Plain, ZOR_GENERATE, generate("notes.txt"), "notes.txt/set00", "cannot create the directory", ENOTDIR,
       1},
      {Setting::Plain, ZOR_GENERATE, generate("notes.txt/a/b"), "notes.txt/a", "cannot create the directory", ENOTDIR,
       1},
      {Setting::FullOutput, inspect, {"--csv", "clip.zor", "--track", "0"}, "standard output", "cannot write", ENOSPC,
       1},
      {Setting::FullOutput, ZOR_BVH_TO_ZOR, {"tiny.bvh", "shown.zor"}, "standard output", "cannot write", ENOSPC, 1},
      {Setting::FullOutput, ZOR_GENERATE, generate("shown"), "standard output", "cannot write", ENOSPC, 1},
      {Setting::FullOutput, ZOR_GENERATE, {"--help"}, "standard output", "cannot write", ENOSPC, 1},
      {Setting::ReadOnly, inspect, {"locked.zor"}, "locked.zor", "cannot open", EACCES, 1},
      {Setting::ReadOnly, inspect, svg("ro/p.svg"), "ro/p.svg", "cannot create", EACCES, 1},
      {Setting::ReadOnly, inspect, {"--report", "ro/r.html", "tree", "tree"}, "ro/r.html", "cannot create", EACCES, 1},
      {Setting::ReadOnly, ZOR_BVH_TO_ZOR, {"locked.bvh", "out.zor"}, "locked.bvh", "cannot open", EACCES, 1, "out.zor"},
      {Setting::ReadOnly, ZOR_BVH_TO_ZOR, {"tiny.bvh", "ro/out.zor"}, "ro/out.zor", "cannot create", EACCES, 1},
      {Setting::ReadOnly, ZOR_BVH_TO_ZOR, {"tiny.bvh", "ro/out.zor", "--force"}, "ro/out.zor",
       "cannot create a new file beside it", EACCES, 1},
      {Setting::ReadOnly, ZOR_GENERATE, generate("ro/tree/deeper"), "ro/tree", "cannot create the directory", EACCES, 1},
      {Setting::SizeLimit, inspect, svg("big.svg"), "big.svg", "cannot write", EFBIG, 1, "big.svg"},
      {Setting::SizeLimit, inspect, {"--report", "big.html", "tree", "tree"}, "big.html", "cannot write", EFBIG, 1,
       "big.html"},
      {Setting::SizeLimit, ZOR_BVH_TO_ZOR, {"long.bvh", "big.zor"}, "big.zor", "cannot write", EFBIG, 1, "big.zor"},
      {Setting::SizeLimit, ZOR_BVH_TO_ZOR, {"long.bvh", "big.zor", "--force"}, "big.zor", "cannot write", EFBIG, 1,
       "big.zor"},
      {Setting::SizeLimit, ZOR_GENERATE, generate("big"), "big/set00/clip00000.zor", "cannot write", EFBIG, 1,
       "big/set00/clip00000.zor"},
  };

  TempDir temp;
  const fs::path work = temp.path / "work";
  fs::create_directories(work / "tree");
  fs::create_directories(work / "folder");
  fs::create_directories(work / "taken.zor");
  fs::create_directories(work / "ro");
  // With a file inside, the directory can't be removed as an empty one could, so the forced run
  // finds no way to put its file there.
  WriteFileBytes(work / "taken.zor" / "inside", MakeBytes({1}));
  WriteFileBytes(work / "notes.txt", MakeBytes({'n', '\n'}));
  WriteFileBytes(work / "tiny.bvh", Bytes(TinyBvh, TinyBvh + std::char_traits<char>::length(TinyBvh)));
  // 100 frames: a clip of more than the size limit's 4096 bytes.
  std::string longBvh = TinyBvh;
  // Cuts from the frame count to the end, leaving the MOTION line. Each new line has 12 numbers to
  // match the channels, the x position and eleven zeros.
  longBvh.erase(longBvh.find("Frames: 2"));
  longBvh += "Frames: 100\nFrame Time: 0.0333333\n";
  for (int frame = 0; frame < 100; ++frame) longBvh += std::to_string(frame) + " 0 0 0 0 0 0 0 0 0 0 0\n";
  WriteFileBytes(work / "long.bvh", Bytes(longBvh.begin(), longBvh.end()));
  const Bytes clip = ReadFileBytes(fs::path(ZOR_SAMPLES_DIR) / "set00" / "clip00000.zor");
  WriteFileBytes(work / "clip.zor", clip);
  WriteFileBytes(work / "tree" / "a.zor", clip);
  WriteFileBytes(work / "locked.zor", clip);
  WriteFileBytes(work / "locked.bvh", Bytes(TinyBvh, TinyBvh + std::char_traits<char>::length(TinyBvh)));

  // Stays at the defaults for an ordinary user, whom the permissions below stop by themselves;
  // only root has to run the programs as someone else.
  RunOptions readOnly;
  bool readOnlyRuns = true;
#ifndef _WIN32
  // Read and search but no write, for owner, group and others: nothing can be made in ro, yet the
  // walk for .partial files and is_empty at the end can still list it.
  const fs::perms readAndSearch = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(work / "ro", readAndSearch);
  // No rights for the owner either, so opening gives EACCES even to the user who made the files.
  fs::permissions(work / "locked.zor", fs::perms::none);
  fs::permissions(work / "locked.bvh", fs::perms::none);
  if (geteuid() == 0) {
    // Root may write anywhere and open anything: nobody may not.
    readOnly.userId = 65534;
    readOnly.groupId = 65534;
    // The shell runs as nobody too and makes tool-stderr.txt in work, so work has to be open to
    // writing, and temp.path has to let nobody through to it.
    fs::permissions(temp.path, fs::perms::all);
    fs::permissions(work, fs::perms::all);
    // The programs must be reachable for nobody (a build below a private directory is not).
    readOnlyRuns = RunProgram(ZOR_GENERATE, {"--version"}, work, readOnly).exitCode == 0;
  }
#endif
  // A write past the limit normally raises SIGXFSZ, which ends the process. With the signal
  // ignored the write fails with EFBIG instead, and the program can report it and remove its
  // unfinished file.
  RunOptions sizeLimit;
  sizeLimit.fileSizeLimit = 4096;
  sizeLimit.ignoreFileSizeSignal = true;

  // Set once a message has been compared. On POSIX systems it must be true in the end, so a run
  // that checked no message text can't pass.
  bool checkedErr = false;
  for (const Case& c : cases) {
    std::string shown = fs::path(c.program).filename().string();
    for (const std::string& argument : c.arguments) shown += " " + argument;
    SCOPED_TRACE(shown);
#ifdef _WIN32
    // Limits, users and /dev/full are POSIX matters; the rest keeps its exit status.
    if (c.setting != Setting::Plain) continue;
#endif
    if (c.setting == Setting::ReadOnly && !readOnlyRuns) {
      SkipCaseUnlessCi("nobody can't run the programs where they were built: " + shown);
      continue;
    }
    if (c.setting == Setting::FullOutput && !fs::exists("/dev/full")) {
      SkipCaseUnlessCi("no /dev/full here: " + shown);
      continue;
    }
    // Plain and FullOutput rows use the defaults; the full device comes in through RunTool's
    // redirect, as writes to /dev/full fail with ENOSPC.
    const RunOptions options = c.setting == Setting::ReadOnly    ? readOnly
                               : c.setting == Setting::SizeLimit ? sizeLimit
                                                                 : RunOptions();
    ToolRun run = RunTool(c.program, c.arguments, work, options, c.setting == Setting::FullOutput ? "/dev/full" : "");
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_EQ(run.out, "");
    if (run.errCaptured) {
      const std::string program = fs::path(c.program).stem().string();
      // The whole text is compared, so a second line or a missing reason fails. strerror supplies
      // the system's words, which keeps texts that differ between systems out of the table.
      EXPECT_EQ(run.err, program + ": " + c.path + ": " + c.failure + ": " + std::strerror(c.error) + "\n");
      checkedErr = true;
    }
    if (!c.absent.empty()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(work / c.absent)));
    }
    // A new file that could not be finished is removed, the one beside a name too.
    for (const auto& entry : fs::recursive_directory_iterator(work, fs::directory_options::skip_permission_denied))
      EXPECT_NE(entry.path().extension(), ".partial") << entry.path();
  }
  EXPECT_TRUE(fs::is_directory(work / "taken.zor"));
  EXPECT_EQ(ReadFileBytes(work / "notes.txt"), MakeBytes({'n', '\n'}));
#ifdef _WIN32
  (void)checkedErr;
#else
  EXPECT_TRUE(checkedErr);
  // Neither a file nor a directory may have been made in ro by the ReadOnly runs.
  EXPECT_TRUE(fs::is_empty(work / "ro"));
  fs::permissions(work / "locked.zor", fs::perms::owner_all);
  fs::permissions(work / "locked.bvh", fs::perms::owner_all);
  fs::permissions(work / "ro", fs::perms::owner_all);
#endif

  // A usage error: the problem, then where the usage is; nothing more.
  for (const char* program : {inspect, ZOR_BVH_TO_ZOR, ZOR_GENERATE}) {
    // The tools table of the earlier ToolConventions test leaves inspect out, so its usage error
    // is checked here, against the same two lines as the others.
    const std::string name = fs::path(program).stem().string();
    SCOPED_TRACE(name);
    ToolRun run = RunTool(program, {"--bogus"}, work);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    if (run.errCaptured) {
      EXPECT_EQ(run.err, name + ": unknown option --bogus\n" + name + ": see --help for the usage\n");
    }
  }
}

}  // namespace
