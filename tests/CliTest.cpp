// The converter as users run it: the real program in a temporary tree, its
// output compared byte for byte.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "convert/run/FileConverter.h"
#include "support/Fixtures.h"
#include "support/Process.h"
#include "support/Skip.h"

namespace fs = std::filesystem;

namespace {

// Runs the converter program on data files laid out in a temporary tree and checks what it prints
// and what it leaves on disk. The Cli fixture gives each test its own directory, Clip and
// BuildVersion2 make version-2 input, and Converter starts the program with that directory as its
// working directory. Expected file contents mostly come from ConvertInMemory on the same input, so
// these tests check the walk, the replacing of files and the messages rather than the compression
// itself. The paths printed are relative to the working directory, and "temp.zor" is looked for
// there as well.
const std::string Banner = "ZorConverter v2.01\n";
// Built from Banner, so it has to stay below it: globals of one source file are initialized in the
// order they are written.
const std::string HelpText = Banner + "\nConverting from data format version 2 to 3 (compressed)\n\nZorConverter [path]\n";

ProcessResult Converter(const fs::path& workingDirectory, const std::vector<std::string>& arguments = {}) {
  return RunProgram(ZOR_CONVERTER_PATH, arguments, workingDirectory);
}

// One track of 11 frames: every channel still, except translation 0, which
// moves over the last five frames by step. Each file so gives seven
// compressed intervals (72 frames) and one data interval of 5 frames.
Bytes Clip(float base, float step) {
  // Frames 0 to 5 hold base and frames 6 to 10 hold base + step to base + 5 * step. Clip(2.0f,
  // 1.0f) so peaks at 7 and Clip(-2.0f, -1.0f) bottoms out at -7. The 72 compressed frames are six
  // still channels of 11 frames plus the 6 still frames of translation 0.
  std::vector<RawSample> samples;
  for (int f = 0; f < 11; ++f) samples.push_back(StillSample(f < 6 ? base : base + step * static_cast<float>(f - 5)));
  return BuildVersion2({"root"}, 11, samples);
}

// GoogleTest builds a new fixture for every test, so no tree or "temp.zor" carries over from one
// test to another. Within a test the directory persists, and a second run meets the files that the
// first one converted.
class Cli : public ::testing::Test {
 protected:
  // Makes the parent directories first, so a test can name a file deep in a tree without building
  // the tree itself.
  void Put(const fs::path& relative, const Bytes& bytes) {
    fs::create_directories((dir.path / relative).parent_path());
    WriteFileBytes(dir.path / relative, bytes);
  }
  Bytes Get(const fs::path& relative) { return ReadFileBytes(dir.path / relative); }
  TempDir dir;
};

#ifndef _WIN32
// A ZOR_THREADS that is not taken as it stands is told on standard error,
// with the number the run uses; standard output is what it always is.
TEST_F(Cli, AThreadsSettingThatIsNotTakenIsTold) {
  Put("data/a.zor", Clip(0.5f, 0.001f));
  // The reference is a run in which this test sets no ZOR_THREADS. It converts the file, so the
  // loop has to put a version-2 file back before each run.
  const std::string expected = Converter(dir.path, {"data"}).output;
  // What the run uses where the setting is not taken: the processors it may run on.
  const unsigned threads = ThreadsWithin(ThreadsFrom(nullptr, ProcessorsAvailable()), AddressSpaceLimit());
  // Computed with the program's own functions as if the setting were absent, because the number
  // depends on the machine that runs the test.
  const std::string fallback = "; the run uses " + std::to_string(threads) + " threads\n";
  const struct {
    const char* setting;
    std::string told;  // empty: nothing
  } cases[] = {{"abc", "ZOR_THREADS=abc: not a whole number" + fallback},
               {"-1", "ZOR_THREADS=-1: not a whole number" + fallback},
               {" 4", "ZOR_THREADS= 4: not a whole number" + fallback},
               {"4x", "ZOR_THREADS=4x: not a whole number" + fallback},
               {"0", "ZOR_THREADS=0: no number of threads" + fallback},
               {"65", "ZOR_THREADS=65: more than the most, 64; the run uses 64 threads\n"},
               {"99999999999999999999999",
                "ZOR_THREADS=99999999999999999999999: more than the most, 64; the run uses 64 threads\n"},
               {"2", ""},
               {"007", ""},
               {"", ""}};
  for (const auto& c : cases) {
    // The run before left a version-3 file here, which would be skipped without a report, and the
    // output would then differ from the expected one.
    Put("data/a.zor", Clip(0.5f, 0.001f));
    RunOptions options;
    options.environment = {std::string("ZOR_THREADS=") + c.setting};
    // The shell sends only standard error to a file, so run.output can be compared on its own.
    // "$0" is the converter's path and "$@" its arguments; exec puts the converter in the shell's
    // place. The file lies outside "data", where the walk does not meet it.
    const ProcessResult run = RunProgram(
        "/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>stderr.txt", ZOR_CONVERTER_PATH, "data"}, dir.path, options);
    const Bytes err = Get("stderr.txt");
    const std::string told(err.begin(), err.end());
    EXPECT_EQ(run.output, expected) << c.setting;
    EXPECT_EQ(told, c.told.empty() ? "" : "ZorConverter: " + c.told) << c.setting;
  }
}
#endif

#ifndef _WIN32
// Where a run stops, or passes over every file, standard error says where
// and why in words, and what "temp.zor" holds; standard output is the
// program's fixed lines as ever.
TEST_F(Cli, AStopOrAPassingOverIsToldOnStandardError) {
  const Bytes good = Clip(0.5f, 0.25f);
  // Samples are frame-major, so the fourth one is track y in frame 1: the three before it are
  // usable and only the last is refused.
  const Bytes bad = BuildVersion2({"x", "y"}, 2, {StillSample(), StillSample(), StillSample(), Sample(0, 1, 0, 0)});
  Bytes cut = good;
  // Only the end is lost. The header still counts 11 frames, so the shortage shows when the
  // samples are read.
  cut.resize(cut.size() - 3);
  const struct {
    const char* what;
    Bytes file;
    bool tempIsADirectory;
    std::string output;  // after the banner
    std::vector<std::string> told;  // the lines of standard error
  } cases[] = {
      {"an unusable rotation", bad, false, "Compressing d/b.zor\nconvert error\n",
       {"ZorConverter: d/b.zor: unusable rotation: a sample's rotation has no length, or a component of -32768",
        "ZorConverter: temp.zor: holds what its conversion wrote before it failed"}},
      {"a truncated file", cut, false, "Compressing d/b.zor\ntruncated file\nconvert error\n",
       {"ZorConverter: d/b.zor: truncated file: it ends before the samples that its header counts",
        "ZorConverter: temp.zor: holds what its conversion wrote before it failed"}},
      {"a temp.zor that can't be opened", good, true, "Compressing d/b.zor\n",
       {"ZorConverter: temp.zor: cannot open it for writing in the working directory: " +
        std::string(std::strerror(EISDIR)) + "; every file is skipped"}},
  };
  for (const auto& c : cases) {
    TempDir work;
    fs::create_directories(work.path / "d");
    WriteFileBytes(work.path / "d" / "b.zor", c.file);
    // A directory of that name makes the open for writing fail with EISDIR. The expected text
    // takes its wording from strerror, so it follows the C library in use.
    if (c.tempIsADirectory) fs::create_directory(work.path / "temp.zor");
    const ProcessResult run =
        RunProgram("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>stderr.txt", ZOR_CONVERTER_PATH, "d"}, work.path);
    const Bytes err = ReadFileBytes(work.path / "stderr.txt");
    const std::string told(err.begin(), err.end());
    EXPECT_EQ(run.output, Banner + c.output) << c.what;
    std::string expected;
    for (const std::string& line : c.told) expected += line + "\n";
    EXPECT_EQ(told, expected) << c.what;
  }
}
#endif

TEST_F(Cli, WorkedExampleIsConvertedInPlace) {
  // One track with one frame, small enough for the whole result to be written out below. These
  // bytes are fixed rather than taken from ConvertInMemory, so a change in the converter's output
  // can't pass unseen here.
  Bytes source = BuildVersion2({"A"}, 1, {Sample(0, 0, 0, 32767, 1.5f, -0.25f, 0.0f)});
  Put("data/walk.zor", source);
  ProcessResult r = Converter(dir.path, {"data"});
  // The status is 1 after a success too, as it is wherever these tests check it, after help and
  // after failures. It can't tell the outcomes apart; the output and the files have to.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, Banner + "Compressing data/walk.zor\n");
  EXPECT_EQ(Hex(Get("data/walk.zor")),
            "03 00 00 00 01 00 01 00 41 01 00 00 00 0E 0E 00 02 00 01 02 00 00 02 00 01 02 00 00 02 00 01 02 00 00 "
            "02 00 01 02 FF 7F 02 00 01 02 FE 5F 02 00 01 02 01 F0 02 00 01 02 00 00");
  EXPECT_FALSE(fs::exists(dir.path / "temp.zor")) << "the temporary file is deleted";
}

// With help true the output must be HelpText and nothing else; with false the arguments must be
// taken as a path to walk.
struct HelpCase {
  std::vector<std::string> arguments;
  bool help;
};

// Only the first argument counts as an option, and only when it matches whole: "-h dir" gives
// help, while "dir -h" walks dir and "-help" is a path. The order of the cases does no harm, since
// a file converted by one is merely skipped by a later one.
TEST_F(Cli, HelpOptionsAndExitStatus) {
  Put("-help/a.zor", Clip(0.5f, 0.25f));
  Put("dir/a.zor", Clip(0.5f, 0.25f));
  const HelpCase cases[] = {
      {{"-h"}, true},         {{"/h"}, true},    {{"-?"}, true},     {{"/?"}, true},     {{"-H"}, true},
      {{"/H"}, true},         {{"-h", "dir"}, true},                 {{"-help"}, false}, {{"--help"}, false},
      {{"missing"}, false},   {{"dir", "-h"}, false},
  };
  for (const HelpCase& c : cases) {
    ProcessResult r = Converter(dir.path, c.arguments);
    EXPECT_EQ(r.exitCode, 1) << c.arguments[0];
    if (c.help) {
      EXPECT_EQ(r.output, HelpText) << c.arguments[0];
    } else {
      // Only the start is compared, because what follows the banner differs by case: progress
      // lines and a report, or nothing for a path that does not exist.
      EXPECT_EQ(r.output.substr(0, Banner.size()), Banner) << c.arguments[0];
      EXPECT_EQ(r.output.find("Converting from"), std::string::npos) << c.arguments[0];
    }
  }
  EXPECT_EQ(Get("-help/a.zor")[0], 3) << "-help is a directory like any other";
  EXPECT_EQ(Get("dir/a.zor")[0], 3);
  EXPECT_EQ(Converter(dir.path, {"missing"}).output, Banner) << "nothing to convert: the banner alone";
}

TEST_F(Cli, WalksDataFilesFirstThenSubdirectoriesInNameOrder) {
  // Each file gets its own base, so the report names the extremes' files.
  const char* const files[] = {"root/a.zor",         "root/z.zor",     "root/B.ZOR",     "root/c.Zor",
                               "root/sub1/b.zor",    "root/sub1/temp.zor", "root/sub1/deep/c.zor",
                               "root/sub2/d.zor",    "root/x.zor/in.zor"};
  // Kept in step with files, so that index i below finds the input from which each converted file
  // came.
  std::vector<Bytes> sources;
  for (const char* name : files) {
    std::string n = name;
    Bytes clip = n == "root/sub1/deep/c.zor" ? Clip(2.0f, 1.0f)
                 : n == "root/B.ZOR"         ? Clip(-2.0f, -1.0f)
                                             : Clip(0.5f, 0.25f);
    Put(name, clip);
    sources.push_back(clip);
  }
  // Decoys, which must stay as they are.
  const Bytes decoy = Clip(0.5f, 0.25f);
  // Names that nearly match: a longer extension, no dot before "zor", a further suffix, and a
  // plain file where a directory might be expected.
  for (const char* name : {"root/a.zorx", "root/zor", "root/a.zor.bak", "root/sub3"}) Put(name, decoy);

  ProcessResult r = Converter(dir.path, {"root/"});
  EXPECT_EQ(r.exitCode, 1);
  // Names are in byte order, so "B.ZOR" comes before "a.zor", and sub1 is finished, deep included,
  // before sub2. The directory "root/x.zor" is named twice over: its name passes for a data file,
  // which gives a line but no conversion, and later it is walked as a directory. Nine files
  // convert, giving 9 * 7 = 63 compressed and 9 data intervals; the average 72 / 7 is cut to 10.
  EXPECT_EQ(r.output, Banner +
                          "Compressing root/B.ZOR\n"
                          "Compressing root/a.zor\n"
                          "Compressing root/c.Zor\n"
                          "Compressing root/x.zor\n"
                          "Compressing root/z.zor\n"
                          "Compressing root/sub1/b.zor\n"
                          "Compressing root/sub1/temp.zor\n"
                          "Compressing root/sub1/deep/c.zor\n"
                          "Compressing root/sub2/d.zor\n"
                          "Compressing root/x.zor/in.zor\n"
                          "\n"
                          "Max trans for \"root/sub1/deep/c.zor\" =7\n"
                          "Min trans for \"root/B.ZOR\" =-7\n"
                          "Number of compressed intervals =                    63\n"
                          "Number of data intervals =                          9\n"
                          "Total number of intervals =                         72\n"
                          "Average number of frames in a compressed interval = 10\n"
                          "Average number of frames in a data interval =       5\n"
                          "Max number of frames in a compressed interval =     11\n"
                          "Max number of frames in a data interval =           5\n");
  for (size_t i = 0; i < sources.size(); ++i) EXPECT_EQ(Hex(Get(files[i])), Hex(ConvertInMemory(sources[i]))) << files[i];
  for (const char* name : {"root/a.zorx", "root/zor", "root/a.zor.bak", "root/sub3"})
    EXPECT_EQ(Get(name), decoy) << name;

  // A second run finds only version-3 files: progress lines, no changes, no report.
  std::vector<Bytes> before;
  for (const char* name : files) before.push_back(Get(name));
  // Without the slash this time: the paths still come out as "root/..." with a single separator.
  ProcessResult again = Converter(dir.path, {"root"});
  EXPECT_EQ(again.output.find("\nMax trans"), std::string::npos);
  EXPECT_NE(again.output.find("Compressing root/x.zor/in.zor\n"), std::string::npos);
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(Get(files[i]), before[i]) << files[i];
}

TEST_F(Cli, ResultsLargerThanTheOutputBufferAreReadBackAndPutInPlace) {
  // Noisy channels keep nearly every value: 1.7 MB of result, more than the
  // output holds in memory, so it is checked by reading the new file back.
  std::vector<RawSample> samples;
  // A fixed seed makes the noise repeatable, and the unsigned arithmetic wraps by definition. The
  // fourth rotation component stays between 20000 and 29999, so no sample can come near a rotation
  // without length.
  uint32_t noise = 12345;
  // The compiler may choose the order in which the calls among Sample's arguments run, so the clip
  // can differ between builds. The expected result is made from the same clip and follows it.
  auto next = [&] { return (noise = noise * 1103515245u + 12345u) >> 16; };
  for (int f = 0; f < 6000; ++f)
    for (int t = 0; t < 20; ++t)
      samples.push_back(Sample(static_cast<int>(next() % 20000), static_cast<int>(next() % 20000),
                               static_cast<int>(next() % 20000), 20000 + static_cast<int>(next() % 10000),
                               (next() % 1000) / 100.0f, (next() % 1000) / 100.0f, (next() % 1000) / 1000.0f));
  std::vector<std::string> names;
  for (int t = 0; t < 20; ++t) names.push_back("t" + std::to_string(t));
  Bytes clip = BuildVersion2(names, 6000, samples);
  Bytes expected = ConvertInMemory(clip);
  // Guards the premise of the test: should the result shrink to 1 MiB or less, the case may no
  // longer be the one meant, and the test stops here instead of passing for nothing.
  ASSERT_GT(expected.size(), size_t{1} << 20);
  Put("d/big.zor", clip);
  // Sorts after "big.zor", so it is converted in the same run right after the large result and
  // shows that nothing of that is left over.
  Put("d/small.zor", Clip(0.5f, 0.25f));
  ProcessResult r = Converter(dir.path, {"d"});
  EXPECT_EQ(r.output.find("error"), std::string::npos) << r.output;
  EXPECT_EQ(Get("d/big.zor"), expected);
  EXPECT_EQ(Get("d/small.zor"), ConvertInMemory(Clip(0.5f, 0.25f)));
}

TEST_F(Cli, TemporaryFileIsNotFoundWhenTheWalkReachesTheCurrentDirectory) {
  // The walk converts ../a.zor, which leaves no "temp.zor", before it enters
  // the current directory.
  Bytes clip = Clip(0.5f, 0.25f);
  Put("a.zor", clip);
  Put("work/b.zor", clip);
  ProcessResult r = RunProgram(ZOR_CONVERTER_PATH, {".."}, dir.path / "work");
  // Keeps the text up to the blank line before the report, with the last progress line's newline.
  // Without a report, find gives npos, npos + 1 wraps to 0, and the empty string fails the
  // comparison.
  EXPECT_EQ(r.output.substr(0, r.output.find("\n\n") + 1), Banner + "Compressing ../a.zor\nCompressing ../work/b.zor\n");
  EXPECT_EQ(Get("a.zor"), ConvertInMemory(clip));
  EXPECT_EQ(Get("work/b.zor"), ConvertInMemory(clip));
  EXPECT_FALSE(fs::exists(dir.path / "work/temp.zor"));
}

TEST_F(Cli, WithoutArgumentTheCurrentDirectoryIsWalked) {
  Put("a.zor", Clip(0.5f, 0.25f));
  Put("sub/b.zor", Clip(0.5f, 0.25f));
  ProcessResult r = Converter(dir.path);
  // The paths carry no "./" in front. Both files reach the same maximum, 0.5 + 5 * 0.25 = 1.75,
  // and the report names the first one: an equal value does not replace it.
  const std::string progress = Banner + "Compressing a.zor\nCompressing sub/b.zor\n\nMax trans for \"a.zor\"";
  EXPECT_EQ(r.output.substr(0, progress.size()), progress);
}

TEST_F(Cli, OtherVersionsAreSkippedAndLeaveAnEmptyTemporaryFile) {
  Bytes v3 = ConvertInMemory(Clip(0.5f, 0.25f));
  // Starts like version 2 but ends after three bytes. It is passed over like another version,
  // without the "truncated file" that a file cut later in its header gets.
  Bytes short3 = MakeBytes({2, 0, 0});
  Put("d/a.zor", v3);
  Put("d/b.zor", short3);
  ProcessResult r = Converter(dir.path, {"d"});
  EXPECT_EQ(r.output, Banner + "Compressing d/a.zor\nCompressing d/b.zor\n");
  EXPECT_EQ(Get("d/a.zor"), v3);
  EXPECT_EQ(Get("d/b.zor"), short3);
  ASSERT_TRUE(fs::exists(dir.path / "temp.zor"));
  EXPECT_EQ(fs::file_size(dir.path / "temp.zor"), 0u);
}

TEST_F(Cli, BadRotationStopsTheRunAndKeepsEarlierConversions) {
  Bytes good = Clip(0.5f, 0.25f);
  Bytes bad = BuildVersion2({"x", "y"}, 2, {StillSample(), StillSample(), StillSample(), Sample(0, 1, 0, 0)});
  Put("d/a.zor", good);
  Put("d/b.zor", bad);
  // A good file after the bad one: it has to stay version 2, which shows that the run ended
  // instead of going on to the next file.
  Put("d/c.zor", good);
  ProcessResult r = Converter(dir.path, {"d"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, Banner + "Compressing d/a.zor\nCompressing d/b.zor\nconvert error\n") << "no report";
  EXPECT_EQ(Get("d/a.zor"), ConvertInMemory(good));
  EXPECT_EQ(Get("d/b.zor"), bad);
  EXPECT_EQ(Get("d/c.zor"), good);
  // The temporary file holds what was written before the failure: the header.
  Bytes header(bad.begin(), bad.begin() + 4 + 2 + 3 + 3 + 4);
  // The expected remainder is the first 16 bytes of the source with the version byte changed from
  // 2 to 3. No sample data follows, although three usable samples come before the bad one.
  header[0] = 3;
  EXPECT_EQ(Hex(Get("temp.zor")), Hex(header));
}

// The reason is the line printed before "convert error". The unusable rotation of the test above
// is not among these cases, as it prints no such line on standard output.
struct RefusalCase {
  const char* what;
  Bytes source;
  const char* reason;
};

TEST_F(Cli, RefusedFilesGiveTheirReasonAndStayUnchanged) {
  Bytes truncated = Clip(0.5f, 0.25f);
  truncated.pop_back();
  std::vector<RawSample> far(11, StillSample(0.0f, 16384.0f));
  std::vector<RawSample> longTrack;
  // All seven channels change value on every frame, the opposite of Clip's still ones, so the
  // track offers no still stretches to shorten it.
  for (int f = 0; f < 9288; ++f) {
    int a = f % 2 ? 900 : 902, b = f % 2 ? 902 : 900;
    longTrack.push_back(Sample(a, b, a, b, f % 2 ? 0.5f : 0.0f, f % 2 ? 0.0f : 0.5f, f % 2 ? 0.25f : 0.0f));
  }
  const RefusalCase cases[] = {
      {"truncated", truncated, "truncated file"},
      {"header cut short", MakeBytes({2, 0, 0, 0, 1, 0, 9, 0, 'a'}), "truncated file"},
      {"translation", BuildVersion2({"t"}, 11, far), "translation out of range"},
      {"track too long", BuildVersion2({"t"}, 9288, longTrack), "track too long"},
  };
  const Bytes good = Clip(0.5f, 0.25f);
  // Alone, and after a file that converts and leaves "temp.zor" open for the next.
  for (bool afterAnother : {false, true}) {
    for (const RefusalCase& c : cases) {
      const std::string what = std::string(c.what) + (afterAnother ? " after another" : "");
      // Both are cleared for each case; otherwise a "temp.zor" left by the case before could be
      // mistaken for this one's, and an old "0.zor" would add a progress line.
      fs::remove_all(dir.path / "d");
      fs::remove(dir.path / "temp.zor");
      // "0" sorts before "a", so this file is converted first and the refusal meets a run already
      // under way.
      if (afterAnother) Put("d/0.zor", good);
      Put("d/a.zor", c.source);
      ProcessResult r = Converter(dir.path, {"d"});
      EXPECT_EQ(r.exitCode, 1) << what;
      EXPECT_EQ(r.output, Banner + (afterAnother ? "Compressing d/0.zor\n" : "") + "Compressing d/a.zor\n" + c.reason +
                              "\nconvert error\n")
          << what;
      EXPECT_EQ(Get("d/a.zor"), c.source) << what;
      if (afterAnother) {
        EXPECT_EQ(Get("d/0.zor"), ConvertInMemory(good)) << what;
      }
      // "temp.zor" holds what the conversion wrote before it was refused.
      InputStream in;
      // The same source is converted in memory until it is refused, and the buffer then holds the
      // partial output to compare with. The result of ConvertStream is not looked at, since the
      // refusal was checked above through the program's output.
      AttachInputBytes(in, c.source.data(), c.source.size());
      OutputStream partial;
      SampleTable table;
      ConvertStream(in, static_cast<int64_t>(c.source.size()), partial, table);
      EXPECT_EQ(Hex(Get("temp.zor")), Hex(partial.buffer)) << what;
    }
  }
}

TEST_F(Cli, TemporaryFileThatCannotBeOpenedSkipsTheFile) {
  fs::create_directory(dir.path / "temp.zor");
  Bytes clip = Clip(0.5f, 0.25f);
  Put("d/a.zor", clip);
  // Unlike a failed conversion, this prints no "convert error": the progress line is all that
  // standard output gets.
  ProcessResult r = Converter(dir.path, {"d"});
  EXPECT_EQ(r.output, Banner + "Compressing d/a.zor\n");
  EXPECT_EQ(Get("d/a.zor"), clip);
}

// A data file can be the very file that the program would use as its temporary one, when the walk
// covers the working directory. It gets its progress line but must stay version 2; opening it for
// output would destroy the input. In a subdirectory the same name is ordinary data, as the walk
// test shows.
TEST_F(Cli, DataFileNamedLikeTheTemporaryFileIsNotEmptied) {
  Bytes clip = Clip(0.5f, 0.25f);
  Put("temp.zor", clip);
  ProcessResult r = Converter(dir.path);
  EXPECT_EQ(r.output, Banner + "Compressing temp.zor\n");
  EXPECT_EQ(Get("temp.zor"), clip);
#ifndef _WIN32
  // Reached through a link it is the same file.
  fs::create_symlink("temp.zor", dir.path / "u.zor");
  r = Converter(dir.path);
  EXPECT_EQ(r.output, Banner + "Compressing temp.zor\nCompressing u.zor\n");
  EXPECT_EQ(Get("temp.zor"), clip);
#endif
}

#ifndef _WIN32
TEST_F(Cli, LinkCyclesEndAndEachDirectoryIsWalkedOnce) {
  Bytes clip = Clip(0.5f, 0.25f);
  Put("root/a.zor", clip);
  Put("root/sub/b.zor", clip);
  // Relative to root/sub, ".." is root and "." is root/sub itself. A walk that followed both
  // without remembering where it had been would never end.
  fs::create_directory_symlink("..", dir.path / "root/sub/loop");
  fs::create_directory_symlink(".", dir.path / "root/sub/self");
  fs::create_symlink("a.zor", dir.path / "root/c.zor");
  ProcessResult r = Converter(dir.path, {"root"});
  EXPECT_EQ(r.exitCode, 1);
  std::string progress = r.output.substr(0, r.output.find("\n\n") + 1);
  EXPECT_EQ(progress, Banner + "Compressing root/a.zor\nCompressing root/c.zor\nCompressing root/sub/b.zor\n");
  EXPECT_EQ(Get("root/a.zor"), ConvertInMemory(clip));
  EXPECT_TRUE(fs::is_symlink(dir.path / "root/c.zor")) << "a link stays a link";
  // The link finds its file converted already: the report counts each file once.
  TempDir plain;
  fs::create_directories(plain.path / "root/sub");
  WriteFileBytes(plain.path / "root/a.zor", clip);
  WriteFileBytes(plain.path / "root/sub/b.zor", clip);
  // The same tree without links, under the same relative names, so the two reports can be compared
  // as text from the blank line on. If either run printed no report, substr would throw and the
  // test would fail.
  ProcessResult once = Converter(plain.path, {"root"});
  EXPECT_EQ(r.output.substr(r.output.find("\n\n")), once.output.substr(once.output.find("\n\n")));
}

TEST_F(Cli, TemporaryFileIsWrittenOnlyWhenAConversionFails) {
  if (!fs::exists("/dev/full")) ZOR_SKIP_UNLESS_CI() << "no /dev/full";
  // Every write to "temp.zor" fails: a conversion that succeeds never makes
  // one, and one that fails still ends the run with its own reason.
  fs::create_symlink("/dev/full", dir.path / "temp.zor");
  Bytes clip = Clip(0.5f, 0.25f);
  Bytes bad = BuildVersion2({"x"}, 1, {Sample(0, 1, 0, 0)});
  Put("d/a.zor", clip);
  Put("d/b.zor", bad);
  ProcessResult r = Converter(dir.path, {"d"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, Banner + "Compressing d/a.zor\nCompressing d/b.zor\nconvert error\n");
  EXPECT_EQ(Get("d/a.zor"), ConvertInMemory(clip));
  EXPECT_EQ(Get("d/b.zor"), bad);
}
#endif

}  // namespace
