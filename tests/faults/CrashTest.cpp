// Kills at many points of a run over a tree of large files: every source is
// always either its old bytes or exactly its complete new form, the
// converted ones first in walk order, and a second run finishes the tree.
// The sweep at the end kills runs on a table of thread counts at chosen
// steps and compares the next run with the one after a kill on one thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "FaultSupport.h"
#include "support/Skip.h"

namespace {

using Clock = std::chrono::steady_clock;

// A source of a tree that a run is killed over: its name under the tree,
// its old bytes and its new form.
struct WalkFile {
  std::string name;
  Bytes original, converted;
};

// After a kill, each source is its old bytes or its whole new form (or, for
// one overwritten in place, its version word cleared with its old contents
// in a copy beside it), and the converted ones are the first of the walk
// (files, in walk order): how many they are.
size_t CheckKilledSources(const fs::path& tree, const std::vector<WalkFile>& files, const std::string& what) {
  size_t prefix = 0;
  bool after = false;  // past a source that is not converted
  for (const WalkFile& file : files) {
    const fs::path path = tree / file.name;
    const Bytes now = ReadFileBytes(path);
    if (now == file.converted) {
      EXPECT_FALSE(after) << what << ": " << file.name << " is converted after one that is not";
      if (!after) ++prefix;
      continue;
    }
    after = true;
    if (now == file.original) continue;
    bool copied = false;
    for (const std::string& left : Leftovers(path.parent_path()))
      if (left.rfind(".ZorConverter-old-", 0) == 0)
        copied = copied || OldContentsOfCopy(ReadFileBytes(path.parent_path() / left)) == file.original;
    EXPECT_TRUE(now.size() >= 4 && LoadU32(now.data()) == 0 && copied)
        << what << ": " << file.name << " is partial (" << now.size() << " bytes)";
  }
  return prefix;
}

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
    std::vector<WalkFile> files;
    for (const char* name : {"a.zor", "z.zor", "sub/c.zor", "sub/deep/e.zor"})
      files.push_back({name, originals->at(name), converted->at(name)});
    const size_t done = CheckKilledSources(tree, files, what);
    for (const std::string& left : Leftovers(tree)) EXPECT_FALSE(EndsWith(left, ".zor")) << what << ": " << left;
    return static_cast<int>(done);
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
  // Kill points spread over the length of a whole run, each in a fresh tree:
  // moments that no chosen call marks, between the deterministic kills of
  // the tests below. Where a moment falls depends on the machine's load, so
  // every run is judged on its own, killed or not, and nothing depends on
  // how many land inside.
  const int points = static_cast<int>(std::max<long long>(10, std::min<long long>(30, 20000000 / (runTime.count() + 1))));
  // A run that ends before its kill (the machine got faster) shortens the
  // runs the later points are spread over.
  std::chrono::microseconds span = runTime;
  int killed = 0, inside = 0;
  for (int k = 0; k < points; ++k) {
    TempDir dir;
    WriteTree(dir.path / "tree", *originals);
    RunOptions options;
    options.killAfter = std::chrono::microseconds(span.count() * (2 * k + 1) / (2 * points));
    options.killSignal = SIGKILL;
    const auto start = std::chrono::steady_clock::now();
    ProcessResult result = RunProgram(ConverterPath, {"tree"}, dir.path, options);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    std::string what = "kill after " + std::to_string(options.killAfter.count()) + " us";
    if (result.signal != SIGKILL) {
      // Finished before the kill came: the whole tree converted, nothing left.
      span = std::min(span, took);
      EXPECT_EQ(result.output.find("convert error"), std::string::npos) << what << ": " << result.output;
      EXPECT_TRUE(ReadTree(dir.path / "tree") == *converted) << what << ": a finished run left another tree";
      continue;
    }
    ++killed;
    const int done = CheckSources(dir.path / "tree", what);
    if (done > 0 || !Leftovers(dir.path / "tree").empty()) ++inside;
    ExpectSecondRunFinishes(dir.path, what);
  }
  std::cout << "[ kills    ] run " << span.count() << " us; " << points << " kill points, " << killed << " killed, "
            << inside << " with replacements under way\n";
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

namespace {

// The kill sweep: SIGKILL at many chosen points of a run over a tree, on
// each thread count of a table, then the next run on one thread. The points
// are steps of the run, not moments: after the n-th line of its output, and
// (with strace) at the walk's n-th exchange of a new file with its source,
// which only the walk's thread makes, in walk order. After the kill every
// source is its old bytes or its whole new form (the one overwritten in
// place may instead have its version word cleared, its old contents in the
// copy beside it), the converted ones are a prefix of the walk, and a file's
// progress line is out only once the files before it are in place. The
// next run prints what it prints after a one-thread kill that left the same
// prefix (strace kills a run on one thread at the commit of the file after
// the prefix), which is what it prints over that prefix converted with
// nothing else beside it: leftovers go without a word. Its tree is the one
// that a run on one thread makes, byte for byte.

// The first directory: its name is as long as a name may be, so that the
// lines of its files fill more than a page. h.zor in it has a second name, which makes it a
// file overwritten in place: its commit puts the batch before it in place
// first, and lets their lines out.
const std::string SweepDirectory(255, 'a');
const std::string SweepInPlace = SweepDirectory + "/h.zor";
const std::string SweepSecondName = SweepDirectory + "/h.second";

// What the sweep knows of its tree, from undisturbed runs on one thread.
struct SweepReference {
  std::vector<WalkFile> files;  // in walk order
  std::string output;            // of the whole run
  std::map<std::string, Bytes> tree;  // the working directory after it
  std::string strace;                 // empty: not installed
  // The call at which a run on one thread is killed so that the files
  // before the i-th are converted and it is not: the i-th's commit.
  std::vector<std::string> stopBefore;
  // Which file the walk's n-th exchange (from 1) commits.
  std::vector<size_t> exchanged;
};

void WriteSweepTree(const SweepReference& reference, const fs::path& dir) {
  for (const WalkFile& file : reference.files) {
    fs::create_directories((dir / "tree" / file.name).parent_path());
    WriteFileBytes(dir / "tree" / file.name, file.original);
  }
  fs::create_hard_link(dir / "tree" / SweepInPlace, dir / "tree" / SweepSecondName);
}

RunOptions OnThreads(const char* threads) {
  RunOptions options;
  if (threads) options.environment.push_back(std::string("ZOR_THREADS=") + threads);
  return options;
}

// A clip that the threads split and that is too large to be converted ahead
// comes first, so that its progress line is out while it converts; small
// files wait for their commit in a batch, until the overwrite in place of
// h.zor puts them in place; then more small files, and a subdirectory.
const SweepReference& Sweep() {
  static const SweepReference reference = [] {
    SweepReference made;
    std::vector<std::string> names = {SweepDirectory + "/big.zor"};
    for (int f = 0; f < 14; ++f) names.push_back(SweepDirectory + "/f" + std::to_string(10 + f) + ".zor");
    names.push_back(SweepInPlace);
    for (int f = 0; f < 6; ++f) names.push_back("b/f" + std::to_string(10 + f) + ".zor");
    for (int f = 0; f < 4; ++f) names.push_back("b/sub/f" + std::to_string(10 + f) + ".zor");
    uint32_t seed = 90;
    for (const std::string& name : names) {
      WalkFile file;
      file.name = name;
      file.original = name == names.front() ? MovingVersion2(30, 8000, seed)
                                          : MovingVersion2(1 + static_cast<int>(seed % 3), 200 + 60 * (seed % 5), seed);
      ++seed;
      made.files.push_back(file);
    }
    TempDir dir;
    WriteSweepTree(made, dir.path);
    const ProcessResult run = RunProgram(ConverterPath, {"tree"}, dir.path, OnThreads("1"));
    made.output = run.output;
    std::string expected = "ZorConverter v2.01\n";
    for (const WalkFile& file : made.files) expected += "Compressing tree/" + file.name + "\n";
    if (run.output.compare(0, expected.size(), expected) != 0 || run.output.size() == expected.size())
      throw std::runtime_error("the sweep's tree does not convert in the order it is given: " + run.output);
    made.tree = ReadTree(dir.path);
    for (WalkFile& file : made.files) file.converted = made.tree.at("tree/" + file.name);
    made.strace = FindTool("strace");
    if (made.strace.empty()) return made;
    TempDir traced;
    WriteSweepTree(made, traced.path);
    const fs::path root = traced.path / "tree";
    const std::vector<TracedCall> calls = TraceRun(made.strace, root, {"tree"}, traced.path);
    std::map<int, size_t> exchanges;  // by ordinal
    for (size_t i = 0; i < made.files.size(); ++i) {
      const fs::path path = root / made.files[i].name;
      const std::string exchange = path.parent_path().string() + ">, \"" + path.filename().string() + "\", RENAME_EXCHANGE";
      const int when = OrdinalOf(calls, "renameat2", exchange);
      if (when > 0) {
        exchanges[when] = i;
        made.stopBefore.push_back("renameat2:signal=SIGKILL:when=" + std::to_string(when));
        continue;
      }
      // Overwritten in place: its version word is cleared by its first write.
      const int write = OrdinalOf(calls, "pwrite64", path.string() + ">");
      if (write == 0) throw std::runtime_error("no commit of " + made.files[i].name + " in the traced run");
      made.stopBefore.push_back("pwrite64:signal=SIGKILL:when=" + std::to_string(write));
    }
    for (const auto& [ordinal, file] : exchanges) {
      if (ordinal != static_cast<int>(made.exchanged.size()) + 1)
        throw std::runtime_error("an exchange outside the tree in the traced run");
      made.exchanged.push_back(file);
    }
    return made;
  }();
  return reference;
}

// The state a kill left in dir/tree, checked: how many sources are converted.
size_t KilledPrefix(const fs::path& dir, const std::string& what) {
  return CheckKilledSources(dir / "tree", Sweep().files, what);
}

// The next run on one thread over a tree whose first prefix files are
// converted: what it prints and the working directory it leaves, with
// nothing else there to begin with, or where a run on one thread left it
// when it was killed at the next file's commit (without strace, not made).
struct NextRun {
  std::string output;
  std::map<std::string, Bytes> tree;
};
struct NextRuns {
  NextRun clean, afterOneThreadKill;
};

// Every source converted as a run on one thread converts it.
void ExpectTreeFinished(const std::map<std::string, Bytes>& tree, const std::string& what) {
  std::map<std::string, Bytes> sources, converted;
  for (const auto& [name, bytes] : tree)
    if (name.rfind("tree/", 0) == 0) sources[name] = bytes;
  for (const auto& [name, bytes] : Sweep().tree)
    if (name.rfind("tree/", 0) == 0) converted[name] = bytes;
  ExpectSameTree(converted, sources, what);
}

const NextRuns& NextRunAfter(size_t prefix) {
  static std::map<size_t, NextRuns> known;
  auto found = known.find(prefix);
  if (found != known.end()) return found->second;
  const SweepReference& reference = Sweep();
  NextRuns runs;
  {
    TempDir dir;
    WriteSweepTree(reference, dir.path);
    for (size_t i = 0; i < prefix; ++i)
      WriteFileBytes(dir.path / "tree" / reference.files[i].name, reference.files[i].converted);
    runs.clean.output = RunProgram(ConverterPath, {"tree"}, dir.path, OnThreads("1")).output;
    runs.clean.tree = ReadTree(dir.path);
    ExpectTreeFinished(runs.clean.tree, "after the prefix of " + std::to_string(prefix));
  }
  if (!reference.strace.empty()) {
    TempDir dir;
    WriteSweepTree(reference, dir.path);
    const std::string injection =
        prefix < reference.files.size() ? reference.stopBefore[prefix] : "exit_group:signal=SIGKILL:when=1";
    const ProcessResult killed = RunProgram(reference.strace, StraceArguments({injection}, {"tree"}), dir.path);
    const std::string what = "one thread killed at " + injection;
    EXPECT_EQ(killed.signal, SIGKILL) << what;
    EXPECT_EQ(KilledPrefix(dir.path, what), prefix) << what;
    runs.afterOneThreadKill.output = RunProgram(ConverterPath, {"tree"}, dir.path, OnThreads("1")).output;
    runs.afterOneThreadKill.tree = ReadTree(dir.path);
    ExpectTreeFinished(runs.afterOneThreadKill.tree, "after " + what);
  }
  return known[prefix] = runs;
}

struct KillSweep : ::testing::TestWithParam<const char*> {
  int kills = 0, inside = 0, withNewFiles = 0;
  std::set<size_t> prefixes;

  // The killed run in dir, and the next one on one thread; the prefix the kill left.
  size_t CheckKilledRun(const fs::path& dir, const ProcessResult& killed, const std::string& what) {
    const SweepReference& reference = Sweep();
    if (killed.signal == SIGKILL) ++kills;
    const size_t prefix = KilledPrefix(dir, what);
    prefixes.insert(prefix);
    if (prefix > 0 && prefix < reference.files.size()) ++inside;
    // New files beside sources that the walk had not committed: made ahead, or in a batch.
    for (const std::string& left : Leftovers(dir / "tree"))
      if (left.find(".ZorConverter-new-") != std::string::npos) {
        ++withNewFiles;
        break;
      }
    // What was printed is the start of one thread's output, and a file's
    // line came only once the files before it were in place.
    EXPECT_EQ(reference.output.compare(0, killed.output.size(), killed.output), 0) << what << ": " << killed.output;
    if (killed.signal != SIGKILL) {
      EXPECT_EQ(killed.output, reference.output) << what;
    }
    size_t lines = 0;
    for (size_t at = killed.output.find("\nCompressing "); at != std::string::npos;
         at = killed.output.find("\nCompressing ", at + 1))
      ++lines;
    if (lines > 0) {
      EXPECT_GE(prefix, lines - 1) << what << ": " << killed.output;
    }
    if (killed.output.find("\n\n") != std::string::npos) {
      EXPECT_EQ(prefix, reference.files.size()) << what;
    }
    const ProcessResult next = RunProgram(ConverterPath, {"tree"}, dir, OnThreads("1"));
    const std::map<std::string, Bytes> tree = ReadTree(dir);
    const NextRuns& expected = NextRunAfter(prefix);
    const std::string then = what + ", then a run on one thread";
    EXPECT_EQ(next.output, expected.clean.output) << then << ": prefix " << prefix;
    ExpectSameTree(expected.clean.tree, tree, then);
    if (!reference.strace.empty()) {
      EXPECT_EQ(next.output, expected.afterOneThreadKill.output) << then << ": prefix " << prefix;
      ExpectSameTree(expected.afterOneThreadKill.tree, tree, then);
    }
    return prefix;
  }
};

TEST_P(KillSweep, TheNextRunOnOneThreadGivesWhatItGivesAfterAOneThreadKill) {
  const char* const threads = GetParam();
  const std::string name = threads ? std::string(threads) + " threads" : "default threads";
  const SweepReference& reference = Sweep();
  // Every line up to the report's first: after that the tree is done.
  const size_t lines = reference.files.size() + 2;
  int points = 0;
  for (size_t line = 1; line <= lines; ++line, ++points) {
    TempDir dir;
    WriteSweepTree(reference, dir.path);
    RunOptions options = OnThreads(threads);
    options.killAfterLines = static_cast<int>(line);
    options.killSignal = SIGKILL;
    const ProcessResult killed = RunProgram(ConverterPath, {"tree"}, dir.path, options);
    CheckKilledRun(dir.path, killed, name + ", killed after line " + std::to_string(line));
  }
  // Held at the commit before the overwrite in place, whose lines don't fit
  // in a page of pipe that is not read, until every file after it is made
  // ahead beside its source: then killed.
  const bool worksAhead = threads ? std::string(threads) != "1" : ProcessorsHere() > 1;
  if (worksAhead) {
    ++points;
    TempDir dir;
    WriteSweepTree(reference, dir.path);
    RunOptions options = OnThreads(threads);
    options.pipeCapacity = 4096;
    bool madeAhead = false, held = false;
    options.beforeReading = [&](pid_t pid) {
      using Clock = std::chrono::steady_clock;
      for (const Clock::time_point start = Clock::now(); !madeAhead && Clock::now() - start < std::chrono::seconds(60);
           std::this_thread::sleep_for(std::chrono::milliseconds(2)))
        madeAhead = NewFilesIn(dir.path / "tree" / "b") == 6 && NewFilesIn(dir.path / "tree" / "b" / "sub") == 4;
      // They may be made while the walk still converts the clip: the kill waits for the walk's write.
      held = WaitForHeldCall(dir.path, SYS_write, 0, "pipe:", [] { return false; });
      kill(pid, SIGKILL);
    };
    const ProcessResult killed = RunProgram(ConverterPath, {"tree"}, dir.path, options);
    const std::string what = name + ", killed with every file after the overwrite in place made ahead";
    EXPECT_TRUE(madeAhead) << what << ": the files were not made ahead while the walk waited";
    EXPECT_TRUE(held) << what << ": the walk was not held at its output";
    EXPECT_EQ(killed.signal, SIGKILL) << what;
    size_t inPlace = 0;
    while (reference.files[inPlace].name != SweepInPlace) ++inPlace;
    EXPECT_EQ(CheckKilledRun(dir.path, killed, what), inPlace) << what;
  }
  if (reference.strace.empty()) {
    SkipCaseUnlessCi("strace is not installed: no kills at the exchanges, and no one-thread kill to compare with");
  } else if (threads == nullptr || std::string(threads) != "1") {
    // On one thread these are the kills that the others are compared with.
    for (size_t n = 1; n <= reference.exchanged.size(); ++n, ++points) {
      TempDir dir;
      WriteSweepTree(reference, dir.path);
      const std::string injection = "renameat2:signal=SIGKILL:when=" + std::to_string(n);
      const ProcessResult killed =
          RunProgram(reference.strace, StraceArguments({injection}, {"tree"}, threads), dir.path);
      const std::string what = name + ", killed at " + injection;
      EXPECT_EQ(killed.signal, SIGKILL) << what;
      // The n-th exchange is the same file's on every thread count: those before it are in place.
      EXPECT_EQ(CheckKilledRun(dir.path, killed, what), reference.exchanged[n - 1]) << what;
    }
  }
  std::cout << "[ kills    ] " << name << ": " << points << " points, " << kills << " killed, " << inside
            << " with a part of the tree converted, " << withNewFiles << " with new files left, " << prefixes.size()
            << " prefixes\n";
}

INSTANTIATE_TEST_SUITE_P(Crash, KillSweep, ::testing::Values(static_cast<const char*>(nullptr), "15", "1"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return info.param ? std::string(info.param) + "_threads" : std::string("default_threads");
                         });

}  // namespace
