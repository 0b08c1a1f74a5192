// Links and odd entries in the walked tree: each name ends up with the
// contents it should have, and nothing of this program's is left beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FaultSupport.h"
#include "support/Skip.h"

namespace {

// Builds small trees with symbolic links, hard links, a foreign "temp.zor", unusual modes or
// owners, runs the converter on them, and compares names, inodes, modes and bytes with what they
// were before. SmallSource makes the version 2 input, with the seed telling the files of a test
// apart, and ConvertedForm gives the bytes expected after a run. Most tests pass the result to
// ExpectCompleted first and look at the disk afterwards. Tests that need permissions to be
// enforced run the program as nobody through NobodyTree, and are skipped where that can't be set
// up.
Bytes SmallSource(uint32_t seed) { return MovingVersion2(2, 900, seed); }

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The exit code is 1 for a run that went well too, so it can't tell success from failure; the
// printed text has to.
void ExpectCompleted(const ProcessResult& result) {
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.output.find("convert error"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("copy fails"), std::string::npos) << result.output;
}

TEST(Links, SymbolicLinkToAFileStaysALinkAndItsTargetIsConverted) {
  TempDir dir;
  fs::create_directories(dir.path / "tree");
  fs::create_directories(dir.path / "elsewhere");
  const Bytes source = SmallSource(1);
  WriteFileBytes(dir.path / "elsewhere" / "real.zor", source);
  // The link's text is resolved from the directory that holds the link, "tree", not from the
  // working directory.
  fs::create_symlink("../elsewhere/real.zor", dir.path / "tree" / "link.zor");
  ProcessResult result = RunProgram(ConverterPath, {"tree"}, dir.path);
  ExpectCompleted(result);
  EXPECT_NE(result.output.find("Compressing tree/link.zor\n"), std::string::npos);
  EXPECT_TRUE(fs::is_symlink(dir.path / "tree" / "link.zor"));
  // The link's text must be unchanged as well: a link made anew with another path to the same file
  // would pass the check above.
  EXPECT_EQ(fs::read_symlink(dir.path / "tree" / "link.zor"), fs::path("../elsewhere/real.zor"));
  EXPECT_TRUE(ReadFileBytes(dir.path / "elsewhere" / "real.zor") == ConvertedForm(source));
  EXPECT_EQ(Leftovers(dir.path), std::vector<std::string>());
}

TEST(Links, SymbolicLinkToADirectoryIsWalked) {
  TempDir dir;
  fs::create_directories(dir.path / "tree");
  fs::create_directories(dir.path / "elsewhere" / "clips");
  const Bytes source = SmallSource(2);
  WriteFileBytes(dir.path / "elsewhere" / "clips" / "c.zor", source);
  fs::create_directory_symlink("../elsewhere/clips", dir.path / "tree" / "linked");
  ProcessResult result = RunProgram(ConverterPath, {"tree"}, dir.path);
  ExpectCompleted(result);
  // The printed path goes through the link's name, not through the directory it leads to.
  EXPECT_NE(result.output.find("Compressing tree/linked/c.zor\n"), std::string::npos) << result.output;
  EXPECT_TRUE(fs::is_symlink(dir.path / "tree" / "linked"));
  EXPECT_TRUE(ReadFileBytes(dir.path / "elsewhere" / "clips" / "c.zor") == ConvertedForm(source));
  EXPECT_EQ(Leftovers(dir.path), std::vector<std::string>());
}

TEST(Links, DirectoryLinksThatLoopEndAndEachFileIsConvertedOnce) {
  TempDir dir;
  fs::create_directories(dir.path / "tree" / "sub");
  const Bytes a = SmallSource(3), b = SmallSource(4);
  WriteFileBytes(dir.path / "tree" / "a.zor", a);
  WriteFileBytes(dir.path / "tree" / "sub" / "b.zor", b);
  fs::create_directory_symlink("..", dir.path / "tree" / "sub" / "up");  // to its parent
  fs::create_directory_symlink(".", dir.path / "tree" / "self");         // to itself
  ProcessResult result = RunProgram(ConverterPath, {"tree"}, dir.path);
  ExpectCompleted(result);
  // The newline ties the match to the end of a printed path, whatever comes before it. A second
  // visit through the link "self" would print "tree/self/a.zor" and make the count 2.
  EXPECT_EQ(CountOf(result.output, "a.zor\n"), 1u) << result.output;
  EXPECT_EQ(CountOf(result.output, "b.zor\n"), 1u) << result.output;
  EXPECT_TRUE(ReadFileBytes(dir.path / "tree" / "a.zor") == ConvertedForm(a));
  EXPECT_TRUE(ReadFileBytes(dir.path / "tree" / "sub" / "b.zor") == ConvertedForm(b));
}

TEST(Links, HardLinksAllSeeTheNewContentsAndStayLinked) {
  TempDir dir;
  fs::create_directories(dir.path / "tree" / "sub");
  fs::create_directories(dir.path / "elsewhere");
  const Bytes source = SmallSource(5);
  WriteFileBytes(dir.path / "tree" / "a.zor", source);
  fs::create_hard_link(dir.path / "tree" / "a.zor", dir.path / "tree" / "sub" / "b.zor");
  // This name lies outside the walked tree, so it gets the new contents only if the shared file
  // itself is written.
  fs::create_hard_link(dir.path / "tree" / "a.zor", dir.path / "elsewhere" / "kept");
  struct stat before;
  ASSERT_EQ(stat((dir.path / "tree" / "a.zor").c_str(), &before), 0);
  ProcessResult result = RunProgram(ConverterPath, {"tree"}, dir.path);
  ExpectCompleted(result);
  for (const char* name : {"tree/a.zor", "tree/sub/b.zor", "elsewhere/kept"}) {
    struct stat after;
    ASSERT_EQ(stat((dir.path / name).c_str(), &after), 0) << name;
    // A new file renamed over one name would have another inode and leave the other names with the
    // old contents.
    EXPECT_EQ(after.st_ino, before.st_ino) << name << " is no longer the same file";
    EXPECT_EQ(after.st_nlink, 3u) << name;
    EXPECT_TRUE(ReadFileBytes(dir.path / name) == ConvertedForm(source)) << name;
  }
  EXPECT_EQ(Leftovers(dir.path), std::vector<std::string>());
}

TEST(Links, DanglingLinkIsSkipped) {
  TempDir dir;
  fs::create_directories(dir.path / "tree");
  fs::create_symlink("missing.zor", dir.path / "tree" / "gone.zor");
  ProcessResult result = RunProgram(ConverterPath, {"tree"}, dir.path);
  ExpectCompleted(result);
  // The whole output is compared, so a message about the missing target would fail the test.
  EXPECT_EQ(result.output, "ZorConverter v2.01\nCompressing tree/gone.zor\n");
  EXPECT_TRUE(fs::is_symlink(dir.path / "tree" / "gone.zor"));
  // Opening the link with permission to create would make the target appear here.
  EXPECT_FALSE(fs::exists(dir.path / "tree" / "missing.zor"));
}

// A "temp.zor" in the current directory that is not this program's own file:
// nothing is written into it, and the files that would need it are skipped.
TEST(OddEntries, TempZorThatIsNotThisProgramsOwnIsNeverEmptied) {
  enum class Kind { DataFile, LinkToData, HardLinkToData };
  // The run gets no arguments and walks its working directory, so "temp.zor" is both an entry of
  // the tree and the name the program wants for its own file.
  for (Kind kind : {Kind::DataFile, Kind::LinkToData, Kind::HardLinkToData}) {
    TempDir dir;
    const Bytes a = SmallSource(6), other = SmallSource(7);
    fs::create_directories(dir.path / "elsewhere");
    WriteFileBytes(dir.path / "a.zor", a);
    fs::path kept;
    if (kind == Kind::DataFile) {
      kept = dir.path / "temp.zor";
      WriteFileBytes(kept, other);
    } else {
      kept = dir.path / "elsewhere" / "data.zor";
      WriteFileBytes(kept, ConvertedForm(other));  // a converted file: no version test can protect it
      if (kind == Kind::LinkToData) fs::create_symlink(kept, dir.path / "temp.zor");
      if (kind == Kind::HardLinkToData) fs::create_hard_link(kept, dir.path / "temp.zor");
    }
    // Read back from disk because the cases differ: the data file holds version 2 bytes, the two
    // linked files hold converted ones.
    const Bytes keptBytes = ReadFileBytes(kept);
    ProcessResult result = RunProgram(ConverterPath, {}, dir.path);
    std::string what = "case " + std::to_string(static_cast<int>(kind));
    ExpectCompleted(result);
    EXPECT_NE(result.output.find("Compressing a.zor\n"), std::string::npos) << what;
    EXPECT_NE(result.output.find("Compressing temp.zor\n"), std::string::npos) << what;
    EXPECT_TRUE(ReadFileBytes(kept) == keptBytes) << what << ": the file behind temp.zor changed";
    EXPECT_TRUE(fs::exists(dir.path / "temp.zor")) << what;
    // The skip is no error: ExpectCompleted has passed, yet a.zor must still hold its old bytes.
    EXPECT_TRUE(ReadFileBytes(dir.path / "a.zor") == a) << what << ": converted without a temp.zor of its own";
    EXPECT_EQ(Leftovers(dir.path), std::vector<std::string>()) << what;
  }
}

TEST(OddEntries, TempZorLeftFromAnEarlierRunIsReused) {
  TempDir dir;
  const Bytes a = SmallSource(8);
  WriteFileBytes(dir.path / "a.zor", a);
  // Unlike the data file of the test above, these five bytes don't keep the program from using the
  // name: a.zor converts and the file is gone at the end.
  WriteFileBytes(dir.path / "temp.zor", MakeBytes({3, 0, 0, 0, 1}));  // what a failed run leaves
  ProcessResult result = RunProgram(ConverterPath, {}, dir.path);
  ExpectCompleted(result);
  EXPECT_TRUE(ReadFileBytes(dir.path / "a.zor") == ConvertedForm(a));
  EXPECT_FALSE(fs::exists(dir.path / "temp.zor"));
}

TEST(OddEntries, PermissionBitsAreKept) {
  struct Case {
    mode_t mode;
    bool asNobody;  // owned by another user; needs root
  };
  // 0444 shows that a source without write permission is still converted, and 02750 adds the
  // set-group-ID bit, which is easily lost when the owner changes.
  for (Case c : {Case{0640, false}, Case{0600, false}, Case{0444, false}, Case{0640, true}, Case{02750, true}}) {
    // The mode appears in decimal in messages: 0640 reads as 416 and 02750 as 1512.
    std::string what = "mode " + std::to_string(c.mode) + (c.asNobody ? " owned by nobody" : "");
    uid_t user = 0;
    gid_t group = 0;
    if (c.asNobody && (!RunningAsRoot() || !NobodyIds(user, group))) {
      SkipCaseUnlessCi(what + ": needs root and the user nobody");
      // Only this case is dropped; the ones that need no other owner still run.
      continue;
    }
    TempDir dir;
    fs::create_directories(dir.path / "tree");
    const Bytes source = SmallSource(9);
    fs::path path = dir.path / "tree" / "a.zor";
    WriteFileBytes(path, source);
    if (c.asNobody) {
      ASSERT_EQ(chown(path.c_str(), user, group), 0);
    }
    // The mode is set after the owner because Linux clears the set-group-ID bit of a
    // group-executable file on chown; the other way round, 02750 would be 0750 before the run
    // began.
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ProcessResult result = RunProgram(ConverterPath, {"tree"}, dir.path);
    ExpectCompleted(result);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // st_mode also holds the file type; the mask keeps the nine permission bits and the set-ID and
    // sticky bits.
    EXPECT_EQ(after.st_mode & 07777, c.mode) << what;
    EXPECT_EQ(after.st_uid, before.st_uid) << what;
    EXPECT_EQ(after.st_gid, before.st_gid) << what;
    EXPECT_TRUE(ReadFileBytes(path) == ConvertedForm(source)) << what;
    EXPECT_EQ(Leftovers(dir.path), std::vector<std::string>()) << what;
  }
}

// A tree that the user nobody owns, for runs that must not have root's
// power over permissions.
struct NobodyTree {
  TempDir dir;
  uid_t user = 0;
  gid_t group = 0;
  // Stays false when a step of the constructor gives up. Tests check it before they use Options,
  // because user and group may still be 0, which are root's ids.
  bool ready = false;
  NobodyTree() {
    if (!RunningAsRoot() || !NobodyIds(user, group)) return;
    fs::create_directories(dir.path / "tree");
    // Both directories change owner: the program runs in the outer one and has to make files
    // beside the sources in "tree".
    if (chown(dir.path.c_str(), user, group) != 0 || chown((dir.path / "tree").c_str(), user, group) != 0) return;
    // The program must be reachable for nobody (a build below a private home directory is not).
    ProcessResult probe = RunProgram(ConverterPath, {"-h"}, dir.path, Options());
    // The banner at the very start shows that the program itself ran; the exit code alone could
    // come from a failed start.
    ready = probe.exitCode == 1 && probe.output.rfind("ZorConverter v2.01\n", 0) == 0;
  }
  RunOptions Options() const {
    RunOptions options;
    options.userId = static_cast<long>(user);
    options.groupId = static_cast<long>(group);
    return options;
  }
  // A failed assertion returns from this method only: the failure is recorded, but the calling
  // test goes on.
  void Own(const fs::path& path) const { ASSERT_EQ(chown(path.c_str(), user, group), 0); }
};

TEST(OddEntries, UnreadableFileIsSkippedSilently) {
  NobodyTree tree;
  if (!tree.ready) {
    ZOR_SKIP_UNLESS_CI() << "needs root, the user nobody, and the program where nobody can run it, "
                    "to run it without root's access to every file";
  }
  const Bytes secret = SmallSource(10), open = SmallSource(11);
  // The names put the unreadable file first, so converting z.zor shows that the run went on past
  // it.
  fs::path secretPath = tree.dir.path / "tree" / "secret.zor", openPath = tree.dir.path / "tree" / "z.zor";
  WriteFileBytes(secretPath, secret);
  ASSERT_EQ(chmod(secretPath.c_str(), 0600), 0);  // root's, unreadable for nobody
  WriteFileBytes(openPath, open);
  tree.Own(openPath);
  ProcessResult result = RunProgram(ConverterPath, {"tree"}, tree.dir.path, tree.Options());
  ExpectCompleted(result);
  // The two lines must follow each other directly, with no message about the skipped file between
  // them.
  EXPECT_NE(result.output.find("Compressing tree/secret.zor\nCompressing tree/z.zor\n"), std::string::npos)
      << result.output;
  EXPECT_TRUE(ReadFileBytes(secretPath) == secret);
  EXPECT_TRUE(ReadFileBytes(openPath) == ConvertedForm(open));
  EXPECT_EQ(Leftovers(tree.dir.path), std::vector<std::string>());
}

TEST(OddEntries, ReadOnlyFileWithHardLinksFailsTheCopyAndLeavesNothingBehind) {
  // A second name needs an overwrite in place, which a read-only file refuses
  // to a user without root's power.
  NobodyTree tree;
  if (!tree.ready) {
    ZOR_SKIP_UNLESS_CI() << "needs root, the user nobody, and the program where nobody can run it, "
                    "to run it without root's access to every file";
  }
  const Bytes source = SmallSource(12);
  fs::path path = tree.dir.path / "tree" / "a.zor";
  WriteFileBytes(path, source);
  fs::create_hard_link(path, tree.dir.path / "tree" / "second-name");
  // Owner and mode belong to the file, not to a name, so this and the chmod below cover
  // "second-name" too.
  tree.Own(path);
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  ProcessResult result = RunProgram(ConverterPath, {"tree"}, tree.dir.path, tree.Options());
  EXPECT_TRUE(EndsWith(result.output, "copy fails" + std::string(ConvertError))) << result.output;
  EXPECT_TRUE(ReadFileBytes(path) == source);
  // A count of 2 shows that the failed run did not part the two names.
  EXPECT_EQ(fs::hard_link_count(path), 2u);
  EXPECT_EQ(Leftovers(tree.dir.path), std::vector<std::string>());
}

}  // namespace
