// Full disks and write errors, on "temp.zor" and on the replacement of the
// source: every one ends the run with "convert error", leaves the source as it
// was, and leaves no file of this program's beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>

#include "FaultSupport.h"
#include "support/Skip.h"

namespace {

// A source of 2.4 MB, for the full disks.
const Bytes& LargeSource() {
  static const Bytes bytes = MovingVersion2(12, 10000, 7);
  return bytes;
}

// A source of 600 kB, for the many runs of fault injection.
const Bytes& InjectionSource() {
  static const Bytes bytes = MovingVersion2(6, 5000, 8);
  return bytes;
}

void ExpectSourceKept(const ProcessResult& result, const fs::path& data, const Bytes& source, const std::string& what) {
  EXPECT_TRUE(EndsWith(result.output, ConvertError)) << what << ": " << result.output;
  EXPECT_EQ(result.exitCode, 1) << what;
  EXPECT_TRUE(ReadFileBytes(data / "a.zor") == source) << what << ": the source changed";
  EXPECT_EQ(Leftovers(data), std::vector<std::string>()) << what;
}

TEST(DiskFull, FileSizeLimitStopsTheRunAndKeepsTheSource) {
  const Bytes& source = LargeSource();
  const size_t convertedSize = ConvertedForm(source).size();
  // A limit below the converted size fails a write to "temp.zor"; the limit
  // also bounds the files beside the source.
  const long long size = static_cast<long long>(convertedSize);
  for (long long limit : {0LL, 1LL, 4LL, 4096LL, size / 2, size - 1}) {
    FaultTree tree(source);
    RunOptions options;
    options.fileSizeLimit = limit;
    options.ignoreFileSizeSignal = true;
    ProcessResult result = RunProgram(ConverterPath, {"../data"}, tree.work, options);
    std::string what = "limit " + std::to_string(limit);
    ExpectSourceKept(result, tree.data, source, what);
    EXPECT_NE(result.output.find("write fails\n"), std::string::npos) << what << ": " << result.output;
    // "temp.zor" keeps what was written before the failure.
    EXPECT_LE(fs::file_size(tree.work / "temp.zor"), static_cast<uintmax_t>(limit)) << what;
  }
}

TEST(DiskFull, FileSizeLimitWithTheSignalAtItsDefaultStillFailsCleanly) {
  // The program itself turns the file size signal into a write error.
  const Bytes& source = LargeSource();
  FaultTree tree(source);
  RunOptions options;
  options.fileSizeLimit = 100000;
  ProcessResult result = RunProgram(ConverterPath, {"../data"}, tree.work, options);
  EXPECT_EQ(result.signal, 0);
  ExpectSourceKept(result, tree.data, source, "default SIGXFSZ");
  EXPECT_NE(result.output.find("write fails\n"), std::string::npos) << result.output;
}

constexpr size_t Page = 4096;
size_t Pages(size_t bytes) { return (bytes + Page - 1) / Page * Page; }

// The scan, before the run, over the same disk: it foresees the run's line
// for the file (from the disk's free space), and writes nothing.
void ExpectScanSays(const fs::path& tree, const fs::path& work, const std::string& line, int exitCode) {
  const ProcessResult scan = RunProgram(ZOR_INSPECT_PATH, {"--scan", tree.string()}, work);
  EXPECT_EQ(scan.exitCode, exitCode) << scan.output;
  EXPECT_EQ(scan.output.compare(0, line.size(), line), 0) << scan.output;
}

TEST(DiskFull, SmallDiskForTheReplacement) {
  const Bytes& source = LargeSource();
  const size_t convertedSize = ConvertedForm(source).size();
  TempDir dir;
  // Room for the source and half of its new form beside it.
  SmallDisk disk(dir.path / "disk", Pages(source.size()) + Pages(convertedSize / 2));
  if (!disk.mounted) {
    ZOR_SKIP_UNLESS_CI() << "no small disk for this test: " << disk.why;
  }
  fs::create_directories(dir.path / "work");
  WriteFileBytes(disk.path / "a.zor", source);
  ExpectScanSays(disk.path, dir.path / "work",
                 disk.path.string() + "/a.zor: fail, copy fails (cannot write the new file beside it: " +
                     std::strerror(ENOSPC) + ")\n",
                 1);
  ProcessResult result = RunProgram(ConverterPath, {disk.path.string()}, dir.path / "work");
  ExpectSourceKept(result, disk.path, source, "small disk");
  EXPECT_TRUE(EndsWith(result.output, "copy fails" + std::string(ConvertError))) << result.output;
  // "temp.zor", on a disk with room, holds the complete new form.
  EXPECT_EQ(fs::file_size(dir.path / "work" / "temp.zor"), convertedSize);
}

TEST(DiskFull, SmallDiskForTheReplacementOfAHardLinkedSource) {
  // A source with a second name is overwritten in place, after a copy of its
  // old contents is made beside it; here that copy finds no room.
  const Bytes& source = LargeSource();
  const size_t convertedSize = ConvertedForm(source).size();
  TempDir dir;
  SmallDisk disk(dir.path / "disk", Pages(source.size()) + Pages(convertedSize) + Pages(source.size() / 2));
  if (!disk.mounted) {
    ZOR_SKIP_UNLESS_CI() << "no small disk for this test: " << disk.why;
  }
  fs::create_directories(dir.path / "work");
  WriteFileBytes(disk.path / "a.zor", source);
  fs::create_hard_link(disk.path / "a.zor", disk.path / "other-name");
  ExpectScanSays(disk.path, dir.path / "work",
                 disk.path.string() + "/a.zor: fail, copy fails (cannot make a copy of its old contents beside it: " +
                     std::strerror(ENOSPC) + ")\n",
                 1);
  ProcessResult result = RunProgram(ConverterPath, {disk.path.string()}, dir.path / "work");
  ExpectSourceKept(result, disk.path, source, "small disk, hard link");
  EXPECT_TRUE(EndsWith(result.output, "copy fails" + std::string(ConvertError))) << result.output;
  EXPECT_TRUE(ReadFileBytes(disk.path / "other-name") == source);
  EXPECT_EQ(fs::hard_link_count(disk.path / "a.zor"), 2u);
}

TEST(DiskFull, SmallDiskForTempZorDoesNotStopAConversion) {
  // "temp.zor" is written only when a conversion fails, so a full disk under
  // it matters only then.
  const Bytes& source = LargeSource();
  TempDir dir;
  SmallDisk disk(dir.path / "disk", 64 * 1024);
  if (!disk.mounted) {
    ZOR_SKIP_UNLESS_CI() << "no small disk for this test: " << disk.why;
  }
  fs::create_directories(dir.path / "data");
  WriteFileBytes(dir.path / "data" / "a.zor", source);
  ExpectScanSays(dir.path / "data", disk.path, (dir.path / "data").string() + "/a.zor: convert, ", 0);
  ProcessResult result = RunProgram(ConverterPath, {(dir.path / "data").string()}, disk.path);
  EXPECT_EQ(result.output.find("convert error"), std::string::npos) << result.output;
  EXPECT_TRUE(ReadFileBytes(dir.path / "data" / "a.zor") == ConvertedForm(source));
  EXPECT_FALSE(fs::exists(disk.path / "temp.zor"));
  EXPECT_EQ(Leftovers(dir.path / "data"), std::vector<std::string>());

  // A bad sample at the end: the run ends, and the partial output that
  // "temp.zor" can't take is no reason to touch the source.
  Bytes bad = source;
  std::fill(bad.end() - 20, bad.end() - 12, 0);
  WriteFileBytes(dir.path / "data" / "a.zor", bad);
  result = RunProgram(ConverterPath, {(dir.path / "data").string()}, disk.path);
  ExpectSourceKept(result, dir.path / "data", bad, "small disk for temp.zor, bad sample");
}

const char* InjectedError(const std::string& name) {
  if (name == "write" || name == "pwrite64" || name == "ftruncate") return "ENOSPC";
  if (name == "openat") return "EACCES";
  return "EIO";
}

// Whether a failure of this call must end the run: every write, flush and
// rename of the output, of the files beside the source, and of the source
// when it is overwritten in place. (Emptying "temp.zor" as it is opened is
// part of the opening: when that fails the file is skipped.)
bool MustFail(const TracedCall& call) {
  const std::string& line = call.line;
  bool onFile = line.find("temp.zor") != std::string::npos || line.find(".ZorConverter-") != std::string::npos ||
                line.find("a.zor") != std::string::npos;
  if (!onFile) return false;
  if (call.name == "write" || call.name == "pwrite64" || call.name == "rename" || call.name == "renameat" || call.name == "renameat2" ||
      call.name == "fchmod" ||
      call.name == "fsync" || call.name == "syncfs")
    return true;
  // Starting the writing to disk early is a hint; waiting for it is not.
  if (call.name == "sync_file_range") return line.find("WAIT_AFTER") != std::string::npos;
  return call.name == "ftruncate" && line.find("temp.zor") == std::string::npos;
}

TEST(DiskFull, TreeOnADiskThatFillsUpMidWay) {
  // The first file fits; the room it frees is not enough for the large one
  // after it, which stops the run. With room again, a second run finishes.
  const Bytes small1 = MovingVersion2(2, 3000, 41), large = LargeSource(), small2 = MovingVersion2(2, 3000, 42);
  const Bytes conv1 = ConvertedForm(small1), convLarge = ConvertedForm(large), conv2 = ConvertedForm(small2);
  TempDir dir;
  const size_t tree = Pages(small1.size()) + Pages(large.size()) + Pages(small2.size());
  SmallDisk disk(dir.path / "disk", tree + Pages(conv1.size()) + 16 * Page);
  if (!disk.mounted) {
    ZOR_SKIP_UNLESS_CI() << "no small disk for this test: " << disk.why;
  }
  fs::create_directories(dir.path / "work");
  fs::create_directories(disk.path / "sub");
  WriteFileBytes(disk.path / "a.zor", small1);
  WriteFileBytes(disk.path / "b.zor", large);
  WriteFileBytes(disk.path / "sub" / "c.zor", small2);
  // The scan's ledger of the disk: a.zor's room taken, and its old contents'
  // given back once it is in place, is not enough for b.zor's new file.
  const std::string root = disk.path.string() + "/";
  ExpectScanSays(disk.path, dir.path / "work",
                 root + "a.zor: convert, 2 tracks, 3000 frames, " + std::to_string(small1.size()) + " bytes, " +
                     std::to_string(conv1.size()) + " after",
                 1);
  const ProcessResult scan = RunProgram(ZOR_INSPECT_PATH, {"--scan", disk.path.string()}, dir.path / "work");
  EXPECT_NE(scan.output.find("\n" + root + "b.zor: fail, copy fails (cannot write the new file beside it: " +
                             std::strerror(ENOSPC) + ")\n" + root + "sub/c.zor: not reached (the run stops at " +
                             root + "b.zor); convert, "),
            std::string::npos)
      << scan.output;
  ProcessResult result = RunProgram(ConverterPath, {disk.path.string()}, dir.path / "work");
  EXPECT_TRUE(EndsWith(result.output, "copy fails" + std::string(ConvertError))) << result.output;
  EXPECT_TRUE(ReadFileBytes(disk.path / "a.zor") == conv1) << "the file before the full disk stays converted";
  EXPECT_TRUE(ReadFileBytes(disk.path / "b.zor") == large);
  EXPECT_TRUE(ReadFileBytes(disk.path / "sub" / "c.zor") == small2);
  EXPECT_EQ(Leftovers(disk.path), std::vector<std::string>());

  ASSERT_TRUE(disk.Resize(2 * tree));
  ProcessResult again = RunProgram(ConverterPath, {disk.path.string()}, dir.path / "work");
  EXPECT_EQ(again.output.find("convert error"), std::string::npos) << again.output;
  EXPECT_TRUE(ReadFileBytes(disk.path / "a.zor") == conv1);
  EXPECT_TRUE(ReadFileBytes(disk.path / "b.zor") == convLarge);
  EXPECT_TRUE(ReadFileBytes(disk.path / "sub" / "c.zor") == conv2);
  EXPECT_EQ(Leftovers(disk.path), std::vector<std::string>());
}

TEST(DiskFull, RoomForOneNewFileAtATimeIsEnough) {
  // Converted files wait beside their sources to be committed together; a
  // disk with room for only one new file at a time still converts the whole
  // tree, the waiting ones going in place first to free their old contents.
  const Bytes a = MovingVersion2(12, 6000, 61), b = MovingVersion2(12, 6000, 62), c = MovingVersion2(12, 6000, 63);
  const size_t converted = std::max({ConvertedForm(a).size(), ConvertedForm(b).size(), ConvertedForm(c).size()});
  TempDir dir;
  const size_t tree = Pages(a.size()) + Pages(b.size()) + Pages(c.size());
  SmallDisk disk(dir.path / "disk", tree + Pages(converted) + 16 * Page);
  if (!disk.mounted) {
    ZOR_SKIP_UNLESS_CI() << "no small disk for this test: " << disk.why;
  }
  ASSERT_LT(16 * Page, converted) << "the disk must not hold two new files";
  fs::create_directories(dir.path / "work");
  WriteFileBytes(disk.path / "a.zor", a);
  WriteFileBytes(disk.path / "b.zor", b);
  WriteFileBytes(disk.path / "c.zor", c);
  // So the scan's ledger of the disk says: each file's old contents freed
  // once it is in place make room for the next one's new file.
  const ProcessResult scan = RunProgram(ZOR_INSPECT_PATH, {"--scan", "../disk"}, dir.path / "work");
  EXPECT_EQ(scan.exitCode, 0) << scan.output;
  EXPECT_NE(scan.output.find("\n3 data files: 3 convert, 0 skip, 0 fail; "), std::string::npos) << scan.output;
  ProcessResult result = RunProgram(ConverterPath, {"../disk"}, dir.path / "work");
  EXPECT_EQ(result.output.find("convert error"), std::string::npos) << result.output;
  EXPECT_TRUE(ReadFileBytes(disk.path / "a.zor") == ConvertedForm(a));
  EXPECT_TRUE(ReadFileBytes(disk.path / "b.zor") == ConvertedForm(b));
  EXPECT_TRUE(ReadFileBytes(disk.path / "c.zor") == ConvertedForm(c));
  EXPECT_EQ(Leftovers(disk.path), std::vector<std::string>());

  // The attempts that found no room count for nothing: the output is that of a run with room.
  TempDir roomy;
  fs::create_directories(roomy.path / "work");
  fs::create_directories(roomy.path / "disk");
  WriteFileBytes(roomy.path / "disk" / "a.zor", a);
  WriteFileBytes(roomy.path / "disk" / "b.zor", b);
  WriteFileBytes(roomy.path / "disk" / "c.zor", c);
  EXPECT_EQ(result.output, RunProgram(ConverterPath, {"../disk"}, roomy.path / "work").output);
}

TEST(DiskFull, FilesMadeAheadGiveTheirRoomBackToTheFileWhoseTurnItIs) {
  // Files after a large one are converted ahead into new files that hold
  // room on the disk. Where the large one then finds none, what was made
  // ahead goes and it is tried again: every thread count ends as one thread
  // does, whole where the disk holds the large one's new file, and stopped
  // at it with one thread's reason where it doesn't.
  std::map<std::string, Bytes> files;
  for (int i = 0; i < 24; ++i) files["after/f" + std::to_string(10 + i) + ".zor"] = NoisyVersion2(3, 1500, 70 + i);
  files["a.zor"] = MovingVersion2(2, 1000, 69);
  files["large.zor"] = NoisyVersion2(20, 2000, 68);
  size_t tree = 0, madeAhead = 0;
  for (const auto& [name, bytes] : files) {
    tree += Pages(bytes.size());
    if (name.rfind("after/", 0) == 0) madeAhead += Pages(ConvertedForm(bytes).size());
  }
  const size_t large = Pages(ConvertedForm(files["large.zor"]).size());
  ASSERT_GT(madeAhead, large / 2) << "what is made ahead must be able to take the large one's room";
  struct Case {
    const char* what;
    size_t room;  // beyond the tree
    bool whole;
  };
  const Case cases[] = {{"room for the large one's new file", large + 64 * Page, true},
                        {"no room for it", large / 2, false}};
  for (const Case& c : cases) {
    std::string oneOutput;
    std::map<std::string, Bytes> oneTree;
    for (const char* threads : {"1", "15"}) {
      const std::string what = std::string(c.what) + ", " + threads + " threads";
      TempDir dir;
      SmallDisk disk(dir.path / "disk", tree + c.room);
      if (!disk.mounted) {
        ZOR_SKIP_UNLESS_CI() << "no small disk for this test: " << disk.why;
      }
      fs::create_directories(dir.path / "work");
      WriteTree(disk.path, files);
      RunOptions options;
      options.environment = {std::string("ZOR_THREADS=") + threads};
      const ProcessResult result = RunProgram(ConverterPath, {"../disk"}, dir.path / "work", options);
      EXPECT_EQ(result.output.find(ConvertError) == std::string::npos, c.whole) << what << ": " << result.output;
      if (!c.whole) {
        EXPECT_NE(result.output.find("Compressing ../disk/large.zor\ncopy fails" + std::string(ConvertError)),
                  std::string::npos)
            << what << ": " << result.output;
      }
      EXPECT_EQ(Leftovers(disk.path), std::vector<std::string>()) << what;
      const std::map<std::string, Bytes> after = ReadTree(disk.path);
      if (oneOutput.empty()) {
        oneOutput = result.output;
        oneTree = after;
      } else {
        EXPECT_EQ(result.output, oneOutput) << what;
        EXPECT_TRUE(after == oneTree) << what << ": the tree differs from one thread's";
      }
    }
  }
}

// Every traced call on the data files fails once, in a run of its own.
void InjectIntoEveryCall(bool hardLinked) {
  std::string strace = FindTool("strace");
  if (strace.empty()) {
    ZOR_SKIP_UNLESS_CI() << "strace is not installed; the fault injection tests need it";
  }
  const Bytes& source = InjectionSource();
  const Bytes converted = ConvertedForm(source);
  auto build = [&](FaultTree& tree) {
    if (hardLinked) fs::create_hard_link(tree.data / "a.zor", tree.data / "other-name");
  };
  FaultTree traced(source);
  build(traced);
  std::vector<TracedCall> calls = TraceRun(strace, traced.dir.path, {"../data"}, traced.work);
  ASSERT_TRUE(ReadFileBytes(traced.data / "a.zor") == converted) << "the traced run did not convert";
  ASSERT_GE(calls.size(), 10u);
  int injected = 0, failedRuns = 0;
  for (const TracedCall& call : calls) {
    // A directory listing that fails after the file was converted, and a
    // removal that fails after a commit, are no fault of the file's own
    // conversion: the tests of stopped runs' repairs cover them.
    if (call.name == "getdents64" || call.name == "unlinkat") continue;
    FaultTree tree(source);
    build(tree);
    std::string injection = call.name + ":error=" + InjectedError(call.name) + ":when=" + std::to_string(call.ordinal);
    ProcessResult result = RunProgram(strace, StraceArguments(injection, {"../data"}), tree.work);
    ++injected;
    std::string what = injection + " on " + call.line.substr(0, 160);
    Bytes after = ReadFileBytes(tree.data / "a.zor");
    bool failed = result.output.find("convert error") != std::string::npos;
    if (failed) ++failedRuns;
    EXPECT_TRUE(after == source || after == converted) << what << ": the source is neither old nor new";
    if (failed) {
      EXPECT_TRUE(EndsWith(result.output, ConvertError)) << what;
      EXPECT_TRUE(after == source) << what << ": a failed run changed the source";
    }
    if (MustFail(call)) {
      EXPECT_TRUE(failed) << what << ": the fault went unnoticed: " << result.output;
    }
    EXPECT_EQ(Leftovers(tree.data), std::vector<std::string>()) << what;
    if (hardLinked) {
      EXPECT_TRUE(ReadFileBytes(tree.data / "other-name") == after) << what << ": the two names differ";
      EXPECT_EQ(fs::hard_link_count(tree.data / "a.zor"), 2u) << what;
    }
  }
  std::cout << "[ faults   ] " << injected << " faults injected, " << failedRuns << " ended in convert error\n";
}

TEST(InjectedFaults, EveryFileCallOfAReplacementByRename) { InjectIntoEveryCall(false); }
TEST(InjectedFaults, EveryFileCallOfAnOverwriteInPlace) { InjectIntoEveryCall(true); }

TEST(InjectedFaults, AFailedCommitEndsTheRunAtItsFile) {
  // Converted files wait beside their sources and are committed together;
  // when one of those commits fails, the run ends as it would have ended at
  // that file: the files before it converted, it and those after it as they
  // were, nothing printed past its progress line, and "temp.zor" holding its
  // complete new form.
  std::string strace = FindTool("strace");
  if (strace.empty()) {
    ZOR_SKIP_UNLESS_CI() << "strace is not installed; the fault injection tests need it";
  }
  const Bytes a = MovingVersion2(2, 2000, 51), b = MovingVersion2(3, 1500, 52), c = MovingVersion2(2, 1000, 53);
  auto build = [&](FaultTree& tree) {
    WriteFileBytes(tree.data / "b.zor", b);
    WriteFileBytes(tree.data / "c.zor", c);
  };
  FaultTree traced(a);
  build(traced);
  const std::vector<TracedCall> calls = TraceRun(strace, traced.dir.path, {"../data"}, traced.work);
  // The calls that get each new file to disk, or put it in place, in the
  // order of the files; where several go to disk at once they share a last
  // flush, whose failure stops the batch at its first file.
  std::vector<std::pair<std::string, std::string>> cases;  // injection, the file the run stops at
  int flushes = 0, renames = 0;
  for (const TracedCall& call : calls) {
    const bool ofNewFile = call.line.find(".ZorConverter-new-") != std::string::npos;
    std::string at = call.name + ":error=EIO:when=" + std::to_string(call.ordinal);
    if (call.name == "renameat2" && ++renames == 2) cases.push_back({at, "b"});
    // (A flush after the renames fails nothing: each source is whole by then.)
    if (call.name == "syncfs" && renames == 0) cases.push_back({at, "a"});
    if ((call.name == "fsync" || (call.name == "sync_file_range" && call.line.find("WAIT_AFTER") != std::string::npos)) &&
        ofNewFile && ++flushes == 2)
      cases.push_back({at, "b"});
  }
  ASSERT_EQ(cases.size(), 3u) << "a flush of the second new file, the flush of the batch and the second rename";
  const std::map<std::string, Bytes> sources = {{"a", a}, {"b", b}, {"c", c}};
  for (const auto& [injection, stop] : cases) {
    FaultTree tree(a);
    build(tree);
    ProcessResult result = RunProgram(strace, StraceArguments(injection, {"../data"}), tree.work);
    std::string expected = "ZorConverter v2.01\n";
    for (const char* name : {"a", "b"}) {
      expected += std::string("Compressing ../data/") + name + ".zor\n";
      if (stop == name) break;
    }
    EXPECT_EQ(result.output, expected + "copy fails" + ConvertError) << injection;
    EXPECT_EQ(result.exitCode, 1) << injection;
    for (const auto& [name, source] : sources) {
      const bool converted = name < stop;
      EXPECT_TRUE(ReadFileBytes(tree.data / (name + ".zor")) == (converted ? ConvertedForm(source) : source))
          << injection << ": " << name;
    }
    EXPECT_TRUE(ReadFileBytes(tree.work / "temp.zor") == ConvertedForm(sources.at(stop))) << injection;
    EXPECT_EQ(Leftovers(tree.data), std::vector<std::string>()) << injection;
  }
}

TEST(InjectedFaults, EveryWriteFailsWithDiskFull) {
  // The form the task names: each write of the run that lands in a file of ours fails with ENOSPC.
  std::string strace = FindTool("strace");
  if (strace.empty()) {
    ZOR_SKIP_UNLESS_CI() << "strace is not installed; the fault injection tests need it";
  }
  const Bytes& source = InjectionSource();
  FaultTree traced(source);
  std::vector<TracedCall> calls = TraceRun(strace, traced.dir.path, {"../data"}, traced.work);
  int writes = 0;
  for (const TracedCall& call : calls) {
    if (call.name != "write") continue;
    ++writes;
    FaultTree tree(source);
    std::string injection = "write:error=ENOSPC:when=" + std::to_string(call.ordinal);
    ProcessResult result = RunProgram(strace, StraceArguments(injection, {"../data"}), tree.work);
    ExpectSourceKept(result, tree.data, source, injection);
  }
  EXPECT_GE(writes, 1) << "expected the write of the new file";
  std::cout << "[ faults   ] " << writes << " writes failed with ENOSPC, one per run\n";
}

}  // namespace
