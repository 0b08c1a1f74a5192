// Another program's edit of a source in each window of its replacement:
// before the exchange that puts a new file in its place, while the copy of
// its old contents is made for an overwrite in place, and during that
// overwrite, with and without a write lease. The program is held at the
// entry of one call (strace's delay) and the test edits the source while it
// stands there; the edit is never lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "FaultSupport.h"
#include "convert/format/Streams.h"
#include "support/Skip.h"

namespace {

using namespace std::chrono_literals;

const std::string SourceChanged = "\nsource changed\n" + std::string(ConvertError);

std::string StraceOrSkipMessage() { return "strace is not installed; the pauses at chosen calls need it"; }

// The fault tests' tree with a clip of a few flushes; with a second name its
// source is overwritten in place, and a held descriptor keeps the program
// from getting a write lease on it.
struct WindowTree : FaultTree {
  int held = -1;
  WindowTree() : FaultTree(MovingVersion2(4, 3000, 61)) {}
  ~WindowTree() {
    if (held >= 0) close(held);
  }
  WindowTree(const WindowTree&) = delete;
  WindowTree& operator=(const WindowTree&) = delete;
  fs::path Source() const { return data / "a.zor"; }
  void SecondName() const { fs::create_hard_link(Source(), data / "second-name"); }
  void Hold() { held = open(Source().c_str(), O_RDWR | O_CLOEXEC); }
};

// The number of the first call of that name on part, among all calls of
// that name, that comes after the first line holding after (from the start
// when empty); 0 when there is none.
int OrdinalAfter(const std::vector<TracedCall>& calls, const std::string& after, const std::string& name,
                 const std::string& part) {
  bool passed = after.empty();
  for (const TracedCall& call : calls) {
    if (passed && call.name == name && call.line.find(part) != std::string::npos) return call.ordinal;
    if (call.line.find(after) != std::string::npos) passed = true;
  }
  return 0;
}

// A run of the converter in work whose call (name:when=N) is held at its
// entry for twelve seconds: long enough that a loaded machine still finds
// it standing there, and makes its edit, before it goes on.
struct PausedRun {
  std::future<ProcessResult> run;
  fs::path work;
  PausedRun(const std::string& strace, const std::string& callAndWhen, const fs::path& workDirectory)
      : work(workDirectory) {
    const std::string injection = callAndWhen + ":delay_enter=12000000";
    run = std::async(std::launch::async,
                     [=] { return RunProgram(strace, StraceArguments(injection, {"../data"}), workDirectory); });
  }
  bool Over() const { return run.wait_for(0s) == std::future_status::ready; }
  // Waits until a thread of the program stands at the call with that number
  // on a descriptor whose path holds mark (WaitForHeldCall). Each test picks a
  // call that the program makes once on that file, so it stands there only
  // while it is held.
  bool WaitForPause(long call, const std::string& mark) const {
    return WaitForHeldCall(work, call, 0, mark, [this] { return Over(); });
  }
};

// The bytes at offset with every bit flipped: an edit that surely changes them.
Bytes FlippedAt(const Bytes& bytes, size_t offset, size_t count) {
  Bytes flipped(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                bytes.begin() + static_cast<std::ptrdiff_t>(offset + count));
  for (uint8_t& byte : flipped) byte = static_cast<uint8_t>(~byte);
  return flipped;
}

Bytes WithBytesAt(Bytes bytes, size_t offset, const Bytes& part) {
  std::copy(part.begin(), part.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  return bytes;
}

bool WriteBytesAt(int fd, size_t offset, const Bytes& part) {
  return pwrite(fd, part.data(), part.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(part.size());
}

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

TEST(EditWindow, ASameSizeEditWithItsTimesPutBackIsSeenBeforeTheExchange) {
  // A one-name source is edited while its new file is flushed, without
  // changing its size, and its access and modification times are put back:
  // only its change time tells. The check before the exchange sees it; the
  // edit stays and the run stops.
  std::string strace = FindTool("strace");
  if (strace.empty()) ZOR_SKIP_UNLESS_CI() << StraceOrSkipMessage();
  struct Case {
    const char* what;
    const char* call;
    long number;
    bool batch;  // a second file, so that the flush is the batch's flush of the file system
  };
  const Case cases[] = {
      {"the flush of the only new file", "fsync", SYS_fsync, false},
      {"the batch's flush of two new files", "syncfs", SYS_syncfs, true},
  };
  const std::string onNewFile = "/data/.ZorConverter-new-";
  const Bytes b = MovingVersion2(3, 2000, 72);
  const Bytes convertedB = ConvertedForm(b);
  for (const Case& c : cases) {
    auto build = [&](WindowTree& tree) {
      if (c.batch) WriteFileBytes(tree.data / "b.zor", b);
    };
    WindowTree traced;
    build(traced);
    const int when = OrdinalAfter(TraceRun(strace, traced.dir.path, {"../data"}, traced.work), "", c.call, onNewFile);
    ASSERT_GT(when, 0) << c.what << ": no such call in the traced run";
    WindowTree tree;
    build(tree);
    PausedRun run(strace, std::string(c.call) + ":when=" + std::to_string(when), tree.work);
    ASSERT_TRUE(run.WaitForPause(c.number, onNewFile)) << c.what << ": the program was not held there";
    const size_t middle = tree.source.size() / 2;
    const Bytes edit = FlippedAt(tree.source, middle, 8);
    struct stat before, after;
    ASSERT_EQ(stat(tree.Source().c_str(), &before), 0);
    int fd = open(tree.Source().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(WriteBytesAt(fd, middle, edit));
    close(fd);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, tree.Source().c_str(), times, 0), 0);
    ASSERT_EQ(stat(tree.Source().c_str(), &after), 0);
    ASSERT_FALSE(run.Over()) << c.what << ": the edit came after the run";
    // Only the change time differs from what the program read.
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_TRUE(SameTime(after.st_mtim, before.st_mtim)) << c.what;
    ASSERT_FALSE(SameTime(after.st_ctim, before.st_ctim)) << c.what;
    const ProcessResult result = run.run.get();
    EXPECT_TRUE(EndsWith(result.output, SourceChanged)) << c.what << ": " << result.output;
    EXPECT_TRUE(ReadFileBytes(tree.Source()) == WithBytesAt(tree.source, middle, edit))
        << c.what << ": the edit was lost";
    if (c.batch) {
      const Bytes nowB = ReadFileBytes(tree.data / "b.zor");
      EXPECT_TRUE(nowB == b || nowB == convertedB) << c.what << ": b.zor is damaged";
    }
    EXPECT_EQ(Leftovers(tree.dir.path), std::vector<std::string>()) << c.what;
  }
}

TEST(EditWindow, AnOverwriteThatNoLeaseProtectsIsNotMadeAndTheEditStays) {
  // A source with a second name must be overwritten in place. The test holds
  // it open, so that no lease keeps other writers out, and writes into it
  // while the program stands at its attempt to take one. Without the lease
  // an edit under the clearing write, the contents or the new length would be
  // lost unseen: nothing is written, no copy is made, the file is passed over
  // with a reason line and the walk goes on.
  std::string strace = FindTool("strace");
  if (strace.empty()) ZOR_SKIP_UNLESS_CI() << StraceOrSkipMessage();
  const std::string onSource = "/data/a.zor>";
  WindowTree traced;
  traced.SecondName();
  traced.Hold();
  const int when = OrdinalAfter(TraceRun(strace, traced.dir.path, {"../data"}, traced.work), "", "fcntl", "F_SETLEASE");
  ASSERT_GT(when, 0) << "no lease asked for in the traced run";
  WindowTree tree;
  tree.SecondName();
  tree.Hold();
  ASSERT_GE(tree.held, 0);
  WriteFileBytes(tree.data / "b.zor", MovingVersion2(2, 300, 62));
  PausedRun run(strace, "fcntl:when=" + std::to_string(when), tree.work);
  ASSERT_TRUE(run.WaitForPause(SYS_fcntl, onSource)) << "the program was not held at the lease";
  const size_t middle = tree.source.size() / 2;
  const Bytes edit = FlippedAt(tree.source, middle, 8);
  EXPECT_TRUE(WriteBytesAt(tree.held, middle, edit));
  ASSERT_FALSE(run.Over()) << "the edit came after the run";
  const ProcessResult result = run.run.get();
  EXPECT_NE(result.output.find("Compressing ../data/a.zor\nnot overwritten in place: no write lease\nCompressing "
                               "../data/b.zor\n"),
            std::string::npos)
      << result.output;
  EXPECT_EQ(result.output.find(ConvertError), std::string::npos) << result.output;
  const Bytes edited = WithBytesAt(tree.source, middle, edit);
  EXPECT_TRUE(ReadFileBytes(tree.Source()) == edited) << "the edit was lost";
  EXPECT_TRUE(ReadFileBytes(tree.data / "second-name") == edited) << "the second name differs";
  EXPECT_EQ(ReadFileBytes(tree.data / "b.zor").at(0), 3) << "the walk did not go on";
  EXPECT_EQ(Leftovers(tree.dir.path), std::vector<std::string>());
}

// Whether this file system gives a write lease on a file that nobody else has open.
bool LeasesGiven(const fs::path& directory) {
  const fs::path probe = directory / "lease-probe";
  WriteFileBytes(probe, MakeBytes({1}));
  int fd = open(probe.c_str(), O_RDWR | O_CLOEXEC);
  const bool given = fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
  if (given) fcntl(fd, F_SETLEASE, F_UNLCK);
  if (fd >= 0) close(fd);
  fs::remove(probe);
  return given;
}

TEST(EditWindow, ALeasedOverwriteHoldsAnotherProgramsOpenUntilItIsOver) {
  // Nobody else has the source open, so the program leases it. Another
  // program opens it for writing while the overwrite stands just before
  // the file's length is set: its open waits for the overwrite to end, and
  // its edit lands on the finished new contents.
  std::string strace = FindTool("strace");
  if (strace.empty()) ZOR_SKIP_UNLESS_CI() << StraceOrSkipMessage();
  WindowTree tree;
  if (!LeasesGiven(tree.dir.path)) ZOR_SKIP_UNLESS_CI() << "this file system gives no write leases";
  const std::string onSource = "/data/a.zor>";
  WindowTree traced;
  traced.SecondName();
  const int when = OrdinalAfter(TraceRun(strace, traced.dir.path, {"../data"}, traced.work), "", "ftruncate", onSource);
  ASSERT_GT(when, 0) << "no cut of the source in the traced run";
  tree.SecondName();
  const Bytes converted = ConvertedForm(tree.source);
  const size_t offset = 100;
  ASSERT_GT(converted.size(), offset + 8);
  const Bytes marker = FlippedAt(converted, offset, 8);
  PausedRun run(strace, "ftruncate:when=" + std::to_string(when), tree.work);
  // Nothing here may open the source while the run goes on: that would break the lease.
  ASSERT_TRUE(run.WaitForPause(SYS_ftruncate, onSource)) << "the program was not held at the cut";
  ASSERT_FALSE(run.Over());
  struct Edit {
    bool duringRun = false, opened = false, written = false;
    uint32_t version = 0;  // the version word that the edit found
  };
  const fs::path source = tree.Source();
  std::future<Edit> edit = std::async(std::launch::async, [&] {
    Edit seen;
    seen.duringRun = ConverterIn(tree.work) != 0;
    int fd = open(source.c_str(), O_RDWR | O_CLOEXEC);  // waits while the lease holds
    if (fd < 0) return seen;
    seen.opened = true;
    uint8_t head[4] = {0, 0, 0, 0};
    if (pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head)) seen.version = LoadU32(head);
    seen.written = WriteBytesAt(fd, offset, marker);
    close(fd);
    return seen;
  });
  const ProcessResult result = run.run.get();
  const Edit seen = edit.get();
  EXPECT_EQ(result.output.find("convert error"), std::string::npos) << result.output;
  ASSERT_TRUE(seen.duringRun) << "the open came after the run: nothing tested";
  ASSERT_TRUE(seen.opened);
  EXPECT_TRUE(seen.written);
  EXPECT_EQ(seen.version, 3u) << "the other program's open came in during the overwrite";
  EXPECT_TRUE(ReadFileBytes(source) == WithBytesAt(converted, offset, marker))
      << "the source is not the new contents with the marker on them";
  EXPECT_TRUE(ReadFileBytes(tree.data / "second-name") == ReadFileBytes(source));
  EXPECT_EQ(Leftovers(tree.dir.path), std::vector<std::string>());
}

}  // namespace
