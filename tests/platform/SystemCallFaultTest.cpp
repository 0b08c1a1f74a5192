// Every system call of the file layer failed in turn, in process, through
// the table of SystemCalls.h, while a file is replaced through the engine's
// public calls: a clean run counts each entry's calls, then each of those
// calls fails in a run of its own, once, or from there on. Whatever fails,
// once the engine has discarded what it made and a recovery has run, the
// target holds exactly its old or its new bytes (its new ones only where the
// engine said so), nothing of the program's is left beside it or in the
// state directory, and a failed write or flush of a file's contents is never
// called a success. The same sweep runs on Linux and, under wine, on Windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "PlatformSupport.h"
#include "platform/FileSystem.h"
#include "platform/Platform.h"
#include "platform/SystemCalls.h"
#include "support/Fixtures.h"

#ifndef _WIN32
#include <stdlib.h>
#endif

namespace fs = std::filesystem;

namespace {

// One constant per entry of the table, named by its field.
#define ZOR_CALL_CONSTANT(field, name, Return, parameters, arguments, failure) field,
enum class Call : size_t { ZOR_SYSTEM_CALLS(ZOR_CALL_CONSTANT) };
#undef ZOR_CALL_CONSTANT

// Which entry fails, at which of its calls (from 1), and whether every later
// call of it fails too; what the run has seen.
struct Fault {
  size_t call = SIZE_MAX;
  uint64_t at = 0;
  bool fromThereOn = false;
  bool fired = false;
  bool writeOrFlushFailed = false;  // of a file's contents: that must be reported
};

std::array<uint64_t, SystemCallCount> Counts;
Fault TheFault;

bool Fails(Call call) {
  const size_t index = static_cast<size_t>(call);
  const uint64_t count = ++Counts[index];
  if (index != TheFault.call || count < TheFault.at || (count > TheFault.at && !TheFault.fromThereOn)) return false;
  TheFault.fired = true;
  return true;
}

// A close frees its handle even when it reports an error.
bool DoneAnyway(Call call) {
#ifdef _WIN32
  return call == Call::closeHandle || call == Call::findClose;
#else
  return call == Call::close;
#endif
}

void SetFailureError() {
#ifdef _WIN32
  SetLastError(ERROR_GEN_FAILURE);
#endif
  errno = EIO;
}

#ifndef _WIN32
bool IsRegularFile(int fd) {
  struct stat info;
  return RealSystemCalls.fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}
#endif

// Whether a failure of this call, with these arguments, is a failed write
// or flush of a file's contents. A flush of a directory is not: the rename
// it would make durable has happened, and the target is whole either way.
template <Call C, typename... Arguments>
bool WriteOrFlushOfContents(Arguments...) {
  return false;
}
#ifdef _WIN32
template <>
bool WriteOrFlushOfContents<Call::writeFile>(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) {
  return true;
}
template <>
bool WriteOrFlushOfContents<Call::flushFileBuffers>(HANDLE) {
  return true;
}
template <>
bool WriteOrFlushOfContents<Call::setEndOfFile>(HANDLE) {
  return true;
}
#else
template <>
bool WriteOrFlushOfContents<Call::pwrite>(int, const void*, size_t, off_t) {
  return true;
}
template <>
bool WriteOrFlushOfContents<Call::ftruncate>(int, off_t) {
  return true;
}
template <>
bool WriteOrFlushOfContents<Call::fsync>(int fd) {
  return IsRegularFile(fd);
}
#ifdef __linux__
template <>
bool WriteOrFlushOfContents<Call::syncfs>(int fd) {
  return IsRegularFile(fd);
}
// Only a call that waits flushes: one that starts the writing promises nothing.
template <>
bool WriteOrFlushOfContents<Call::sync_file_range>(int, off64_t, off64_t, unsigned int flags) {
  return (flags & SYNC_FILE_RANGE_WAIT_AFTER) != 0;
}
#endif
#endif

// For each entry, one that counts its calls and fails the chosen one with
// the entry's failure value.
namespace faulty {
#define ZOR_FAULTY_CALL(field, name, Return, parameters, arguments, failure)                 \
  Return field parameters {                                                                  \
    if (!Fails(Call::field)) return RealSystemCalls.field arguments;                         \
    if (DoneAnyway(Call::field)) (void)RealSystemCalls.field arguments;                      \
    TheFault.writeOrFlushFailed |= WriteOrFlushOfContents<Call::field> arguments;            \
    SetFailureError();                                                                       \
    return failure;                                                                          \
  }
ZOR_SYSTEM_CALLS(ZOR_FAULTY_CALL)
#undef ZOR_FAULTY_CALL
}  // namespace faulty

// Every entry counted, one of them failing, for as long as it is held.
struct FaultsInstalled {
  explicit FaultsInstalled(const Fault& fault) {
    Counts.fill(0);
    TheFault = fault;
#define ZOR_INSTALL(field, name, Return, parameters, arguments, failure) SystemCalls.field = faulty::field;
    ZOR_SYSTEM_CALLS(ZOR_INSTALL)
#undef ZOR_INSTALL
  }
  ~FaultsInstalled() { ResetSystemCalls(); }
  FaultsInstalled(const FaultsInstalled&) = delete;
  FaultsInstalled& operator=(const FaultsInstalled&) = delete;
};

size_t IndexOf(const std::string& name) {
  for (size_t i = 0; i < SystemCallCount; ++i)
    if (name == SystemCallNames[i]) return i;
  return SIZE_MAX;
}



bool StartsWith(const std::string& text, const char* start) { return text.compare(0, std::strlen(start), start) == 0; }

// The names of the program's own in the state directory that the run uses.
std::vector<std::string> OwnFilesInStateDirectory() {
  std::vector<std::string> own;
  std::vector<DirectoryEntry> entries;
  const Directory& state = StateDirectory(false);
  if (IsOpen(state) && ListDirectory(state, entries) == ListingStatus::Complete)
    for (const DirectoryEntry& entry : entries)
      if (StartsWith(entry.name, OwnPrefix)) own.push_back(entry.name);
  return own;
}


enum class Shape {
  Plain,       // a new file takes the target's name
  HardLinked,  // a second name: overwritten in place, with a copy of the old contents kept meanwhile
  TwoAtOnce,   // two plain targets flushed together and committed with one flush of their directory
};

struct SweepCase {
  const char* what;
  Shape shape;
  // Entries that a clean run must call, so that the sweep reaches the steps that matter.
  std::vector<std::string> mustCall;
};

void PrintTo(const SweepCase& c, std::ostream* out) { *out << c.what; }

const Bytes OldBytes = MakeBytes({2, 0, 0, 0, 1, 0, 1, 0, 'A', 0, 0, 0, 0, 9, 8, 7, 6, 5, 4, 3});
// Shorter: an overwrite in place must cut the rest.
const Bytes NewBytes = MakeBytes({3, 0, 0, 0, 0xAA, 0xBB, 0xCC});

struct Target {
  std::string name;
  Replacement replacement;
  CommitStatus status = CommitStatus::Failed;
};

// The replacement of every target, as the program drives it: begun, written,
// finished, flushed, committed, and discarded wherever it was not committed.
void ReplaceAll(const Directory& directory, std::vector<Target>& targets, const std::vector<FileState>& read,
                bool together) {
  std::vector<Replacement*> finished;
  for (size_t i = 0; i < targets.size(); ++i) {
    Replacement& replacement = targets[i].replacement;
    FILE* file = BeginReplacement(directory, targets[i].name, read[i], nullptr, replacement);
    if (!file) continue;
    if (std::fwrite(NewBytes.data(), 1, NewBytes.size(), file) != NewBytes.size()) {
      std::fclose(file);
      DiscardReplacement(replacement);
      continue;
    }
    if (FinishReplacement(replacement, file)) finished.push_back(&replacement);
  }
  std::vector<const Replacement*> committed;
  if (together) {
    const size_t synced = SyncReplacements(finished.data(), finished.size());
    for (size_t i = 0; i < synced; ++i) {
      Target& target = *std::find_if(targets.begin(), targets.end(),
                                     [&](const Target& t) { return &t.replacement == finished[i]; });
      target.status = CommitReplacement(target.replacement, false);
      if (target.status == CommitStatus::Committed) committed.push_back(&target.replacement);
    }
    SyncTargetDirectories(committed.data(), committed.size());
  } else {
    for (Target& target : targets)
      if (std::find(finished.begin(), finished.end(), &target.replacement) != finished.end() &&
          SyncReplacement(target.replacement))
        target.status = CommitReplacement(target.replacement);
  }
  for (Target& target : targets)
    if (target.status != CommitStatus::Committed) DiscardReplacement(target.replacement);
}

// One run of the shape in a fresh tree under the fault; the promise checked
// once recovery has run. Gives the counts of the run's calls.
std::array<uint64_t, SystemCallCount> RunAndCheck(const SweepCase& c, const Fault& fault, Fault& seen,
                                                  std::vector<CommitStatus>* statuses = nullptr) {
  TempDir tree;
  std::vector<Target> targets(c.shape == Shape::TwoAtOnce ? 2 : 1);
  for (size_t i = 0; i < targets.size(); ++i) {
    targets[i].name = i == 0 ? "a.zor" : "b.zor";
    WriteFileBytes(tree.path / targets[i].name, OldBytes);
  }
  if (c.shape == Shape::HardLinked) {
    EXPECT_TRUE(MakeHardLink(tree.path / "a.zor", tree.path / "other-name"));
  }
  const std::vector<std::string> namesBefore = ListNames(tree.path);
  Directory directory;
  EXPECT_TRUE(OpenDirectory(tree.path.string() + "/", directory));
  // Each source's state as the program reads it, before the engine starts.
  std::vector<FileState> read(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) EXPECT_TRUE(StateOfName(directory, targets[i].name, read[i]));
  std::array<uint64_t, SystemCallCount> counts;
  {
    FaultsInstalled installed(fault);
    ReplaceAll(directory, targets, read, c.shape == Shape::TwoAtOnce);
    counts = Counts;
    seen = TheFault;
  }
  // A later run's repair, with the system well again.
  std::vector<DirectoryEntry> entries;
  EXPECT_EQ(ListDirectory(directory, entries), ListingStatus::Complete);
  RecoverDirectory(directory, entries);
  CloseDirectory(directory);

  bool allCommitted = true;
  if (statuses) statuses->clear();
  for (const Target& target : targets) {
    if (statuses) statuses->push_back(target.status);
    SCOPED_TRACE(target.name);
    const Bytes now = ReadFileBytes(tree.path / target.name);
    allCommitted = allCommitted && target.status == CommitStatus::Committed;
    if (target.status == CommitStatus::Committed) {
      EXPECT_EQ(Hex(now), Hex(NewBytes)) << "committed, without the new contents";
    } else if (target.status == CommitStatus::ChangedDuringOverwrite) {
      // What it holds could not be read back: it stays as it is, old or
      // new, and the old contents are kept for the user under a name of
      // their own, which the user removes.
      EXPECT_TRUE(now == OldBytes || now == NewBytes) << Hex(now);
      size_t kept = 0;
      for (const std::string& name : ListNames(tree.path))
        if (StartsWith(name, KeptPrefix)) {
          ++kept;
          EXPECT_EQ(Hex(ReadFileBytes(tree.path / name)), Hex(OldBytes)) << name;
          fs::remove(tree.path / name);
        }
      EXPECT_EQ(kept, 1u);
    } else {
      EXPECT_EQ(Hex(now), Hex(OldBytes)) << "not committed, without the old contents";
    }
  }
  if (c.shape == Shape::HardLinked) {
    // Still one file under both names.
    EXPECT_EQ(Hex(ReadFileBytes(tree.path / "other-name")), Hex(ReadFileBytes(tree.path / "a.zor")));
  }
  EXPECT_EQ(ListNames(tree.path), namesBefore) << "something was left beside the targets";
  EXPECT_EQ(OwnFilesInStateDirectory(), std::vector<std::string>()) << "something was left in the state directory";
  if (seen.writeOrFlushFailed) {
    EXPECT_FALSE(allCommitted) << "a write or flush failed, and every replacement was called a success";
  }
  return counts;
}

class SystemCallFaults : public ::testing::TestWithParam<SweepCase> {};

TEST_P(SystemCallFaults, EveryFailedCallLeavesOldOrNewContentsAndNothingElse) {
  const SweepCase& c = GetParam();
  UseOwnStateDirectory();
  Fault none, seen;
  // The first replacement of the process makes the run key: a clean one
  // first, so that the counted run and the failing ones make the same calls.
  RunAndCheck(c, none, seen);
  std::vector<CommitStatus> statuses;
  const std::array<uint64_t, SystemCallCount> counts = RunAndCheck(c, none, seen, &statuses);
  ASSERT_FALSE(HasFailure()) << "the clean run";
  ASSERT_EQ(statuses, std::vector<CommitStatus>(statuses.size(), CommitStatus::Committed)) << "the clean run";
  for (const std::string& name : c.mustCall) {
    ASSERT_NE(IndexOf(name), SIZE_MAX) << name << " is no entry of the table";
    EXPECT_GT(counts[IndexOf(name)], 0u) << "the clean run never calls " << name;
  }
  size_t runs = 0;
  for (size_t call = 0; call < SystemCallCount; ++call) {
    for (uint64_t at = 1; at <= counts[call]; ++at) {
      for (bool fromThereOn : {false, true}) {
        SCOPED_TRACE(std::string(SystemCallNames[call]) + " fails at call " + std::to_string(at) +
                     (fromThereOn ? " and every one after" : " alone"));
        Fault fault;
        fault.call = call;
        fault.at = at;
        fault.fromThereOn = fromThereOn;
        RunAndCheck(c, fault, seen);
        EXPECT_TRUE(seen.fired) << "the call was not made: the run's calls differ from the clean run's";
        ++runs;
        // The first case that breaks the promise is told; the rest would repeat it.
        if (HasFailure()) return;
      }
    }
  }
  EXPECT_GT(runs, 0u);
  RecordProperty("runs", static_cast<int>(runs));
}

const std::vector<SweepCase> SweepCases = {
#ifdef _WIN32
    {"Plain", Shape::Plain, {"CreateFileA", "FlushFileBuffers", "ReplaceFileA", "CloseHandle"}},
    {"HardLinked", Shape::HardLinked,
     {"CreateFileA", "WriteFile", "ReadFile", "FlushFileBuffers", "SetEndOfFile", "MoveFileExA", "DeleteFileA"}},
#else
    {"Plain", Shape::Plain, {"openat", "flock", "fsync", "renameat2", "unlinkat", "close"}},
    {"HardLinked", Shape::HardLinked,
     {"openat", "pwrite", "pread", "fsync", "ftruncate", "fcntl", "renameat", "unlinkat"}},
    {"TwoAtOnce", Shape::TwoAtOnce, {"sync_file_range", "syncfs", "renameat2"}},
#endif
};

INSTANTIATE_TEST_SUITE_P(Shapes, SystemCallFaults, ::testing::ValuesIn(SweepCases),
                         [](const ::testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.what); });

TEST(SystemCallTable, AnEntryReplacedIsCalledAndResetPutsTheRealOneBack) {
  TempDir tree;
  WriteFileBytes(tree.path / "a.zor", OldBytes);
  Directory directory;
  ASSERT_TRUE(OpenDirectory(tree.path.string() + "/", directory));
  FileState state;
  {
    Fault fault;
    fault.call = IndexOf(
#ifdef _WIN32
        "GetFileInformationByHandle"
#else
        "fstatat"
#endif
    );
    fault.at = 1;
    FaultsInstalled installed(fault);
    EXPECT_FALSE(StateOfName(directory, "a.zor", state));
    EXPECT_TRUE(TheFault.fired);
  }
  EXPECT_TRUE(StateOfName(directory, "a.zor", state));
  EXPECT_EQ(state.size, OldBytes.size());
  CloseDirectory(directory);
  // The names are the system's, one for each entry.
  for (size_t i = 0; i < SystemCallCount; ++i) EXPECT_EQ(IndexOf(SystemCallNames[i]), i) << SystemCallNames[i];
}

}  // namespace
