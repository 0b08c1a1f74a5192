// "temp.zor" faults through the real program: an I/O error on its first
// bytes stops the run, and one that another user could read back what is
// written there (theirs, or writable by others) is never used.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FaultSupport.h"
#include "support/Skip.h"

namespace {

const std::string Banner = "ZorConverter v2.01\n";

// A version-3 file between two version-2 ones: temp.zor is closed after it
// is skipped and opened anew, and read again, for c.zor.
struct ReopenTree : FaultTree {
  Bytes b = ConvertedForm(MovingVersion2(2, 600, 81)), c = MovingVersion2(2, 700, 82), d = MovingVersion2(1, 300, 83);
  ReopenTree() : FaultTree(MovingVersion2(3, 800, 80)) {
    WriteFileBytes(data / "b.zor", b);
    WriteFileBytes(data / "c.zor", c);
    WriteFileBytes(data / "d.zor", d);
  }
};

// The calls on path alone are traced, and counted by the injection: the
// threads that work ahead make calls of their own on the sources.
std::vector<std::string> StraceAt(const std::string& threads, const fs::path& path, const std::string& injection) {
  std::vector<std::string> all = {"-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0",
                                  "-P", path.string()};
  if (!threads.empty()) all.insert(all.end(), {"-E", "ZOR_THREADS=" + threads});
  all.insert(all.end(), {"-e", "inject=" + injection, "--", ConverterPath, "../data"});
  return all;
}

TEST(TemporaryFile, AnIoErrorOnItsFirstBytesIsAFailureToRead) {
  std::string strace = FindTool("strace");
  if (strace.empty()) ZOR_SKIP_UNLESS_CI() << "strace is not installed; the faults at chosen calls need it";
  ReopenTree traced;
  int seen = 0;
  for (const TracedCall& call : TraceRun(strace, traced.dir.path, {"../data"}, traced.work))
    if (call.name == "pread64" && call.line.find("/work/temp.zor>") != std::string::npos) ++seen;
  ASSERT_GE(seen, 2) << "temp.zor is not read again for c.zor";
  // Its second read is c.zor's.
  const int when = 2;
  for (const std::string threads : {"1", ""}) {
    const std::string what = threads.empty() ? "default threads" : threads + " thread";
    ReopenTree tree;
    const ProcessResult result =
        RunProgram(strace, StraceAt(threads, tree.work / "temp.zor", "pread64:error=EIO:when=" + std::to_string(when)),
                   tree.work);
    EXPECT_EQ(result.output, Banner + "Compressing ../data/a.zor\nCompressing ../data/b.zor\nCompressing "
                                      "../data/c.zor\nread fails\n" + ConvertError)
        << what;
    EXPECT_EQ(result.exitCode, 1) << what;
    EXPECT_TRUE(ReadFileBytes(tree.data / "a.zor") == ConvertedForm(tree.source)) << what << ": the file before it";
    EXPECT_TRUE(ReadFileBytes(tree.data / "c.zor") == tree.c) << what;
    EXPECT_TRUE(ReadFileBytes(tree.data / "d.zor") == tree.d) << what << ": a file after the stop was converted";
    EXPECT_EQ(Leftovers(tree.dir.path), std::vector<std::string>()) << what;
  }
}

// The stat of a path, its owner and mode; false where it is missing.
bool OwnerAndMode(const fs::path& path, uid_t& owner, mode_t& mode) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return false;
  owner = info.st_uid;
  mode = info.st_mode & 07777;
  return true;
}

TEST(TemporaryFile, OneThatReachesAnotherUserIsNeverWritten) {
  if (!RunningAsRoot()) ZOR_SKIP_UNLESS_CI() << "another user's temp.zor needs root to make";
  uid_t nobody = 0;
  gid_t nogroup = 0;
  if (!NobodyIds(nobody, nogroup)) ZOR_SKIP_UNLESS_CI() << "no user nobody";
  struct Case {
    const char* what;
    bool theirs;  // chowned to nobody
    mode_t mode;
    Bytes bytes;
    bool used;  // the control: root's own, for no one else to write
    std::string why;
  };
  const Case cases[] = {
      {"nobody's, empty, 0666", true, 0666, Bytes(), false, "owned by another user"},
      {"nobody's, 0600, with bytes", true, 0600, MakeBytes({3, 0, 0, 0, 7}), false, "owned by another user"},
      {"root's, empty, 0666", false, 0666, Bytes(), false, "others may write it"},
      {"root's, empty, 0620", false, 0620, Bytes(), false, "others may write it"},
      {"root's, empty, 0644", false, 0644, Bytes(), true, ""},
  };
  // A clip that converts, then one whose rotation fails: a run that may use
  // temp.zor writes the failing one's partial form there.
  const Bytes good = MovingVersion2(2, 500, 84);
  const Bytes failing = BuildVersion2({"t"}, 2, {Sample(1000, 0, 0, 30000), Sample(-32768, 0, 0, 30000)});
  for (const Case& c : cases) {
    FaultTree tree(good);
    WriteFileBytes(tree.data / "b.zor", failing);
    const fs::path temp = tree.work / "temp.zor";
    WriteFileBytes(temp, c.bytes);
    if (c.theirs) {
      ASSERT_EQ(chown(temp.c_str(), nobody, nogroup), 0) << c.what;
    }
    ASSERT_EQ(chmod(temp.c_str(), c.mode), 0) << c.what;
    // The dry run first: it predicts the same, and writes nothing.
    const ProcessResult scan = RunProgram(ZOR_INSPECT_PATH, {"--scan", "../data"}, tree.work);
    // Standard error into a file beside temp.zor.
    const ProcessResult result =
        RunProgram("/bin/sh", {"-c", "exec \"$0\" ../data 2>stderr.txt", ConverterPath}, tree.work);
    const Bytes error = ReadFileBytes(tree.work / "stderr.txt");
    const std::string errorOutput(error.begin(), error.end());
    const std::string progress = Banner + "Compressing ../data/a.zor\nCompressing ../data/b.zor\n";
    uid_t owner = 0;
    mode_t mode = 0;
    ASSERT_TRUE(OwnerAndMode(temp, owner, mode)) << c.what << ": temp.zor was removed";
    EXPECT_EQ(owner, c.theirs ? nobody : 0u) << c.what;
    EXPECT_EQ(mode, c.mode) << c.what;
    if (c.used) {
      // The control: used, so a failing clip does write into it.
      EXPECT_EQ(result.output, progress + ConvertError) << c.what;
      EXPECT_GT(fs::file_size(temp), 4u) << c.what << ": the control wrote nothing: nothing tested";
      EXPECT_NE(scan.output.find("../data/b.zor: fail"), std::string::npos) << c.what << ": " << scan.output;
      continue;
    }
    EXPECT_EQ(result.output, progress) << c.what << ": every file is skipped in silence";
    EXPECT_EQ(result.exitCode, 1) << c.what;
    EXPECT_NE(errorOutput.find("ZorConverter: temp.zor: not used: " + c.why), std::string::npos)
        << c.what << ": " << errorOutput;
    EXPECT_TRUE(ReadFileBytes(temp) == c.bytes) << c.what << ": written into";
    EXPECT_TRUE(ReadFileBytes(tree.data / "a.zor") == good) << c.what << ": converted without temp.zor";
    EXPECT_TRUE(ReadFileBytes(tree.data / "b.zor") == failing) << c.what;
    EXPECT_EQ(Leftovers(tree.dir.path), std::vector<std::string>()) << c.what;
    for (const char* file : {"../data/a.zor", "../data/b.zor"})
      EXPECT_NE(scan.output.find(std::string(file) + ": skip, temp.zor in the working directory is not used: " + c.why),
                std::string::npos)
          << c.what << ": " << scan.output;
  }
}

}  // namespace
