// The real ZorInspect program: what it prints, what it writes and its exit
// statuses, on files made by the converter and on malformed ones.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ExampleClip.h"
#include "InspectFixtures.h"
#include "support/Fixtures.h"
#include "support/Process.h"
#include "support/Skip.h"

namespace {

// Runs the built ZorInspect as a child process and pins what a caller sees: standard output,
// standard error and the exit status. Each test fills a temporary directory and runs the program
// there with relative names, so the expected messages hold no directory of the machine. The
// statuses checked are 0 for success, 1 for a data file that is malformed, absent, unfit or out of
// bounds, and 2 for a command line or an output name that is refused. After a refusal, tests also
// read files back to see that nothing was created or changed.
struct InspectRun {
  // Starts at -1, a status no expectation here uses, so a result that was never filled in can't
  // pass for a success.
  int exitCode = -1;
  std::string out;
  std::string err;
  // Set just where standard error went to a file of its own. ExpectErr checks nothing while it is
  // false, so an empty err on a system without the capture isn't taken for a silent run.
  bool errCaptured = false;
};

// Runs the program in dir. On POSIX systems standard error goes to a file
// there through the shell, so the two streams can be told apart; elsewhere
// only standard output and the exit status are seen.
InspectRun RunInspectIn(const TempDir& dir, const std::vector<std::string>& arguments) {
  InspectRun run;
#ifdef _WIN32
  ProcessResult result = RunProgram(ZOR_INSPECT_PATH, arguments, dir.path);
#else
  // With sh -c, the word after the script becomes $0 and the rest become $@, so the program's path
  // and its arguments reach exec as separate words, and blanks or quotes in them aren't read as
  // shell syntax. exec puts the program in the shell's place, so the exit status is the program's
  // own. The redirect names a relative file, which lands in dir because the shell runs there.
  std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" 2>inspect-stderr.txt", ZOR_INSPECT_PATH};
  shell.insert(shell.end(), arguments.begin(), arguments.end());
  ProcessResult result = RunProgram("/bin/sh", shell, dir.path);
  Bytes err = ReadFileBytes(dir.path / "inspect-stderr.txt");
  run.err.assign(err.begin(), err.end());
  run.errCaptured = true;
  // Removed before returning, so the capture isn't among the files a test or a later run finds in
  // the directory.
  std::filesystem::remove(dir.path / "inspect-stderr.txt");
#endif
  run.exitCode = result.exitCode;
  run.out = result.output;
  return run;
}

// The whole of standard error, or its start when `start` is set.
void ExpectErr(const InspectRun& run, const std::string& expected, bool start = false) {
  if (!run.errCaptured) return;
  // The start is enough where the message goes on with wording the test leaves open. A standard
  // error shorter than the expected start still fails, as compare then finds the two unequal.
  if (start)
    EXPECT_EQ(run.err.compare(0, expected.size(), expected), 0) << run.err;
  else
    EXPECT_EQ(run.err, expected);
}

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Hides the fixture header's function of the same name, which returns the lines themselves: inside
// this namespace an unqualified call finds this one first. It counts line feeds, so a last line
// without one isn't counted.
size_t Lines(const std::string& text) {
  size_t count = 0;
  for (char c : text) count += c == '\n';
  return count;
}

// The same two tracks of 10 frames before and after conversion, under the names that the golden
// texts and the expected messages repeat. Renaming a file here means changing those texts too,
// since the program prints the names as they were typed.
struct SmallFiles {
  TempDir dir;
  SmallFiles() {
    WriteFileBytes(dir.path / "small-v2.zor", SmallVersion2());
    WriteFileBytes(dir.path / "small.zor", ConvertInMemory(SmallVersion2()));
  }
};

TEST(InspectProgram, GoldenSummaryOfASourceAndItsConversion) {
  SmallFiles files;
  InspectRun run = RunInspectIn(files.dir, {"small-v2.zor", "small.zor"});
  EXPECT_EQ(run.exitCode, 0);
  // The summaries follow the order of the arguments. The "\n" between them is printed by the
  // program as a separator and belongs to neither golden text.
  EXPECT_EQ(run.out, std::string(SmallVersion2Summary) + "\n" + SmallVersion3Summary);
  ExpectErr(run, "");
}

TEST(InspectProgram, GoldenComparisonAndCsv) {
  SmallFiles files;
  InspectRun run = RunInspectIn(files.dir, {"--compare", "small-v2.zor", "small.zor"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, SmallComparison);
  // --csv takes no value of its own; the data file is a plain argument and may stand before
  // --track or, as in the next run, after it. Track 1 is the one that moves.
  run = RunInspectIn(files.dir, {"--csv", "small.zor", "--track", "1"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, SmallVersion3Csv);
  run = RunInspectIn(files.dir, {"--track", "1", "--csv", "small-v2.zor"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, SmallVersion2Csv);
}

TEST(InspectProgram, WorksOnAClipConvertedByTheConverter) {
  TempDir dir;
  std::filesystem::create_directory(dir.path / "clips");
  WriteFileBytes(dir.path / "clips" / "clip.zor", ExampleClip());
  // This copy lies outside clips, the one directory the converter is given, and so stays version 2
  // to serve as the original for --compare and --against. The copy in clips is converted in place,
  // which its first byte shows below.
  WriteFileBytes(dir.path / "clip-v2.zor", ExampleClip());
  ProcessResult converted = RunProgram(ZOR_CONVERTER_PATH, {"clips"}, dir.path);
  ASSERT_EQ(converted.output.find("convert error"), std::string::npos) << converted.output;
  ASSERT_EQ(ReadFileBytes(dir.path / "clips" / "clip.zor")[0], 3);

  InspectRun run = RunInspectIn(dir, {"clips/clip.zor"});
  EXPECT_EQ(run.exitCode, 0);
  const std::string start = "clips/clip.zor\n  version            3\n";
  EXPECT_EQ(run.out.compare(0, start.size(), start), 0) << run.out;

  run = RunInspectIn(dir, {"--compare", "clip-v2.zor", "clips/clip.zor"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  // Each channel of each frame counts as one value: 240 frames of 7 channels make 1680 for a
  // track, and two tracks make 3360.
  EXPECT_NE(run.out.find("\nall 3360 values within their bounds\n"), std::string::npos) << run.out;

  // The wrong way round is refused rather than compared.
  run = RunInspectIn(dir, {"--compare", "clips/clip.zor", "clip-v2.zor"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  ExpectErr(run, "ZorInspect: clips/clip.zor against clip-v2.zor: the original must be a version-2 file\n");

  run = RunInspectIn(dir, {"--csv", "clips/clip.zor", "--track", "1"});
  EXPECT_EQ(run.exitCode, 0);
  // One heading line and one line for each of the 240 frames. The heading is the 27 characters
  // compared next, its line feed included.
  EXPECT_EQ(Lines(run.out), 241u);
  EXPECT_EQ(run.out.compare(0, 27, "frame,r0,r1,r2,r3,t0,t1,t2\n"), 0);

  // The word after --svg is the file to write, the plain argument is the file to decode, and
  // --against gives the original. The two labels searched for below repeat those paths as typed.
  run = RunInspectIn(dir, {"--svg", "plot.svg", "clips/clip.zor", "--track", "1", "--channel", "r2", "--against",
                           "clip-v2.zor"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "plot.svg: channel r2 of track 1, 240 frames\n");
  std::string svg = Text(ReadFileBytes(dir.path / "plot.svg"));
  EXPECT_EQ(svg.compare(0, 5, "<svg "), 0);
  EXPECT_NE(svg.find(">decoded: clips/clip.zor</text>"), std::string::npos);
  EXPECT_NE(svg.find(">original: clip-v2.zor</text>"), std::string::npos);
  EXPECT_NE(svg.find("class=\"compressed\""), std::string::npos);
}

TEST(InspectProgram, AConversionWithAValueTooFarFailsTheComparison) {
  SmallFiles files;
  Bytes converted = ReadFileBytes(files.dir.path / "small.zor");
  // Channel 4 is t0, which moves in track 1 and so is stored as a data interval with one word a
  // frame; one value can be shifted without touching its neighbours. Moving frame 3 by -3 steps
  // puts that value out of its bound, while the other 139 of 2 x 10 x 7 stay within theirs. The
  // comparison is still printed in full before the exit with 1.
  ASSERT_TRUE(MoveDataValue(converted, 1, 4, 3, -3));
  WriteFileBytes(files.dir.path / "small.zor", converted);
  InspectRun run = RunInspectIn(files.dir, {"--compare", "small-v2.zor", "small.zor"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("\n1 of 140 values beyond their bounds; the first at track 1 \"a\\x01\\\"b\" channel t0 frame 3"),
            std::string::npos)
      << run.out;
}

TEST(InspectProgram, UsageErrorsExitWith2) {
  SmallFiles files;
  // Bystanders that the refused commands must leave alone. victim.zor is covered by its name, but
  // other.svg has the usual extension of a plot, so it can be refused only by looking at what it
  // holds.
  const Bytes notes = MakeBytes({'k', 'e', 'e', 'p', '\n'});
  const std::string otherSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">\n</svg>\n";
  WriteFileBytes(files.dir.path / "notes.txt", notes);
  WriteFileBytes(files.dir.path / "other.svg", Bytes(otherSvg.begin(), otherSvg.end()));
  WriteFileBytes(files.dir.path / "victim.zor", SmallVersion2());
  struct Case {
    std::vector<std::string> arguments;
    std::string problem;
  };
  // Each command line has one expected problem, which also pins what is checked first. The files
  // a, b and c don't exist, yet --compare with three names complains about their number, so the
  // arguments are judged before a file is opened. NEW.Zor doesn't exist either: the *.zor rule
  // goes by the name alone, in upper or lower case.
  const Case cases[] = {
      {{}, "no data file given"},
      {{"--frobnicate", "small.zor"}, "unknown option --frobnicate"},
      {{"--compare", "small.zor"}, "--compare needs two files: ORIGINAL CONVERTED"},
      {{"--compare", "a", "b", "c"}, "--compare needs two files: ORIGINAL CONVERTED"},
      {{"--csv", "small.zor"}, "--track is missing"},
      {{"--csv", "small.zor", "--track"}, "--track needs one track number from 0 to 65534"},
      {{"--csv", "small.zor", "--track", "x1"}, "--track needs one track number from 0 to 65534"},
      {{"--csv", "small.zor", "--track", "-1"}, "--track needs one track number from 0 to 65534"},
      {{"--csv", "small.zor", "small-v2.zor", "--track", "0"}, "give one data file"},
      {{"--csv", "--compare", "small.zor", "small-v2.zor"},
       "choose one of --compare, --scan, --compare-trees, --report, --csv and --svg"},
      {{"--scan", "--compare-trees", "a", "b"},
       "choose one of --compare, --scan, --compare-trees, --report, --csv and --svg"},
      {{"--report", "r.html", "--compare-trees", "a", "b"},
       "choose one of --compare, --scan, --compare-trees, --report, --csv and --svg"},
      {{"--compare-trees", "a", "b", "--worst", "3"}, "--worst and --date go with --report"},
      {{"--compare-trees", "a", "b", "--date"}, "--worst and --date go with --report"},
      {{"--report", "r.html", "a"}, "--report needs two directories: ORIGINAL_DIR CONVERTED_DIR"},
      {{"--report"}, "--report needs the path of the page to write"},
      {{"--report", "r.html", "a", "b", "--worst", "x"}, "--worst needs one number of files from 0 to 65534"},
      {{"--report", "victim.zor", ".", "."}, "victim.zor: a report is never written to a name that matches *.zor"},
      {{"--report", "notes.txt", ".", "."},
       "notes.txt exists and is not a report that ZorInspect wrote: it is left as it is"},
      {{"--report", "other.svg", ".", "."},
       "other.svg exists and is not a report that ZorInspect wrote: it is left as it is"},
      {{"--scan", "a", "b"}, "--scan takes one directory"},
      {{"--json", "small.zor"}, "--json goes with --scan or --compare-trees"},
      {{"--json", "--compare", "small-v2.zor", "small.zor"}, "--json goes with --scan or --compare-trees"},
      {{"--json", "--report", "r.html", "a", "b"}, "--json goes with --scan or --compare-trees"},
      {{"--compare-trees", "a"}, "--compare-trees needs two directories: ORIGINAL_DIR CONVERTED_DIR"},
      {{"--csv", "small.zor", "--track", "0", "--frames", "5"}, "--frames needs one range A-B of frame numbers, A at most B"},
      {{"--csv", "small.zor", "--track", "0", "--frames", "3-1"},
       "--frames needs one range A-B of frame numbers, A at most B"},
      {{"--csv", "small.zor", "--track", "0", "--frames", "-1-2"},
       "--frames needs one range A-B of frame numbers, A at most B"},
      {{"small.zor", "--frames", "0-1"}, "--frames goes with --csv or --svg"},
      {{"small.zor", "--track", "0"}, "--track goes with --csv or --svg"},
      {{"--svg", "p.svg", "small.zor", "--track", "0"}, "--channel is missing"},
      {{"--svg", "p.svg", "small.zor", "--track", "0", "--channel", "r7"},
       "--channel needs one channel: 0 to 6 or r0 r1 r2 r3 t0 t1 t2"},
      {{"--svg"}, "--svg needs the path of the plot to write"},
      {{"--svg", "small.zor", "small.zor", "--track", "0", "--channel", "0"},
       "small.zor: a plot is never written to a name that matches *.zor"},
      {{"--svg", "./small-v2.zor", "small.zor", "--track", "0", "--channel", "0", "--against", "small-v2.zor"},
       "./small-v2.zor: a plot is never written to a name that matches *.zor"},
      // The easy slip: the plot's path left out, so the first data file takes its place.
      {{"--svg", "victim.zor", "small-v2.zor", "--track", "0", "--channel", "0"},
       "victim.zor: a plot is never written to a name that matches *.zor"},
      {{"--svg", "NEW.Zor", "small.zor", "--track", "0", "--channel", "0"},
       "NEW.Zor: a plot is never written to a name that matches *.zor"},
      {{"--svg", "notes.txt", "small.zor", "--track", "0", "--channel", "0"},
       "notes.txt exists and is not a plot that ZorInspect wrote: it is left as it is"},
      {{"--svg", "other.svg", "small.zor", "--track", "0", "--channel", "0"},
       "other.svg exists and is not a plot that ZorInspect wrote: it is left as it is"},
      {{"--csv", "small.zor", "--track", "0", "--channel", "1"}, "--channel and --against go with --svg"},
  };
  for (const Case& c : cases) {
    InspectRun run = RunInspectIn(files.dir, c.arguments);
    EXPECT_EQ(run.exitCode, 2) << c.problem;
    EXPECT_EQ(run.out, "") << c.problem;
    // The problem and where the usage is, not the whole usage.
    ExpectErr(run, "ZorInspect: " + c.problem + "\nZorInspect: see --help for the usage\n");
  }
  // None of the outputs named in the table may be there, not even as an empty file: a refusal has
  // to come before anything is created.
  EXPECT_FALSE(std::filesystem::exists(files.dir.path / "p.svg"));
  EXPECT_FALSE(std::filesystem::exists(files.dir.path / "NEW.Zor"));
  EXPECT_FALSE(std::filesystem::exists(files.dir.path / "r.html"));
  // The expected bytes are made anew instead of being saved beforehand, which works because
  // converting the same input gives the same bytes.
  EXPECT_EQ(ReadFileBytes(files.dir.path / "small.zor"), ConvertInMemory(SmallVersion2()));
  EXPECT_EQ(ReadFileBytes(files.dir.path / "small-v2.zor"), SmallVersion2());
  EXPECT_EQ(ReadFileBytes(files.dir.path / "victim.zor"), SmallVersion2());
  EXPECT_EQ(ReadFileBytes(files.dir.path / "notes.txt"), notes);
  EXPECT_EQ(Text(ReadFileBytes(files.dir.path / "other.svg")), otherSvg);
  InspectRun help = RunInspectIn(files.dir, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  // Only the first 25 characters of the help are pinned, so the rest can be reworded without
  // touching this test.
  EXPECT_EQ(help.out.compare(0, 25, "usage: ZorInspect FILE...") , 0);
  ExpectErr(help, "");
  InspectRun version = RunInspectIn(files.dir, {"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "ZorInspect v2.01\n");
  ExpectErr(version, "");
}

#ifndef _WIN32
TEST(InspectProgram, APlotIsNotWrittenThroughALinkToADataFile) {
  SmallFiles files;
  // The target is relative and so is looked up in the directory that holds the link. The name
  // link.svg passes the *.zor rule; the refusal has to come from finding that it leads to the very
  // file being read.
  std::filesystem::create_symlink("small.zor", files.dir.path / "link.svg");
  InspectRun run = RunInspectIn(files.dir, {"--svg", "link.svg", "small.zor", "--track", "0", "--channel", "0"});
  EXPECT_EQ(run.exitCode, 2);
  ExpectErr(run, "ZorInspect: the plot would overwrite small.zor\n", true);
  EXPECT_EQ(ReadFileBytes(files.dir.path / "small.zor"), ConvertInMemory(SmallVersion2()));
}
#endif

TEST(InspectProgram, APlotOfItsOwnIsWrittenOverAndAFrameRangeIsShown) {
  SmallFiles files;
  const std::vector<std::string> plot = {"--svg", "plot.svg", "small.zor", "--track", "1", "--channel", "t0"};
  InspectRun run = RunInspectIn(files.dir, plot);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "plot.svg: channel t0 of track 1, 10 frames\n");
  // Kept to show that the second run replaced the plot. That run may write to an existing name
  // because the file there is a plot of the program's own, unlike other.svg in the usage test.
  const std::string whole = Text(ReadFileBytes(files.dir.path / "plot.svg"));
  std::vector<std::string> ranged = plot;
  ranged.insert(ranged.end(), {"--frames", "2-5", "--against", "small-v2.zor"});
  run = RunInspectIn(files.dir, ranged);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "plot.svg: channel t0 of track 1, frames 2-5 of 10\n");
  const std::string part = Text(ReadFileBytes(files.dir.path / "plot.svg"));
  EXPECT_NE(part, whole);
  EXPECT_NE(part.find(">original: small-v2.zor</text>"), std::string::npos);
  // Beyond the file's frames.
  ranged[ranged.size() - 3] = "5-10";
  run = RunInspectIn(files.dir, ranged);
  EXPECT_EQ(run.exitCode, 1);
  ExpectErr(run, "ZorInspect: small.zor: no frames 5-10; the file has 10 frames (0-9)\n");
  EXPECT_EQ(Text(ReadFileBytes(files.dir.path / "plot.svg")), part);
  // The CSV of a range.
  run = RunInspectIn(files.dir, {"--csv", "small.zor", "--track", "1", "--frames", "8-9"});
  EXPECT_EQ(run.exitCode, 0);
  const std::string csv = SmallVersion3Csv;
  size_t from = 0;
  // Nine steps pass the heading and the rows of frames 0 to 7, so from ends at the row of frame 8
  // and the rest of the golden text is frames 8 and 9.
  for (int line = 0; line < 9; ++line) from = csv.find('\n', from) + 1;
  EXPECT_EQ(run.out, "frame,r0,r1,r2,r3,t0,t1,t2\n" + csv.substr(from));
}

TEST(InspectProgram, MalformedFilesAreNamedWithTheByteOffset) {
  TempDir dir;
  const Bytes v3 = WorkedVersion3();
  auto with = [&](size_t at, int value) {
    Bytes b = v3;
    b[at] = static_cast<uint8_t>(value);
    return b;
  };
  // Byte 18 holds the frame count, with 0x80 marking a compressed interval, and byte 19 the number
  // of words, the header's own included. Both bytes have to change to make an interval of 8 frames
  // that claims more words than the decoder takes for them.
  Bytes interval = with(18, 0x88);  // compressed, 8 frames, 9 words
  interval[19] = 9;
  const Bytes v2 = WorkedVersion2();
  struct Case {
    Bytes bytes;
    std::string message;
  };
  // The offsets follow from the layout: the shift at byte 13, the track block's count at 14, then
  // 6 bytes a channel from byte 16. A cut at 30 leaves the blocks of r0 and r1 (16 to 27) and the
  // count of r2's block (28 and 29), so the fault is at r2's interval header, byte 30. The
  // version-2 header is 13 bytes, so 20 bytes leave 7 for a sample of 20.
  const Case cases[] = {
      {with(0, 7), "byte 0: unknown version 7"},
      {Bytes(v3.begin(), v3.begin() + 30), "byte 30: truncated interval"},
      {Bytes(v2.begin(), v2.begin() + 20),
       "byte 13: truncated sample: 1 x 1 samples need 20 bytes, 7 follow the header"},
      {with(14, 13), "byte 14: track block count 13 but its channels hold 14 words"},
      {with(9, 3), "byte 16: channel block covers 1 of 3 frames"},
      {interval, "byte 18: compressed interval header with 9 words for 8 frames"},
  };
  for (const Case& c : cases) {
    WriteFileBytes(dir.path / "bad.zor", c.bytes);
    // Summary and CSV must refuse a file with the same message and print nothing first, so output
    // that is piped on never holds part of a malformed file.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"bad.zor"}, std::vector<std::string>{"--csv", "bad.zor", "--track", "0"}}) {
      InspectRun run = RunInspectIn(dir, arguments);
      EXPECT_EQ(run.exitCode, 1) << c.message;
      EXPECT_EQ(run.out, "") << c.message;
      ExpectErr(run, "ZorInspect: bad.zor: " + c.message + "\n");
    }
  }
  // The other files are still summed up.
  WriteFileBytes(dir.path / "good.zor", v3);
  // bad.zor still holds the bytes of the last case in the table, which is why byte 18 is expected
  // here. A case added at the end of the table changes this message. One bad file sets the status
  // to 1 without stopping the others.
  InspectRun run = RunInspectIn(dir, {"bad.zor", "good.zor", "missing.zor"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out.compare(0, 9, "good.zor\n"), 0) << run.out;
  ExpectErr(run, "ZorInspect: bad.zor: byte 18: compressed interval header with 9 words for 8 frames\n"
                 "ZorInspect: missing.zor: cannot open: " + std::string(std::strerror(ENOENT)) + "\n");
}

TEST(InspectProgram, TracksAndFilesThatAreNotThereExitWith1) {
  SmallFiles files;
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  };
  // Asked of the system because the wording of an error differs between platforms.
  const std::string missing = std::strerror(ENOENT);
  const Case cases[] = {
      {{"--csv", "small.zor", "--track", "2"}, "ZorInspect: small.zor: no track 2; the file has 2 tracks\n"},
      {{"--csv", "gone.zor", "--track", "0"}, "ZorInspect: gone.zor: cannot open: " + missing + "\n"},
      {{"--compare", "small-v2.zor", "gone.zor"}, "ZorInspect: gone.zor: cannot open: " + missing + "\n"},
      {{"--svg", "no/such/dir/p.svg", "small.zor", "--track", "0", "--channel", "0"},
       "ZorInspect: no/such/dir/p.svg: cannot create: " + missing + "\n"},
      {{"--svg", "p.svg", "small.zor", "--track", "0", "--channel", "0", "--against", "gone.zor"},
       "ZorInspect: gone.zor: cannot open: " + missing + "\n"},
  };
  for (const Case& c : cases) {
    InspectRun run = RunInspectIn(files.dir, c.arguments);
    EXPECT_EQ(run.exitCode, 1) << c.err;
    ExpectErr(run, c.err);
  }
  // The original given with --against is absent in the last case, and that failure must not leave
  // a plot behind.
  EXPECT_FALSE(std::filesystem::exists(files.dir.path / "p.svg"));
}

// A link at the name of a page or a plot, even to a page or a plot of its
// own, is refused and never written through: its target keeps its bytes.
// A page or a plot of its own at the name is replaced as a name.
TEST(InspectProgram, ALinkAtThePageOrPlotNameIsNeverWrittenThrough) {
  SmallFiles files;
  const std::filesystem::path& dir = files.dir.path;
  std::filesystem::create_directories(dir / "before");
  std::filesystem::create_directories(dir / "after");
  WriteFileBytes(dir / "before" / "x.zor", SmallVersion2());
  WriteFileBytes(dir / "after" / "x.zor", ConvertInMemory(SmallVersion2()));
  struct Case {
    const char* name;
    std::vector<std::string> makeOwn;  // writes own.NAME, the link's target
    std::vector<std::string> again;    // the same output by the link, other bytes
  };
  // The second command of a case must give other bytes than the first, or the last check of the
  // loop couldn't tell a replaced file from an untouched one. The plot goes from channel 0 to
  // channel 4, and the report gains --date.
  const Case cases[] = {
      {"out.svg", {"--svg", "own.svg", "small.zor", "--track", "1", "--channel", "0"},
       {"--svg", "out.svg", "small.zor", "--track", "1", "--channel", "4"}},
      {"out.html", {"--report", "own.html", "before", "after"}, {"--report", "out.html", "before", "after", "--date"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // out.svg gives own.svg and out.html gives own.html. These must match the output names in
    // makeOwn, since the bytes to keep are read from here and the link points here.
    const std::filesystem::path own = dir / ("own" + std::filesystem::path(c.name).extension().string());
    InspectRun run = RunInspectIn(files.dir, c.makeOwn);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Bytes kept = ReadFileBytes(own);
    std::error_code error;
    // The error_code form reports a refusal instead of throwing, so a system that grants no
    // symbolic links reaches the next line and doesn't end the test with an exception.
    std::filesystem::create_symlink(own, dir / c.name, error);
    if (error) ZOR_SKIP_UNLESS_CI_OR_WINDOWS() << "no symbolic links here: " << error.message();

    run = RunInspectIn(files.dir, c.again);
    EXPECT_EQ(run.exitCode, 2);
    ExpectErr(run, "ZorInspect: " + std::string(c.name) + " is a link: it is left as it is\n", true);
    EXPECT_EQ(ReadFileBytes(own), kept);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / c.name));

    // Its own output at the name: replaced, the new bytes under the name alone.
    std::filesystem::remove(dir / c.name);
    // Removing the name took away the link and not its target, so own is still there to copy. The
    // copy is a plain file that holds the program's own output, which is the one kind of existing
    // file that may be replaced.
    std::filesystem::copy_file(own, dir / c.name);
    run = RunInspectIn(files.dir, c.again);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadFileBytes(own), kept);
    // symlink_status doesn't follow links, so this asks about the name itself; status would accept
    // a link to a plain file as well.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / c.name)));
    EXPECT_NE(ReadFileBytes(dir / c.name), kept);
  }
}

// A data file whose name and track name are not UTF-8: the --svg file is
// still text an XML parser takes, with both names told byte by byte.
TEST(InspectProgram, APlotOfNamesThatAreNotUtf8IsWellFormed) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows names are UTF-16 and hold no such bytes";
#endif
  TempDir dir;
  // Overlong, a surrogate, a byte that starts nothing and past U+10FFFF.
  const std::string name = "\xC0\xAF\xED\xA0\x80", shownName = "\\xC0\\xAF\\xED\\xA0\\x80";
  // C0 AF is "/" spelled in two bytes, ED A0 80 would be U+D800 and F4 90 80 80 would be U+110000.
  // Each refused byte is expected as \x and two capital hex digits, so one byte becomes four
  // characters.
  const std::string track = "\xFF\xFE\xF4\x90\x80\x80", shownTrack = "\\xFF\\xFE\\xF4\\x90\\x80\\x80";
  std::vector<RawSample> samples;
  for (int f = 0; f < 10; ++f) samples.push_back(Sample(100 * f, 0, 0, 32767, 0.25f * f));
  const std::string file = "c" + name + ".zor";
  WriteFileBytes(dir.path / file, ConvertInMemory(BuildVersion2({track}, 10, samples)));
  InspectRun run = RunInspectIn(dir, {"--svg", "plot.svg", file, "--track", "0", "--channel", "0"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string svg = Text(ReadFileBytes(dir.path / "plot.svg"));
  // Looks through the whole SVG, so each place that repeats the file name or the track name is
  // covered, not just the title. On a failure the message shows the 16 bytes from the fault on.
  const size_t bad = FirstNonXmlText(svg);
  EXPECT_EQ(bad, std::string::npos) << svg.substr(bad == std::string::npos ? 0 : bad, 16);
  EXPECT_NE(svg.find(">c" + shownName + ".zor, track 0 &quot;" + shownTrack + "&quot;, channel r0 (rotation x)</text>"),
            std::string::npos)
      << svg.substr(0, 700);
}

}  // namespace
