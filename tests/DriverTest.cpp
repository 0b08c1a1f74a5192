#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "convert/run/Report.h"
#include "convert/run/TreeWalk.h"
#include "convert/search/RunStatistics.h"
#include "driver/CommandLine.h"
#include "platform/Platform.h"
#include "support/Fixtures.h"

namespace {

namespace fs = std::filesystem;

struct FloatCase {
  float value;
  const char* text;
};

TEST(ReportFormat, FloatsInGeneralNotationWithSixDigits) {
  // Six significant digits decide the form: 123456 still fits, while 1234567 is rounded to 1.23457
  // and takes an exponent. At the small end 0.0001 stays plain and 0.00001 turns into 1e-05.
  // Negative zero keeps its sign.
  const FloatCase cases[] = {
      {0.5f, "0.5"},           {3.14159274f, "3.14159"}, {100.0f, "100"},       {0.0f, "0"},
      {-0.25f, "-0.25"},       {0.0001f, "0.0001"},      {3e6f, "3e+06"},       {-0.0f, "-0"},
      {1.0f, "1"},             {123456.0f, "123456"},    {1234567.0f, "1.23457e+06"},
      {0.00001f, "1e-05"},     {1e-30f, "1e-30"},        {-16383.5f, "-16383.5"}, {40.2f, "40.2"},
      {1e38f, "1e+38"},
  };
  for (const FloatCase& c : cases) EXPECT_EQ(FormatFloat(c.value), c.text) << c.text;
}

class Report : public ::testing::Test {
 protected:
  RunStatistics Statistics;
  // The fixture's method hides the free function of the same name, so the leading :: is needed to
  // reach the one that renders the statistics.
  std::string ReportText() const { return ::ReportText(Statistics); }
};

TEST_F(Report, TenLinesWithFixedLabels) {
  Statistics.maxValue = 40.2f;
  Statistics.maxValueFile = "data/walk.zor";
  Statistics.minValue = -0.25f;
  Statistics.minValueFile = "data\\sub/run.zor";
  // Averages drop their fraction: 25 frames over 2 intervals print as 12, and 5 over 2 as 2.
  Statistics.compressedIntervals = 2;
  Statistics.compressedFrames = 25;
  Statistics.dataIntervals = 2;
  Statistics.dataFrames = 5;
  Statistics.maxCompressedFrames = 126;
  Statistics.maxDataFrames = 4;
  EXPECT_EQ(ReportText(),
            "\n"
            "Max trans for \"data/walk.zor\" =40.2\n"
            "Min trans for \"data\\sub/run.zor\" =-0.25\n"
            "Number of compressed intervals =                    2\n"
            "Number of data intervals =                          2\n"
            "Total number of intervals =                         4\n"
            "Average number of frames in a compressed interval = 12\n"
            "Average number of frames in a data interval =       2\n"
            "Max number of frames in a compressed interval =     126\n"
            "Max number of frames in a data interval =           4\n");
}

TEST_F(Report, UnchangedExtremesShowEmptyNamesAndZero) {
  Statistics.compressedIntervals = 1;
  Statistics.compressedFrames = 6;
  Statistics.dataIntervals = 3;
  Statistics.dataFrames = 8;
  std::string text = ReportText();
  EXPECT_EQ(text.substr(0, text.find("Number")), "\nMax trans for \"\" =0\nMin trans for \"\" =0\n");
  EXPECT_NE(text.find("Average number of frames in a data interval =       2\n"), std::string::npos);
}

TEST_F(Report, NothingWithoutBothKindsOfInterval) {
  EXPECT_EQ(ReportText(), "") << "nothing converted";
  Statistics.dataIntervals = 5;
  Statistics.dataFrames = 20;
  EXPECT_EQ(ReportText(), "") << "data intervals only";
  // Clears the data counts set above; with them left in place both kinds would be present and the
  // report would no longer be empty.
  Statistics = RunStatistics();
  Statistics.compressedIntervals = 5;
  Statistics.compressedFrames = 60;
  EXPECT_EQ(ReportText(), "") << "compressed intervals only";
}

struct PrefixCase {
  std::vector<const char*> arguments;
  const char* prefix;
};

TEST(CommandLine, StartPrefixEndsInASeparator) {
  const PrefixCase cases[] = {
      {{}, ""},
      {{""}, "/"},
      {{"data"}, "data/"},
      {{"data/"}, "data/"},
      {{"data\\"}, "data\\"},
      {{"C:"}, "C:/"},
      {{"-x"}, "-x/"},
      {{"dir", "-h"}, "dir/"},
      {{"a b"}, "a b/"},
  };
  // The first argument only, as the converter takes it.
  for (const PrefixCase& c : cases) {
    // An absent argument differs from an empty one: absent gives no prefix, while an empty string
    // gives "/". The flag also keeps arguments[0] from being read in an empty list.
    const bool given = !c.arguments.empty();
    EXPECT_EQ(StartPrefix(given ? c.arguments[0] : "", given), c.prefix) << (given ? c.arguments[0] : "(none)");
  }
}

// The helper programs' --version is the converter's banner's.
TEST(CommandLine, TheBannerNamesTheVersionThatEveryProgramGives) {
  EXPECT_EQ(std::string(Banner), std::string("ZorConverter ") + ProgramVersion);
}

TEST(CommandLine, HelpOptionsIgnoreLetterCaseOnly) {
  for (const char* option : {"-h", "/h", "-?", "/?", "-H", "/H"}) EXPECT_TRUE(IsHelpOption(option)) << option;
  for (const char* other : {"-help", "--help", "h", "-", "", "-h ", " -h", "/hh", "?", "-x"})
    EXPECT_FALSE(IsHelpOption(other)) << other;
}

TEST(CommandLine, CaseInsensitiveComparisonFoldsAsciiLettersOnly) {
  EXPECT_EQ(CompareNoCase("Temp.ZOR", "temp.zor"), 0);
  EXPECT_NE(CompareNoCase("a", "ab"), 0);
  // These pairs differ only by 0x20, just as upper and lower case letters do ([ is 0x5B and { is
  // 0x7B), so folding by that bit alone would wrongly make them equal.
  EXPECT_NE(CompareNoCase("[", "{"), 0) << "only letters fold";
  EXPECT_NE(CompareNoCase("\xC4", "\xE4"), 0) << "bytes above ASCII don't fold";
  // As raw bytes a (0x61) sorts after B (0x42); the order holds only if both sides are folded
  // first.
  EXPECT_LT(CompareNoCase("a", "B"), 0);
  EXPECT_GT(CompareNoCase("b", "A"), 0);
}

TEST(DataFilePattern, NamesEndingInDotZorInAnyCase) {
  for (const char* name : {"a.zor", "A.ZOR", "clip.Zor", ".zor", "x.y.zOr", "temp.zor"})
    EXPECT_TRUE(MatchesDataFilePattern(name)) << name;
  for (const char* name : {"a.zorx", "azor", "zor", "a.zo", "a.zor.bak", "a.zor ", "", "a_zor", "a.z0r"})
    EXPECT_FALSE(MatchesDataFilePattern(name)) << name;
}

// Sets name to value, or unsets it where value is null.
void SetEnvironment(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

// A variable set for as long as it lives, then as it was.
struct SetFor {
  const char* name;
  bool was;
  std::string before;
  SetFor(const char* variable, const std::string& value) : name(variable), was(std::getenv(variable) != nullptr) {
    if (was) before = std::getenv(variable);
    SetEnvironment(name, value.c_str());
  }
  ~SetFor() { SetEnvironment(name, was ? before.c_str() : nullptr); }
};

#ifdef _WIN32
constexpr const char* StateHomeVariable = "LOCALAPPDATA";
#else
constexpr const char* StateHomeVariable = "XDG_STATE_HOME";
#endif

// The test's own working directory ("temp.zor" goes there) and state
// directory, both put back at the end.
struct RunPlace {
  TempDir dir;
  fs::path before = fs::current_path();
  SetFor state{StateHomeVariable, (dir.path / "state").string()};
  RunPlace() {
    fs::create_directory(dir.path / "state");
    fs::current_path(dir.path);
  }
  ~RunPlace() { fs::current_path(before); }
};

// The whole program in this process, with what it prints.
int RunInProcess(const std::string& argument, std::string& output) {
  const char* arguments[] = {"ZorConverter", argument.c_str()};
  testing::internal::CaptureStdout();
  const int status = RunConverter(2, arguments);
  output = testing::internal::GetCapturedStdout();
  // The console's line ends on Windows.
  for (size_t at; (at = output.find("\r\n")) != std::string::npos;) output.erase(at, 1);
  return status;
}

std::vector<std::string> OwnLeftovers(const fs::path& tree) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(tree))
    if (entry.path().filename().string().rfind(".ZorConverter-", 0) == 0) found.push_back(entry.path().string());
  return found;
}

// A run that stops comes back up to the driver, which returns the exit
// status: nothing in the conversion ends the process. It leaves what a stop
// leaves (the files before it converted, the rest as they were, nothing of
// the work ahead beside a later source, "temp.zor" with what the failing
// conversion wrote), its threads ended; and a second run in the same
// process goes as the first would have, with nothing of the first left in it.
TEST(RunOutcome, AStopComesBackToTheDriverAndTheProcessGoesOn) {
  // Still for 7 frames (a compressed interval), then moving (a data interval): the report has both.
  std::vector<RawSample> samples(7, StillSample(0.5f));
  for (float t : {0.1f, 0.9f, -0.3f}) samples.push_back(StillSample(t));
  const Bytes good = BuildVersion2({"x"}, 10, samples);
  const Bytes bad = BuildVersion2({"x", "y"}, 2, {StillSample(), StillSample(), StillSample(), Sample(0, 1, 0, 0)});
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("ZOR_THREADS=") + threads);
    RunPlace place;
    SetFor threadCount("ZOR_THREADS", threads);
    const fs::path tree = place.dir.path / "tree";
    fs::create_directories(tree / "sub");
    WriteFileBytes(tree / "a.zor", good);
    WriteFileBytes(tree / "b.zor", bad);
    std::vector<fs::path> later;
    for (int i = 0; i < 40; ++i)
      later.push_back(tree / (i < 30 ? "" : "sub") / ("c" + std::to_string(10 + i) + ".zor"));
    for (const fs::path& path : later) WriteFileBytes(path, good);

    std::string output;
    EXPECT_EQ(RunInProcess("tree", output), 1);
    EXPECT_EQ(output, std::string(Banner) + "\nCompressing tree/a.zor\nCompressing tree/b.zor\nconvert error\n")
        << "no report after the stop";
    EXPECT_EQ(ReadFileBytes(tree / "a.zor"), ConvertInMemory(good));
    EXPECT_EQ(ReadFileBytes(tree / "b.zor"), bad);
    for (const fs::path& path : later) EXPECT_EQ(ReadFileBytes(path), good) << path;
    EXPECT_EQ(OwnLeftovers(tree), std::vector<std::string>());
    // What the failing conversion wrote before its failure: the header, at version 3.
    Bytes header(bad.begin(), bad.begin() + 4 + 2 + 3 + 3 + 4);
    header[0] = 3;
    EXPECT_EQ(Hex(ReadFileBytes("temp.zor")), Hex(header));

    // Once more with the failing file mended: the walk goes to its end.
    WriteFileBytes(tree / "b.zor", good);
    EXPECT_EQ(RunInProcess("tree", output), 1);
    const std::string start = std::string(Banner) + "\nCompressing tree/a.zor\nCompressing tree/b.zor\n";
    EXPECT_EQ(output.rfind(start + "Compressing tree/c10.zor\n", 0), 0u) << output;
    EXPECT_NE(output.find("\nNumber of compressed intervals ="), std::string::npos) << output;
    for (const fs::path& path : later) EXPECT_EQ(ReadFileBytes(path), ConvertInMemory(good)) << path;
    EXPECT_EQ(OwnLeftovers(tree), std::vector<std::string>());
    EXPECT_FALSE(fs::exists("temp.zor")) << "removed at the end of a run that goes to its end";
  }
}

}  // namespace
