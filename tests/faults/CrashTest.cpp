// Kills at many points of a run over a tree of large files: every source is
// always either its old bytes or exactly its complete new form, and a second
// run finishes the tree.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "FaultSupport.h"
#include "support/Skip.h"

namespace {

using Clock = std::chrono::steady_clock;

// Four files of 3 MB in three levels.
std::map<std::string, Bytes> LargeTree() {
  std::map<std::string, Bytes> files;
  const char* const names[] = {"a.zor", "sub/c.zor", "sub/deep/e.zor", "z.zor"};
  uint32_t seed = 1;
  for (const char* name : names) files[name] = MovingVersion2(15, 10000, seed++);
  return files;
}

struct CrashFixture : ::testing::Test {
  static void SetUpTestSuite() {
    originals = new std::map<std::string, Bytes>(LargeTree());
    // The shortest of a few runs: one slowed by other work on the machine
    // would put most kill points after the end of a normal run.
    runTime = std::chrono::microseconds::max();
    for (int run = 0; run < 3; ++run) {
      TempDir dir;
      WriteTree(dir.path / "tree", *originals);
      Clock::time_point start = Clock::now();
      ProcessResult result = RunProgram(ConverterPath, {"tree"}, dir.path);
      runTime = std::min(runTime, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
      ASSERT_EQ(result.output.find("convert error"), std::string::npos) << result.output;
      if (!converted) converted = new std::map<std::string, Bytes>(ReadTree(dir.path / "tree"));
      ASSERT_EQ(converted->size(), originals->size());
    }
  }
  static void TearDownTestSuite() {
    delete originals;
    delete converted;
  }

  // Checks every source after a kill; counts those already converted.
  static int CheckSources(const fs::path& tree, const std::string& what) {
    int done = 0;
    for (const auto& [name, original] : *originals) {
      Bytes now = ReadFileBytes(tree / name);
      if (now == converted->at(name)) {
        ++done;
      } else {
        EXPECT_TRUE(now == original) << what << ": " << name << " is partial (" << now.size() << " bytes)";
      }
    }
    for (const std::string& left : Leftovers(tree)) EXPECT_FALSE(EndsWith(left, ".zor")) << what << ": " << left;
    return done;
  }

  // A second, undisturbed run finishes the tree and removes what the killed one left.
  static void ExpectSecondRunFinishes(const fs::path& dir, const std::string& what) {
    ProcessResult again = RunProgram(ConverterPath, {"tree"}, dir);
    EXPECT_EQ(again.output.find("convert error"), std::string::npos) << what << ": " << again.output;
    for (const auto& [name, expected] : *converted)
      EXPECT_TRUE(ReadFileBytes(dir / "tree" / name) == expected) << what << ": " << name << " not finished";
    for (const std::string& left : Leftovers(dir / "tree")) ADD_FAILURE() << what << ": left after the rerun: " << left;
  }

  static std::map<std::string, Bytes>* originals;
  static std::map<std::string, Bytes>* converted;
  static std::chrono::microseconds runTime;
};

std::map<std::string, Bytes>* CrashFixture::originals = nullptr;
std::map<std::string, Bytes>* CrashFixture::converted = nullptr;
std::chrono::microseconds CrashFixture::runTime{0};

TEST_F(CrashFixture, KilledAtEvenlySpreadMoments) {
  // Kill points spread over the length of a whole run, each in a fresh tree;
  // the number adapts to the machine's speed so the test stays short.
  const int points = static_cast<int>(std::max<long long>(10, std::min<long long>(30, 20000000 / (runTime.count() + 1))));
  // A run that ends before its kill (the machine got faster) shortens the
  // runs the later points are spread over, and more points follow until
  // most have killed a run.
  std::chrono::microseconds span = runTime;
  int killed = 0, partialFree = 0, inside = 0, k = 0;
  for (; k < points || (killed < points / 2 && k < 3 * points); ++k) {
    TempDir dir;
    WriteTree(dir.path / "tree", *originals);
    RunOptions options;
    options.killAfter = std::chrono::microseconds(span.count() * (2 * (k % points) + 1) / (2 * points));
    options.killSignal = SIGKILL;
    const auto start = std::chrono::steady_clock::now();
    ProcessResult result = RunProgram(ConverterPath, {"tree"}, dir.path, options);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    std::string what = "kill after " + std::to_string(options.killAfter.count()) + " us";
    if (result.signal != SIGKILL) {  // finished before the kill came
      span = std::min(span, took);
      continue;
    }
    ++killed;
    int failuresBefore = ::testing::Test::HasFailure();
    int done = CheckSources(dir.path / "tree", what);
    // Converted sources, or new files left beside them: the kill came while replacements were under way.
    if (done > 0 || !Leftovers(dir.path / "tree").empty()) ++inside;
    if (!failuresBefore && !::testing::Test::HasFailure()) ++partialFree;
    ExpectSecondRunFinishes(dir.path, what);
  }
  std::cout << "[ kills    ] run " << span.count() << " us; " << k << " kill points, " << killed
            << " killed, " << partialFree << " with no partial source, " << inside << " with replacements under way\n";
  EXPECT_GE(killed, points / 2) << "most kills should land inside the run";
  EXPECT_GE(inside, 2) << "some kills should land while replacements are under way";
}

TEST_F(CrashFixture, KilledAtEveryFlushAndRename) {
  // Deterministic kills, on entry to each call that makes a replacement durable.
  std::string strace = FindTool("strace");
  if (strace.empty()) {
    ZOR_SKIP_UNLESS_CI() << "strace is not installed; the kills at chosen calls need it";
  }
  int killed = 0, partialFree = 0;
  TempDir traced;
  WriteTree(traced.path / "tree", *originals);
  const std::vector<TracedCall> calls = TraceRun(strace, traced.path, {"tree"}, traced.path);
  int renames = 0;
  for (const char* call : {"sync_file_range", "syncfs", "fsync", "renameat2", "unlinkat"}) {
    // Every call that gets new files or directories to disk, and every rename.
    int count = 0;
    for (const TracedCall& traced : calls)
      if (traced.name == call) count = std::max(count, traced.ordinal);
    if (std::string(call) == "renameat2") renames = count;
    for (int when = 1; when <= count; ++when) {
      TempDir dir;
      WriteTree(dir.path / "tree", *originals);
      std::string injection = std::string(call) + ":signal=SIGKILL:when=" + std::to_string(when);
      ProcessResult result = RunProgram(strace, StraceArguments(injection, {"tree"}), dir.path);
      EXPECT_EQ(result.signal, SIGKILL) << injection;
      ++killed;
      bool before = ::testing::Test::HasFailure();
      CheckSources(dir.path / "tree", injection);
      if (!before && !::testing::Test::HasFailure()) ++partialFree;
      ExpectSecondRunFinishes(dir.path, injection);
    }
  }
  EXPECT_GE(renames, static_cast<int>(originals->size())) << "every file is renamed into place";
  std::cout << "[ kills    ] " << killed << " kills at a flush or a rename, " << partialFree
            << " with no partial source\n";
}

}  // namespace

namespace {

TEST(CrashInPlace, KillDuringAnOverwriteLeavesTheOldContentsBesideAndNoVersion2Mixture) {
  // A source with a second name is overwritten in place; a kill in the middle
  // leaves it half old, half new. Its version word then reads as no version,
  // and the complete old contents wait beside it: a later run puts them back
  // and converts the file, under both names.
  std::string strace = FindTool("strace");
  if (strace.empty()) {
    ZOR_SKIP_UNLESS_CI() << "strace is not installed; the kills at chosen calls need it";
  }
  const Bytes source = MovingVersion2(4, 6000, 31);
  auto build = [&](const fs::path& data) {
    fs::create_directories(data);
    WriteFileBytes(data / "a.zor", source);
    fs::create_hard_link(data / "a.zor", data / "second-name");
  };
  TempDir traced;
  build(traced.path / "data");
  std::vector<TracedCall> calls = TraceRun(strace, traced.path, {"data"}, traced.path);
  int when = 0;
  for (const TracedCall& call : calls)
    if (call.name == "ftruncate" && call.line.find("/data/a.zor>") != std::string::npos) when = call.ordinal;
  ASSERT_GT(when, 0) << "no overwrite in place in the traced run";

  TempDir dir;
  build(dir.path / "data");
  // Killed once the new contents are written, before the old tail is cut off.
  std::string injection = "ftruncate:signal=SIGKILL:when=" + std::to_string(when);
  ProcessResult result = RunProgram(strace, StraceArguments(injection, {"data"}), dir.path);
  ASSERT_EQ(result.signal, SIGKILL);
  Bytes mixture = ReadFileBytes(dir.path / "data" / "a.zor");
  ASSERT_GE(mixture.size(), 4u);
  EXPECT_NE(LoadU32(mixture.data()), 2u) << "a half-overwritten source still reads as version 2";
  // Beside it: the verified new contents and the copy of the old ones.
  std::string old;
  for (const std::string& name : Leftovers(dir.path / "data"))
    if (name.find("-old-") != std::string::npos) old = name;
  ASSERT_FALSE(old.empty()) << "no copy of the old contents beside the source";
  EXPECT_TRUE(OldContentsOfCopy(ReadFileBytes(dir.path / "data" / old)) == source)
      << "the copy beside is not the old contents";

  ProcessResult again = RunProgram(ConverterPath, {"data"}, dir.path);
  EXPECT_EQ(again.output.find("convert error"), std::string::npos) << again.output;
  const Bytes converted = ConvertedForm(source);
  EXPECT_TRUE(ReadFileBytes(dir.path / "data" / "a.zor") == converted) << "a later run left the mixture";
  EXPECT_TRUE(ReadFileBytes(dir.path / "data" / "second-name") == converted) << "the second name differs";
  EXPECT_TRUE(Leftovers(dir.path).empty()) << Leftovers(dir.path).front();
}

}  // namespace
