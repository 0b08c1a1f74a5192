// The file-system layer, on the platform that the tests are built for: the
// same cases on Linux and on Windows, plus what only one of them has.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "PlatformSupport.h"
#include "convert/format/ProgramNames.h"
#include "convert/run/TemporaryFile.h"
#include "platform/CopyRecord.h"
#include "platform/FileSystem.h"
#include "platform/OutputFile.h"
#include "platform/Platform.h"
#include "platform/Sha256.h"
#include "support/Fixtures.h"
#include "support/Process.h"
#include "support/Skip.h"
#include "testkit/PathReplacement.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winioctl.h>
#else
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

std::string Prefix(const fs::path& directory) { return directory.string() + "/"; }

void Touch(const fs::path& path, const std::string& text = "x") {
  WriteFileBytes(path, Bytes(text.begin(), text.end()));
}

// The directory's names as the standard library lists them, for checking
// that a replacement leaves nothing behind.


void MakeWritable(const fs::path& path) {
  std::error_code ignored;
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, ignored);
}

bool IsWritable(const fs::path& path) {
  return (fs::status(path).permissions() & fs::perms::owner_write) != fs::perms::none;
}

TEST(PlatformEnumeration, ListsEveryNameSortedByteWiseWithTheDirectoryFlag) {
  TempDir dir;
  for (const char* name : {"b", "a.zor", "Z.zor", "_x", "a.zorx", "~"}) Touch(dir.path / name);
  fs::create_directory(dir.path / "sub");
  fs::create_directory(dir.path / "dir.zor");

  std::vector<DirectoryEntry> entries;
  ASSERT_TRUE(ReadDirectoryEntries(Prefix(dir.path), entries));
  std::string listed;
  for (const DirectoryEntry& entry : entries) listed += entry.name + (entry.isDirectory ? "/ " : " ");
  EXPECT_EQ(listed, "./ ../ Z.zor _x a.zor a.zorx b dir.zor/ sub/ ~ ");
}

TEST(PlatformEnumeration, TakesEitherSeparatorAndFailsOnWhatIsNoDirectory) {
  TempDir dir;
  fs::create_directory(dir.path / "sub");
  Touch(dir.path / "sub" / "f.zor");
  Touch(dir.path / "file");

  std::vector<DirectoryEntry> entries;
  ASSERT_TRUE(ReadDirectoryEntries(Prefix(dir.path) + "sub/", entries));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].name, "f.zor");
  EXPECT_FALSE(entries[2].isDirectory);

  EXPECT_FALSE(ReadDirectoryEntries(Prefix(dir.path) + "missing/", entries));
  EXPECT_TRUE(entries.empty());
  EXPECT_FALSE(ReadDirectoryEntries(Prefix(dir.path) + "file/", entries));
#ifdef _WIN32
  // A backslash is a separator here as well.
  ASSERT_TRUE(ReadDirectoryEntries(dir.path.string() + "\\sub\\", entries));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].name, "f.zor");
#endif
}

TEST(PlatformFiles, ReadingOpensRegularFilesOnly) {
  TempDir dir;
  fs::create_directory(dir.path / "dir.zor");
  Touch(dir.path / "data.zor", "12345");

  EXPECT_EQ(OpenFile((dir.path / "dir.zor").string(), "rb"), nullptr);
  EXPECT_EQ(OpenFile(Prefix(dir.path) + "dir.zor/", "rb"), nullptr);
  EXPECT_EQ(OpenFile((dir.path / "missing.zor").string(), "rb"), nullptr);

  FILE* file = OpenFile((dir.path / "data.zor").string(), "rb");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(OpenFileSize(file), 5);
  char bytes[8] = {};
  ASSERT_TRUE(SeekFile(file, 3));
  EXPECT_EQ(std::fread(bytes, 1, sizeof bytes, file), 2u);
  EXPECT_EQ(std::string(bytes, 2), "45");
  std::fclose(file);
}

// Opening for writing empties the file: never one that has another name.
TEST(PlatformFiles, WritingOpensNewAndSingleNamedFilesOnly) {
  TempDir dir;
  Touch(dir.path / "plain", "old");
  Touch(dir.path / "linked", "kept");
  ASSERT_TRUE(MakeHardLink(dir.path / "linked", dir.path / "second"));
  fs::create_directory(dir.path / "dir");

  EXPECT_EQ(OpenFile((dir.path / "linked").string(), "wb"), nullptr);
  EXPECT_EQ(ReadFileBytes(dir.path / "second"), MakeBytes({'k', 'e', 'p', 't'}));
  EXPECT_EQ(OpenFile((dir.path / "dir").string(), "wb"), nullptr);
  for (const char* name : {"plain", "new"}) {
    FILE* file = OpenFile((dir.path / name).string(), "wb");
    ASSERT_NE(file, nullptr) << name;
    EXPECT_GE(std::fputs("ab", file), 0);
    EXPECT_EQ(std::fclose(file), 0);
    EXPECT_EQ(ReadFileBytes(dir.path / name), MakeBytes({'a', 'b'})) << name;
  }
}

// "temp.zor" is opened for writing only when it is this program's to empty,
// and removed only while it is the empty file of one name the run left.
TEST(PlatformFiles, TheTemporaryFileIsOnlyEverTheProgramsOwn) {
  TempDir dir;
  const Bytes version2 = MakeBytes({2, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
  const Bytes version3 = MakeBytes({3, 0, 0, 0, 9});
  struct Case {
    const char* what;
    Bytes contents;
    bool secondName;
    bool opens;
  };
  const Case cases[] = {
      {"version-2 data", version2, false, false},
      {"a second name", version3, true, false},
      {"version-3 output", version3, false, true},
      {"a few other bytes", MakeBytes({2, 0}), false, true},
  };
  for (const Case& c : cases) {
    const fs::path path = dir.path / "temp.zor";
    fs::remove(dir.path / "second");
    WriteFileBytes(path, c.contents);
    if (c.secondName) {
      ASSERT_TRUE(MakeHardLink(path, dir.path / "second"));
    }
    FILE* file = OpenTemporaryFile(path.string().c_str());
    EXPECT_EQ(file != nullptr, c.opens) << c.what;
    if (file) std::fclose(file);
    EXPECT_EQ(ReadFileBytes(path), c.opens ? Bytes() : c.contents) << c.what;
  }
  // Not new, nor the one the run left: stays.
  const fs::path path = dir.path / "temp.zor";
  FILE* file = OpenTemporaryFile(path.string().c_str());
  ASSERT_NE(file, nullptr);
  FileIdentity left;
  ASSERT_TRUE(GetOpenFileIdentity(file, left));
  std::fclose(file);
  // Kept under another name, so that the new file can't get its identity.
  fs::rename(path, dir.path / "aside");
  Touch(path, "");
  EXPECT_FALSE(RemoveTemporaryFile(path.string().c_str(), left));
  EXPECT_TRUE(fs::exists(path)) << "another file under the name was removed";
  FileIdentity now;
  ASSERT_TRUE(GetFileIdentity(path.string(), now));
  Touch(path, "data");
  EXPECT_FALSE(RemoveTemporaryFile(path.string().c_str(), now));
  EXPECT_TRUE(fs::exists(path)) << "a file with contents was removed";
  Touch(path, "");
  ASSERT_TRUE(GetFileIdentity(path.string(), now));
  EXPECT_TRUE(RemoveTemporaryFile(path.string().c_str(), now));
  EXPECT_FALSE(fs::exists(path));
}

// Files are reached through an open directory by their names; a listing
// knows the difference between an end and a failure.
TEST(PlatformDirectories, OpenDirectoriesListAndOpenTheirFiles) {
  TempDir dir;
  fs::create_directories(dir.path / "sub");
  Touch(dir.path / "sub" / "b.zor", "bee");
  Directory top, sub;
  ASSERT_TRUE(OpenDirectory(Prefix(dir.path), top));
  ASSERT_EQ(OpenSubdirectory(top, "sub", sub), OpenStatus::Opened);
  std::vector<DirectoryEntry> entries;
  ASSERT_EQ(ListDirectory(sub, entries), ListingStatus::Complete);
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const DirectoryEntry& e) { return e.name == "b.zor"; }));
  // A second listing of the same directory starts again at its first entry.
  std::vector<DirectoryEntry> again;
  ASSERT_EQ(ListDirectory(sub, again), ListingStatus::Complete);
  EXPECT_EQ(again.size(), entries.size());
  FileState state;
  FILE* file = OpenFileIn(sub, "b.zor", state);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(state.known);
  EXPECT_EQ(state.size, 3u);
  std::fclose(file);
  EXPECT_EQ(OpenFileIn(sub, "missing.zor", state), nullptr);
  Directory none;
  EXPECT_EQ(OpenSubdirectory(top, "missing", none), OpenStatus::Unopenable);
  CloseDirectory(sub);
  CloseDirectory(top);
}

TEST(PlatformFiles, SeeksPastFourGibibytes) {
  TempDir dir;
  const fs::path path = dir.path / "large";
  FILE* file = OpenFile(path.string(), "wb");
  ASSERT_NE(file, nullptr);
#ifdef _WIN32
  // Sparse, so that the gap costs no disk space.
  DWORD returned = 0;
  DeviceIoControl(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0,
                  &returned, nullptr);
#endif
  const uint64_t distant = (uint64_t{1} << 32) + 7;
  ASSERT_TRUE(SeekFile(file, distant));
  ASSERT_EQ(std::fputc('z', file), 'z');
  ASSERT_TRUE(SeekFile(file, 1));
  ASSERT_EQ(std::fputc('a', file), 'a');
  ASSERT_TRUE(SeekFileEnd(file));
  ASSERT_EQ(std::fputc('e', file), 'e');
  ASSERT_EQ(std::fclose(file), 0);

  file = OpenFile(path.string(), "rb");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(OpenFileSize(file), static_cast<int64_t>(distant + 2));
  char bytes[2] = {};
  ASSERT_TRUE(SeekFile(file, distant));
  ASSERT_EQ(std::fread(bytes, 1, 2, file), 2u);
  EXPECT_EQ(std::string(bytes, 2), "ze");
  ASSERT_TRUE(SeekFile(file, 1));
  EXPECT_EQ(std::fgetc(file), 'a');
  std::fclose(file);
}

TEST(PlatformIdentity, SameObjectByEveryNameAndOpenStream) {
  TempDir dir;
  fs::create_directory(dir.path / "sub");
  Touch(dir.path / "sub" / "f.zor");
  Touch(dir.path / "sub" / "g.zor");
  ASSERT_TRUE(MakeHardLink(dir.path / "sub" / "f.zor", dir.path / "linked.zor"));

  FileIdentity direct, roundabout, linked, other, stream, directory, directoryAgain;
  ASSERT_TRUE(GetFileIdentity((dir.path / "sub" / "f.zor").string(), direct));
  ASSERT_TRUE(GetFileIdentity(Prefix(dir.path) + "sub/../sub/f.zor", roundabout));
  ASSERT_TRUE(GetFileIdentity((dir.path / "linked.zor").string(), linked));
  ASSERT_TRUE(GetFileIdentity((dir.path / "sub" / "g.zor").string(), other));
  EXPECT_TRUE(direct == roundabout);
  EXPECT_TRUE(direct == linked);
  EXPECT_FALSE(direct == other);

  FILE* file = OpenFile((dir.path / "linked.zor").string(), "rb");
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(GetOpenFileIdentity(file, stream));
  std::fclose(file);
  EXPECT_TRUE(direct == stream);

  // Directories have identities too: the walk's guard against link cycles.
  ASSERT_TRUE(GetFileIdentity((dir.path / "sub").string(), directory));
  ASSERT_TRUE(GetFileIdentity(Prefix(dir.path) + "sub/", directoryAgain));
  EXPECT_TRUE(directory == directoryAgain);
  EXPECT_FALSE(directory == direct);
  EXPECT_FALSE(GetFileIdentity((dir.path / "missing").string(), other));
}

// How the target of a replacement is set up before it is replaced.
enum class TargetKind { Plain, HardLinked, ReadOnly };

class PlatformReplacement : public ::testing::TestWithParam<TargetKind> {};

TEST_P(PlatformReplacement, PutsTheNewContentsInPlaceAndLeavesNothingBehind) {
  const TargetKind kind = GetParam();
  TempDir work, tree;
  const fs::path contents = work.path / "temp.zor";
  const fs::path target = tree.path / "clip.zor";
  const fs::path other = tree.path / "other-name";
  const Bytes oldBytes = MakeBytes({2, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  const Bytes newBytes = MakeBytes({3, 0, 0, 0, 0xAA, 0xBB});  // shorter: an overwrite must cut the rest
  WriteFileBytes(target, oldBytes);
  WriteFileBytes(contents, newBytes);
  if (kind == TargetKind::HardLinked) {
    ASSERT_TRUE(MakeHardLink(target, other));
  }
  if (kind == TargetKind::ReadOnly) {
    fs::permissions(target, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    ASSERT_FALSE(IsWritable(target));
  }
  const std::vector<std::string> namesBefore = ListNames(tree.path);
  FileIdentity identityBefore;
  ASSERT_TRUE(GetFileIdentity(target.string(), identityBefore));

  PathReplacement replacement;
  ASSERT_TRUE(PrepareReplacement(contents.string(), target.string(), replacement));
  const fs::path fresh = replacement.newPath;
  EXPECT_TRUE(fs::equivalent(fresh.parent_path(), tree.path)) << replacement.newPath;
  EXPECT_FALSE(MatchesDataFilePattern(fresh.filename().string())) << replacement.newPath;
  EXPECT_TRUE(fs::equivalent(replacement.targetPath, target)) << replacement.targetPath;
  EXPECT_EQ(replacement.engine.overwriteInPlace, kind == TargetKind::HardLinked);
  EXPECT_EQ(Hex(ReadFileBytes(fresh)), Hex(newBytes));
  EXPECT_EQ(Hex(ReadFileBytes(target)), Hex(oldBytes));

  ASSERT_EQ(CommitReplacement(replacement.engine), CommitStatus::Committed);
  EXPECT_EQ(Hex(ReadFileBytes(target)), Hex(newBytes));
  EXPECT_EQ(ListNames(tree.path), namesBefore);
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(Hex(ReadFileBytes(contents)), Hex(newBytes));
  if (kind == TargetKind::HardLinked) {
    // Still one file under both names.
    EXPECT_EQ(Hex(ReadFileBytes(other)), Hex(newBytes));
    FileIdentity identityAfter;
    ASSERT_TRUE(GetFileIdentity(target.string(), identityAfter));
    EXPECT_TRUE(identityAfter == identityBefore);
  }
  if (kind == TargetKind::ReadOnly) {
    EXPECT_FALSE(IsWritable(target));
    MakeWritable(target);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, PlatformReplacement,
                         ::testing::Values(TargetKind::Plain, TargetKind::HardLinked, TargetKind::ReadOnly),
                         [](const ::testing::TestParamInfo<TargetKind>& info) {
                           switch (info.param) {
                             case TargetKind::Plain: return std::string("Plain");
                             case TargetKind::HardLinked: return std::string("HardLinked");
                             case TargetKind::ReadOnly: return std::string("ReadOnly");
                           }
                           return std::string("Unknown");
                         });

TEST(PlatformReplacementLifecycle, DiscardLeavesTheTargetAsItWas) {
  TempDir work, tree;
  const fs::path target = tree.path / "clip.zor";
  WriteFileBytes(target, MakeBytes({2, 0, 0, 0, 9}));
  WriteFileBytes(work.path / "temp.zor", MakeBytes({3, 0, 0, 0}));
  const std::vector<std::string> namesBefore = ListNames(tree.path);

  PathReplacement replacement;
  ASSERT_TRUE(PrepareReplacement((work.path / "temp.zor").string(), target.string(), replacement));
  ASSERT_TRUE(fs::exists(replacement.newPath));
  DiscardReplacement(replacement.engine);
  EXPECT_EQ(Hex(ReadFileBytes(target)), "02 00 00 00 09");
  EXPECT_EQ(ListNames(tree.path), namesBefore);
  EXPECT_FALSE(fs::exists(replacement.newPath));
}

TEST(PlatformReplacementLifecycle, RefusesWhatIsNoRegularFile) {
  TempDir work, tree;
  WriteFileBytes(work.path / "temp.zor", MakeBytes({3, 0, 0, 0}));
  fs::create_directory(tree.path / "dir.zor");
  const std::vector<std::string> namesBefore = ListNames(tree.path);
  PathReplacement replacement;
  EXPECT_FALSE(PrepareReplacement((work.path / "temp.zor").string(), (tree.path / "dir.zor").string(), replacement));
  EXPECT_FALSE(PrepareReplacement((work.path / "temp.zor").string(), (tree.path / "gone.zor").string(), replacement));
  EXPECT_EQ(ListNames(tree.path), namesBefore);
}


// The road of a replacement, as its state tells it after each call: a new
// file that takes the name, one that is overwritten in place, and one given
// up half way.
TEST(PlatformReplacementStates, FollowTheRoadOfEachWay) {
  UseOwnStateDirectory();
  enum class Way { NewFile, InPlace, Discarded };
  for (const Way way : {Way::NewFile, Way::InPlace, Way::Discarded}) {
    TempDir tree;
    const Bytes old = MakeBytes({2, 0, 0, 0, 7}), fresh = MakeBytes({3, 0, 0, 0, 8, 9});
    WriteFileBytes(tree.path / "clip.zor", old);
    // A second name: the file must be overwritten in place.
    if (way == Way::InPlace) {
      ASSERT_TRUE(MakeHardLink(tree.path / "clip.zor", tree.path / "other"));
    }
    Directory directory;
    ASSERT_TRUE(OpenDirectory(Prefix(tree.path), directory));
    Replacement replacement;
    EXPECT_EQ(replacement.state, ReplacementState::Idle);
    FILE* stream = BeginReplacement(directory, "clip.zor", FileState(), nullptr, replacement);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(replacement.state, ReplacementState::Made);
    ASSERT_EQ(std::fwrite(fresh.data(), 1, fresh.size(), stream), fresh.size());
    ASSERT_TRUE(FinishReplacement(replacement, stream, fresh.size()));
    EXPECT_EQ(replacement.state, ReplacementState::Written);
    if (way == Way::Discarded) {
      DiscardReplacement(replacement);
      EXPECT_EQ(replacement.state, ReplacementState::Discarded);
      EXPECT_EQ(Hex(ReadFileBytes(tree.path / "clip.zor")), Hex(old));
    } else {
      ASSERT_TRUE(SyncReplacement(replacement));
      EXPECT_EQ(replacement.state, ReplacementState::Synced);
      EXPECT_EQ(replacement.overwriteInPlace, way == Way::InPlace);
      const CommitStatus status = CommitReplacement(replacement);
#ifdef _WIN32
      EXPECT_EQ(status, CommitStatus::Committed);
#else
      // Linux gives the lease that an overwrite in place needs to the owner alone.
      EXPECT_TRUE(status == CommitStatus::Committed || (way == Way::InPlace && status == CommitStatus::Unprotected));
      if (status == CommitStatus::Unprotected) {
        EXPECT_EQ(replacement.state, ReplacementState::Discarded);
        continue;
      }
#endif
      EXPECT_EQ(replacement.state, ReplacementState::Committed);
      EXPECT_EQ(Hex(ReadFileBytes(tree.path / "clip.zor")), Hex(fresh));
      // Given up after its commit, it only lets go.
      DiscardReplacement(replacement);
      EXPECT_EQ(replacement.state, ReplacementState::Committed);
    }
    CloseDirectory(directory);
    std::vector<std::string> names = ListNames(tree.path);
    names.erase(std::remove(names.begin(), names.end(), "other"), names.end());
    EXPECT_EQ(names, std::vector<std::string>({"clip.zor"}));
  }
}

#if !defined(NDEBUG) || defined(ZOR_CHECKED_STATES)
// A call out of turn is the caller's fault, and stops the process at once
// rather than moving a file that isn't ready.
TEST(PlatformReplacementStatesDeathTest, ACommitBeforeTheContentsAreWrittenStops) {
  UseOwnStateDirectory();
  TempDir tree;
  WriteFileBytes(tree.path / "clip.zor", MakeBytes({2, 0, 0, 0}));
  EXPECT_DEATH(
      {
        Directory directory;
        Replacement replacement;
        if (OpenDirectory(Prefix(tree.path), directory) &&
            BeginReplacement(directory, "clip.zor", FileState(), nullptr, replacement))
          CommitReplacement(replacement);
      },
      "CommitReplacement in replacement state");
}
#endif

// Windows writes its console text with CR LF line ends; the runner folds them,
// so expected output is written once for every platform.
// What a stopped overwrite in place leaves, and what else may be found under
// a copy's name: recovery puts back only a copy with its record whole, and
// tells which cleared file's copy it refused.
enum class CopyKind {
  Genuine,
  ByteAltered,
  CutShort,
  NoRecord,
  SecondName,
  OldStyleRecord,    // the whole record of an earlier version, with its checksum and no mark
  BytesInAnotherFile,  // a genuine copy's bytes, put into a file of their own
  OfAnEarlierLife,   // made for a file of another life under the same index
  OfAnotherDirectory,
};

struct RecoveryCase {
  const char* what;
  CopyKind copy;
  bool targetCleared;  // the target reads as a stopped overwrite (version word 0)
  bool restored;       // the target gets its old contents back
  bool copyRemoved;
  bool refused;  // recovery names the target as one whose copy it refused
  const char* why = "";  // part of what it says rules the copy out
};


// A copy of old as the program makes it: a held new file, the old bytes and
// the record, then the copy's own name. The record's life or directory is
// another's where the kind says so: its mark is still this user's.
std::string MakeCopy(const Directory& directory, const std::string& targetName, const Bytes& old, CopyKind kind) {
  UseOwnStateDirectory();
  FileState state;
  if (!StateOfName(directory, targetName, state)) return std::string();
  std::string name;
  FileHandle file, target;
  if (CreateOwnFile(directory, name, file) != Creation::Created) return std::string();
  CopyRecord record;
  record.target = state;
  record.name = targetName;
  bool busy = false;
  if (!OpenForOverwrite(directory, targetName, target, state, busy)) return std::string();
  LifeOfHandle(target, record.targetLife);
  CloseFileHandle(target);
  GetDirectoryIdentity(directory, record.directory);
  if (kind == CopyKind::OfAnEarlierLife) record.targetLife.value ^= 1;
  if (kind == CopyKind::OfAnotherDirectory) record.directory.index ^= 1;
  HmacSha256 mark;
  char copyName[160];
  std::snprintf(copyName, sizeof copyName, "%s%llx-%llx-Test01", OldPrefix,
                static_cast<unsigned long long>(state.identity.device),
                static_cast<unsigned long long>(state.identity.index));
  const bool made = StartCopyMark(mark) && (AddToHmac(mark, old.data(), old.size()), true) &&
                    WriteHandleAt(file, 0, old.data(), old.size()) &&
                    WriteCopyRecord(file, old.size(), record, mark) && SyncHandle(file);
  CloseFileHandle(file);
  if (!made || !RenameName(directory, name, directory, copyName)) return std::string();
  return copyName;
}

// The record an earlier version wrote: a checksum anyone can compute, in
// place of a mark.
Bytes WithOldStyleRecord(const Bytes& old, const std::string& name, const FileState& target) {
  Bytes copy = old;
  copy.insert(copy.end(), name.begin(), name.end());
  const char marker[] = "ZorConverterOld1";
  copy.insert(copy.end(), marker, marker + 16);
  auto store = [&copy](uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) copy.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  store(target.identity.device, 8);
  store(target.identity.index, 8);
  store(old.size(), 8);
  store(static_cast<uint64_t>(target.modified), 8);
  store(static_cast<uint64_t>(target.changed), 8);
  store(name.size(), 4);
  uint64_t sum = 14695981039346656037u;
  for (uint8_t byte : copy) sum = (sum ^ byte) * 1099511628211u;
  store(sum, 8);
  return copy;
}

void PrintTo(const RecoveryCase& c, std::ostream* out) { *out << c.what; }

class PlatformRecovery : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(PlatformRecovery, PutsBackOnlyACopyWithItsRecordWhole) {
  const RecoveryCase c = GetParam();
  TempDir tree;
  const Bytes old = MakeBytes({2, 0, 0, 0, 1, 0, 1, 0, 'A', 0, 0, 0, 0, 9, 8, 7});
  const fs::path target = tree.path / "clip.zor";
  WriteFileBytes(target, old);
  Directory directory;
  ASSERT_TRUE(OpenDirectory(Prefix(tree.path), directory));
  if (c.copy == CopyKind::OfAnEarlierLife) {
    FileHandle probe;
    FileState state;
    bool busy = false;
    FileLife life;
    ASSERT_TRUE(OpenForOverwrite(directory, "clip.zor", probe, state, busy));
    const bool told = LifeOfHandle(probe, life);
    CloseFileHandle(probe);
    if (!told) ZOR_SKIP_UNLESS_CI_OR_WINDOWS() << "the system tells no file's life here";
  }
  const std::string copyName = MakeCopy(directory, "clip.zor", old, c.copy);
  ASSERT_FALSE(copyName.empty());
  const fs::path copy = tree.path / copyName;
  Bytes copyBytes = ReadFileBytes(copy);
  ASSERT_EQ(copyBytes.size(), old.size() + std::strlen("clip.zor") + CopyTailBytes);
  if (c.copy == CopyKind::OldStyleRecord) {
    FileState state;
    ASSERT_TRUE(StateOfName(directory, "clip.zor", state));
    copyBytes = WithOldStyleRecord(old, "clip.zor", state);
  }
  if (c.copy == CopyKind::BytesInAnotherFile) {
    // The same bytes, in a file that no run made: made while the copy is
    // still there, so that it can't get the copy's index.
    const fs::path other = tree.path / "another-file";
    WriteFileBytes(other, copyBytes);
    // Owner-only, as a copy is: only its mark, bound to the copy's own file, tells it from one.
    fs::permissions(other, fs::perms::owner_read | fs::perms::owner_write);
    fs::remove(copy);
    fs::rename(other, copy);
  }
  if (c.copy == CopyKind::ByteAltered) copyBytes[5] ^= 1;
  if (c.copy == CopyKind::CutShort) copyBytes.erase(copyBytes.begin() + 3, copyBytes.begin() + 9);
  if (c.copy == CopyKind::NoRecord) copyBytes = old;
  if (copyBytes != ReadFileBytes(copy)) WriteFileBytes(copy, copyBytes);
  if (c.copy == CopyKind::SecondName) {
    ASSERT_TRUE(MakeHardLink(copy, tree.path / "kept-elsewhere"));
  }
  // Half new, its version word cleared: as a stop in the middle leaves it.
  const Bytes now = c.targetCleared ? MakeBytes({0, 0, 0, 0, 1, 0, 1, 0, 'A', 0xEE}) : MakeBytes({3, 0, 0, 0, 5});
  WriteFileBytes(target, now);
  FileIdentity identity;
  ASSERT_TRUE(GetFileIdentity(target.string(), identity));

  std::vector<DirectoryEntry> entries;
  ASSERT_EQ(ListDirectory(directory, entries), ListingStatus::Complete);
  const std::vector<RefusedCopy> refused = RecoverDirectory(directory, entries);
  CloseDirectory(directory);

  EXPECT_EQ(Hex(ReadFileBytes(target)), Hex(c.restored ? old : now)) << c.what;
  EXPECT_EQ(!fs::exists(copy), c.copyRemoved) << c.what;
  if (!c.copyRemoved) {
    EXPECT_EQ(Hex(ReadFileBytes(copy)), Hex(copyBytes)) << c.what << ": the copy was changed";
  }
  EXPECT_EQ(refused.size() == 1 && refused[0].target == identity, c.refused) << c.what;
  EXPECT_LE(refused.size(), 1u) << c.what;
  if (c.refused && refused.size() == 1) {
    EXPECT_EQ(refused[0].copyName, copy.filename().string()) << c.what;
    EXPECT_FALSE(refused[0].inStateDirectory) << c.what;
    EXPECT_NE(std::string(refused[0].why).find(c.why), std::string::npos) << c.what << ": " << refused[0].why;
  }
}

// What recovery says of a copy whose record doesn't hold up.
const char* const NotMarked = "its record is missing, cut short or altered, or not marked with your run key";

INSTANTIATE_TEST_SUITE_P(
    Copies, PlatformRecovery,
    ::testing::Values(RecoveryCase{"a genuine copy", CopyKind::Genuine, true, true, true, false},
                      RecoveryCase{"a genuine copy of a whole file", CopyKind::Genuine, false, false, true, false},
                      RecoveryCase{"a copy with a byte altered", CopyKind::ByteAltered, true, false, false, true,
                                   NotMarked},
                      RecoveryCase{"a copy cut short", CopyKind::CutShort, true, false, false, true,
                                   NotMarked},
                      RecoveryCase{"old bytes with no record", CopyKind::NoRecord, true, false, false, true,
                                   NotMarked},
                      RecoveryCase{"no record, beside a whole file", CopyKind::NoRecord, false, false, false, false},
                      RecoveryCase{"a copy with a second name", CopyKind::SecondName, true, false, false, true,
                                   "it has other names"},
                      RecoveryCase{"a record of an earlier version", CopyKind::OldStyleRecord, true, false, false, true,
                                   NotMarked},
                      RecoveryCase{"the bytes of a copy in another file", CopyKind::BytesInAnotherFile, true, false, false,
                                   true, NotMarked},
                      // Proven stale: the file it was made of is gone, and it is never put into this one.
                      RecoveryCase{"a copy for an earlier life", CopyKind::OfAnEarlierLife, true, false, true, false},
                      RecoveryCase{"a copy for another directory", CopyKind::OfAnotherDirectory, true, false, false,
                                   true, "made for a file in another directory"}),
    [](const ::testing::TestParamInfo<RecoveryCase>& info) {
      std::string name;
      bool upper = true;
      for (const char* at = info.param.what; *at; ++at) {
        if (*at == ' ' || *at == ',') {
          upper = true;
        } else {
          name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*at))) : *at;
          upper = false;
        }
      }
      return name;
    });

TEST(PlatformOutput, StandardOutputIsTextWithThePlatformsLineEnds) {
  TempDir work;
  ProcessResult run = RunProgram(ZOR_CONVERTER_PATH, {"-h"}, work.path);
  EXPECT_EQ(run.exitCode, 1);
  const std::string help =
      "ZorConverter v2.01\n\nConverting from data format version 2 to 3 (compressed)\n\nZorConverter [path]\n";
  EXPECT_EQ(run.output, help);
#ifdef _WIN32
  std::string crlf;
  for (char c : help) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(run.rawOutput, crlf);
#else
  EXPECT_EQ(run.rawOutput, help);
#endif
}

// The "*.zor" test is made on the whole long name: on Windows the system's own
// pattern would also match the 8.3 short name of "a.zorx" ("A~1.ZOR").
TEST(PlatformWalk, NameThatOnlyStartsLikeADataFileIsLeftAlone) {
  TempDir work, tree;
  const Bytes version2 = BuildVersion2({"T"}, 1, {StillSample()});
  WriteFileBytes(tree.path / "a.zorx", version2);
  WriteFileBytes(tree.path / "b.ZOR", version2);
  ProcessResult run = RunProgram(ZOR_CONVERTER_PATH, {tree.path.string()}, work.path);
  EXPECT_EQ(run.output, "ZorConverter v2.01\nCompressing " + Prefix(tree.path) + "b.ZOR\n");
  EXPECT_EQ(Hex(ReadFileBytes(tree.path / "a.zorx")), Hex(version2));
  EXPECT_EQ(ReadFileBytes(tree.path / "b.ZOR").at(0), 3);
}

// An argument with blanks reaches the program as one argument, with the
// further ones ignored.
TEST(PlatformWalk, ArgumentWithBlanksArrivesWhole) {
  TempDir work, tree;
  const fs::path start = tree.path / "two words";
  fs::create_directory(start);
  WriteFileBytes(start / "b.zor", BuildVersion2({"T"}, 1, {StillSample()}));
  ProcessResult run = RunProgram(ZOR_CONVERTER_PATH, {start.string(), "second word"}, work.path);
  EXPECT_EQ(run.output, "ZorConverter v2.01\nCompressing " + Prefix(start) + "b.zor\n");
  EXPECT_EQ(ReadFileBytes(start / "b.zor").at(0), 3);
}

#ifdef _WIN32
// A backslash that the user types stays as typed; the walk adds slashes. With
// a blank in the path the argument is quoted, and its last backslash must not
// escape the closing quote.
TEST(PlatformWalk, BackslashStartPrefixIsKeptAndMixedWithSlashes) {
  TempDir work, tree;
  const fs::path root = tree.path / "a b";
  fs::create_directories(root / "sub");
  const Bytes version2 = BuildVersion2({"T"}, 1, {StillSample()});
  WriteFileBytes(root / "sub" / "b.zor", version2);
  const std::string start = root.string() + "\\";
  ProcessResult run = RunProgram(ZOR_CONVERTER_PATH, {start}, work.path);
  EXPECT_EQ(run.output, "ZorConverter v2.01\nCompressing " + start + "sub/b.zor\n");
  EXPECT_EQ(ReadFileBytes(root / "sub" / "b.zor").at(0), 3);
  EXPECT_FALSE(fs::exists(work.path / "temp.zor"));
}

// Hidden, system, archive and read-only: the new contents keep them all.
TEST(PlatformReplacementWindows, KeepsTheTargetsAttributes) {
  TempDir work, tree;
  const fs::path target = tree.path / "clip.zor";
  WriteFileBytes(target, MakeBytes({2, 0, 0, 0, 1, 2, 3}));
  WriteFileBytes(work.path / "temp.zor", MakeBytes({3, 0, 0, 0, 4}));
  const DWORD wanted = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY;
  ASSERT_TRUE(SetFileAttributesA(target.string().c_str(), wanted));
  const DWORD before = GetFileAttributesA(target.string().c_str());
  ASSERT_EQ(before & wanted, wanted);

  PathReplacement replacement;
  ASSERT_TRUE(PrepareReplacement((work.path / "temp.zor").string(), target.string(), replacement));
  ASSERT_EQ(CommitReplacement(replacement.engine), CommitStatus::Committed);
  EXPECT_EQ(GetFileAttributesA(target.string().c_str()), before);
  EXPECT_EQ(Hex(ReadFileBytes(target)), "03 00 00 00 04");
  SetFileAttributesA(target.string().c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A path of the 8.3 form or with other letter case names the same file; the
// replacement goes to the file's own full name.
TEST(PlatformReplacementWindows, TargetIsResolvedToItsFullName) {
  TempDir work, tree;
  const fs::path target = tree.path / "Clip.zor";
  WriteFileBytes(target, MakeBytes({2, 0, 0, 0}));
  WriteFileBytes(work.path / "temp.zor", MakeBytes({3, 0, 0, 0}));
  PathReplacement replacement;
  ASSERT_TRUE(PrepareReplacement((work.path / "temp.zor").string(), (tree.path / "CLIP.ZOR").string(), replacement));
  EXPECT_EQ(replacement.targetPath.find("\\\\?\\"), std::string::npos) << replacement.targetPath;
  EXPECT_TRUE(fs::path(replacement.targetPath).is_absolute()) << replacement.targetPath;
  ASSERT_EQ(CommitReplacement(replacement.engine), CommitStatus::Committed);
  EXPECT_EQ(ListNames(tree.path), std::vector<std::string>{"Clip.zor"});
  EXPECT_EQ(Hex(ReadFileBytes(target)), "03 00 00 00");
}
#else
TEST(PlatformIdentityPosix, AnEmptyFileOfOneNameIsToldApartFromEveryOtherKind) {
  TempDir dir;
  const fs::path kept = dir.path / "temp.zor";
  Touch(kept, "");
  FILE* file = OpenFile(kept.string(), "wb");
  ASSERT_NE(file, nullptr);
  FileIdentity identity;
  ASSERT_TRUE(GetOpenFileIdentity(file, identity));
  EXPECT_TRUE(IsEmptyFileOfOneName(kept.string(), identity));

  Touch(dir.path / "other", "");
  fs::create_symlink("temp.zor", dir.path / "link");
  const std::string missing = (dir.path / "missing").string();
  EXPECT_FALSE(IsEmptyFileOfOneName((dir.path / "other").string(), identity)) << "another empty file";
  EXPECT_FALSE(IsEmptyFileOfOneName((dir.path / "link").string(), identity)) << "reached through a link";
  EXPECT_FALSE(IsEmptyFileOfOneName(missing, identity));

  ASSERT_EQ(std::fputc('x', file), 'x');
  ASSERT_EQ(std::fflush(file), 0);
  EXPECT_FALSE(IsEmptyFileOfOneName(kept.string(), identity)) << "no longer empty";
  ASSERT_EQ(ftruncate(fileno(file), 0), 0);
  ASSERT_TRUE(MakeHardLink(kept, dir.path / "second"));
  EXPECT_FALSE(IsEmptyFileOfOneName(kept.string(), identity)) << "a second name";
  fs::remove(dir.path / "second");
  EXPECT_TRUE(IsEmptyFileOfOneName(kept.string(), identity));

  // The name given to another file while the stream stays open on the first.
  fs::rename(dir.path / "other", kept);
  EXPECT_FALSE(IsEmptyFileOfOneName(kept.string(), identity)) << "replaced under the same name";
  std::fclose(file);
}

// A mapped source that another program cuts short reads as zeros beyond its
// new end, and says so, where the read would end the process.
TEST(PlatformMappingPosix, ASourceCutShortReadsAsZerosAndIsMarked) {
  TempDir dir;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const fs::path path = dir.path / "clip.zor";
  Bytes bytes(3 * page);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(1 + i % 251);
  WriteFileBytes(path, bytes);
  FILE* file = OpenFile(path.string(), "rb");
  ASSERT_NE(file, nullptr);
  FileMapping mapping;
  ASSERT_TRUE(MapForReading(file, 0, bytes.size(), mapping));
  ASSERT_EQ(mapping.size, bytes.size());
  EXPECT_EQ(std::memcmp(mapping.data, bytes.data(), bytes.size()), 0);
  EXPECT_FALSE(MappingCutShort(mapping));
  FileMapping second;
  EXPECT_FALSE(MapForReading(file, 0, 1, second)) << "one mapping at a time";

  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(page)), 0);
  EXPECT_EQ(mapping.data[page - 1], bytes[page - 1]) << "what the file still has";
  EXPECT_EQ(mapping.data[2 * page + 5], 0) << "beyond its end";
  EXPECT_EQ(mapping.data[page], 0);
  EXPECT_TRUE(MappingCutShort(mapping));
  Unmap(mapping);
  EXPECT_EQ(mapping.data, nullptr);

  // The next mapping starts unmarked, and may start anywhere in the file.
  ASSERT_TRUE(MapForReading(file, 7, page - 7, mapping));
  EXPECT_FALSE(MappingCutShort(mapping));
  EXPECT_EQ(mapping.size, page - 7);
  EXPECT_EQ(std::memcmp(mapping.data, bytes.data() + 7, page - 7), 0);
  Unmap(mapping);
  std::fclose(file);
}

// Pages of mapped memory that are present; false where they can't be
// counted, so that a failed count never reads as none.
bool CountResident(void* start, size_t bytes, size_t& count) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((bytes + page - 1) / page);
  const bool counted = mincore(start, bytes, resident.data()) == 0;
  count = 0;
  for (unsigned char r : resident) count += r & 1;
  return counted;
}

// Pages of the file that the system holds in memory, counted as above.
bool ResidentPages(const fs::path& path, size_t bytes, size_t& count) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  void* map = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return false;
  const bool counted = CountResident(map, bytes, count);
  munmap(map, bytes);
  return counted;
}

// A replaced source's cached pages are dropped beside the conversions, and
// the stream still reads the same bytes, now from the disk.
TEST(PlatformCachePosix, ASourcesCachedPagesAreDroppedAndItStillReads) {
  TempDir dir;
  struct statfs system;
  ASSERT_EQ(statfs(dir.path.c_str(), &system), 0);
  if (system.f_type == TMPFS_MAGIC) ZOR_SKIP_UNLESS_CI() << "a memory file system keeps every page";
  const fs::path path = dir.path / "clip.zor";
  Bytes bytes(size_t{3} << 20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  WriteFileBytes(path, bytes);
  {
    // Written out first: pages still to be written are never dropped.
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
  }
  FILE* file = OpenFile(path.string(), "rb");
  ASSERT_NE(file, nullptr);
  Bytes read(bytes.size());
  ASSERT_EQ(std::fread(read.data(), 1, read.size(), file), read.size());
  size_t resident = 0;
  ASSERT_TRUE(ResidentPages(path, bytes.size(), resident));
  ASSERT_GT(resident, 0u) << "read, so cached";

  DropCacheOnClosingThreads(file, bytes.size());
  WaitForClosingThreads();
  ASSERT_TRUE(ResidentPages(path, bytes.size(), resident));
  EXPECT_EQ(resident, 0u);
  ASSERT_TRUE(SeekFile(file, 0));
  std::fill(read.begin(), read.end(), 0);
  ASSERT_EQ(std::fread(read.data(), 1, read.size(), file), read.size());
  EXPECT_TRUE(read == bytes);
  std::fclose(file);
}

// Memory handed over to be faulted in ends up present, and keeps every byte
// written into it before, while and after the pages come in.
TEST(PlatformPrefaultPosix, PagesComeInAndKeepWhatIsWritten) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t bytes = size_t{24} << 20;
  void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  uint8_t* memory = static_cast<uint8_t*>(map);
  if (madvise(memory, page, MADV_POPULATE_WRITE) != 0) {
    munmap(map, bytes);
    ZOR_SKIP_UNLESS_CI() << "the system can't fault pages in ahead";
  }
  size_t resident = 0;
  ASSERT_TRUE(CountResident(memory, bytes, resident));
  ASSERT_LT(resident, bytes / page / 2) << "fresh memory is mostly absent";
  // A few pages written before, those of the first half while the threads
  // fault them in; the second half only the threads touch.
  for (size_t at = 0; at < bytes; at += 64 * page) memory[at + 1] = 0xA5;
  PrefaultOnClosingThreads(memory + 3, bytes - 3);
  const size_t half = bytes / 2;
  for (size_t at = 0; at < half; at += page) memory[at] = static_cast<uint8_t>(at / page % 251 + 1);
  WaitForClosingThreads();
  ASSERT_TRUE(CountResident(memory, bytes, resident));
  EXPECT_EQ(resident, bytes / page);
  size_t wrong = 0;
  for (size_t at = 0; at < bytes; ++at) {
    const uint8_t expected = at < half && at % page == 0 ? static_cast<uint8_t>(at / page % 251 + 1)
                             : at % (64 * page) == 1     ? uint8_t{0xA5}
                                                         : uint8_t{0};
    wrong += memory[at] != expected;
  }
  EXPECT_EQ(wrong, 0u);
  munmap(map, bytes);
}

// A source whose name leads to another file by the time its new file is
// begun (another program has put its own there) gets no new file, and the
// replacement says why; the same name unchanged is begun.
TEST(PlatformReplacementPosix, ANameThatNowLeadsToAnotherFileIsNotBegun) {
  TempDir dir;
  WriteFileBytes(dir.path / "a.zor", MakeBytes({2, 0, 0, 0, 1}));
  WriteFileBytes(dir.path / "b.zor", MakeBytes({2, 0, 0, 0, 2}));
  Directory directory;
  ASSERT_TRUE(OpenDirectory(Prefix(dir.path), directory));
  FileState stateA, stateB;
  FILE* a = OpenFileIn(directory, "a.zor", stateA);
  FILE* b = OpenFileIn(directory, "b.zor", stateB);
  ASSERT_TRUE(a && b && stateA.known && stateB.known);
  WriteFileBytes(dir.path / "other", MakeBytes({3, 0, 0, 0}));
  fs::rename(dir.path / "other", dir.path / "a.zor");

  Replacement changed;
  EXPECT_EQ(BeginReplacement(directory, "a.zor", stateA, a, changed), nullptr);
  EXPECT_TRUE(changed.targetChanged);
  EXPECT_EQ(Hex(ReadFileBytes(dir.path / "a.zor")), "03 00 00 00");

  Replacement same;
  FILE* stream = BeginReplacement(directory, "b.zor", stateB, b, same);
  EXPECT_NE(stream, nullptr);
  EXPECT_FALSE(same.targetChanged);
  if (stream) std::fclose(stream);
  DiscardReplacement(same);
  EXPECT_EQ(ListNames(dir.path), (std::vector<std::string>{"a.zor", "b.zor"})) << "nothing left beside them";
  std::fclose(a);
  std::fclose(b);
  CloseDirectory(directory);
}

TEST(PlatformReplacementPosix, KeepsModeAndReplacesTheFileBehindASymlink) {
  TempDir work, tree;
  const fs::path real = tree.path / "real.zor";
  const fs::path link = tree.path / "link.zor";
  WriteFileBytes(real, MakeBytes({2, 0, 0, 0, 1}));
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  fs::create_symlink("real.zor", link);
  WriteFileBytes(work.path / "temp.zor", MakeBytes({3, 0, 0, 0, 2}));

  PathReplacement replacement;
  ASSERT_TRUE(PrepareReplacement((work.path / "temp.zor").string(), link.string(), replacement));
  ASSERT_EQ(CommitReplacement(replacement.engine), CommitStatus::Committed);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Hex(ReadFileBytes(real)), "03 00 00 00 02");
  struct stat info;
  ASSERT_EQ(stat(real.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}
#endif

// An output file is written only where its name is free, checked and created
// in one call; with replace, whatever holds the name goes as a name. A link at
// the name is never written through, and its target keeps its bytes.
TEST(PlatformOutputFile, ALinkAtTheNameIsNeverWrittenThrough) {
  enum class Held { Nothing, File, Link, LinkToNothing };
  struct Case {
    const char* what;
    Held held;
    bool replace;
    OutputStatus status;
  };
  const Case cases[] = {
      {"a free name", Held::Nothing, false, OutputStatus::Written},
      {"a free name, replace", Held::Nothing, true, OutputStatus::Written},
      {"a file", Held::File, false, OutputStatus::Exists},
      {"a file, replace", Held::File, true, OutputStatus::Written},
      {"a link", Held::Link, false, OutputStatus::Exists},
      {"a link, replace", Held::Link, true, OutputStatus::Written},
      {"a link that leads nowhere", Held::LinkToNothing, false, OutputStatus::Exists},
      {"a link that leads nowhere, replace", Held::LinkToNothing, true, OutputStatus::Written},
  };
  const Bytes secret = MakeBytes({'s', 'e', 'c', 'r', 'e', 't'});
  const std::string output = "new contents";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path name = dir.path / "out.html", target = dir.path / "target";
    WriteFileBytes(target, secret);
    std::error_code error;
    if (c.held == Held::File) WriteFileBytes(name, secret);
    if (c.held == Held::Link) fs::create_symlink("target", name, error);
    if (c.held == Held::LinkToNothing) fs::create_symlink("missing", name, error);
    if (error) ZOR_SKIP_UNLESS_CI_OR_WINDOWS() << "no symbolic links here: " << error.message();

    std::string problem;
    EXPECT_EQ(WriteOutputFile(name.string(), output.data(), output.size(), c.replace, problem), c.status) << problem;
    EXPECT_EQ(ReadFileBytes(target), secret);
    EXPECT_FALSE(fs::exists(dir.path / "missing"));
    if (c.status == OutputStatus::Written) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name)));
      EXPECT_EQ(ReadFileBytes(name), Bytes(output.begin(), output.end()));
    } else {
      EXPECT_EQ(fs::symlink_status(name).type(), c.held == Held::File ? fs::file_type::regular : fs::file_type::symlink);
    }
    // Nothing is left beside it: the directory holds the name and the target alone.
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(dir.path)) entries += entry.path() == name || entry.path() == target ? 1 : 100;
    EXPECT_EQ(entries, 2u);
  }
}

// A name that can't be taken (a directory stands there, or the folder is
// missing) fails with the cause and leaves nothing beside it.
TEST(PlatformOutputFile, ANameThatCantBeTakenFailsWithItsCause) {
  TempDir dir;
  fs::create_directory(dir.path / "folder");
  const std::string bytes = "x";
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace);
    std::string problem;
    EXPECT_EQ(WriteOutputFile((dir.path / "missing" / "out.svg").string(), bytes.data(), bytes.size(), replace, problem),
              OutputStatus::Failed);
    EXPECT_NE(problem, "");
    problem.clear();
    const OutputStatus status = WriteOutputFile((dir.path / "folder").string(), bytes.data(), bytes.size(), replace, problem);
    EXPECT_EQ(status, replace ? OutputStatus::Failed : OutputStatus::Exists);
    if (replace) {
      EXPECT_NE(problem, "");
    }
    EXPECT_TRUE(fs::is_directory(dir.path / "folder"));
    EXPECT_TRUE(fs::is_empty(dir.path / "folder"));
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(dir.path)) entries += entry.path().filename() == "folder" ? 1 : 100;
    EXPECT_EQ(entries, 1u);
  }
}

}  // namespace
