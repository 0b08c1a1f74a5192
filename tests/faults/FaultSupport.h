// Helpers shared by the fault tests: trees of data files, leftovers, tools.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/Fixtures.h"
#include "support/Process.h"

namespace fs = std::filesystem;

// The sanitizers whose runtimes can't start under an address space limit.
#if defined(__SANITIZE_ADDRESS__)
#define ZOR_UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZOR_UNDER_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define ZOR_UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZOR_UNDER_THREAD_SANITIZER 1
#endif
#endif

inline const std::string ConverterPath = ZOR_CONVERTER_PATH;
constexpr const char ConvertError[] = "convert error\n";

bool EndsWith(const std::string& text, const std::string& end);

// A version-2 file whose channels move: slow waves with still stretches and
// jumps, so that both kinds of interval appear. The same seed gives the same bytes.
Bytes MovingVersion2(int trackCount, int32_t frameCount, uint32_t seed);

// A version-2 file of noise: nearly every value is kept, so that its result
// is about as large as the source's samples.
Bytes NoisyVersion2(int trackCount, int32_t frameCount, uint32_t seed);

// The converted form of a source, from a run on a copy of it (kept for the next call).
Bytes ConvertedForm(const Bytes& source);

// Names in a directory tree (relative, with '/') that this program uses for
// its files beside a target.
std::vector<std::string> Leftovers(const fs::path& root);

// How many of this program's new files (".ZorConverter-new-*") are in a
// directory, not counting those below it.
size_t NewFilesIn(const fs::path& directory);

// How many processors this process may run on.
int ProcessorsHere();

// The old contents that one of this program's copies holds, its record
// (the target's name and its tail) taken off; empty when it has no record.
Bytes OldContentsOfCopy(const Bytes& copy);

// The name that a run with that key gives a new file in directory, from
// its random part: ".ZorConverter-new-RANDOM-MARK".
std::string MarkedNewName(const fs::path& directory, const std::string& random, const Bytes& key);

// Every regular file below root, by relative path, with its bytes.
std::map<std::string, Bytes> ReadTree(const fs::path& root);
// Small clips at three levels: the walk's directories, the waiting files and
// the closing threads all hold handles.
std::map<std::string, Bytes> HandleTree();
void WriteTree(const fs::path& root, const std::map<std::string, Bytes>& files);
// Two such trees, byte for byte: a test failure for each name that differs,
// is missing or is extra.
void ExpectSameTree(const std::map<std::string, Bytes>& expected, const std::map<std::string, Bytes>& actual,
                    const std::string& what);

// Where a tool lives, or empty.
std::string FindTool(const std::string& name);

// The converter as run with strace's fault injection; the strace output is dropped.
std::vector<std::string> StraceArguments(const std::string& injection, const std::vector<std::string>& arguments);
// With several faults at once, each at its own call; on threads threads
// (null: ZOR_THREADS as the test has it), where a fault at the n-th call of
// a name is still the walk's own: a call that only the walk's thread makes
// (the exchange of a new file with its source).
std::vector<std::string> StraceArguments(const std::vector<std::string>& injections,
                                         const std::vector<std::string>& arguments, const char* threads = "1");

// One system call of a traced run: its name, its number among the calls of
// that name, and the line strace printed for it (file descriptors with their paths).
struct TracedCall {
  std::string name;
  int ordinal = 0;
  std::string line;
};

// The file calls of a run under strace that touch anything below root: an
// undisturbed run, or one with the given faults injected (the calls that
// only follow a fault are found so).
std::vector<TracedCall> TraceRun(const std::string& strace, const fs::path& root, const std::vector<std::string>& arguments,
                                 const fs::path& workingDirectory, const RunOptions& options = RunOptions(),
                                 const std::vector<std::string>& injections = {});

// The number of the call of that name, among all calls of that name, at
// which the line first contains part; 0 when there is none.
int OrdinalOf(const std::vector<TracedCall>& calls, const std::string& name, const std::string& part);

// A tree with the source in its own directory and a separate working
// directory for "temp.zor": the program runs in work, on ../data.
struct FaultTree {
  TempDir dir;
  fs::path work, data;
  Bytes source;
  explicit FaultTree(const Bytes& bytes);
};

bool RunningAsRoot();
// The ids of the user "nobody" and group "nogroup", false when they don't exist.
bool NobodyIds(uid_t& user, gid_t& group);

// A tmpfs of the given size mounted at a fresh directory, unmounted at the end.
struct SmallDisk {
  explicit SmallDisk(const fs::path& where, size_t bytes);
  ~SmallDisk();
  // Gives the disk a new size, keeping its files.
  bool Resize(size_t bytes);
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted = false;
  fs::path path;
  std::string why;  // why it could not be mounted
};

// The converter's process that works in work, or 0.
pid_t ConverterIn(const fs::path& work);

// Waits until a thread of the converter that works in work stands in the
// system call with that number, its argument at fdArgument (0 the first) a
// descriptor whose path, shown as strace shows it ("<path>"), holds mark;
// false after a minute, or once over() says the run has ended. The kernel
// tells where a stopped thread is (/proc/PID/task/TID/syscall): no guess of
// how long the program takes to get there is needed.
bool WaitForHeldCall(const fs::path& work, long call, int fdArgument, const std::string& mark,
                     const std::function<bool()>& over);
