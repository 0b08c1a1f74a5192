// Every failure, and every file passed over for a reason the user can act
// on, says on standard error what failed, on which file, and the system's
// reason ("ZorConverter: PATH: what failed: reason"), while standard output
// stays the program's fixed lines byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "FaultSupport.h"
#include "support/Skip.h"

namespace {

const std::string Banner = "ZorConverter v2.01\n";

// A last line with or without its newline gives the same result, and empty text gives an empty
// list, so callers assert that there are lines before they look at the first.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whole lines are compared, so a line that only contains the expected text doesn't count.
size_t CountOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Each expected line once, in this order, among the lines of standard error.
void ExpectLinesInOrder(const std::string& errors, const std::vector<std::string>& expected, const std::string& what) {
  // Two checks are made for each expected line: its count over all of standard error, which
  // catches a repeat anywhere, and its place after the line before it. Other lines may stand
  // between them.
  const std::vector<std::string> lines = Lines(errors);
  auto at = lines.begin();
  for (const std::string& line : expected) {
    EXPECT_EQ(CountOf(lines, line), 1u) << what << ": \"" << line << "\" in:\n" << errors;
    // The search starts at the last match itself, not after it. The count of one above is what
    // rejects a line that is expected once but told twice.
    auto found = std::find(at, lines.end(), line);
    EXPECT_TRUE(found != lines.end()) << what << ": \"" << line << "\" out of order in:\n" << errors;
    // After a miss the position stays, so the lines that follow are still checked against the last
    // one found.
    if (found != lines.end()) at = found;
  }
}

// The expected reason comes from the C library's own text for the error number, so the tests don't
// fix the wording of one platform.
std::string Reason(int error) { return std::strerror(error); }

constexpr size_t Page = 4096;
// Rounds up to whole pages: 1 and 4096 both give 4096, 4097 gives 8192, and 0 stays 0.
size_t Pages(size_t bytes) { return (bytes + Page - 1) / Page * Page; }

TEST(StandardError, AFullDiskSaysWhatFailedAndTheSystemsReason) {
  const Bytes source = MovingVersion2(12, 10000, 7);
  // The room on the disk is worked out from the real converted size, so the cases still fail at
  // the same step if the clip or the format changes size.
  const size_t converted = ConvertedForm(source).size();
  const std::string copyFails = "ZorConverter: ../disk/a.zor: copy fails: ";
  struct Case {
    const char* what;
    size_t room;       // of the small disk, beyond the source
    bool secondName;   // overwritten in place, after a copy of its old contents is made beside it
    // The full lines expected besides the "copy fails" line, which is checked on its own as the
    // first.
    std::vector<std::string> told;
  };
  // The source has 12 tracks of 10000 frames at 14 bytes a sample, a little over 1,680,000 bytes.
  // The first case leaves room for about half the converted form, so the new file runs out. The
  // second leaves room for all of it and only about 840,000 bytes more, too little for the old
  // contents as well.
  const Case cases[] = {
      {"no room for the new file beside the source", Pages(converted / 2), false,
       {"ZorConverter: ../disk/a.zor: cannot write the new file beside it: " + Reason(ENOSPC),
        "ZorConverter: temp.zor: holds the file's whole converted form"}},
      {"no room for the copy of a hard-linked source's old contents", Pages(converted) + Pages(source.size() / 2), true,
       {"ZorConverter: ../disk/a.zor: cannot make a copy of its old contents beside it: " + Reason(ENOSPC),
        "ZorConverter: temp.zor: holds the file's whole converted form"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The source's own pages are added to the case's room, so writing the source fits and the
    // shortage comes during the run. Declared after dir, the disk is destroyed before the
    // directory that holds it.
    SmallDisk disk(dir.path / "disk", Pages(source.size()) + c.room);
    if (!disk.mounted) ZOR_SKIP_UNLESS_CI() << "no small disk for this test: " << disk.why;
    // The working directory lies outside the small disk, so temp.zor can still take the whole
    // converted form when the disk is full.
    fs::create_directories(dir.path / "work");
    WriteFileBytes(disk.path / "a.zor", source);
    if (c.secondName) fs::create_hard_link(disk.path / "a.zor", disk.path / "other-name");
    RunOptions options;
    options.captureErrors = true;
    const ProcessResult result = RunProgram(ConverterPath, {"../disk"}, dir.path / "work", options);
    // Both cases print the same standard output; only standard error tells them apart.
    EXPECT_EQ(result.output, Banner + "Compressing ../disk/a.zor\ncopy fails" + ConvertError) << c.what;
    const std::vector<std::string> lines = Lines(result.errors);
    // This must be an ASSERT: the next check reads lines[0], which an empty list doesn't have.
    ASSERT_FALSE(lines.empty()) << c.what;
    // rfind with position 0 looks only at the start of the line, so this is a test for a prefix;
    // the rest of the line is left open.
    EXPECT_EQ(lines[0].rfind(copyFails, 0), 0u) << c.what << ": the stop comes first: " << result.errors;
    ExpectLinesInOrder(result.errors, c.told, c.what);
    EXPECT_TRUE(ReadFileBytes(disk.path / "a.zor") == source) << c.what;
  }
}

TEST(StandardError, AWriteThatFailsBesideTheSourceAndInTempZorSaysBoth) {
  // A file size limit fails the new file's write and then temp.zor's: two faults, one line each.
  const Bytes source = MovingVersion2(12, 10000, 7);
  FaultTree tree(source);
  RunOptions options;
  // The limit holds for each file by itself, not for their sum, so the new file and temp.zor both
  // meet it and both give EFBIG. The source is larger than the limit already, but only writing
  // past the limit fails, not reading.
  options.fileSizeLimit = 100000;
  options.captureErrors = true;
  const ProcessResult result = RunProgram(ConverterPath, {"../data"}, tree.work, options);
  EXPECT_EQ(result.output, Banner + "Compressing ../data/a.zor\nwrite fails\n" + ConvertError);
  const std::vector<std::string> lines = Lines(result.errors);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("ZorConverter: ../data/a.zor: write fails: ", 0), 0u) << result.errors;
  ExpectLinesInOrder(result.errors,
                     {"ZorConverter: ../data/a.zor: cannot write the new file beside it: " + Reason(EFBIG),
                      "ZorConverter: temp.zor: cannot write it: " + Reason(EFBIG),
                      "ZorConverter: temp.zor: holds what its conversion wrote before it failed"},
                     "a file size limit");
}

// A tree for runs as the user nobody: the program's own working directory
// and home are nobody's, the data directory and what is in it root's unless
// a case gives them away.
struct NobodyTree {
  // Declared before the paths because members are initialized in the order of declaration, and the
  // paths are built from dir.path.
  TempDir dir;
  fs::path work, data, home;
  NobodyTree() : work(dir.path / "work"), data(dir.path / "data"), home(dir.path / "home") {
    fs::create_directories(work);
    fs::create_directories(data);
    fs::create_directories(home);
  }
};

TEST(StandardError, APermissionProblemSaysWhatFailedAndTheSystemsReason) {
  uid_t nobody = 0;
  gid_t nogroup = 0;
  // Root is needed to give files away and to run the program as another user. NobodyIds fills in
  // both ids, which the code below relies on.
  if (!RunningAsRoot() || !NobodyIds(nobody, nogroup)) ZOR_SKIP_UNLESS_CI() << "needs root and the user nobody";
  const Bytes source = MovingVersion2(2, 600, 31);
  auto give = [&](const fs::path& path) { ASSERT_EQ(chown(path.c_str(), nobody, nogroup), 0) << path; };
  const std::string denied = Reason(EACCES);
  struct Case {
    const char* what;
    // Called after the common setup, so a case can override the owners and modes set there.
    std::function<void(NobodyTree&)> build;
    std::string output;  // after the banner
    std::vector<std::string> told;
  };
  // In the first three cases nobody can list the data directory but not create files in it, which
  // leaves only overwriting in place. The mode of a.zor then decides how far the program gets:
  // 0600 stops the open for reading, 0644 the open for writing, and 0666 allows both but not the
  // lease, which the system grants only to the file's owner or a privileged process.
  const Case cases[] = {
      {"a file that nobody may not write, in a directory that takes no new file",
       [&](NobodyTree& tree) { ASSERT_EQ(chmod((tree.data / "a.zor").c_str(), 0644), 0); },
       "Compressing ../data/a.zor\ncopy fails" + std::string(ConvertError),
       {"ZorConverter: ../data/a.zor: cannot open it for writing, to overwrite it in place (its directory takes no "
        "new file): " + denied}},
      {"a file that nobody may write but does not own: no write lease",
       [&](NobodyTree& tree) { ASSERT_EQ(chmod((tree.data / "a.zor").c_str(), 0666), 0); },
       "Compressing ../data/a.zor\nnot overwritten in place: no write lease\n",
       {"ZorConverter: ../data/a.zor: cannot take a write lease on it, to overwrite it in place (its directory takes "
        "no new file): " + denied + "; it is left as it is: close the program that has it open, or run as its owner"}},
      {"a file that nobody may not read",
       [&](NobodyTree& tree) { ASSERT_EQ(chmod((tree.data / "a.zor").c_str(), 0600), 0); },
       "Compressing ../data/a.zor\n",
       {"ZorConverter: ../data/a.zor: cannot open it: " + denied + "; it is passed over"}},
      {"a directory that nobody may not open",
       [&](NobodyTree& tree) {
         // The only file left at the top is closed.zor, next to a directory closed, so one run
         // meets both an unreadable file and an unreadable directory.
         fs::rename(tree.data / "a.zor", tree.data / "closed.zor");
         fs::create_directories(tree.data / "closed");
         // A good clip inside the closed directory: if the program got in, standard output would
         // name it.
         WriteFileBytes(tree.data / "closed" / "b.zor", source);
         ASSERT_EQ(chmod((tree.data / "closed").c_str(), 0700), 0);
         ASSERT_EQ(chmod((tree.data / "closed.zor").c_str(), 0600), 0);
       },
       "Compressing ../data/closed.zor\n",
       {"ZorConverter: ../data/closed.zor: cannot open it: " + denied + "; it is passed over",
        "ZorConverter: ../data/closed/: cannot open the directory: " + denied + "; its files are passed over"}},
      {"a working directory that nobody may not write: told once for both files",
       [&](NobodyTree& tree) {
         // The common setup gave the working directory to nobody; this takes it back, and 0755
         // then lets nobody enter it but not make temp.zor there.
         ASSERT_EQ(chown(tree.work.c_str(), 0, 0), 0);
         ASSERT_EQ(chmod(tree.work.c_str(), 0755), 0);
         // With a second file, a message told for each file would appear twice and fail the count
         // of one.
         WriteFileBytes(tree.data / "b.zor", source);
         // The files and their directory become nobody's, so the working directory is the only
         // thing left that can refuse.
         for (const char* name : {"a.zor", "b.zor"}) give(tree.data / name);
         give(tree.data);
       },
       "Compressing ../data/a.zor\nCompressing ../data/b.zor\n",
       {"ZorConverter: temp.zor: cannot make it in the working directory: " + denied +
        "; every file is skipped: run from a directory you may write"}},
  };
  for (const Case& c : cases) {
    NobodyTree tree;
    WriteFileBytes(tree.data / "a.zor", source);
    // The program must be reachable for nobody; the data directory stays root's.
    for (const fs::path& path : {tree.dir.path, tree.work, tree.home}) give(path);
    // Set outright, so that the umask of whoever runs the tests doesn't change what nobody may do
    // here.
    ASSERT_EQ(chmod(tree.data.c_str(), 0755), 0);
    c.build(tree);
    RunOptions asNobody;
    asNobody.userId = static_cast<long>(nobody);
    asNobody.groupId = static_cast<long>(nogroup);
    asNobody.environment = {"HOME=" + tree.home.string()};
    asNobody.captureErrors = true;
    // A probe: the program's exit status for -h is 1, so any other status means that nobody could
    // not start it, and the case would test nothing.
    if (RunProgram(ConverterPath, {"-h"}, tree.dir.path, asNobody).exitCode != 1)
      ZOR_SKIP_UNLESS_CI() << "nobody can't run the program where it was built";
    // Read as root, so the snapshot also holds the files that nobody can't open.
    const std::map<std::string, Bytes> before = ReadTree(tree.data);
    const ProcessResult result = RunProgram(ConverterPath, {"../data"}, tree.work, asNobody);
    EXPECT_EQ(result.output, Banner + c.output) << c.what;
    EXPECT_EQ(result.exitCode, 1) << c.what;
    ExpectLinesInOrder(result.errors, c.told, c.what);
    // Each case converts nothing.
    EXPECT_TRUE(ReadTree(tree.data) == before) << c.what;
    // The whole tree is searched, the working directory and home included, not just the data.
    EXPECT_EQ(Leftovers(tree.dir.path), std::vector<std::string>()) << c.what;
  }
}

TEST(StandardError, AClearedFileSaysWhichCopyWasRefusedAndWhy) {
  // A file whose version word reads 0, beside a copy that this program can't
  // show it made, or with none: passed over, and standard error says which.
  TempDir dir;
  const fs::path data = dir.path / "d";
  fs::create_directories(data);
  // A version word of 0, then one track with a name of one byte, 'A', and one byte more.
  const Bytes cleared = MakeBytes({0, 0, 0, 0, 1, 0, 1, 0, 'A', 0xEE});
  struct Case {
    const char* name;
    const char* copyBytes;  // null: no copy
    mode_t mode;
    bool secondName;
    const char* why;
  };
  // The three copies have the same bad contents. The last two must still be refused for their mode
  // or their second name, so those reasons have to win over the one about the record.
  const Case cases[] = {
      {"a.zor", nullptr, 0, false, nullptr},
      {"b.zor", "not a copy", 0600, false, "its record is missing, cut short or altered, or not marked with your run key"},
      {"c.zor", "not a copy", 0644, false, "its mode is not owner-only (0600)"},
      {"e.zor", "not a copy", 0600, true, "it has other names (hard links)"},
  };
  std::map<std::string, std::string> copies;
  for (const Case& c : cases) {
    WriteFileBytes(data / c.name, cleared);
    if (!c.copyBytes) continue;
    struct stat info;
    // The copy's name carries the source's device and inode numbers, so the source must exist
    // first and must not be replaced afterwards.
    ASSERT_EQ(stat((data / c.name).c_str(), &info), 0);
    // The longest name takes 58 characters: 18 before the numbers, two numbers of up to 16 hex
    // digits, the dash between them and 7 at the end.
    char name[96];
    std::snprintf(name, sizeof name, ".ZorConverter-old-%llx-%llx-AbCdEf", static_cast<unsigned long long>(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino));
    WriteFileBytes(data / name, Bytes(c.copyBytes, c.copyBytes + std::strlen(c.copyBytes)));
    ASSERT_EQ(chmod((data / name).c_str(), c.mode), 0);
    // The second name is put outside d, so the link count rises to 2 without giving the walk
    // another file to meet.
    if (c.secondName) fs::create_hard_link(data / name, dir.path / "second-name");
    copies[c.name] = name;
  }
  RunOptions options;
  options.captureErrors = true;
  const ProcessResult result = RunProgram(ConverterPath, {"d"}, dir.path, options);
  // The cases are listed in name order, which is the order in which the run must name the files.
  std::string expected = Banner;
  for (const Case& c : cases)
    expected += std::string("Compressing d/") + c.name + (c.copyBytes ? "\ncopy of old contents refused\n"
                                                                        : "\ncopy of old contents missing\n");
  EXPECT_EQ(result.output, expected);
  const std::vector<std::string> lines = Lines(result.errors);
  for (const Case& c : cases) {
    const std::string start = std::string("ZorConverter: d/") + c.name + ": copy of old contents " +
                              (c.copyBytes ? "refused: " + copies[c.name] + " beside it: " + c.why : "missing: ");
    size_t found = 0;
    for (const std::string& line : lines) found += line.rfind(start, 0) == 0 ? 1 : 0;
    EXPECT_EQ(found, 1u) << c.name << ": \"" << start << "\" in:\n" << result.errors;
    EXPECT_TRUE(ReadFileBytes(data / c.name) == cleared) << c.name;
  }
}

TEST(StandardError, AWantOfHandlesIsToldOnceAndAtTheStop) {
  // At a low limit on open files, the run waits for its own files to go in
  // place and tries again, once said; where that fails too, it stops with
  // the system's reason.
  const std::map<std::string, Bytes> files = HandleTree();
  TempDir dir;
  WriteTree(dir.path, files);
  RunOptions few;
  // The limit counts standard input, output and error too, so six descriptors are left for the
  // run's own files.
  few.openFileLimit = 9;
  // One thread, so that the number of files open at once doesn't depend on how threads are
  // scheduled.
  few.environment = {"ZOR_THREADS=1"};
  few.captureErrors = true;
  const ProcessResult result = RunProgram(ConverterPath, {"tree"}, dir.path, few);
  ASSERT_TRUE(EndsWith(result.output, "read fails\n" + std::string(ConvertError))) << result.output;
  const std::string handles = ": " + Reason(EMFILE);
  // This line goes on after the system's reason, while the stop's line ends with it. No line can
  // therefore be counted as both below.
  const std::string once = handles + "; no file handle left: the converted files that wait go in place first, and it "
                                     "is tried again (told once)";
  size_t told = 0, atStop = 0;
  for (const std::string& line : Lines(result.errors)) {
    told += EndsWith(line, once) ? 1 : 0;
    atStop += EndsWith(line, handles) && line.rfind("ZorConverter: tree/", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(told, 1u) << result.errors;
  EXPECT_EQ(atStop, 1u) << "the stop's own line, with the system's reason: " << result.errors;
}

}  // namespace
