#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/Fixtures.h"
#include "support/Process.h"
#include "support/Skip.h"

namespace fs = std::filesystem;

namespace {

// Every file below root, by path relative to it, with its bytes.
std::vector<std::pair<std::string, Bytes>> TreeContents(const fs::path& root) {
  std::vector<std::pair<std::string, Bytes>> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files.emplace_back(fs::relative(entry.path(), root).string(), ReadFileBytes(entry.path()));
  std::sort(files.begin(), files.end());
  return files;
}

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
  samples.erase(std::remove_if(samples.begin(), samples.end(),
                               [](const auto& file) { return fs::path(file.first).extension() != ".zor"; }),
                samples.end());
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_TRUE(samples == TreeContents(temp.path / "samples"));
}

TEST(ZorGenerate, WritesVersion2FilesOfTheAskedShape) {
  TempDir temp;
  ASSERT_EQ(Generate(temp.path / "t", {"--seed", "3", "--files", "2", "--tracks", "4", "--frames", "17"}).exitCode, 0);
  for (const auto& [name, bytes] : TreeContents(temp.path / "t")) {
    SCOPED_TRACE(name);
    ASSERT_GE(bytes.size(), 6u);
    EXPECT_EQ(LoadU32(bytes.data()), 2u);
    EXPECT_EQ(LoadU16(bytes.data() + 4), 4u);
    size_t at = 6;
    for (int t = 0; t < 4; ++t) at += 2 + LoadU16(bytes.data() + at);
    ASSERT_LE(at + 4, bytes.size());
    EXPECT_EQ(LoadU32(bytes.data() + at), 17u);
    EXPECT_EQ(bytes.size(), at + 4 + 4 * 17 * RawSampleBytes);
  }
}

TEST(ZorGenerate, SizeTargetIsReachedAndTheTreeConverts) {
  TempDir temp;
  ASSERT_EQ(Generate(temp.path / "tree", {"--seed", "9", "--megabytes", "1.5"}).exitCode, 0);
  uintmax_t total = 0;
  for (const auto& [name, bytes] : TreeContents(temp.path / "tree")) total += bytes.size();
  EXPECT_GE(total, 1572864u);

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
  text.erase(text.rfind(" 0\n"));  // the last frame loses a value
  WriteFileBytes(temp.path / "short.bvh", Bytes(text.begin(), text.end()));
  ProcessResult run = RunProgram(ZOR_BVH_TO_ZOR, {"short.bvh", "short.zor"}, temp.path);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_FALSE(fs::exists(temp.path / "short.zor"));
}

struct ToolRun {
  int exitCode = -1;
  std::string out;
  std::string err;
  bool errCaptured = false;
};

// On POSIX systems standard error goes to a file through the shell, so that
// the two streams can be told apart; elsewhere only standard output is seen.
ToolRun RunTool(const std::string& program, const std::vector<std::string>& arguments, const fs::path& dir) {
  ToolRun run;
#ifdef _WIN32
  ProcessResult result = RunProgram(program, arguments, dir);
#else
  std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" 2>tool-stderr.txt", program};
  shell.insert(shell.end(), arguments.begin(), arguments.end());
  ProcessResult result = RunProgram("/bin/sh", shell, dir);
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
      TempDir temp;
      WriteFileBytes(temp.path / "tiny.bvh", Bytes(TinyBvh, TinyBvh + std::char_traits<char>::length(TinyBvh)));
      WriteFileBytes(temp.path / "secret.bin", secret);
      fs::create_directories((temp.path / c.output).parent_path());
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
  const std::string hierarchy = tiny.substr(0, tiny.find("MOTION\n"));
  const std::string frames = "0 0 0 0 0 0 0 0 0 0 0 0\n";
  auto withChannels = [&](const std::string& count) {
    std::string text = tiny;
    text.replace(text.find("CHANNELS 3 Yrotation"), 10, "CHANNELS " + count);
    return text;
  };
  const std::string stillRoot = "HIERARCHY\nROOT Hips\n{\n  OFFSET 0 0 0\n  CHANNELS 0\n}\n";
  struct Case {
    std::string text;
    std::string cause;
  };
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
      EXPECT_EQ(run.err.compare(0, 13 + c.cause.size(), "ZorGenerate: " + c.cause), 0) << run.err;
    }
    EXPECT_FALSE(fs::exists(temp.path / "tree"));
  }
}

}  // namespace
