// SIGINT, SIGTERM, SIGHUP and SIGQUIT while a source is being replaced: the file beside the
// source goes with the process, and the source stays whole. The signals come
// at chosen system calls, through strace.
#include <gtest/gtest.h>
#include <signal.h>

#include "FaultSupport.h"
#include "support/Skip.h"

namespace {

struct InterruptRun : FaultTree {
  InterruptRun() : FaultTree(MovingVersion2(3, 3000, 21)) {}
};

std::string StraceOrSkip() { return FindTool("strace"); }

TEST(Interrupts, DuringTheReplacementRemoveTheNewFile) {
  std::string strace = StraceOrSkip();
  if (strace.empty()) {
    ZOR_SKIP_UNLESS_CI() << "strace is not installed; the interrupts at chosen calls need it";
  }
  // A closed terminal and a quit from the keyboard end a run as an interrupt does.
  const std::pair<const char*, int> signals[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP},
                                                 {"SIGQUIT", SIGQUIT}};
  for (const auto& [signalName, signalNumber] : signals) {
    InterruptRun run;
    WriteFileBytes(run.data / "b.zor", run.source);
    // The signal comes as the new files are flushed together, before any
    // rename: both, each waiting beside its source, go.
    std::string injection = std::string("syncfs:signal=") + signalName + ":when=1";
    ProcessResult result = RunProgram(strace, StraceArguments(injection, {"../data"}), run.work);
    EXPECT_EQ(result.signal, signalNumber) << injection;
    EXPECT_TRUE(ReadFileBytes(run.data / "a.zor") == run.source) << injection;
    EXPECT_TRUE(ReadFileBytes(run.data / "b.zor") == run.source) << injection;
    EXPECT_EQ(Leftovers(run.data), std::vector<std::string>()) << injection;
    // A conversion that goes well writes nothing into "temp.zor".
    EXPECT_TRUE(!fs::exists(run.work / "temp.zor") || fs::file_size(run.work / "temp.zor") == 0) << injection;
  }
}

TEST(Interrupts, DuringAnOverwriteInPlaceWaitUntilTheTargetIsWhole) {
  std::string strace = StraceOrSkip();
  if (strace.empty()) {
    ZOR_SKIP_UNLESS_CI() << "strace is not installed; the interrupts at chosen calls need it";
  }
  InterruptRun traced;
  fs::create_hard_link(traced.data / "a.zor", traced.data / "second-name");
  std::vector<TracedCall> calls = TraceRun(strace, traced.dir.path, {"../data"}, traced.work);
  // The first write into the source itself is the overwrite.
  int when = OrdinalOf(calls, "pwrite64", "/data/a.zor>");
  ASSERT_GT(when, 0) << "no write into the source in the traced run";
  InterruptRun run;
  fs::create_hard_link(run.data / "a.zor", run.data / "second-name");
  std::string injection = "pwrite64:signal=SIGTERM:when=" + std::to_string(when);
  ProcessResult result = RunProgram(strace, StraceArguments(injection, {"../data"}), run.work);
  EXPECT_EQ(result.signal, SIGTERM);
  const Bytes converted = ConvertedForm(run.source);
  EXPECT_TRUE(ReadFileBytes(run.data / "a.zor") == converted) << "the overwrite did not finish";
  EXPECT_TRUE(ReadFileBytes(run.data / "second-name") == converted);
  EXPECT_EQ(Leftovers(run.data), std::vector<std::string>());
}

TEST(Interrupts, AnIgnoredInterruptStaysIgnored) {
  // Started with SIGINT ignored, as a background job is, the run goes on.
  std::string strace = StraceOrSkip();
  if (strace.empty()) {
    ZOR_SKIP_UNLESS_CI() << "strace is not installed; the interrupts at chosen calls need it";
  }
  InterruptRun run;
  RunOptions options;
  options.ignoreInterrupt = true;
  ProcessResult result = RunProgram(strace, StraceArguments("fsync:signal=SIGINT:when=1", {"../data"}), run.work, options);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.output.find("convert error"), std::string::npos) << result.output;
  EXPECT_TRUE(ReadFileBytes(run.data / "a.zor") == ConvertedForm(run.source));
  EXPECT_EQ(Leftovers(run.data), std::vector<std::string>());
}

}  // namespace
