#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convert/run/Report.h"
#include "convert/run/TreeWalk.h"
#include "convert/search/RunStatistics.h"
#include "driver/CommandLine.h"
#include "platform/Platform.h"

namespace {

struct FloatCase {
  float value;
  const char* text;
};

TEST(ReportFormat, FloatsInGeneralNotationWithSixDigits) {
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
  std::string ReportText() const { return ::ReportText(Statistics); }
};

TEST_F(Report, TenLinesWithFixedLabels) {
  Statistics.maxValue = 40.2f;
  Statistics.maxValueFile = "data/walk.zor";
  Statistics.minValue = -0.25f;
  Statistics.minValueFile = "data\\sub/run.zor";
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
  EXPECT_NE(CompareNoCase("[", "{"), 0) << "only letters fold";
  EXPECT_NE(CompareNoCase("\xC4", "\xE4"), 0) << "bytes above ASCII don't fold";
  EXPECT_LT(CompareNoCase("a", "B"), 0);
  EXPECT_GT(CompareNoCase("b", "A"), 0);
}

TEST(DataFilePattern, NamesEndingInDotZorInAnyCase) {
  for (const char* name : {"a.zor", "A.ZOR", "clip.Zor", ".zor", "x.y.zOr", "temp.zor"})
    EXPECT_TRUE(MatchesDataFilePattern(name)) << name;
  for (const char* name : {"a.zorx", "azor", "zor", "a.zo", "a.zor.bak", "a.zor ", "", "a_zor", "a.z0r"})
    EXPECT_FALSE(MatchesDataFilePattern(name)) << name;
}

}  // namespace
