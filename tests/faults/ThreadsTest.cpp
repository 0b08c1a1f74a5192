// The run on two and on many threads against the run on one (ZOR_THREADS=1):
// the same bytes in every file, "temp.zor" and every leftover included, the
// same standard output and the same exit status, on trees that fail in the
// middle in every way a tree can be made to fail, that tie their extremes,
// that hold many small files, hard-linked sources and large clips; and
// after kills, sources that are whole and a second run that finishes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <random>
#include <thread>

#include "FaultSupport.h"
#include "convert/run/WorkAhead.h"
#include "support/Skip.h"

namespace {

using namespace std::chrono_literals;

const char* const ManyThreads = "8";

// A tree to run the converter on: the data under data/, "temp.zor" in work/.
struct TreeCase {
  std::string what;
  std::map<std::string, Bytes> files;         // under data/
  std::vector<std::pair<std::string, std::string>> links;  // a second name (under data/) of a first
  RunOptions options;
  std::string injectedPath;  // under data/: every read of it fails (strace)
  // The converter, or its twin at other sample limits with the limits as its first arguments.
  std::string program = ConverterPath;
  std::vector<std::string> programArguments;
  // Where set, the run's standard output goes through a pipe of one page
  // that nothing reads until this returns (it is given the data directory):
  // the walk's thread waits in its first write that doesn't fit.
  std::function<void(const fs::path&)> whileOutputWaits;
};

struct Outcome {
  ProcessResult result;
  std::map<std::string, Bytes> tree;  // work/ and data/, every regular file
};

// threads null: the default, ZOR_THREADS unset.
Outcome RunTree(const TreeCase& c, const char* threads, const std::string& strace) {
  Outcome outcome;
  TempDir dir;
  fs::create_directories(dir.path / "work");
  WriteTree(dir.path / "data", c.files);
  for (const auto& [first, second] : c.links) {
    fs::create_directories((dir.path / "data" / second).parent_path());
    fs::create_hard_link(dir.path / "data" / first, dir.path / "data" / second);
  }
  RunOptions options = c.options;
  if (threads) options.environment.push_back(std::string("ZOR_THREADS=") + threads);
  if (c.whileOutputWaits) {
    options.pipeCapacity = 4096;
    options.beforeReading = [&c, &dir](pid_t) { c.whileOutputWaits(dir.path / "data"); };
  }
  std::vector<std::string> arguments = c.programArguments;
  arguments.push_back("../data");
  if (c.injectedPath.empty()) {
    outcome.result = RunProgram(c.program, arguments, dir.path / "work", options);
  } else {
    std::vector<std::string> traced = {"-f", "-qq", "-o", "/dev/null"};
    if (threads) traced.insert(traced.end(), {"-E", std::string("ZOR_THREADS=") + threads});
    traced.insert(traced.end(), {"-P", (dir.path / "data" / c.injectedPath).string(), "-e", "inject=read:error=EIO",
                                 "--", c.program});
    traced.insert(traced.end(), arguments.begin(), arguments.end());
    outcome.result = RunProgram(strace, traced, dir.path / "work", options);
  }
  outcome.tree = ReadTree(dir.path);
  return outcome;
}

// Two threads (the walk's and one worker, and one thread ahead) and many,
// each against one.
const char* const ThreadCounts[] = {"2", ManyThreads};

void ExpectSameRuns(const TreeCase& c, const std::string& strace = std::string()) {
  const Outcome one = RunTree(c, "1", strace);
  // Leftovers are named at random: the same ones must be there, by kind.
  auto kinds = [](const std::map<std::string, Bytes>& tree) {
    std::vector<std::string> list;
    for (const auto& entry : tree) {
      std::string name = entry.first;
      const size_t at = name.find(".ZorConverter-");
      if (at != std::string::npos) name = name.substr(0, name.find('-', at + 14));
      list.push_back(name);
    }
    return list;
  };
  const std::vector<std::string> oneKinds = kinds(one.tree);
  for (const char* threads : ThreadCounts) {
    const std::string what = c.what + ", " + threads + " threads";
    const Outcome many = RunTree(c, threads, strace);
    EXPECT_EQ(many.result.output, one.result.output) << what;
    EXPECT_EQ(many.result.exitCode, one.result.exitCode) << what;
    EXPECT_EQ(many.result.signal, one.result.signal) << what;
    ASSERT_EQ(kinds(many.tree), oneKinds) << what;
    for (const auto& [name, bytes] : one.tree) {
      if (name.find(".ZorConverter-") != std::string::npos) continue;
      EXPECT_TRUE(many.tree.at(name) == bytes) << what << ": " << name << " differs";
    }
  }
}

// The byte offset of a sample in a version-2 file (frame-major, 14 bytes each).
size_t SampleOffset(const Bytes& file, uint32_t frame, uint32_t track) {
  const uint16_t tracks = static_cast<uint16_t>(file[4] | (file[5] << 8));
  size_t at = 6;
  for (uint16_t t = 0; t < tracks; ++t) at += 2 + (file[at] | (file[at + 1] << 8));
  at += 4;
  return at + (size_t{frame} * tracks + track) * RawSampleBytes;
}

// Small clips in three directories; the bad file goes in the middle one,
// with good files before and after it there and in the others.
std::map<std::string, Bytes> SmallTree(uint32_t seed) {
  std::map<std::string, Bytes> files;
  for (int d = 0; d < 3; ++d)
    for (int f = 0; f < 12; ++f)
      files["d" + std::to_string(d) + "/f" + std::to_string(10 + f) + ".zor"] =
          MovingVersion2(1 + (f % 4), 60 + 40 * f, seed + static_cast<uint32_t>(d * 100 + f));
  return files;
}

TEST(Threads, AFailingFileInTheMiddleStopsBothRunsAlike) {
  const std::string strace = FindTool("strace");
  std::vector<TreeCase> cases;
  auto bad = [&](const std::string& what, Bytes file) {
    TreeCase c;
    c.what = what;
    c.files = SmallTree(7);
    c.files["d1/f15x.zor"] = std::move(file);
    cases.push_back(std::move(c));
  };
  Bytes truncated = MovingVersion2(3, 300, 1);
  truncated.resize(truncated.size() - 5);
  bad("truncated file", truncated);
  Bytes far = MovingVersion2(3, 300, 2);
  const float beyond = 20000.0f;
  std::memcpy(&far[SampleOffset(far, 150, 1) + 8], &beyond, sizeof beyond);
  bad("translation out of range", far);
  Bytes rotation = MovingVersion2(3, 300, 3);
  for (int i = 0; i < 3; ++i) {
    rotation[SampleOffset(rotation, 200, 2) + 2 * i] = 0x00;
    rotation[SampleOffset(rotation, 200, 2) + 2 * i + 1] = 0x80;  // -32768
  }
  bad("unusable rotation", rotation);
  bad("track too long", NoisyVersion2(2, 12000, 4));
  {
    // A result larger than the files may grow: its new file and "temp.zor" fail to write.
    TreeCase c;
    c.what = "a write beyond the file size limit";
    c.files = SmallTree(8);
    c.files["d1/f15x.zor"] = NoisyVersion2(20, 3000, 5);
    c.options.fileSizeLimit = 256 << 10;
    c.options.ignoreFileSizeSignal = true;
    cases.push_back(std::move(c));
  }
  for (const TreeCase& c : cases) {
    ExpectSameRuns(c);
    // Each case does fail there, after the files before it.
    const Outcome one = RunTree(c, "1", strace);
    EXPECT_NE(one.result.output.find("Compressing ../data/d1/f15x.zor\n"), std::string::npos) << c.what;
    EXPECT_EQ(one.result.output.find("Compressing ../data/d1/f16.zor"), std::string::npos) << c.what;
    EXPECT_TRUE(one.tree.at("data/d1/f16.zor") == c.files.at("d1/f16.zor")) << c.what << ": a later file was touched";
    EXPECT_FALSE(one.tree.at("data/d1/f14.zor") == c.files.at("d1/f14.zor")) << c.what << ": an earlier file";
  }
  if (strace.empty()) ZOR_SKIP_UNLESS_CI() << "no strace: read errors not injected";
  TreeCase c;
  c.what = "a read error";
  c.files = SmallTree(9);
  c.injectedPath = "d1/f15.zor";
  ExpectSameRuns(c, strace);
}

// The thread counts that a run on one thread is compared with where a clip
// is split among them: two (one worker and the walk's thread), four,
// fifteen, and the default (null: ZOR_THREADS unset, the processors the run
// may use).
const char* const SplitThreadCounts[] = {"2", "4", "15", nullptr};

std::string ThreadsName(const char* threads) { return threads ? std::string(threads) + " threads" : "default threads"; }

// What stops a clip, put at one sample (or one track) of it.
enum class ClipFault { UnusableRotation, TranslationOutOfRange, TrackTooLong };

struct ClipFaultCase {
  ClipFault fault;
  const char* what;
  const char* reasonLine;  // before "convert error"
};

const ClipFaultCase ClipFaults[] = {
    {ClipFault::UnusableRotation, "a zero-length quaternion", ""},
    {ClipFault::TranslationOutOfRange, "a translation of 20000", "translation out of range\n"},
    {ClipFault::TrackTooLong, "a track of noise", "track too long\n"},
};

// A moving clip with one fault: at the sample of track and frame, or for a
// track of noise, over all of that track's frames (its seven channels need
// more than 65535 words over ten thousand frames).
Bytes ClipWithFault(int tracks, int32_t frames, ClipFault fault, int track, uint32_t frame, uint32_t seed) {
  Bytes clip = MovingVersion2(tracks, frames, seed);
  auto store16 = [&clip](size_t at, int value) {
    clip[at] = static_cast<uint8_t>(value & 0xFF);
    clip[at + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
  };
  auto storeFloat = [&clip](size_t at, float value) { std::memcpy(&clip[at], &value, sizeof value); };
  if (fault == ClipFault::UnusableRotation) {
    for (int i = 0; i < 4; ++i) store16(SampleOffset(clip, frame, static_cast<uint32_t>(track)) + 2 * i, 0);
  } else if (fault == ClipFault::TranslationOutOfRange) {
    storeFloat(SampleOffset(clip, frame, static_cast<uint32_t>(track)) + 8, 20000.0f);
  } else {
    std::mt19937 random(seed);
    auto below = [&random](int limit) { return static_cast<int>(random() % static_cast<unsigned>(limit)); };
    for (int32_t f = 0; f < frames; ++f) {
      const size_t at = SampleOffset(clip, static_cast<uint32_t>(f), static_cast<uint32_t>(track));
      for (int i = 0; i < 3; ++i) store16(at + 2 * i, below(20000));
      store16(at + 6, 20000 + below(10000));
      for (int i = 0; i < 3; ++i) storeFloat(at + 8 + 4 * i, static_cast<float>(below(1000)) / 100.0f);
    }
  }
  return clip;
}

// How a clip's samples are held, and a clip that takes that way: its fault
// in a late track, at a late frame, so that on the threads it falls in a
// piece after the first whichever way the clip is cut (blocks of frames
// read and decoded, pieces of held raw samples tested, groups of tracks,
// pieces of tracks encoded). The budget and cache are those of the
// converter's twin where set (0: the converter itself, at its own limits).
struct HoldingPath {
  const char* what;
  SampleHolding holding;
  int tracks;
  int32_t frames;
  int faultTrack;
  uint64_t budget, cached;
};

// Decoded whole: 6.7 MB decoded, split among the threads from 1 MiB on, one
// track a piece. Held raw: 17.9 MB decoded, past the 16 MiB cache; its 12.8
// MB of raw samples are tested in pieces of 4 MiB, and its tracks decoded
// 59 at a time. By track groups: the converter takes that way only past 256
// MiB of raw samples, so its twin at a budget of 2 MiB takes a clip of 4.8
// MB that way: groups of 10 tracks, decoded 3 at a time.
const HoldingPath HoldingPaths[] = {
    {"decoded_whole", SampleHolding::Whole, 24, 10000, 20, 0, 0},
    {"held_raw", SampleHolding::Raw, 64, 10000, 62, 0, 0},
    {"by_track_groups", SampleHolding::Groups, 24, 10000, 22, uint64_t{2} << 20, uint64_t{1} << 20},
};

void PrintTo(const HoldingPath& path, std::ostream* out) { *out << path.what; }

struct AFailingClipSplitAmongThreads : ::testing::TestWithParam<HoldingPath> {};

// The clip among small files, before and after it in the walk, in its own
// directory and others: the files after it are worked ahead while it is
// converted. Every thread count stops at the clip with one thread's
// lines, exit status, "temp.zor" and tree, with nothing left beside any
// source.
TEST_P(AFailingClipSplitAmongThreads, StopsTheRunAsOneThreadDoes) {
  const HoldingPath& path = GetParam();
  SampleTable limits;
  if (path.budget > 0) {
    limits.budgetBytes = path.budget;
    limits.cachedBytes = path.cached;
  }
  ASSERT_EQ(ChooseHolding(uint64_t(path.tracks) * static_cast<uint64_t>(path.frames), limits), path.holding)
      << path.what;
  for (const ClipFaultCase& fault : ClipFaults) {
    TreeCase c;
    c.what = std::string(path.what) + ", " + fault.what;
    const std::vector<std::string> before = {"a/f0.zor", "a/f1.zor", "a/f2.zor", "a/f3.zor", "b/a.zor"};
    const std::vector<std::string> after = {"b/g0.zor", "b/g1.zor", "b/g2.zor", "b/g3.zor", "b/g4.zor",
                                            "c/h0.zor", "c/h1.zor", "c/h2.zor", "c/h3.zor", "c/h4.zor"};
    uint32_t seed = 50;
    for (const std::vector<std::string>* names : {&before, &after})
      for (const std::string& name : *names) {
        c.files[name] = MovingVersion2(1 + static_cast<int>(seed % 3), 150 + 40 * static_cast<int32_t>(seed % 7), seed);
        ++seed;
      }
    c.files["b/clip.zor"] = ClipWithFault(path.tracks, path.frames, fault.fault, path.faultTrack, 9000, 61);
    // Too large to be converted ahead on one thread: the walk converts it, on all of them.
    ASSERT_GT(c.files["b/clip.zor"].size(), MaxAheadBytes);
    if (path.budget > 0) {
      c.program = ZOR_CONVERT_WITH_LIMITS_PATH;
      c.programArguments = {std::to_string(path.budget), std::to_string(path.cached)};
    }
    const Outcome one = RunTree(c, "1", std::string());
    std::string expected = "ZorConverter v2.01\n";
    for (const char* name : {"a/f0.zor", "a/f1.zor", "a/f2.zor", "a/f3.zor", "b/a.zor", "b/clip.zor"})
      expected += std::string("Compressing ../data/") + name + "\n";
    expected += std::string(fault.reasonLine) + ConvertError;
    ASSERT_EQ(one.result.output, expected) << c.what << ": the clip does not stop the run at one thread as it should";
    EXPECT_EQ(one.result.exitCode, 1) << c.what;
    for (const std::string& name : before)
      EXPECT_FALSE(one.tree.at("data/" + name) == c.files.at(name)) << c.what << ": " << name << " not converted";
    for (const std::string& name : after)
      EXPECT_TRUE(one.tree.at("data/" + name) == c.files.at(name)) << c.what << ": " << name << " was touched";
    EXPECT_TRUE(one.tree.at("data/b/clip.zor") == c.files.at("b/clip.zor")) << c.what;
    for (const auto& entry : one.tree)
      EXPECT_EQ(entry.first.find(".ZorConverter-"), std::string::npos) << c.what << ": " << entry.first << " left";
    for (const char* threads : SplitThreadCounts) {
      const std::string what = c.what + ", " + ThreadsName(threads);
      const Outcome many = RunTree(c, threads, std::string());
      EXPECT_EQ(many.result.output, one.result.output) << what;
      EXPECT_EQ(many.result.exitCode, 1) << what;
      EXPECT_EQ(many.result.signal, 0) << what;
      ExpectSameTree(one.tree, many.tree, what);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, AFailingClipSplitAmongThreads, ::testing::ValuesIn(HoldingPaths),
                         [](const ::testing::TestParamInfo<HoldingPath>& info) { return std::string(info.param.what); });

// The walk is held before the failing file's turn while the files after it
// are converted ahead, each into a new file beside it, and then let go: at
// the failing file the run ends as on one thread, and of what was made
// ahead nothing is left; the sources after it are as they were. The hold
// is the walk's own output: the lines of forty files with long paths wait
// for the commit that an overwrite in place (a source with a second name)
// makes first, and a pipe of one page that the test doesn't read until the
// new files are there stops the walk's thread in that write. Nothing
// depends on how long anything takes.
TEST(Threads, WhatWasMadeAheadAfterAFailingFileIsUndone) {
  TreeCase c;
  c.what = "a failing file after the walk's turn";
  const std::string longName(150, 'a');
  uint32_t seed = 70;
  auto small = [&seed] {
    ++seed;
    return MovingVersion2(1 + static_cast<int>(seed % 3), 120 + 30 * static_cast<int32_t>(seed % 5), seed);
  };
  for (int f = 0; f < 40; ++f) c.files[longName + "/f" + std::to_string(10 + f) + ".zor"] = small();
  c.files["b/j.zor"] = small();
  c.links = {{"b/j.zor", "b/j.second"}};
  std::vector<std::string> later;
  for (int m = 1; m <= 9; ++m) {
    const std::string name = "c/m" + std::to_string(m) + ".zor";
    c.files[name] = small();
    if (m > 3) later.push_back(name);
  }
  const std::string failing = "c/m3.zor";
  c.files[failing] = ClipWithFault(2, 400, ClipFault::UnusableRotation, 1, 200, 77);
  for (int n = 0; n < 15; ++n) {
    const std::string name = "d/n" + std::to_string(10 + n) + ".zor";
    c.files[name] = small();
    later.push_back(name);
  }
  const Outcome one = RunTree(c, "1", std::string());
  ASSERT_TRUE(EndsWith(one.result.output, "Compressing ../data/" + failing + "\n" + ConvertError)) << one.result.output;
  for (const std::string& name : later)
    ASSERT_TRUE(one.tree.at("data/" + name) == c.files.at(name)) << name << " was touched at one thread";
  for (const char* threads : {static_cast<const char*>(nullptr), "15"}) {
    const std::string what = ThreadsName(threads);
    if (!threads && ProcessorsHere() < 2) {
      SkipCaseUnlessCi("one processor: the default is one thread, which works nothing ahead");
      continue;
    }
    bool madeAhead = false;
    TreeCase held = c;
    held.whileOutputWaits = [&madeAhead](const fs::path& data) {
      // m1, m2 and m4 to m9 beside their sources in c, all fifteen in d; m3 fails ahead and is declined.
      using Clock = std::chrono::steady_clock;
      for (const Clock::time_point start = Clock::now(); !madeAhead && Clock::now() - start < 60s;
           std::this_thread::sleep_for(2ms))
        madeAhead = NewFilesIn(data / "c") == 8 && NewFilesIn(data / "d") == 15;
    };
    const Outcome many = RunTree(held, threads, std::string());
    EXPECT_TRUE(madeAhead) << what << ": the files after the failing one were not all made ahead while the walk waited";
    EXPECT_EQ(many.result.output, one.result.output) << what;
    EXPECT_EQ(many.result.exitCode, 1) << what;
    EXPECT_EQ(many.result.signal, 0) << what;
    ExpectSameTree(one.tree, many.tree, what);
  }
}

// Equal extremes in several files and in several channels of one file: the
// report names the first in walk order either way.
TEST(Threads, TiedExtremesNameTheFirstFileEitherWay) {
  TreeCase c;
  c.what = "ties";
  const Bytes same = MovingVersion2(4, 700, 11);
  for (int d = 0; d < 4; ++d)
    for (int f = 0; f < 10; ++f) c.files["t" + std::to_string(d) + "/c" + std::to_string(f) + ".zor"] = same;
  ExpectSameRuns(c);
  const Outcome many = RunTree(c, ManyThreads, std::string());
  EXPECT_NE(many.result.output.find("Max trans for \"../data/t0/c0.zor\""), std::string::npos) << many.result.output;
  EXPECT_NE(many.result.output.find("Min trans for \"../data/t0/c0.zor\""), std::string::npos) << many.result.output;
}

TEST(Threads, ManySmallFilesHardLinksAndLargeClipsConvertAlike) {
  TreeCase c;
  c.what = "many files";
  for (int d = 0; d < 20; ++d)
    for (int f = 0; f < 15; ++f)
      c.files["m" + std::to_string(d / 5) + "/n" + std::to_string(d) + "/f" + std::to_string(f) + ".zor"] =
          MovingVersion2(1 + (f % 3), 30 + 10 * f, static_cast<uint32_t>(d * 31 + f));
  // Sources of two names are overwritten in place; the second name is then at version 3.
  c.links = {{"m0/n0/f3.zor", "m0/n0/f9x.zor"}, {"m1/n5/f2.zor", "m3/n19/g.zor"}};
  // Samples that decode to more than the cache holds are held raw and split among the threads.
  c.files["big/raw.zor"] = MovingVersion2(60, 10000, 21);
  c.files["big/noisy.zor"] = NoisyVersion2(40, 4000, 22);
  ExpectSameRuns(c);
}

// A clip held raw is mapped, and another program cuts it short while the
// program stands just after the mapping (strace holds the return of its
// mmap), so that the reads of the lost pages come after the cut: on the
// walk's thread at one thread, on it and the workers at two and fifteen. Every count stops
// with "truncated file", the same exit, the same "temp.zor", nothing left
// beside the source and the source as the cut left it.
TEST(Threads, ASourceCutShortWhileMappedStopsAlikeOnEveryThreadCount) {
  const std::string strace = FindTool("strace");
  if (strace.empty()) ZOR_SKIP_UNLESS_CI() << "strace is not installed; the pause after the mapping needs it";
#ifndef SYS_mmap
  GTEST_SKIP() << "no mmap call of that name here";
#else
  // Decoded it would take more than the cache's 16 MiB: it is held raw, mapped.
  const Bytes source = MovingVersion2(100, 7000, 31);
  const Bytes cut(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(source.size() / 3));
  const std::string expected = "ZorConverter v2.01\nCompressing ../data/a.zor\ntruncated file\n" + std::string(ConvertError);
  Bytes oneThreadTemp;
  for (const char* threads : {"1", "2", "15"}) {
    TempDir dir;
    fs::create_directories(dir.path / "work");
    WriteTree(dir.path / "data", {{"a.zor", source}});
    const fs::path path = dir.path / "data" / "a.zor";
    const std::vector<std::string> arguments = {
        "-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-E", std::string("ZOR_THREADS=") + threads,
        "-P", path.string(), "-e", "inject=mmap:delay_exit=4000000:when=1", "--", ConverterPath, "../data"};
    std::future<ProcessResult> run =
        std::async(std::launch::async, [&] { return RunProgram(strace, arguments, dir.path / "work"); });
    const auto over = [&] { return run.wait_for(0s) == std::future_status::ready; };
    // The source's one mapping: its descriptor is mmap's fifth argument.
    ASSERT_TRUE(WaitForHeldCall(dir.path / "work", SYS_mmap, 4, "/data/a.zor>", over))
        << threads << " threads: the program was not held at the mapping";
    fs::resize_file(path, cut.size());
    ASSERT_FALSE(over()) << threads << " threads: the cut came after the run";
    const ProcessResult result = run.get();
    EXPECT_EQ(result.output, expected) << threads << " threads";
    EXPECT_EQ(result.exitCode, 1) << threads << " threads";
    EXPECT_EQ(result.signal, 0) << threads << " threads";
    EXPECT_EQ(Leftovers(dir.path), std::vector<std::string>()) << threads << " threads";
    EXPECT_TRUE(ReadFileBytes(path) == cut) << threads << " threads: the source was changed";
    const Bytes temp = ReadFileBytes(dir.path / "work" / "temp.zor");
    if (oneThreadTemp.empty()) {
      oneThreadTemp = temp;
      EXPECT_FALSE(temp.empty()) << "what was converted before the cut's end goes to temp.zor";
    } else {
      EXPECT_TRUE(temp == oneThreadTemp) << threads << " threads: temp.zor differs from one thread's";
    }
  }
#endif
}

TEST(Threads, ASourceReplacedAfterItWasConvertedAheadConvertsItsNewContents) {
  // The walk is held at the first file's turn (its read of "temp.zor",
  // which only the walk makes) while the file after it is converted ahead
  // into a new file beside it. The test then puts other contents under that
  // file's name: at its turn the walk reads and converts them, as one
  // thread would have, and what was made ahead is gone.
  const std::string strace = FindTool("strace");
  if (strace.empty()) ZOR_SKIP_UNLESS_CI() << "strace is not installed; the pause at the walk's turn needs it";
  TempDir dir;
  const fs::path work = dir.path / "work", data = dir.path / "data";
  fs::create_directories(work);
  const Bytes first = MovingVersion2(2, 300, 41), before = MovingVersion2(3, 400, 42), after = MovingVersion2(2, 500, 43);
  WriteTree(data, {{"a.zor", first}, {"later/b.zor", before}});
  const std::vector<std::string> arguments = {
      "-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-E", std::string("ZOR_THREADS=") + ManyThreads,
      "-P", (work / "temp.zor").string(), "-e", "inject=pread64:delay_enter=10000000:when=1", "--", ConverterPath,
      "../data"};
  std::future<ProcessResult> run = std::async(std::launch::async, [&] { return RunProgram(strace, arguments, work); });
  const auto over = [&] { return run.wait_for(0s) == std::future_status::ready; };
  ASSERT_TRUE(WaitForHeldCall(work, SYS_pread64, 0, "/work/temp.zor>", over)) << "the walk was not held at its turn";
  // b.zor's new file, made ahead while the walk stands still.
  bool madeAhead = false;
  while (!madeAhead && !over()) {
    for (const std::string& name : Leftovers(data)) madeAhead = madeAhead || name.rfind("later/.ZorConverter-new-", 0) == 0;
    if (!madeAhead) std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(madeAhead) << "nothing was converted ahead of the walk";
  // Still held at the first file's turn: the new file is the work ahead's, not the walk's own.
  ASSERT_TRUE(WaitForHeldCall(work, SYS_pread64, 0, "/work/temp.zor>", [looked = 0]() mutable { return looked++ > 0; }))
      << "the walk went on before b.zor's replacement: its new file may be the walk's own";
  const fs::path renamed = data / "later" / "replacement";
  WriteFileBytes(renamed, after);
  fs::rename(renamed, data / "later" / "b.zor");
  ASSERT_FALSE(over()) << "the replacement came after the run";
  const ProcessResult result = run.get();
  EXPECT_EQ(result.output.find(ConvertError), std::string::npos) << result.output;
  EXPECT_TRUE(ReadFileBytes(data / "a.zor") == ConvertedForm(first));
  EXPECT_TRUE(ReadFileBytes(data / "later" / "b.zor") == ConvertedForm(after)) << "the contents read ahead were used";
  EXPECT_EQ(Leftovers(dir.path), std::vector<std::string>());
}

// An address space limit (ulimit -v) over a clip held raw and split among
// the threads: far below what it needs, every thread count stops with one
// thread's "out of memory" (never an abort, and nothing left beside the
// source); with room for it, every count converts it alike.
TEST(Threads, AnAddressSpaceLimitGivesTheOneThreadOutcome) {
#ifdef ZOR_UNDER_ADDRESS_SANITIZER
  GTEST_SKIP() << "an address space limit can't be set under AddressSanitizer, which reserves terabytes";
#elif defined(ZOR_UNDER_THREAD_SANITIZER)
  GTEST_SKIP() << "an address space limit can't be set under ThreadSanitizer, whose allocator and shadow "
                  "are mapped at fixed addresses terabytes wide";
#else
  // 18 MB of raw samples, mapped, and 16 MiB of them decoded at a time: about
  // 40 MB at one thread.
  const Bytes clip = MovingVersion2(100, 9000, 41);
  const std::string head = "ZorConverter v2.01\nCompressing ../data/a.zor\n";
  struct Limit {
    const char* what;
    long long bytes;
    bool fits;
  };
  const Limit limits[] = {{"far below the clip's needs", 24LL << 20, false}, {"room for the clip", 512LL << 20, true}};
  for (const Limit& limit : limits) {
    ProcessResult oneThread;
    Bytes oneThreadSource, oneThreadTemp;
    for (const char* threads : {"1", "15", "64"}) {
      const std::string what = std::string(limit.what) + ", " + threads + " threads";
      TempDir dir;
      fs::create_directories(dir.path / "work");
      WriteTree(dir.path / "data", {{"a.zor", clip}});
      RunOptions options;
      options.memoryLimit = limit.bytes;
      options.environment.push_back(std::string("ZOR_THREADS=") + threads);
      const ProcessResult result = RunProgram(ConverterPath, {"../data"}, dir.path / "work", options);
      EXPECT_EQ(result.signal, 0) << what;
      EXPECT_EQ(result.exitCode, 1) << what;
      EXPECT_EQ(Leftovers(dir.path), std::vector<std::string>()) << what;
      const Bytes source = ReadFileBytes(dir.path / "data" / "a.zor");
      // "temp.zor" as the run leaves it: absent, or its bytes.
      const fs::path tempPath = dir.path / "work" / "temp.zor";
      const Bytes temp = fs::exists(tempPath) ? ReadFileBytes(tempPath) : MakeBytes({'n', 'o', 'n', 'e'});
      if (std::string(threads) == "1") {
        // The limit does what it is chosen for, at one thread.
        if (limit.fits) {
          EXPECT_EQ(result.output.find(ConvertError), std::string::npos) << what << ": " << result.output;
          EXPECT_TRUE(source == ConvertedForm(clip)) << what;
        } else {
          EXPECT_EQ(result.output, head + "out of memory\n" + ConvertError) << what;
          EXPECT_TRUE(source == clip) << what;
        }
        oneThread = result;
        oneThreadSource = source;
        oneThreadTemp = temp;
        continue;
      }
      EXPECT_EQ(result.output, oneThread.output) << what;
      EXPECT_TRUE(source == oneThreadSource) << what << ": the source differs from one thread's";
      EXPECT_TRUE(temp == oneThreadTemp) << what << ": temp.zor differs from one thread's";
    }
  }
#endif
}

// Kills at moments spread over a run on many threads: every source is its
// old bytes or its whole new form, and a second run makes the tree what an
// undisturbed run makes it.
TEST(Threads, KilledAtSpreadMomentsTheSourcesStayWhole) {
  std::map<std::string, Bytes> files;
  for (int d = 0; d < 6; ++d)
    for (int f = 0; f < 20; ++f)
      files["k" + std::to_string(d) + "/f" + std::to_string(f) + ".zor"] =
          MovingVersion2(2 + f % 5, 400 + 50 * f, static_cast<uint32_t>(d * 50 + f));
  files["k2/large.zor"] = MovingVersion2(60, 10000, 5);
  std::map<std::string, Bytes> converted;
  for (const auto& [name, bytes] : files) converted[name] = ConvertedForm(bytes);
  using Clock = std::chrono::steady_clock;
  auto runTime = std::chrono::microseconds::max();
  RunOptions many;
  many.environment.push_back(std::string("ZOR_THREADS=") + ManyThreads);
  for (int run = 0; run < 3; ++run) {
    TempDir dir;
    WriteTree(dir.path / "tree", files);
    const Clock::time_point start = Clock::now();
    const ProcessResult result = RunProgram(ConverterPath, {"tree"}, dir.path, many);
    runTime = std::min(runTime, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
    ASSERT_EQ(result.output.find(ConvertError), std::string::npos) << result.output;
  }
  // Fewer where a run is slow (a sanitized build, a busy machine), so that the test stays short.
  const int points = static_cast<int>(std::max<long long>(6, std::min<long long>(16, 8000000 / (runTime.count() + 1))));
  // A run that ends before its kill (the machine got faster) shortens the
  // runs the later points are spread over, and more points follow until
  // most have killed a run.
  int killed = 0, k = 0;
  for (; k < points || (killed < points / 2 && k < 3 * points); ++k) {
    TempDir dir;
    WriteTree(dir.path / "tree", files);
    RunOptions options = many;
    options.killAfter = std::chrono::microseconds(runTime.count() * (2 * (k % points) + 1) / (2 * points));
    options.killSignal = SIGKILL;
    const Clock::time_point start = Clock::now();
    const ProcessResult result = RunProgram(ConverterPath, {"tree"}, dir.path, options);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    const std::string what = "kill after " + std::to_string(options.killAfter.count()) + " us";
    if (result.signal == SIGKILL) {
      ++killed;
    } else {
      runTime = std::min(runTime, took);
    }
    for (const auto& [name, original] : files) {
      const Bytes now = ReadFileBytes(dir.path / "tree" / name);
      EXPECT_TRUE(now == original || now == converted.at(name)) << what << ": " << name << " is neither";
    }
    const ProcessResult again = RunProgram(ConverterPath, {"tree"}, dir.path, many);
    EXPECT_EQ(again.output.find(ConvertError), std::string::npos) << what << ": " << again.output;
    for (const auto& [name, expected] : converted)
      EXPECT_TRUE(ReadFileBytes(dir.path / "tree" / name) == expected) << what << ": " << name << " not finished";
    EXPECT_TRUE(Leftovers(dir.path / "tree").empty()) << what;
  }
  std::cout << "[ kills    ] run " << runTime.count() << " us; " << killed << " of " << k << " killed\n";
  EXPECT_GE(killed, points / 2) << "most kills should land inside the run";
}

}  // namespace
