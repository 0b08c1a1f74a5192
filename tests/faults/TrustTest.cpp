// What recovery trusts: a file named like one of this program's own is put
// back, or removed, only when this program can be shown to have made it.
// Forged copies of old contents (another user's, readable by others, cut,
// altered, bound to another file, with a second name, a link, a FIFO, a
// directory) beside a file whose version word is cleared, in the walked
// directory and in the state directory; forged copies beside whole files;
// other users' new files; and a cleared file with no copy at all.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>

#include "FaultSupport.h"
#include "platform/Sha256.h"
#include "support/Skip.h"

namespace {

const std::string Refused = "copy of old contents refused\n";
const std::string Missing = "copy of old contents missing\n";

void StoreU64(Bytes& bytes, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t Fnv1a64(const Bytes& bytes) {
  uint64_t value = 14695981039346656037u;
  for (uint8_t byte : bytes) value = (value ^ byte) * 1099511628211u;
  return value;
}

uint64_t Nanoseconds(const timespec& time) {
  return static_cast<uint64_t>(time.tv_sec) * 1000000000u + static_cast<uint64_t>(time.tv_nsec);
}

struct stat StatOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info;
}

// The birth time of a file as the program binds a copy to it: kind 1 and
// the time in nanoseconds, or kind 0 where the system doesn't tell it (the
// file system's generation number is then what the program takes, which
// these tests don't build).
std::pair<uint64_t, uint64_t> LifeOf(const fs::path& path) {
  struct statx info {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) != 0 ||
      (info.stx_mask & STATX_BTIME) == 0)
    return {0, 0};
  return {1, static_cast<uint64_t>(info.stx_btime.tv_sec) * 1000000000u + info.stx_btime.tv_nsec};
}

// A copy of old contents as the program writes one: the old bytes, the
// target's name, and a tail that binds them to the target, its directory and
// the copy itself (the file at copy, which must exist: its identity and
// life), marked with key.
Bytes CopyWithRecord(const Bytes& old, const std::string& name, const struct stat& target, const fs::path& directory,
                     const fs::path& copy, const Bytes& key, std::pair<uint64_t, uint64_t> targetLife) {
  Bytes bytes = old;
  bytes.insert(bytes.end(), name.begin(), name.end());
  const char marker[] = "ZorConverterOld2";
  bytes.insert(bytes.end(), marker, marker + 16);
  const struct stat place = StatOf(directory), own = StatOf(copy);
  StoreU64(bytes, static_cast<uint64_t>(target.st_dev));
  StoreU64(bytes, static_cast<uint64_t>(target.st_ino));
  StoreU64(bytes, old.size());
  StoreU64(bytes, Nanoseconds(target.st_mtim));
  StoreU64(bytes, Nanoseconds(target.st_ctim));
  StoreU64(bytes, targetLife.first);
  StoreU64(bytes, targetLife.second);
  StoreU64(bytes, static_cast<uint64_t>(place.st_dev));
  StoreU64(bytes, static_cast<uint64_t>(place.st_ino));
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(name.size() >> (8 * i)));
  Bytes self;
  StoreU64(self, static_cast<uint64_t>(own.st_dev));
  StoreU64(self, static_cast<uint64_t>(own.st_ino));
  const auto ownLife = LifeOf(copy);
  StoreU64(self, ownLife.first);
  StoreU64(self, ownLife.second);
  HmacSha256 mac;
  StartHmac(mac, key.data(), key.size());
  const char tag[] = "copy of old contents";
  AddToHmac(mac, tag, sizeof tag);
  AddToHmac(mac, bytes.data(), bytes.size());
  AddToHmac(mac, self.data(), self.size());
  uint8_t digest[Sha256Bytes];
  FinishHmac(mac, digest);
  bytes.insert(bytes.end(), digest, digest + Sha256Bytes);
  return bytes;
}

// The record an earlier version wrote: whole, but with a checksum that
// anyone who can see the target could compute.
Bytes CopyWithOldStyleRecord(const Bytes& old, const std::string& name, const struct stat& target) {
  Bytes copy = old;
  copy.insert(copy.end(), name.begin(), name.end());
  const char marker[] = "ZorConverterOld1";
  copy.insert(copy.end(), marker, marker + 16);
  StoreU64(copy, static_cast<uint64_t>(target.st_dev));
  StoreU64(copy, static_cast<uint64_t>(target.st_ino));
  StoreU64(copy, old.size());
  StoreU64(copy, Nanoseconds(target.st_mtim));
  StoreU64(copy, Nanoseconds(target.st_ctim));
  for (int i = 0; i < 4; ++i) copy.push_back(static_cast<uint8_t>(name.size() >> (8 * i)));
  StoreU64(copy, Fnv1a64(copy));
  return copy;
}

// ".ZorConverter-old-DEV-INO-" for the file at path: the start of its copies' names.
std::string CopyPrefixFor(const fs::path& target) {
  const struct stat info = StatOf(target);
  char name[96];
  std::snprintf(name, sizeof name, ".ZorConverter-old-%llx-%llx-", static_cast<unsigned long long>(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  return name;
}

// What can be seen of an entry without following it: its kind, mode,
// owner, names, and its bytes or where it leads.
std::string Describe(const fs::path& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return "(gone)";
  std::string text = "mode " + std::to_string(info.st_mode) + ", owner " + std::to_string(info.st_uid) + ", names " +
                     std::to_string(info.st_nlink);
  if (S_ISREG(info.st_mode)) text += ", bytes " + std::to_string(Fnv1a64(ReadFileBytes(path)));
  if (S_ISLNK(info.st_mode)) text += ", to " + fs::read_symlink(path).string();
  return text;
}

// A version-2 file's bytes as an overwrite in place stopped half way leaves
// them: the version word cleared, and some bytes after it already new.
Bytes Cleared(const Bytes& old) {
  Bytes bytes = old;
  for (size_t i = 0; i < 4; ++i) bytes[i] = 0;
  for (size_t i = 4; i < bytes.size() && i < 64; ++i) bytes[i] ^= 0x5a;
  return bytes;
}

// A temporary tree: "data" is walked, "home" is the run's HOME with its
// state directory made (mode 0700), "outside" is walked by no run.
struct TrustTree {
  TempDir dir;
  fs::path data, home, state, outside;
  TrustTree() {
    data = dir.path / "data";
    home = dir.path / "home";
    state = home / ".local/state/ZorConverter";
    outside = dir.path / "outside";
    fs::create_directories(data / "sub");
    fs::create_directories(state.parent_path());
    fs::create_directory(state);
    fs::permissions(state, fs::perms::owner_all);
    fs::create_directories(outside);
  }
  RunOptions Options() const {
    RunOptions options;
    options.environment = {"HOME=" + home.string()};
    return options;
  }
  ProcessResult Run() const { return RunProgram(ConverterPath, {"data"}, dir.path, Options()); }
};

// Data files that must convert whatever recovery finds beside them: before
// the cleared file, after it, and one level down.
struct Bystanders {
  std::map<std::string, Bytes> files{{"a.zor", MovingVersion2(2, 300, 81)},
                                     {"z.zor", MovingVersion2(3, 250, 82)},
                                     {"sub/b.zor", MovingVersion2(1, 400, 83)}};
  void Write(const fs::path& data) const { WriteTree(data, files); }
  void ExpectConverted(const fs::path& data, const std::string& what) const {
    for (const auto& [name, bytes] : files) {
      EXPECT_TRUE(ReadFileBytes(data / name) == ConvertedForm(bytes)) << what << ": " << name << " was not converted";
    }
  }
};

// Where a forged entry is made, and what it claims to be.
struct Forgery {
  fs::path where;    // the directory it goes into
  fs::path target;   // the file it names as its own
  Bytes old;         // the old contents it claims
  fs::path outside;  // for what it links to
  Bytes key;         // the run key of the user whose runs the tree sees
  fs::path Entry() const { return where / (CopyPrefixFor(target) + "f0rg3d"); }
  // What a run with key would have written into the file at copy (made
  // where missing: its identity is in the mark), for name.
  Bytes Genuine(const fs::path& copy, const std::string& name, const Bytes& withKey) const {
    if (!fs::exists(fs::symlink_status(copy))) WriteFileBytes(copy, Bytes());
    return CopyWithRecord(old, name, StatOf(target), target.parent_path(), copy, withKey, LifeOf(target));
  }
  Bytes Genuine() const { return Genuine(Entry(), target.filename().string(), key); }
  fs::path Put(const Bytes& bytes, fs::perms mode = fs::perms(0600)) const {
    WriteFileBytes(Entry(), bytes);
    fs::permissions(Entry(), mode);
    return Entry();
  }
};

bool NobodyOrSkip(uid_t& user, gid_t& group) { return RunningAsRoot() && NobodyIds(user, group); }

TEST(ForgedCopies, BesideAClearedFileAreRefusedAndLeftAlone) {
  uid_t nobody = 0;
  gid_t nogroup = 0;
  const bool asRoot = NobodyOrSkip(nobody, nogroup);
  struct Case {
    const char* what;
    bool needsRoot;
    bool restored;  // the program's own copy: put back and removed
    std::function<void(const Forgery&)> make;
  };
  auto chownTo = [&](const fs::path& path) { ASSERT_EQ(lchown(path.c_str(), nobody, nogroup), 0) << path; };
  const Case cases[] = {
      {"a copy as the program makes it", false, true, [](const Forgery& f) { f.Put(f.Genuine()); }},
      {"a copy owned by the target's owner", true, true,
       [&](const Forgery& f) {
         chownTo(f.target);
         chownTo(f.Put(f.Genuine()));
       }},
      {"another user's copy", true, false, [&](const Forgery& f) { chownTo(f.Put(f.Genuine())); }},
      {"a copy that others may read", false, false, [](const Forgery& f) { f.Put(f.Genuine(), fs::perms(0644)); }},
      {"garbage bytes", false, false,
       [](const Forgery& f) {
         Bytes garbage(f.old.size() + 90);
         for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 37 + 11);
         f.Put(garbage);
       }},
      {"a copy cut at its end", false, false,
       [](const Forgery& f) {
         Bytes copy = f.Genuine();
         copy.resize(copy.size() - 5);
         f.Put(copy);
       }},
      {"a copy with bytes cut from its contents", false, false,
       [](const Forgery& f) {
         Bytes copy = f.Genuine();
         const auto middle = copy.begin() + static_cast<std::ptrdiff_t>(f.old.size() / 2);
         copy.erase(middle, middle + 16);
         f.Put(copy);
       }},
      {"a copy with a byte of its contents altered", false, false,
       [](const Forgery& f) {
         Bytes copy = f.Genuine();
         copy[f.old.size() / 3] ^= 0x40;
         f.Put(copy);
       }},
      {"a copy with a byte of its record altered", false, false,
       [](const Forgery& f) {
         Bytes copy = f.Genuine();
         copy[copy.size() - 124 + 40] ^= 0x01;  // the modification time
         f.Put(copy);
       }},
      {"a whole record for another name", false, false,
       [](const Forgery& f) { f.Put(f.Genuine(f.Entry(), "other.zor", f.key)); }},
      {"a whole record for another file", false, false,
       [](const Forgery& f) {
         WriteFileBytes(f.Entry(), Bytes());
         struct stat other = StatOf(f.target);
         ++other.st_ino;
         f.Put(CopyWithRecord(f.old, f.target.filename().string(), other, f.target.parent_path(), f.Entry(), f.key,
                              LifeOf(f.target)));
       }},
      {"a whole record for another directory", false, false,
       [](const Forgery& f) {
         WriteFileBytes(f.Entry(), Bytes());
         f.Put(CopyWithRecord(f.old, f.target.filename().string(), StatOf(f.target), f.outside, f.Entry(), f.key,
                              LifeOf(f.target)));
       }},
      // What another user can make: everything right but the mark, which
      // takes this user's key.
      {"a whole record marked with another key", false, false,
       [](const Forgery& f) {
         Bytes otherKey = f.key;
         otherKey[5] ^= 0x20;
         f.Put(f.Genuine(f.Entry(), f.target.filename().string(), otherKey));
       }},
      {"a whole record of an earlier version, with its checksum", false, false,
       [](const Forgery& f) {
         f.Put(CopyWithOldStyleRecord(f.old, f.target.filename().string(), StatOf(f.target)));
       }},
      // A kept copy's bytes, or any copy's, are no copy in a file of their
      // own: the mark covers the very file that the run made.
      {"the bytes of a genuine copy in another file", false, false,
       [](const Forgery& f) {
         const fs::path made = f.outside / ("made-" + f.target.filename().string());
         const Bytes bytes = f.Genuine(made, f.target.filename().string(), f.key);
         fs::remove(made);
         f.Put(bytes);
       }},
      {"a copy with a second name", false, false,
       [](const Forgery& f) {
         fs::create_hard_link(f.Put(f.Genuine()), f.outside / ("second-" + f.target.filename().string()));
       }},
      {"a symbolic link to a copy", false, false,
       [](const Forgery& f) {
         const fs::path real = f.outside / ("linked-" + f.target.filename().string());
         WriteFileBytes(real, f.Genuine(real, f.target.filename().string(), f.key));
         fs::permissions(real, fs::perms(0600));
         fs::create_symlink(real, f.Entry());
       }},
      {"a FIFO", false, false, [](const Forgery& f) { ASSERT_EQ(mkfifo(f.Entry().c_str(), 0600), 0); }},
      {"four zero bytes and no record", false, false, [](const Forgery& f) { f.Put(MakeBytes({0, 0, 0, 0})); }},
      {"a directory", false, false,
       [](const Forgery& f) {
         fs::create_directory(f.Entry());
         fs::permissions(f.Entry(), fs::perms(0700));
       }},
      {"a symbolic link to a directory", false, false,
       [](const Forgery& f) {
         const fs::path real = f.outside / ("directory-" + f.target.filename().string());
         fs::create_directory(real);
         fs::create_directory_symlink(real, f.Entry());
       }},
  };
  const Bytes notesOld = MovingVersion2(2, 500, 84);
  const Bytes importantOld = MakeBytes({'K', 'E', 'E', 'P', ' ', 't', 'h', 'i', 's', ' ', 'u', 's', 'e', 'r',
                                        '\'', 's', ' ', 'f', 'i', 'l', 'e', '\n'});
  const Bystanders bystanders;
  int refusals = 0;
  for (const bool inState : {false, true}) {
    for (const Case& c : cases) {
      const std::string what = std::string(c.what) + (inState ? " in the state directory" : " beside its target");
      if (c.needsRoot && !asRoot) {
        SkipCaseUnlessCi(what + ": needs root and the user nobody");
        continue;
      }
      TrustTree tree;
      bystanders.Write(tree.data);
      const fs::path notes = tree.data / "notes.zor", important = tree.data / "important.dat";
      WriteFileBytes(notes, Cleared(notesOld));
      WriteFileBytes(important, Cleared(importantOld));
      const fs::path where = inState ? tree.state : tree.data;
      const Bytes key = RunKeyUnder(tree.home);
      const Forgery forgeries[] = {{where, notes, notesOld, tree.outside, key},
                                   {where, important, importantOld, tree.outside, key}};
      for (const Forgery& f : forgeries) c.make(f);
      if (::testing::Test::HasFatalFailure()) return;
      const Bytes notesBefore = ReadFileBytes(notes), importantBefore = ReadFileBytes(important);
      std::vector<std::string> entriesBefore;
      for (const Forgery& f : forgeries) entriesBefore.push_back(Describe(f.Entry()));
      const auto outsideBefore = ReadTree(tree.outside);

      const ProcessResult result = tree.Run();
      EXPECT_EQ(result.output.find("convert error"), std::string::npos) << what << ": " << result.output;
      bystanders.ExpectConverted(tree.data, what);
      EXPECT_TRUE(ReadTree(tree.outside) == outsideBefore) << what << ": a file outside the walk changed";
      if (c.restored) {
        EXPECT_EQ(result.output.find("copy of old contents"), std::string::npos) << what << ": " << result.output;
        EXPECT_TRUE(ReadFileBytes(notes) == ConvertedForm(notesOld)) << what << ": notes.zor was not put back";
        EXPECT_TRUE(ReadFileBytes(important) == importantOld) << what << ": important.dat was not put back";
        for (const Forgery& f : forgeries) {
          EXPECT_FALSE(fs::exists(fs::symlink_status(f.Entry()))) << what << ": the copy stayed";
        }
        continue;
      }
      ++refusals;
      EXPECT_NE(result.output.find("Compressing data/notes.zor\n" + Refused), std::string::npos)
          << what << ": " << result.output;
      EXPECT_TRUE(ReadFileBytes(notes) == notesBefore) << what << ": notes.zor was written";
      EXPECT_TRUE(ReadFileBytes(important) == importantBefore) << what << ": important.dat was written";
      for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(Describe(forgeries[i].Entry()), entriesBefore[i]) << what << ": the forged entry was touched";
      }
    }
  }
  std::cout << "[ forged   ] " << refusals << " forged copies refused\n";
}

TEST(ForgedCopies, TheRecordTheseTestsBuildIsTheProgramsOwn) {
  // A run killed in the middle of an overwrite in place leaves its copy:
  // byte for byte what CopyWithRecord builds, so that the forgeries made
  // from it differ from a genuine copy only where they mean to.
  const std::string strace = FindTool("strace");
  if (strace.empty()) ZOR_SKIP_UNLESS_CI() << "strace is not installed; the kill at a chosen call needs it";
  auto build = [](TrustTree& tree, const Bytes& source) {
    WriteFileBytes(tree.data / "a.zor", source);
    fs::create_hard_link(tree.data / "a.zor", tree.data / "second-name");
  };
  const Bytes source = MovingVersion2(3, 2000, 88);
  TrustTree traced;
  build(traced, source);
  const int clear =
      OrdinalOf(TraceRun(strace, traced.dir.path, {"data"}, traced.dir.path, traced.Options()), "pwrite64",
                "/data/a.zor>");
  ASSERT_GT(clear, 0) << "no write into the source in the traced run";
  TrustTree tree;
  build(tree, source);
  const struct stat before = StatOf(tree.data / "a.zor");
  const std::string prefix = CopyPrefixFor(tree.data / "a.zor");
  // Killed at the write after the one that clears the version word.
  const ProcessResult killed = RunProgram(
      strace, StraceArguments("pwrite64:signal=SIGKILL:when=" + std::to_string(clear + 1), {"data"}), tree.dir.path,
      tree.Options());
  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_EQ(LoadU32(ReadFileBytes(tree.data / "a.zor").data()), 0u) << "the version word is not cleared";
  // Its new file is left too; the copy is the one of the old contents.
  std::vector<std::string> left;
  for (const std::string& name : Leftovers(tree.data))
    if (name.find("-old-") != std::string::npos) left.push_back(name);
  ASSERT_EQ(left.size(), 1u) << "expected one copy of the old contents";
  EXPECT_EQ(left[0].rfind(prefix, 0), 0u) << left[0];
  const fs::path copy = tree.data / left[0];
  const Bytes expected =
      CopyWithRecord(source, "a.zor", before, tree.data, copy, RunKeyUnder(tree.home), LifeOf(tree.data / "a.zor"));
  EXPECT_TRUE(ReadFileBytes(copy) == expected) << "the record differs";
  const struct stat info = StatOf(copy);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, geteuid());
}

TEST(ForgedCopies, BesideAWholeFileStayUnlessTheyAreTheProgramsOwn) {
  // A whole file needs no copy: recovery removes one that it trusts, as a
  // run stopped after its overwrite leaves it, and nothing else.
  uid_t nobody = 0;
  gid_t nogroup = 0;
  if (!NobodyOrSkip(nobody, nogroup)) ZOR_SKIP_UNLESS_CI() << "needs root and the user nobody";
  struct Case {
    const char* what;
    bool inState;
    bool othersCopy;  // owned by nobody; else this user's own
  };
  const Case cases[] = {
      {"another user's copy beside the file", false, true},
      {"another user's copy in the state directory", true, true},
      {"this user's copy beside the file", false, false},
      {"this user's copy in the state directory", true, false},
  };
  const Bytes old = MovingVersion2(2, 600, 85);
  for (const Case& c : cases) {
    TrustTree tree;
    const fs::path notes = tree.data / "notes.zor";
    WriteFileBytes(notes, old);
    const Forgery forgery{c.inState ? tree.state : tree.data, notes, old, tree.outside, RunKeyUnder(tree.home)};
    const fs::path copy = forgery.Put(forgery.Genuine());
    if (c.othersCopy) {
      ASSERT_EQ(chown(copy.c_str(), nobody, nogroup), 0);
    }
    const std::string before = Describe(copy);
    const ProcessResult result = tree.Run();
    EXPECT_EQ(result.output.find("convert error"), std::string::npos) << c.what << ": " << result.output;
    EXPECT_EQ(result.output.find("copy of old contents"), std::string::npos) << c.what << ": " << result.output;
    EXPECT_TRUE(ReadFileBytes(notes) == ConvertedForm(old)) << c.what << ": notes.zor was not converted";
    if (c.othersCopy) {
      EXPECT_EQ(Describe(copy), before) << c.what << ": the copy was touched";
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(copy))) << c.what << ": the program's own copy stayed";
    }
  }
}

TEST(StaleNewFiles, GoOnlyWhenTheirNameCarriesThisUsersMarkForTheirDirectory) {
  // A new file takes its target's owner, so its owner proves nothing: its
  // name's mark, keyed with this user's run key and bound to its directory,
  // does. A file of the user's own under a name like the program's stays.
  uid_t nobody = 0;
  gid_t nogroup = 0;
  const bool asRoot = NobodyOrSkip(nobody, nogroup);
  enum class Mark { Ours, OtherKey, OtherDirectory, None };
  struct Case {
    const char* what;
    bool needsRoot;
    bool inState;  // in the state directory, else in a directory of the walk
    bool othersDirectory;
    Mark mark;
    bool removed;
    std::function<void(const fs::path& entry, const fs::path& outside)> make;
  };
  auto plain = [](const fs::path& entry, const fs::path&) { WriteFileBytes(entry, MakeBytes({7, 7, 7})); };
  auto others = [&](const fs::path& entry, const fs::path&) {
    WriteFileBytes(entry, MakeBytes({7, 7, 7}));
    ASSERT_EQ(chown(entry.c_str(), nobody, nogroup), 0);
  };
  const Case cases[] = {
      {"marked, this user's", false, false, false, Mark::Ours, true, plain},
      {"marked, another user's in that user's directory", true, false, true, Mark::Ours, true, others},
      {"marked, in the state directory", false, true, false, Mark::Ours, true, plain},
      {"unmarked, this user's", false, false, false, Mark::None, false, plain},
      {"unmarked, another user's in that user's directory", true, false, true, Mark::None, false, others},
      {"marked with another key", false, false, false, Mark::OtherKey, false, plain},
      {"marked for another directory", false, false, false, Mark::OtherDirectory, false, plain},
      {"marked, with a second name", false, false, false, Mark::Ours, false,
       [](const fs::path& entry, const fs::path& outside) {
         WriteFileBytes(entry, MakeBytes({7, 7, 7}));
         fs::create_hard_link(entry, outside / "second");
       }},
      {"marked, a symbolic link to a file", false, false, false, Mark::Ours, false,
       [](const fs::path& entry, const fs::path& outside) {
         WriteFileBytes(outside / "linked", MakeBytes({7, 7, 7}));
         fs::create_symlink(outside / "linked", entry);
       }},
      {"marked, a FIFO", false, false, false, Mark::Ours, false,
       [](const fs::path& entry, const fs::path&) { ASSERT_EQ(mkfifo(entry.c_str(), 0600), 0); }},
      {"marked, a directory", false, false, false, Mark::Ours, false,
       [](const fs::path& entry, const fs::path&) { fs::create_directory(entry); }},
  };
  const Bytes source = MovingVersion2(2, 300, 86);
  for (const Case& c : cases) {
    if (c.needsRoot && !asRoot) {
      SkipCaseUnlessCi(std::string(c.what) + ": needs root and the user nobody");
      continue;
    }
    TrustTree tree;
    const Bytes key = RunKeyUnder(tree.home);
    const fs::path box = tree.data / "box";
    fs::create_directory(box);
    WriteFileBytes(box / "a.zor", source);
    if (c.othersDirectory) {
      ASSERT_EQ(chown(box.c_str(), nobody, nogroup), 0);
    }
    const fs::path where = c.inState ? tree.state : box;
    Bytes otherKey = key;
    otherKey[0] ^= 1;
    std::string name = MarkedNewName(c.mark == Mark::OtherDirectory ? tree.outside : where, "St4le1",
                                     c.mark == Mark::OtherKey ? otherKey : key);
    if (c.mark == Mark::None) name = ".ZorConverter-new-St4le1";
    const fs::path entry = where / name;
    c.make(entry, tree.outside);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string before = Describe(entry);
    const auto outsideBefore = ReadTree(tree.outside);
    const ProcessResult result = tree.Run();
    EXPECT_EQ(result.output.find("convert error"), std::string::npos) << c.what << ": " << result.output;
    EXPECT_TRUE(ReadFileBytes(box / "a.zor") == ConvertedForm(source)) << c.what << ": a.zor was not converted";
    EXPECT_TRUE(ReadTree(tree.outside) == outsideBefore) << c.what << ": a file outside the walk changed";
    if (c.removed) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(entry))) << c.what << ": it stayed";
    } else {
      EXPECT_EQ(Describe(entry), before) << c.what << ": it was touched";
    }
  }
}

TEST(ClearedFiles, WithNoCopyAreToldAndLeftAlone) {
  // A file whose version word reads 0 with no copy anywhere: nothing can
  // put it back, so it stays as it is, the run says so and goes on.
  struct Case {
    const char* what;
    const char* name;         // below data
    Bytes bytes;
    std::string next;         // the progress line that must follow the reason
    bool copyForAnotherFile;  // a genuine copy for a.zor, which is whole
  };
  const Bytes old = MovingVersion2(2, 400, 87);
  const Case cases[] = {
      {"among other files", "m.zor", Cleared(old), "Compressing data/z.zor\n", false},
      {"only its version word", "m.zor", MakeBytes({0, 0, 0, 0}), "Compressing data/z.zor\n", false},
      {"beside another file's copy", "m.zor", Cleared(old), "Compressing data/z.zor\n", true},
      {"in a subdirectory", "sub/a.zor", Cleared(old), "Compressing data/sub/b.zor\n", false},
  };
  const Bystanders bystanders;
  for (const Case& c : cases) {
    TrustTree tree;
    bystanders.Write(tree.data);
    const fs::path cleared = tree.data / c.name;
    WriteFileBytes(cleared, c.bytes);
    fs::path copy;
    if (c.copyForAnotherFile) {
      const Forgery forgery{tree.data, tree.data / "a.zor", bystanders.files.at("a.zor"), tree.outside,
                            RunKeyUnder(tree.home)};
      copy = forgery.Put(forgery.Genuine());
    }
    const ProcessResult result = tree.Run();
    EXPECT_EQ(result.output.find("convert error"), std::string::npos) << c.what << ": " << result.output;
    EXPECT_NE(result.output.find("Compressing data/" + std::string(c.name) + "\n" + Missing + c.next),
              std::string::npos)
        << c.what << ": " << result.output;
    EXPECT_EQ(result.output.find(Refused), std::string::npos) << c.what << ": " << result.output;
    EXPECT_TRUE(ReadFileBytes(cleared) == c.bytes) << c.what << ": the cleared file was written";
    bystanders.ExpectConverted(tree.data, c.what);
    if (c.copyForAnotherFile) {
      EXPECT_FALSE(fs::exists(copy)) << c.what << ": a.zor's copy stayed";
    }
  }
}

TEST(StaleCopies, GoOnceTheirFileIsProvenGoneAndAreNeverPutIntoAnother) {
  // Inode numbers are given out again: a copy whose target was deleted must
  // not be put into the unrelated file that got the number next. Its record
  // holds the target's birth time; a file of the same number and another
  // birth proves the target gone, and the copy is removed.
  for (const bool inState : {false, true}) {
    const std::string what = inState ? "in the state directory" : "beside its file";
    TrustTree tree;
    if (LifeOf(tree.data).first == 0) ZOR_SKIP_UNLESS_CI() << "the file system tells no birth times";
    const Bytes old = MovingVersion2(2, 300, 89);
    const fs::path stranger = tree.data / "notes.zor";
    const Bytes strangersBytes = MakeBytes({0, 0, 0, 0, 's', 't', 'r', 'a', 'n', 'g', 'e', 'r'});
    WriteFileBytes(stranger, strangersBytes);
    // A genuine copy, as a killed run left it for the file that had this
    // number and name before: born a moment before the stranger.
    const Forgery forgery{inState ? tree.state : tree.data, stranger, old, tree.outside, RunKeyUnder(tree.home)};
    WriteFileBytes(forgery.Entry(), Bytes());
    auto earlier = LifeOf(stranger);
    earlier.second -= 1000;
    const fs::path copy = forgery.Put(CopyWithRecord(old, "notes.zor", StatOf(stranger), tree.data, forgery.Entry(),
                                                     forgery.key, earlier));
    const ProcessResult result = tree.Run();
    EXPECT_EQ(result.output.find("convert error"), std::string::npos) << what << ": " << result.output;
    EXPECT_TRUE(ReadFileBytes(stranger) == strangersBytes) << what << ": the dead file's contents went into another";
    EXPECT_NE(result.output.find("Compressing data/notes.zor\n" + Missing), std::string::npos)
        << what << ": " << result.output;
    EXPECT_FALSE(fs::exists(copy)) << what << ": the stale copy stayed";
  }
}

TEST(StateDirectory, IsUsedOnlyWhereNoOtherUserCouldHaveChosenIt) {
  // A run with another user's HOME (sudo -E) must not keep its key and
  // copies where that user chose: every directory and link on the way must
  // be this user's or root's, and writable by no one else unless sticky.
  uid_t nobody = 0;
  gid_t nogroup = 0;
  if (!NobodyOrSkip(nobody, nogroup)) ZOR_SKIP_UNLESS_CI() << "needs root and the user nobody";
  struct Case {
    const char* what;
    bool used;
    std::function<void(const fs::path& home, const fs::path& outside)> make;
  };
  const Case cases[] = {
      {"this user's own", true, [](const fs::path&, const fs::path&) {}},
      {"a home of another user's", false,
       [&](const fs::path& home, const fs::path&) { ASSERT_EQ(chown(home.c_str(), nobody, nogroup), 0); }},
      {"a home that others may write", false,
       [](const fs::path& home, const fs::path&) { fs::permissions(home, fs::perms(0777)); }},
      {"a sticky home that others may write", true,
       [](const fs::path& home, const fs::path&) { fs::permissions(home, fs::perms(01777)); }},
      {"a link that another user made", false,
       [&](const fs::path& home, const fs::path& outside) {
         fs::create_directories(outside / "chosen");
         fs::create_directory_symlink(outside / "chosen", home / ".local/state");
         ASSERT_EQ(lchown((home / ".local/state").c_str(), nobody, nogroup), 0);
       }},
      {"a link of this user's to another user's directory", false,
       [&](const fs::path& home, const fs::path& outside) {
         fs::create_directories(outside / "chosen");
         ASSERT_EQ(chown((outside / "chosen").c_str(), nobody, nogroup), 0);
         fs::create_directory_symlink(outside / "chosen", home / ".local/state");
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path data = dir.path / "data", home = dir.path / "home", outside = dir.path / "outside";
    fs::create_directories(data);
    fs::create_directories(home / ".local");
    fs::create_directories(outside);
    const Bytes source = MovingVersion2(2, 300, 90);
    WriteFileBytes(data / "a.zor", source);
    c.make(home, outside);
    if (::testing::Test::HasFatalFailure()) return;
    const auto outsideBefore = ReadTree(outside);
    RunOptions options;
    options.environment = {"HOME=" + home.string()};
    const ProcessResult result = RunProgram(ConverterPath, {"data"}, dir.path, options);
    EXPECT_EQ(result.output.find("convert error"), std::string::npos) << c.what << ": " << result.output;
    EXPECT_TRUE(ReadFileBytes(data / "a.zor") == ConvertedForm(source)) << c.what;
    const fs::path key = home / ".local/state/ZorConverter/key";
    EXPECT_EQ(fs::exists(key), c.used) << c.what;
    EXPECT_TRUE(ReadTree(outside) == outsideBefore) << c.what << ": the run made something where it was led";
  }
}

}  // namespace
