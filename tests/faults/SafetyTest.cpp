// The replacement against what else may happen to a tree while a run works
// in it, or after a run was stopped: kills and failed restores of an
// overwrite in place, newer files that take a source's name, a working
// directory that moves, a user's "temp.zor", leftovers of stopped runs,
// paths beyond the system's limit, I/O errors, metadata a new file would
// lose, a directory that takes no new file, and two runs at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "FaultSupport.h"
#include "convert/format/Streams.h"
#include "platform/Platform.h"
#include "support/Skip.h"

namespace {

using namespace std::chrono_literals;

std::string StraceOrSkipMessage() { return "strace is not installed; the faults at chosen calls need it"; }

// The fault tests' tree with a clip whose conversion takes a few flushes.
struct SafetyTree : FaultTree {
  SafetyTree() : FaultTree(MovingVersion2(4, 3000, 61)) {}
  void SecondName() const { fs::create_hard_link(data / "a.zor", data / "second-name"); }
};

bool HasCopyOfOldContents(const fs::path& data, const Bytes& old) {
  for (const std::string& name : Leftovers(data))
    if (name.find("-old-") != std::string::npos && OldContentsOfCopy(ReadFileBytes(data / name)) == old) return true;
  return false;
}

// After a stop: the source is whole (old or new), or it reads as no version
// and its complete old contents wait beside it.
void ExpectWholeOrRecoverable(const SafetyTree& tree, const Bytes& converted, const std::string& what) {
  const Bytes now = ReadFileBytes(tree.data / "a.zor");
  if (now == tree.source || now == converted) return;
  ASSERT_GE(now.size(), 4u) << what;
  EXPECT_NE(LoadU32(now.data()), 2u) << what << ": a mixture that reads as version 2";
  EXPECT_TRUE(HasCopyOfOldContents(tree.data, tree.source)) << what << ": no complete copy of the old contents";
}

// The next undisturbed run finishes the file under every name and leaves nothing behind.
void ExpectNextRunRepairs(const SafetyTree& tree, const Bytes& converted, const std::string& what) {
  ProcessResult again = RunProgram(ConverterPath, {"../data"}, tree.work);
  EXPECT_EQ(again.output.find("convert error"), std::string::npos) << what << ": " << again.output;
  EXPECT_TRUE(ReadFileBytes(tree.data / "a.zor") == converted) << what << ": not converted after the rerun";
  if (fs::exists(tree.data / "second-name")) {
    EXPECT_TRUE(ReadFileBytes(tree.data / "second-name") == converted) << what << ": the second name differs";
  }
  for (const std::string& left : Leftovers(tree.dir.path)) ADD_FAILURE() << what << ": left after the rerun: " << left;
}

TEST(OverwriteInPlace, AKillAtAnyStepIsRepairedByTheNextRun) {
  // Every call that reads the source for its copy, writes or cuts it, or
  // gets it or the copy to disk, is a kill point.
  std::string strace = FindTool("strace");
  if (strace.empty()) ZOR_SKIP_UNLESS_CI() << StraceOrSkipMessage();
  SafetyTree traced;
  traced.SecondName();
  const Bytes converted = ConvertedForm(traced.source);
  std::vector<std::pair<std::string, int>> points;
  for (const TracedCall& call : TraceRun(strace, traced.dir.path, {"../data"}, traced.work)) {
    const bool onSource = call.line.find("/data/a.zor>") != std::string::npos;
    const bool ofCopy = call.name == "renameat" && call.line.find("-old-") != std::string::npos;
    if ((onSource && (call.name == "pwrite64" || call.name == "fsync" || call.name == "ftruncate" ||
                      call.name == "pread64")) ||
        ofCopy)
      points.push_back({call.name, call.ordinal});
  }
  ASSERT_GE(points.size(), 6u) << "expected the copy, the cleared version word, the body, the cut and the flushes";
  for (const auto& [name, when] : points) {
    SafetyTree tree;
    tree.SecondName();
    const std::string injection = name + ":signal=SIGKILL:when=" + std::to_string(when);
    ProcessResult result = RunProgram(strace, StraceArguments(injection, {"../data"}), tree.work);
    EXPECT_EQ(result.signal, SIGKILL) << injection;
    ExpectWholeOrRecoverable(tree, converted, injection);
    ExpectNextRunRepairs(tree, converted, injection);
  }
  std::cout << "[ kills    ] " << points.size() << " kill points in an overwrite in place\n";
}

TEST(OverwriteInPlace, AFailedRestoreKeepsTheCopyForTheNextRun) {
  // Every write into the source fails from the first on: the overwrite and
  // then its restore. The source may be left a mixture, but never emptied,
  // and the complete old contents stay beside it until a later run puts
  // them back.
  std::string strace = FindTool("strace");
  if (strace.empty()) ZOR_SKIP_UNLESS_CI() << StraceOrSkipMessage();
  SafetyTree traced;
  traced.SecondName();
  const Bytes converted = ConvertedForm(traced.source);
  const std::vector<TracedCall> calls = TraceRun(strace, traced.dir.path, {"../data"}, traced.work);
  const int first = OrdinalOf(calls, "pwrite64", "/data/a.zor>");
  ASSERT_GT(first, 0) << "no write into the source in the traced run";
  for (const char* error : {"EIO", "ENOSPC"}) {
    SafetyTree tree;
    tree.SecondName();
    const std::string injection = "pwrite64:error=" + std::string(error) + ":when=" + std::to_string(first) + "+";
    ProcessResult result = RunProgram(strace, StraceArguments(injection, {"../data"}), tree.work);
    EXPECT_TRUE(EndsWith(result.output, "copy fails" + std::string(ConvertError))) << injection << ": " << result.output;
    const Bytes now = ReadFileBytes(tree.data / "a.zor");
    EXPECT_FALSE(now.empty()) << injection << ": the source was emptied";
    ExpectWholeOrRecoverable(tree, converted, injection);
    ExpectNextRunRepairs(tree, converted, injection);
  }
}

// Runs the converter while the test changes the tree: the commit (the first
// rename) is held for twelve seconds, and the test makes its change once a
// thread of the program is seen standing there, so that the change lands
// between the run's last look at the source and its commit however loaded
// the machine is.
struct RunWhileChanged {
  std::future<ProcessResult> run;
  fs::path work;
  RunWhileChanged(const std::string& strace, const std::string& callAndWhen, const std::vector<std::string>& arguments,
                  const fs::path& workDirectory)
      : work(workDirectory) {
    const std::string injection = callAndWhen + ":delay_enter=12000000";
    run = std::async(std::launch::async,
                     [=] { return RunProgram(strace, StraceArguments(injection, arguments), workDirectory); });
  }
  bool Over() const { return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // Waits until a thread of the program stands at the held rename in the
  // directory data.
  bool WaitForHeldRename(const fs::path& data) const {
    return WaitForHeldCall(work, SYS_renameat2, 0, "/" + data.filename().string() + ">", [this] { return Over(); });
  }
};

TEST(NoClobbering, ANewerFileUnderTheSourcesNameStays) {
  std::string strace = FindTool("strace");
  if (strace.empty()) ZOR_SKIP_UNLESS_CI() << StraceOrSkipMessage();
  const Bytes newer = MovingVersion2(3, 2000, 62);
  struct Case {
    const char* what;
    bool moveAway;  // the source is renamed, instead of a newer file taking its name
  };
  for (const Case& c : {Case{"a newer file renamed over the source", false}, Case{"the source renamed away", true}}) {
    SafetyTree tree;
    RunWhileChanged run(strace, "renameat2:when=1", {"../data"}, tree.work);
    ASSERT_TRUE(run.WaitForHeldRename(tree.data)) << c.what;
    if (c.moveAway) {
      fs::rename(tree.data / "a.zor", tree.data / "renamed.zor");
    } else {
      WriteFileBytes(tree.data / "a.t", newer);
      fs::rename(tree.data / "a.t", tree.data / "a.zor");
    }
    ProcessResult result = run.run.get();
    EXPECT_EQ(result.output, "ZorConverter v2.01\nCompressing ../data/a.zor\nsource changed\n" + std::string(ConvertError))
        << c.what;
    if (c.moveAway) {
      EXPECT_FALSE(fs::exists(tree.data / "a.zor")) << c.what;
      EXPECT_TRUE(ReadFileBytes(tree.data / "renamed.zor") == tree.source) << c.what;
    } else {
      EXPECT_TRUE(ReadFileBytes(tree.data / "a.zor") == newer) << c.what << ": the newer file was overwritten";
    }
    EXPECT_EQ(Leftovers(tree.dir.path), std::vector<std::string>()) << c.what;
  }
}

TEST(NoClobbering, AStopAtAWaitingFileRemovesTheNewFileOfTheNextOne) {
  // a.zor waits for its commit; b.zor has a second name, so it is
  // overwritten in place, and the waiting files go in place first. The run
  // is paused just after b.zor's new file is made (an exit delay on that
  // open), and a newer file takes a.zor's name meanwhile: the commit stops
  // with "source changed", and b.zor's new file must go with a.zor's.
  std::string strace = FindTool("strace");
  if (strace.empty()) ZOR_SKIP_UNLESS_CI() << StraceOrSkipMessage();
  const Bytes b = MovingVersion2(3, 2000, 74), newer = MovingVersion2(2, 700, 75);
  auto build = [&](const SafetyTree& tree) {
    WriteFileBytes(tree.data / "b.zor", b);
    fs::create_hard_link(tree.data / "b.zor", tree.data / "b-second-name");
    fs::create_directories(tree.dir.path / "state");
  };
  RunOptions options;
  SafetyTree traced;
  build(traced);
  options.environment = {"XDG_STATE_HOME=" + (traced.dir.path / "state").string()};
  int made = 0, seen = 0;
  for (const TracedCall& call : TraceRun(strace, traced.dir.path, {"../data"}, traced.work, options))
    if (call.name == "openat" && call.line.find("/data/.ZorConverter-new-") != std::string::npos &&
        call.line.find("O_CREAT") != std::string::npos && ++seen == 2)
      made = call.ordinal;
  ASSERT_GT(made, 0) << "b.zor's new file is not made beside it";
  SafetyTree tree;
  build(tree);
  options.environment = {"XDG_STATE_HOME=" + (tree.dir.path / "state").string()};
  const std::string injection = "openat:when=" + std::to_string(made) + ":delay_exit=8000000";
  std::future<ProcessResult> run = std::async(std::launch::async, [&] {
    return RunProgram(strace, StraceArguments(injection, {"../data"}), tree.work, options);
  });
  // Two new files beside the sources: the run is in the paused open.
  bool paused = false;
  for (auto start = std::chrono::steady_clock::now(); !paused && std::chrono::steady_clock::now() - start < 20s;) {
    size_t newFiles = 0;
    for (const std::string& name : Leftovers(tree.data)) newFiles += name.find("-new-") != std::string::npos;
    paused = newFiles == 2;
    if (!paused) std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(paused) << "the run never made b.zor's new file";
  WriteFileBytes(tree.data / "a.t", newer);
  fs::rename(tree.data / "a.t", tree.data / "a.zor");
  const ProcessResult result = run.get();
  EXPECT_EQ(result.output, "ZorConverter v2.01\nCompressing ../data/a.zor\nsource changed\n" + std::string(ConvertError));
  EXPECT_TRUE(ReadFileBytes(tree.data / "a.zor") == newer) << "the newer file was overwritten";
  EXPECT_TRUE(ReadFileBytes(tree.data / "b.zor") == b) << "b.zor was converted after the stop";
  EXPECT_TRUE(ReadFileBytes(tree.data / "b-second-name") == b);
  EXPECT_EQ(Leftovers(tree.dir.path), std::vector<std::string>()) << "in the tree or the state directory";
}

TEST(NoClobbering, AMovedWorkingDirectoryTakesItsFilesAlong) {
  // The run's directories are held open: moved away, they still get what
  // was meant for them, and a new directory under the old name is left alone.
  std::string strace = FindTool("strace");
  if (strace.empty()) ZOR_SKIP_UNLESS_CI() << StraceOrSkipMessage();
  TempDir dir;
  const Bytes old = MovingVersion2(3, 2500, 63), newer = MovingVersion2(2, 1000, 64);
  const Bytes converted = ConvertedForm(old);
  fs::create_directories(dir.path / "work" / "cur");
  WriteFileBytes(dir.path / "work" / "cur" / "b.zor", old);
  RunWhileChanged run(strace, "renameat2:when=1", {"cur"}, dir.path / "work");
  ASSERT_TRUE(run.WaitForHeldRename(dir.path / "work" / "cur"));
  fs::rename(dir.path / "work", dir.path / "work-old");
  fs::create_directories(dir.path / "work" / "cur");
  WriteFileBytes(dir.path / "work" / "cur" / "b.zor", newer);
  ProcessResult result = run.run.get();
  EXPECT_EQ(result.output.find("convert error"), std::string::npos) << result.output;
  EXPECT_TRUE(ReadFileBytes(dir.path / "work" / "cur" / "b.zor") == newer) << "the new directory's file was replaced";
  EXPECT_TRUE(ReadFileBytes(dir.path / "work-old" / "cur" / "b.zor") == converted) << "the moved file was not converted";
  EXPECT_EQ(Leftovers(dir.path), std::vector<std::string>());
}

TEST(TemporaryFile, AUsersFileThatTakesItsNameIsLeftAlone) {
  // "temp.zor" is removed at the end only while it is still the empty file
  // that the run left: a version-2 file put there in the meantime stays.
  std::string strace = FindTool("strace");
  if (strace.empty()) ZOR_SKIP_UNLESS_CI() << StraceOrSkipMessage();
  SafetyTree tree;
  const Bytes users = MovingVersion2(2, 500, 65);
  RunWhileChanged run(strace, "renameat2:when=1", {"../data"}, tree.work);
  ASSERT_TRUE(run.WaitForHeldRename(tree.data));
  fs::remove(tree.work / "temp.zor");
  WriteFileBytes(tree.work / "temp.zor", users);
  ProcessResult result = run.run.get();
  EXPECT_EQ(result.output.find("convert error"), std::string::npos) << result.output;
  EXPECT_TRUE(ReadFileBytes(tree.data / "a.zor") == ConvertedForm(tree.source));
  ASSERT_TRUE(fs::exists(tree.work / "temp.zor")) << "the user's temp.zor was removed";
  EXPECT_TRUE(ReadFileBytes(tree.work / "temp.zor") == users);
}

TEST(Recovery, StaleNewFilesGoAndLiveOnesStay) {
  SafetyTree tree;
  fs::create_directories(tree.data / "sub");
  const Bytes key = RunKeyUnder(TestHome());
  WriteFileBytes(tree.data / MarkedNewName(tree.data, "Stale1", key), MakeBytes({1, 2, 3}));
  WriteFileBytes(tree.data / "sub" / MarkedNewName(tree.data / "sub", "Stale2", key), MakeBytes({4}));
  // One that a running converter holds: locked, as the program locks its own.
  const std::string liveName = MarkedNewName(tree.data, "Live01", key);
  const fs::path live = tree.data / liveName;
  WriteFileBytes(live, MakeBytes({5, 6}));
  int liveFd = open(live.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(liveFd, 0);
  ASSERT_EQ(flock(liveFd, LOCK_EX | LOCK_NB), 0);
  ProcessResult result = RunProgram(ConverterPath, {"../data"}, tree.work);
  close(liveFd);
  EXPECT_EQ(result.output.find("convert error"), std::string::npos) << result.output;
  EXPECT_TRUE(ReadFileBytes(tree.data / "a.zor") == ConvertedForm(tree.source));
  EXPECT_EQ(Leftovers(tree.data), std::vector<std::string>({liveName}));
}

// Makes a chain of directories below parentFd, each name length bytes long,
// and returns the deepest one's descriptor.
int MakeDeepChain(int parentFd, int levels, size_t length, char letter) {
  int fd = dup(parentFd);
  const std::string name(length, letter);
  for (int level = 0; level < levels && fd >= 0; ++level) {
    mkdirat(fd, name.c_str(), 0755);
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  return fd;
}

void WriteFileIn(int directoryFd, const char* name, const Bytes& bytes) {
  int fd = openat(directoryFd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

Bytes ReadFileIn(int directoryFd, const char* name) {
  Bytes bytes;
  int fd = openat(directoryFd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  uint8_t chunk[65536];
  for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) bytes.insert(bytes.end(), chunk, chunk + got);
  close(fd);
  return bytes;
}

// Removes everything below directoryFd, by names alone (no path would fit).
void RemoveBelow(int directoryFd) {
  std::vector<DirectoryEntry> entries;
  Directory directory;
  directory.fd = directoryFd;
  if (ListDirectory(directory, entries) != ListingStatus::Complete) return;
  for (const DirectoryEntry& entry : entries) {
    if (entry.name == "." || entry.name == "..") continue;
    if (entry.isDirectory) {
      int sub = openat(directoryFd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        RemoveBelow(sub);
        close(sub);
      }
      unlinkat(directoryFd, entry.name.c_str(), AT_REMOVEDIR);
    } else {
      unlinkat(directoryFd, entry.name.c_str(), 0);
    }
  }
}

// A directory "deep" made in dir and held open, with everything below it
// removed at the end by names alone (no path would fit).
struct DeepRoot {
  int top = -1, deep = -1;
  explicit DeepRoot(const TempDir& dir) {
    top = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return;
    mkdirat(top, "deep", 0755);
    deep = openat(top, "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~DeepRoot() {
    if (deep >= 0) {
      RemoveBelow(deep);
      close(deep);
    }
    if (top >= 0) close(top);
  }
};

TEST(LongPaths, FilesBeyondThePathLimitConvertAndArePrinted) {
  // 30 levels of 200-byte names: the deeper files' paths pass 4096 bytes,
  // relative and absolute alike. Every file is found, printed with its whole
  // path, and converted. The run starts at the top, and again with its
  // working directory at the very bottom.
  TempDir dir;
  const Bytes source = MovingVersion2(2, 400, 66);
  const Bytes converted = ConvertedForm(source);
  const size_t length = 200;
  const DeepRoot root(dir);
  ASSERT_GE(root.deep, 0);
  const int deep = root.deep;
  int middle = MakeDeepChain(deep, 12, length, 'm');
  int bottom = MakeDeepChain(middle, 18, length, 'b');
  ASSERT_GE(bottom, 0);
  WriteFileIn(deep, "a.zor", source);
  WriteFileIn(middle, "b.zor", source);
  WriteFileIn(bottom, "c.zor", source);
  std::string middlePrefix = "deep/", bottomPrefix;
  for (int level = 0; level < 12; ++level) middlePrefix += std::string(length, 'm') + "/";
  bottomPrefix = middlePrefix;
  for (int level = 0; level < 18; ++level) bottomPrefix += std::string(length, 'b') + "/";
  ASSERT_GT(bottomPrefix.size(), 4096u);

  ProcessResult result = RunProgram(ConverterPath, {"deep"}, dir.path);
  EXPECT_EQ(result.output.find("convert error"), std::string::npos) << result.output.substr(0, 200);
  EXPECT_NE(result.output.find("Compressing deep/a.zor\nCompressing " + middlePrefix + "b.zor\nCompressing " +
                               bottomPrefix + "c.zor\n"),
            std::string::npos)
      << "not every file was listed";
  EXPECT_TRUE(ReadFileIn(deep, "a.zor") == converted);
  EXPECT_TRUE(ReadFileIn(middle, "b.zor") == converted);
  EXPECT_TRUE(ReadFileIn(bottom, "c.zor") == converted);

  // A working directory whose path is far beyond the limit, reached one
  // name at a time (a shell's cd works with whole paths).
  const std::string python = FindTool("python3");
  if (!python.empty()) {
    WriteFileIn(bottom, "d.zor", source);
    std::string names = "['deep'";
    for (int level = 0; level < 30; ++level) names += ",'" + std::string(length, level < 12 ? 'm' : 'b') + "'";
    names += "]";
    const std::string script = "import os\nfor n in " + names + ": os.chdir(n)\nos.execv('" + ConverterPath +
                               "', ['" + ConverterPath + "'])\n";
    ProcessResult fromBottom = RunProgram(python, {"-c", script}, dir.path);
    EXPECT_EQ(fromBottom.output.rfind("ZorConverter v2.01\nCompressing c.zor\nCompressing d.zor\n\n", 0), 0u)
        << fromBottom.output;
    EXPECT_TRUE(ReadFileIn(bottom, "d.zor") == converted);
    EXPECT_NE(faccessat(bottom, "temp.zor", F_OK, 0), 0) << "temp.zor stayed behind";
  } else {
    SkipCaseUnlessCi("a working directory far beyond the limit: python3 is not installed");
  }
  for (int fd : {bottom, middle}) close(fd);
}

// Whatever the number of handles the process may open, a file that the run
// passes is converted, or the run stops and says so: the walk's directories
// and the conversions waiting for their commit both take handles, and a
// source that can't be opened for want of one is no file to skip.
TEST(LongPaths, AFileThatCanNotBeOpenedForWantOfHandlesStopsTheRun) {
  const int levels = 24;
  TempDir dir;
  const Bytes source = MovingVersion2(1, 40, 69);
  const Bytes converted = ConvertedForm(source);
  const DeepRoot root(dir);
  ASSERT_GE(root.deep, 0);
  const int deep = root.deep;
  std::vector<int> levelFds;  // a file at every level, several at the bottom
  for (int level = 0, at = dup(deep); level < levels; ++level) {
    levelFds.push_back(at);
    at = MakeDeepChain(at, 1, 1, 'd');
    if (level + 1 == levels) close(at);
  }
  const char* names[] = {"a.zor", "b.zor", "c.zor", "d.zor", "e.zor", "f.zor"};
  for (int limit = 10; limit <= 48; ++limit) {
    for (size_t level = 0; level < levelFds.size(); ++level)
      for (size_t n = 0; n < (level + 1 == levelFds.size() ? 6u : 1u); ++n) WriteFileIn(levelFds[level], names[n], source);
    RunOptions few;
    few.openFileLimit = limit;
    const ProcessResult result = RunProgram(ConverterPath, {"deep"}, dir.path, few);
    const bool stopped = result.output.find(ConvertError) != std::string::npos;
    if (stopped) {
      // Out of handles for a directory or a source, or for a new file.
      EXPECT_TRUE(EndsWith(result.output, "\nread fails\n" + std::string(ConvertError)) ||
                  EndsWith(result.output, "\ncopy fails" + std::string(ConvertError)))
          << "limit " << limit << ": "
          << result.output.substr(result.output.size() > 200 ? result.output.size() - 200 : 0);
      continue;
    }
    for (size_t level = 0; level < levelFds.size(); ++level)
      for (size_t n = 0; n < (level + 1 == levelFds.size() ? 6u : 1u); ++n)
        EXPECT_TRUE(ReadFileIn(levelFds[level], names[n]) == converted)
            << "limit " << limit << ": " << names[n] << " at level " << level << " was passed over unconverted"
            << " (exit " << result.exitCode << ", signal " << result.signal << "): "
            << result.output.substr(result.output.size() > 300 ? result.output.size() - 300 : 0);
  }
  for (int fd : levelFds) close(fd);
}

TEST(LongPaths, HandlesThatRunOutAroundALargeResultAreNeverAWrongResult) {
  // A result larger than the output's buffer is written out in parts, each
  // track's block checked before it goes, so no handle is wanted for its
  // check. Where the handles end around it, the run stops because it can't
  // open or make a file, never because the result is wrong; the source
  // stays as it was.
  TempDir dir;
  const Bytes big = NoisyVersion2(20, 6000, 73), small = MovingVersion2(1, 40, 69);
  const Bytes bigConverted = ConvertedForm(big), smallConverted = ConvertedForm(small);
  ASSERT_GT(bigConverted.size(), OutputFlushSize) << "the result would be written out whole at once";
  // A small file before a large one at each of three levels: the walk's
  // directories and the waiting small files take a varying number of handles.
  std::map<std::string, Bytes> sources, converted;
  for (const std::string level : {"", "d/", "d/d/"}) {
    sources["tree/" + level + "a.zor"] = small;
    sources["tree/" + level + "b.zor"] = big;
    converted["tree/" + level + "a.zor"] = smallConverted;
    converted["tree/" + level + "b.zor"] = bigConverted;
  }
  // From too few for the first file to where every file converts.
  const int fewest = 8, most = 24;
  int stops = 0;
  for (int limit = fewest; limit <= most; ++limit) {
    WriteTree(dir.path, sources);
    RunOptions few;
    few.openFileLimit = limit;
    const ProcessResult result = RunProgram(ConverterPath, {"tree"}, dir.path, few);
    const std::string end = result.output.substr(result.output.size() > 200 ? result.output.size() - 200 : 0);
    const bool stopped = result.output.find(ConvertError) != std::string::npos;
    EXPECT_EQ(result.output.find("verify fails"), std::string::npos) << "limit " << limit << ": " << end;
    if (stopped) {
      ++stops;
      EXPECT_TRUE(EndsWith(result.output, "\nread fails\n" + std::string(ConvertError)) ||
                  EndsWith(result.output, "\ncopy fails" + std::string(ConvertError)))
          << "limit " << limit << ": " << end;
    }
    for (const auto& [name, bytes] : sources) {
      const Bytes now = ReadFileBytes(dir.path / name);
      if (stopped) {
        EXPECT_TRUE(now == bytes || now == converted[name]) << "limit " << limit << ": " << name << " is damaged";
      } else {
        EXPECT_TRUE(now == converted[name]) << "limit " << limit << ": " << name << " was passed over";
      }
    }
    EXPECT_EQ(Leftovers(dir.path), std::vector<std::string>()) << "limit " << limit;
  }
  EXPECT_GT(stops, 0) << "no limit was small enough to stop the run: nothing was tested";
  std::cout << "[ handles  ] " << stops << " of " << most - fewest + 1 << " runs stopped for want of handles\n";
}

TEST(LongPaths, ATreeThousandsOfLevelsDeepIsWalkedWhole) {
  // One directory stays open for every level of the walk: the run takes as
  // many handles as the system allows, and would stop, not skip, without.
  const int levels = 2500;
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < static_cast<rlim_t>(levels + 200))
    ZOR_SKIP_UNLESS_CI() << "the system allows " << limit.rlim_max << " open files, fewer than the levels";
  TempDir dir;
  const Bytes source = MovingVersion2(1, 200, 68);
  const Bytes converted = ConvertedForm(source);
  const DeepRoot root(dir);
  ASSERT_GE(root.deep, 0);
  const int deep = root.deep;
  std::vector<int> marks;  // the levels that hold a file
  std::string expected = "ZorConverter v2.01\n", prefix = "deep/";
  int at = dup(deep);
  for (int level = 0; level < levels; level += 500) {
    const int next = MakeDeepChain(at, level == 0 ? 0 : 500, 1, 'd');
    close(at);
    at = next;
    if (level > 0)
      for (int i = 0; i < 500; ++i) prefix += "d/";
    WriteFileIn(at, "f.zor", source);
    expected += "Compressing " + prefix + "f.zor\n";
    marks.push_back(dup(at));
  }
  close(at);
  ProcessResult result = RunProgram(ConverterPath, {"deep"}, dir.path);
  EXPECT_EQ(result.output.substr(0, expected.size()), expected) << result.output.substr(0, 300);
  EXPECT_EQ(result.output.find("convert error"), std::string::npos);
  for (int fd : marks) EXPECT_TRUE(ReadFileIn(fd, "f.zor") == converted);

  // With fewer handles than levels the run stops where they end, and says so.
  for (int fd : marks) WriteFileIn(fd, "f.zor", source);
  RunOptions few;
  few.openFileLimit = 300;
  ProcessResult stopped = RunProgram(ConverterPath, {"deep"}, dir.path, few);
  EXPECT_TRUE(EndsWith(stopped.output, "\nread fails\n" + std::string(ConvertError))) << stopped.output.substr(0, 200);
  EXPECT_TRUE(ReadFileIn(marks.back(), "f.zor") == source) << "a file past the handles' end was converted";
  for (int fd : marks) close(fd);
}

TEST(IoErrors, AreFailuresNotSkips) {
  // An error reading a source's first bytes, or reading a directory, stops
  // the run with "read fails"; it is no file that isn't version 2, or no
  // directory without entries.
  std::string strace = FindTool("strace");
  if (strace.empty()) ZOR_SKIP_UNLESS_CI() << StraceOrSkipMessage();
  struct Case {
    const char* what;
    const char* call;
    const char* on;  // below data
    std::string output;
  };
  const std::string banner = "ZorConverter v2.01\n";
  const Case cases[] = {
      {"the first read of a source", "read", "a.zor", banner + "Compressing ../data/a.zor\nread fails\n"},
      {"the listing of a subdirectory", "getdents64", "sub", banner + "Compressing ../data/a.zor\nread fails\n"},
  };
  const Bytes b = MovingVersion2(2, 800, 67);
  for (const Case& c : cases) {
    SafetyTree traced;
    fs::create_directories(traced.data / "sub");
    WriteFileBytes(traced.data / "sub" / "b.zor", b);
    const std::string on = "/data/" + std::string(c.on) + ">";
    ASSERT_GT(OrdinalOf(TraceRun(strace, traced.dir.path, {"../data"}, traced.work), c.call, on), 0)
        << c.what << ": the run makes no such call";
    SafetyTree tree;
    fs::create_directories(tree.data / "sub");
    WriteFileBytes(tree.data / "sub" / "b.zor", b);
    // The first such call on that path, traced alone: a count among all
    // calls of the name would move with the runtime's own reads (a
    // sanitizer reads the process's maps in as many pieces as they take).
    std::vector<std::string> arguments = StraceArguments(std::string(c.call) + ":error=EIO:when=1", {"../data"});
    arguments.insert(arguments.begin(), {"-P", (tree.data / c.on).string()});
    ProcessResult result = RunProgram(strace, arguments, tree.work);
    EXPECT_EQ(result.output, c.output + ConvertError) << c.what;
    EXPECT_TRUE(ReadFileBytes(tree.data / "sub" / "b.zor") == b) << c.what;
    EXPECT_EQ(Leftovers(tree.dir.path), std::vector<std::string>()) << c.what;
  }
}

// A source that can't be opened for want of a handle is no file to skip:
// once the files waiting for their commit are in place (which frees their
// handles) it is opened again, and where that fails too the run stops there.
TEST(IoErrors, NoHandleLeftForASourceIsNoSkip) {
  std::string strace = FindTool("strace");
  if (strace.empty()) ZOR_SKIP_UNLESS_CI() << StraceOrSkipMessage();
  const Bytes b = MovingVersion2(2, 800, 67), c = MovingVersion2(3, 500, 68);
  auto build = [&](const SafetyTree& tree) {
    WriteFileBytes(tree.data / "b.zor", b);
    WriteFileBytes(tree.data / "c.zor", c);
  };
  SafetyTree traced;
  build(traced);
  const int when = OrdinalOf(TraceRun(strace, traced.dir.path, {"../data"}, traced.work), "openat", "\"b.zor\", O_RDONLY");
  ASSERT_GT(when, 0);
  const std::string banner = "ZorConverter v2.01\nCompressing ../data/a.zor\nCompressing ../data/b.zor\n";
  {
    SafetyTree tree;
    build(tree);
    const std::string injection = "openat:error=EMFILE:when=" + std::to_string(when);
    ProcessResult result = RunProgram(strace, StraceArguments(injection, {"../data"}), tree.work);
    EXPECT_EQ(result.output.find(ConvertError), std::string::npos) << result.output;
    EXPECT_TRUE(ReadFileBytes(tree.data / "b.zor") == ConvertedForm(b)) << "b.zor was passed over";
    EXPECT_TRUE(ReadFileBytes(tree.data / "c.zor") == ConvertedForm(c));
  }
  {
    // No handle from there on: the retry fails as well.
    SafetyTree tree;
    build(tree);
    const std::string injection = "openat:error=EMFILE:when=" + std::to_string(when) + "+";
    ProcessResult result = RunProgram(strace, StraceArguments(injection, {"../data"}), tree.work);
    EXPECT_EQ(result.output, banner + "read fails\n" + ConvertError);
    EXPECT_TRUE(ReadFileBytes(tree.data / "a.zor") == ConvertedForm(tree.source)) << "the file before it";
    EXPECT_TRUE(ReadFileBytes(tree.data / "b.zor") == b);
    EXPECT_TRUE(ReadFileBytes(tree.data / "c.zor") == c);
    EXPECT_EQ(Leftovers(tree.dir.path), std::vector<std::string>());
  }
}

// The number of the first call of that name on part after the first call
// that strace made fail; 0 when there is none.
int OrdinalAfterInjected(const std::vector<TracedCall>& calls, const std::string& name, const std::string& part) {
  bool injected = false;
  for (const TracedCall& call : calls) {
    if (injected && call.name == name && call.line.find(part) != std::string::npos) return call.ordinal;
    if (call.line.find("(INJECTED)") != std::string::npos) injected = true;
  }
  return 0;
}

TEST(IoErrors, AFailedCommitWhoseSourceCanNotBeReadAgainEndsTheRun) {
  // Two converted files wait to be committed together, their sources held
  // open. The first one's commit fails, and so does the seek back to the
  // start of its held source, which would read it again into "temp.zor":
  // with no directory to open it by, nothing more is read, and the run ends
  // as the failed commit ends it.
  std::string strace = FindTool("strace");
  if (strace.empty()) ZOR_SKIP_UNLESS_CI() << StraceOrSkipMessage();
  struct Case {
    const char* what;
    const char* call;
    const char* on;
  };
  const Case cases[] = {
      {"the batch's flush of the file system", "syncfs", "/data/.ZorConverter-new-"},
      {"the wait for a.zor's new contents", "sync_file_range", "WAIT_BEFORE"},
      {"the exchange that puts a.zor in place", "renameat2", "\"a.zor\""},
  };
  const Bytes b = MovingVersion2(3, 2000, 72);
  const Bytes converted = ConvertedForm(SafetyTree().source), convertedB = ConvertedForm(b);
  auto makeTree = [&](SafetyTree& tree) { WriteFileBytes(tree.data / "b.zor", b); };
  for (const Case& c : cases) {
    SafetyTree traced;
    makeTree(traced);
    const int commit = OrdinalOf(TraceRun(strace, traced.dir.path, {"../data"}, traced.work), c.call, c.on);
    ASSERT_GT(commit, 0) << c.what;
    const std::string failedCommit = std::string(c.call) + ":error=EIO:when=" + std::to_string(commit);
    // The seek is made only once the commit has failed: found in a run where it does.
    SafetyTree retraced;
    makeTree(retraced);
    const int seek = OrdinalAfterInjected(
        TraceRun(strace, retraced.dir.path, {"../data"}, retraced.work, RunOptions(), {failedCommit}), "lseek",
        "/data/a.zor>");
    ASSERT_GT(seek, 0) << c.what << ": no seek on the held source after the failed commit";
    SafetyTree tree;
    makeTree(tree);
    const std::string failedSeek = "lseek:error=EIO:when=" + std::to_string(seek);
    ProcessResult result = RunProgram(strace, StraceArguments({failedCommit, failedSeek}, {"../data"}), tree.work);
    EXPECT_EQ(result.signal, 0) << c.what;
    EXPECT_EQ(result.exitCode, 1) << c.what;
    EXPECT_TRUE(EndsWith(result.output, "\ncopy fails" + std::string(ConvertError))) << c.what << ": " << result.output;
    const Bytes nowA = ReadFileBytes(tree.data / "a.zor"), nowB = ReadFileBytes(tree.data / "b.zor");
    EXPECT_TRUE(nowA == tree.source || nowA == converted) << c.what << ": a.zor is damaged";
    EXPECT_TRUE(nowB == b || nowB == convertedB) << c.what << ": b.zor is damaged";
    // Emptied for the failed file, and nothing read into it.
    if (fs::exists(tree.work / "temp.zor")) {
      EXPECT_EQ(fs::file_size(tree.work / "temp.zor"), 0u) << c.what;
    }
    EXPECT_EQ(Leftovers(tree.dir.path), std::vector<std::string>()) << c.what;
  }
}

TEST(IoErrors, ACleanupThatFailsAfterACommitIsFinishedByTheNextRun) {
  // The copy of the old contents can't be removed after an overwrite in
  // place: the file is converted all the same, and the next run removes
  // the copy without touching the file.
  std::string strace = FindTool("strace");
  if (strace.empty()) ZOR_SKIP_UNLESS_CI() << StraceOrSkipMessage();
  SafetyTree traced;
  traced.SecondName();
  const int when =
      OrdinalOf(TraceRun(strace, traced.dir.path, {"../data"}, traced.work), "unlinkat", ".ZorConverter-old-");
  ASSERT_GT(when, 0);
  SafetyTree tree;
  tree.SecondName();
  const Bytes converted = ConvertedForm(tree.source);
  ProcessResult result =
      RunProgram(strace, StraceArguments("unlinkat:error=EIO:when=" + std::to_string(when), {"../data"}), tree.work);
  EXPECT_EQ(result.output.find("convert error"), std::string::npos) << result.output;
  EXPECT_TRUE(ReadFileBytes(tree.data / "a.zor") == converted);
  EXPECT_TRUE(HasCopyOfOldContents(tree.data, tree.source)) << "the failed removal left no copy: nothing tested";
  ExpectNextRunRepairs(tree, converted, "rerun after a failed cleanup");
}

TEST(Metadata, ExtendedAttributesAclsAndFlagsAreKept) {
  // A new file beside the source would lose them: such a source is
  // overwritten in place instead.
  struct Case {
    const char* what;
    std::function<bool(const fs::path&, std::string&)> apply;   // false: can't be set here (why)
    std::function<std::string(const fs::path&)> read;            // what must be the same before and after
  };
  auto xattr = [](const char* name) {
    return [name](const fs::path& path) {
      char value[256];
      ssize_t length = getxattr(path.c_str(), name, value, sizeof value);
      return length < 0 ? std::string("(none)") : std::string(value, static_cast<size_t>(length));
    };
  };
  auto flags = [](const fs::path& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC), value = 0;
    bool ok = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &value) == 0;
    if (fd >= 0) close(fd);
    return ok ? std::to_string(value & FS_NOATIME_FL) : std::string("(none)");
  };
  const std::string setfacl = FindTool("setfacl");
  const Case cases[] = {
      {"a user attribute",
       [](const fs::path& path, std::string& why) {
         if (setxattr(path.c_str(), "user.origin", "capture-7", 9, 0) == 0) return true;
         why = "user attributes are not supported here";
         return false;
       },
       xattr("user.origin")},
      {"an access control list",
       [&](const fs::path& path, std::string& why) {
         if (setfacl.empty()) {
           why = "setfacl is not installed";
           return false;
         }
         ProcessResult set = RunProgram(setfacl, {"-m", "u:nobody:rw,m::rw", path.string()}, path.parent_path());
         if (set.exitCode == 0) return true;
         why = "setfacl fails here";
         return false;
       },
       xattr("system.posix_acl_access")},
      {"the no-atime flag",
       [](const fs::path& path, std::string& why) {
         int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC), value = 0;
         bool ok = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &value) == 0 &&
                   (value |= FS_NOATIME_FL, ioctl(fd, FS_IOC_SETFLAGS, &value) == 0);
         if (fd >= 0) close(fd);
         if (!ok) why = "inode flags can't be set here";
         return ok;
       },
       flags},
  };
  for (const Case& c : cases) {
    SafetyTree tree;
    const fs::path file = tree.data / "a.zor";
    std::string why;
    if (!c.apply(file, why)) {
      SkipCaseUnlessCi(std::string(c.what) + ": " + why);
      continue;
    }
    const std::string before = c.read(file);
    const auto modeBefore = fs::status(file).permissions();
    ProcessResult result = RunProgram(ConverterPath, {"../data"}, tree.work);
    EXPECT_EQ(result.output.find("convert error"), std::string::npos) << c.what << ": " << result.output;
    EXPECT_TRUE(ReadFileBytes(file) == ConvertedForm(tree.source)) << c.what;
    EXPECT_EQ(c.read(file), before) << c.what;
    EXPECT_EQ(fs::status(file).permissions(), modeBefore) << c.what;
    EXPECT_EQ(Leftovers(tree.dir.path), std::vector<std::string>()) << c.what;
  }
}

TEST(ReadOnlyDirectory, AWritableFileConvertsInPlace) {
  // The directory takes no new file, but the file itself may be written:
  // it is overwritten in place, with its copy in the user's state directory,
  // where a run after a kill finds it again, wherever that run starts.
  uid_t user = 0;
  gid_t group = 0;
  if (!RunningAsRoot() || !NobodyIds(user, group)) ZOR_SKIP_UNLESS_CI() << "needs root and the user nobody";
  std::string strace = FindTool("strace");
  auto build = [&](SafetyTree& tree) {
    // The program must be reachable for nobody; the data directory stays root's.
    fs::create_directories(tree.dir.path / "home");
    for (const fs::path& path : {tree.dir.path, tree.work, tree.data / "a.zor", tree.dir.path / "home"})
      ASSERT_EQ(chown(path.c_str(), user, group), 0);
    fs::permissions(tree.data, fs::perms(0755));
  };
  RunOptions asNobody;
  asNobody.userId = static_cast<long>(user);
  asNobody.groupId = static_cast<long>(group);
  auto homeOf = [&](SafetyTree& tree) {
    RunOptions options = asNobody;
    options.environment = {"HOME=" + (tree.dir.path / "home").string()};
    return options;
  };
  {
    SafetyTree tree;
    build(tree);
    asNobody = homeOf(tree);
    ProcessResult probe = RunProgram(ConverterPath, {"-h"}, tree.work, asNobody);
    if (probe.exitCode != 1) ZOR_SKIP_UNLESS_CI() << "nobody can't run the program where it was built";
    ProcessResult result = RunProgram(ConverterPath, {"../data"}, tree.work, asNobody);
    EXPECT_EQ(result.output.rfind("ZorConverter v2.01\nCompressing ../data/a.zor\n\n", 0), 0u) << result.output;
    EXPECT_EQ(result.output.find("convert error"), std::string::npos) << result.output;
    EXPECT_TRUE(ReadFileBytes(tree.data / "a.zor") == ConvertedForm(tree.source));
    EXPECT_EQ(Leftovers(tree.dir.path), std::vector<std::string>());
  }
  if (strace.empty()) ZOR_SKIP_UNLESS_CI() << StraceOrSkipMessage();
  // Killed as it writes the file's body, its version word cleared: the next
  // run from the same place puts the old contents back and converts the file.
  SafetyTree tree;
  build(tree);
  const Bytes converted = ConvertedForm(tree.source);
  SafetyTree traced;
  build(traced);
  const int when = OrdinalOf(TraceRun(strace, traced.dir.path, {"../data"}, traced.work, homeOf(traced)), "pwrite64",
                             "/data/a.zor>");
  ASSERT_GT(when, 0) << "no write into the source in the traced run";
  ProcessResult killed = RunProgram(
      strace, StraceArguments("pwrite64:signal=SIGKILL:when=" + std::to_string(when + 1), {"../data"}), tree.work,
      homeOf(tree));
  EXPECT_NE(LoadU32(ReadFileBytes(tree.data / "a.zor").data()), 2u) << "killed before the overwrite";
  EXPECT_EQ(killed.signal, SIGKILL);
  const fs::path state = tree.dir.path / "home/.local/state/ZorConverter";
  EXPECT_TRUE(HasCopyOfOldContents(state, tree.source)) << "no copy in the state directory";
  EXPECT_EQ((fs::status(state).permissions() & fs::perms::all), fs::perms::owner_all);
  // The next run starts elsewhere: the copy is found all the same.
  ProcessResult again = RunProgram(ConverterPath, {"data"}, tree.dir.path, homeOf(tree));
  EXPECT_EQ(again.output.find("convert error"), std::string::npos) << again.output;
  EXPECT_TRUE(ReadFileBytes(tree.data / "a.zor") == converted);
  EXPECT_EQ(Leftovers(tree.dir.path), std::vector<std::string>());
}

TEST(ConcurrentRuns, TwoRunsOverOneTreeLoseNothing) {
  // Two runs at once over the same tree, from different working
  // directories: every file ends as its old bytes or its whole new form, a
  // run may stop with "source changed" but no other failure, neither removes
  // the other's live files, and a third run finishes the tree.
  std::map<std::string, Bytes> originals;
  for (int i = 0; i < 16; ++i)
    originals[(i % 2 ? "sub/" : "") + std::string("clip") + std::to_string(i) + ".zor"] =
        MovingVersion2(3 + i % 4, 1500 + 100 * i, 70 + static_cast<uint32_t>(i));
  std::map<std::string, Bytes> converted;
  for (const auto& [name, bytes] : originals) converted[name] = ConvertedForm(bytes);
  int stopped = 0;
  for (int round = 0; round < 6; ++round) {
    TempDir dir;
    WriteTree(dir.path / "tree", originals);
    // Some sources with second names: they are overwritten in place.
    for (const char* name : {"clip0.zor", "sub/clip3.zor", "clip8.zor"})
      fs::create_hard_link(dir.path / "tree" / name, dir.path / "tree" / (std::string(name) + ".bak"));
    fs::create_directories(dir.path / "w1");
    fs::create_directories(dir.path / "w2");
    auto start = [](const fs::path& work) {
      return std::async(std::launch::async, [work] { return RunProgram(ConverterPath, {"../tree"}, work); });
    };
    std::future<ProcessResult> first = start(dir.path / "w1");
    std::future<ProcessResult> second = start(dir.path / "w2");
    const ProcessResult results[] = {first.get(), second.get()};
    for (const ProcessResult& result : results) {
      const size_t error = result.output.find("convert error");
      if (error == std::string::npos) continue;
      ++stopped;
      EXPECT_TRUE(EndsWith(result.output, "\nsource changed\n" + std::string(ConvertError))) << result.output;
    }
    for (const auto& [name, bytes] : originals) {
      const Bytes now = ReadFileBytes(dir.path / "tree" / name);
      EXPECT_TRUE(now == bytes || now == converted[name]) << "round " << round << ": " << name << " is damaged";
    }
    ProcessResult third = RunProgram(ConverterPath, {"../tree"}, dir.path / "w1");
    EXPECT_EQ(third.output.find("convert error"), std::string::npos) << third.output;
    for (const auto& [name, bytes] : converted)
      EXPECT_TRUE(ReadFileBytes(dir.path / "tree" / name) == bytes) << "round " << round << ": " << name;
    EXPECT_EQ(Leftovers(dir.path), std::vector<std::string>()) << "round " << round;
  }
  std::cout << "[ runs     ] 12 runs two at a time, " << stopped << " stopped with \"source changed\"\n";
}

}  // namespace
