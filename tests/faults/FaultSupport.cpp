/*
 * Makes input files for the converter, builds the strace command lines that run it with faults,
 * and examines what a run left on disk. Generated trees are written out, read back after a run and
 * compared name by name. A traced run gives each system call its number among the calls of that
 * name, so that a later one-thread run can place a fault at exactly that call. Other helpers
 * supply a disk of limited size, recompute the names and contents of the converter's own files,
 * and watch a live converter through /proc. The converted forms and the converter's resolved path
 * are kept between calls.
 */
#include "FaultSupport.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/Sha256.h"

// The size test comes first because the subtraction would wrap around for a text shorter than the
// ending. An empty ending matches every text.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Samples go in frame by frame, with the tracks in order inside each frame. The generator is used
// only for one phase per track, so the frames follow from the phases by plain arithmetic.
Bytes MovingVersion2(int trackCount, int32_t frameCount, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::string> names;
  for (int t = 0; t < trackCount; ++t) names.push_back("track" + std::to_string(t));
  std::vector<RawSample> samples;
  samples.reserve(static_cast<size_t>(trackCount) * static_cast<size_t>(frameCount));
  std::vector<double> phase(trackCount);
  for (double& p : phase) p = std::uniform_real_distribution<double>(0, 6.28)(random);
  for (int32_t f = 0; f < frameCount; ++f) {
    // Stretches of 100 frames, one in four moving; three of the seven channels move.
    bool moving = (f / 100) % 4 == 3;
    for (int t = 0; t < trackCount; ++t) {
      // Frames 0 to 299 are still, 300 to 399 move, 400 to 699 are still again. At frame 300 the
      // sine's argument leaps from phase to 15 + phase, which makes the jump between stretches. A
      // clip of 300 frames or fewer has no moving stretch at all.
      double a = moving ? std::sin(f * 0.05 + phase[t]) : std::sin(phase[t]);
      int r0 = static_cast<int>(8000 * a);
      int r1 = static_cast<int>(4000 * std::cos(phase[t]));
      int r2 = moving ? static_cast<int>(3000 * std::cos(f * 0.03 + phase[t])) : 0;
      float t0 = static_cast<float>(moving ? 30.0 * a : 12.5);
      float t1 = static_cast<float>(-3.0 + t);
      samples.push_back(Sample(r0, r1, r2, 30000, t0, t1, 0.5f));
    }
  }
  return BuildVersion2(names, frameCount, samples);
}

Bytes NoisyVersion2(int trackCount, int32_t frameCount, uint32_t seed) {
  std::mt19937 random(seed);
  // The distribution includes both of its ends, so one is taken off: below(1000) gives 0 to 999.
  // The limit must be at least 1.
  auto below = [&](int limit) { return std::uniform_int_distribution<int>(0, limit - 1)(random); };
  std::vector<std::string> names;
  for (int t = 0; t < trackCount; ++t) names.push_back("noise" + std::to_string(t));
  std::vector<RawSample> samples;
  samples.reserve(static_cast<size_t>(trackCount) * static_cast<size_t>(frameCount));
  for (int32_t f = 0; f < frameCount; ++f)
    for (int t = 0; t < trackCount; ++t)
      samples.push_back(Sample(below(20000), below(20000), below(20000), 20000 + below(10000), below(1000) / 100.0f,
                               below(1000) / 100.0f, below(1000) / 1000.0f));
  return BuildVersion2(names, frameCount, samples);
}

// Results are kept by the source's full bytes, so equal sources cost one run of the converter.
// Nothing is stored when a check throws, and a later call tries again. The map has no lock: call
// this from one thread at a time.
Bytes ConvertedForm(const Bytes& source) {
  static std::map<Bytes, Bytes> known;
  auto found = known.find(source);
  if (found != known.end()) return found->second;
  TempDir dir;
  WriteFileBytes(dir.path / "a.zor", source);
  ProcessResult result = RunProgram(ConverterPath, {}, dir.path);
  // The program's printed text decides here, since the exit status isn't looked at: the file must
  // have been taken up, and no error reported. The comparison further down also catches a run that
  // left the file as it was.
  if (result.output.find("Compressing a.zor\n") == std::string::npos ||
      result.output.find("convert error") != std::string::npos)
    throw std::runtime_error("the source does not convert: " + result.output);
  Bytes converted = ReadFileBytes(dir.path / "a.zor");
  if (converted == source) throw std::runtime_error("the source was not converted");
  return known[source] = converted;
}

std::vector<std::string> Leftovers(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code error;
  // The error-code forms don't throw, so a root that is missing gives an empty list, and a failure
  // on the way ends the walk with the names found so far.
  for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (error) break;
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test. Directories with such a name are listed too.
    if (it->path().filename().string().rfind(".ZorConverter-", 0) == 0)
      found.push_back(fs::relative(it->path(), root).generic_string());
  }
  return found;
}

size_t NewFilesIn(const fs::path& directory) {
  size_t count = 0;
  std::error_code error;
  // Here the prefix is the narrower "new" one, so the program's other files beside a target aren't
  // counted. A directory that can't be opened counts as 0.
  for (auto it = fs::directory_iterator(directory, error); !error && it != fs::directory_iterator();
       it.increment(error))
    if (it->path().filename().string().rfind(".ZorConverter-new-", 0) == 0) ++count;
  return count;
}

int ProcessorsHere() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask is what counts, not the machine's total: a test confined to two processors
  // gets 2. When the mask can't be read the answer is 1, the least that can be true.
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

std::map<std::string, Bytes> ReadTree(const fs::path& root) {
  std::map<std::string, Bytes> files;
  for (auto& entry : fs::recursive_directory_iterator(root)) {
    // is_regular_file follows links, so a link to a file would pass without the second test.
    // Unlike the search for leftovers, this walk throws on an error, so a tree read in part is
    // never taken for a whole one.
    if (entry.is_regular_file() && !entry.is_symlink())
      files[fs::relative(entry.path(), root).generic_string()] = ReadFileBytes(entry.path());
  }
  return files;
}

void WriteTree(const fs::path& root, const std::map<std::string, Bytes>& files) {
  for (const auto& [name, bytes] : files) {
    // Names may hold directories, as "tree/d/a.zor" does, and these must exist before the file is
    // written. Files already below root but not in the map stay.
    fs::create_directories((root / name).parent_path());
    WriteFileBytes(root / name, bytes);
  }
}

void ExpectSameTree(const std::map<std::string, Bytes>& expected, const std::map<std::string, Bytes>& actual,
                    const std::string& what) {
  // The first pass finds missing and differing names, the second the extra ones. ADD_FAILURE
  // doesn't end the test, so one call reports every difference.
  for (const auto& [name, bytes] : expected) {
    auto found = actual.find(name);
    if (found == actual.end()) {
      ADD_FAILURE() << what << ": " << name << " is missing";
    } else if (found->second != bytes) {
      ADD_FAILURE() << what << ": " << name << " differs (" << found->second.size() << " bytes, not " << bytes.size()
                    << ")";
    }
  }
  for (const auto& entry : actual)
    if (expected.count(entry.first) == 0) ADD_FAILURE() << what << ": " << entry.first << " is extra";
}

std::string FindTool(const std::string& name) {
  // The directories are tried in this order and PATH isn't consulted, so the caller gets a full
  // path or an empty string.
  for (const char* directory : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/", "/usr/local/bin/"}) {
    std::string path = std::string(directory) + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string();
}

std::vector<std::string> StraceArguments(const std::string& injection, const std::vector<std::string>& arguments) {
  // The explicit vector selects the other overload, whose default then sets one thread.
  return StraceArguments(std::vector<std::string>{injection}, arguments);
}

std::vector<std::string> StraceArguments(const std::vector<std::string>& injections,
                                         const std::vector<std::string>& arguments, const char* threads) {
  // LeakSanitizer stops the process's threads with ptrace at exit, which it
  // can't under a tracer; in a sanitized build it is switched off here. A
  // fault at the n-th call of a name is one of the walk's own calls in the
  // one-thread run (ZOR_THREADS=1): workers reading sources ahead would
  // make calls of their own. The runs on many threads meet their faults
  // by path instead (ThreadsTest.cpp), or at calls that the walk's thread
  // alone makes (CrashTest.cpp).
  std::vector<std::string> all = {"-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0"};
  // With null nothing is passed for ZOR_THREADS, and the converter inherits the value in the
  // test's environment.
  if (threads) all.insert(all.end(), {"-E", std::string("ZOR_THREADS=") + threads});
  for (const std::string& injection : injections) {
    all.push_back("-e");
    all.push_back("inject=" + injection);
  }
  all.push_back("--");
  all.push_back(ConverterPath);
  all.insert(all.end(), arguments.begin(), arguments.end());
  return all;
}

// These names serve twice: as strace's filter and as the list of log lines to accept. A call left
// out here is neither numbered nor found.
const char* const TracedNames[] = {"openat", "read",  "write",  "pwrite64",        "lseek", "fsync", "fcntl",
                                   "ftruncate", "rename", "renameat", "renameat2", "fchmod", "sync_file_range", "syncfs", "close", "pread64",
                                   "getdents64", "unlinkat"};

std::vector<TracedCall> TraceRun(const std::string& strace, const fs::path& root, const std::vector<std::string>& arguments,
                                 const fs::path& workingDirectory, const RunOptions& options,
                                 const std::vector<std::string>& injections) {
  // The log lies beside root, not in it, so that it doesn't show up when the tree is read: /x/tree
  // logs to /x/tree.trace.
  fs::path log = root.parent_path() / (root.filename().string() + ".trace");
  std::string names;
  for (const char* name : TracedNames) names += std::string(names.empty() ? "" : ",") + name;
  // There is no -f here: with it, each line would start with a process id and the text before the
  // parenthesis would no longer be the bare call name. The -y option prints descriptors with their
  // paths, which lets calls such as write or fsync be matched to root.
  std::vector<std::string> all = {"-qq", "-y", "-o", log.string(), "-E", "ASAN_OPTIONS=detect_leaks=0",
                                  "-E", "ZOR_THREADS=1", "-e", "trace=" + names};
  for (const std::string& injection : injections) {
    all.push_back("-e");
    all.push_back("inject=" + injection);
  }
  all.push_back("--");
  all.push_back(ConverterPath);
  all.insert(all.end(), arguments.begin(), arguments.end());
  RunProgram(strace, all, workingDirectory, options);
  std::ifstream in(log);
  std::map<std::string, int> seen;
  std::vector<TracedCall> calls;
  std::string line;
  while (std::getline(in, line)) {
    size_t open = line.find('(');
    if (open == std::string::npos) continue;
    std::string name = line.substr(0, open);
    if (std::find(std::begin(TracedNames), std::end(TracedNames), name) == std::end(TracedNames)) continue;
    // Every call is counted before the root test, because a fault's call number counts the calls
    // elsewhere too. If two openat calls load libraries and the third opens a file below root,
    // that one is recorded with ordinal 3.
    int ordinal = ++seen[name];
    if (line.find(root.string()) != std::string::npos) calls.push_back({name, ordinal, line});
  }
  fs::remove(log);
  return calls;
}

int OrdinalOf(const std::vector<TracedCall>& calls, const std::string& name, const std::string& part) {
  for (const TracedCall& call : calls)
    if (call.name == name && call.line.find(part) != std::string::npos) return call.ordinal;
  // Ordinals start at 1, so 0 can't be mistaken for a call.
  return 0;
}

// The directory member is declared before the paths, so it already exists when they are built from
// it.
FaultTree::FaultTree(const Bytes& bytes) : source(bytes) {
  work = dir.path / "work";
  data = dir.path / "data";
  fs::create_directories(work);
  fs::create_directories(data);
  WriteFileBytes(data / "a.zor", source);
}

bool RunningAsRoot() { return geteuid() == 0; }

bool NobodyIds(uid_t& user, gid_t& group) {
  passwd* who = getpwnam("nobody");
  if (!who) return false;
  user = who->pw_uid;
  group = who->pw_gid;
  // Without a "nogroup" the primary group of "nobody" stands. The leading colons reach the struct,
  // whose name the parameter hides. When there is no such user, both outputs are left untouched.
  if (::group* nogroup = getgrnam("nogroup")) group = nogroup->gr_gid;
  return true;
}

// Failure doesn't throw: callers must look at mounted, and find the reason in why. The flag is set
// only after the mount succeeded, so the destructor never unmounts something this object didn't
// mount. Mode 0777 lets a run under another user id write there.
SmallDisk::SmallDisk(const fs::path& where, size_t bytes) : path(where) {
  if (!RunningAsRoot()) {
    why = "a tmpfs can only be mounted as root";
    return;
  }
  fs::create_directories(path);
  std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
  if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why = std::string("mounting a tmpfs failed: ") + std::strerror(errno);
    return;
  }
  mounted = true;
}

bool SmallDisk::Resize(size_t bytes) {
  std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
  // A remount changes the size in place. The kernel refuses a size below what the files already
  // use, and the result is then false.
  return mounted && mount("tmpfs", path.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
  // A detaching unmount works even while a file on the disk is still open; the kernel finishes it
  // once the last user is gone.
  if (mounted) umount2(path.c_str(), MNT_DETACH);
}

// A copy is laid out as old contents, target name, then a tail of 124 bytes. An empty result can
// also mean that the old contents were empty.
Bytes OldContentsOfCopy(const Bytes& copy) {
  // Marker, nine 64-bit fields, the name's length, a 32-byte mark.
  constexpr size_t Tail = 16 + 9 * 8 + 4 + 32;
  if (copy.size() < Tail || std::memcmp(copy.data() + copy.size() - Tail, "ZorConverterOld2", 16) != 0) return Bytes();
  const uint8_t* tail = copy.data() + copy.size() - Tail;
  uint64_t size = 0;
  // The size is the third 64-bit field, at offset 16 + 2 * 8 = 32, lowest byte first, so it is
  // read from the top byte down. Bytes 2C 01 and six zeros give 0x012C, which is 300.
  for (int i = 7; i >= 0; --i) size = size << 8 | tail[32 + i];
  // The length test above keeps this subtraction from wrapping. In a copy of 424 bytes a size up
  // to 300 is accepted; a larger one would reach into the tail.
  if (size > copy.size() - Tail) return Bytes();
  return Bytes(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(size));
}

// The mark is an HMAC over a label, the directory's device and inode, and the random part. It
// depends on the directory itself and not on its path, so the directory must exist, and one made
// anew may give another mark.
std::string MarkedNewName(const fs::path& directory, const std::string& random, const Bytes& key) {
  struct stat info {};
  if (stat(directory.c_str(), &info) != 0) throw std::runtime_error("no directory " + directory.string());
  HmacSha256 mac;
  StartHmac(mac, key.data(), key.size());
  // Nine bytes take in the label's closing zero. Length, order and byte order all enter the
  // digest, so a change to any of them gives another name.
  AddToHmac(mac, "new file", 9);
  uint8_t fields[16];
  for (int i = 0; i < 8; ++i) {
    fields[i] = static_cast<uint8_t>(static_cast<uint64_t>(info.st_dev) >> (8 * i));
    fields[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(info.st_ino) >> (8 * i));
  }
  AddToHmac(mac, fields, sizeof fields);
  AddToHmac(mac, random.data(), random.size());
  uint8_t digest[Sha256Bytes];
  FinishHmac(mac, digest);
  char hex[17];
  // Eight digest bytes become 16 digits. Each call writes two digits and a zero that the next one
  // overwrites; the last zero lands in hex[16].
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return ".ZorConverter-new-" + random + "-" + hex;
}

// Both paths are made canonical because the links in /proc are already resolved and would not
// equal a path that goes through a symlink. The first match is returned, so each run needs a
// working directory of its own.
pid_t ConverterIn(const fs::path& work) {
  static const fs::path program = fs::canonical(ConverterPath);
  const fs::path where = fs::canonical(work);
  // Processes come and go while /proc is listed: one that is gone is passed over.
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc", error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    // A link that can't be read gives an empty path, which equals neither canonical path, so a
    // vanished process is simply no match.
    if (fs::read_symlink(it->path() / "exe", gone) == program && fs::read_symlink(it->path() / "cwd", gone) == where)
      return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

bool WaitForHeldCall(const fs::path& work, long call, int fdArgument, const std::string& mark,
                     const std::function<bool()>& over) {
  using namespace std::chrono_literals;
  // The sleep is the loop's step, so it also follows each continue. over() is asked before each
  // look, and a run that has already ended isn't searched for.
  for (auto start = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - start < 60s && !over();
       std::this_thread::sleep_for(2ms)) {
    const pid_t pid = ConverterIn(work);
    if (pid == 0) continue;
    const fs::path process = "/proc/" + std::to_string(pid);
    std::error_code error;
    for (auto it = fs::directory_iterator(process / "task", error); !error && it != fs::directory_iterator();
         it.increment(error)) {
      std::ifstream in(it->path() / "syscall");
      long number = -1;
      // "running", or "-1 ..." outside a call, are no pause.
      if (!(in >> number) || number != call) continue;
      std::string argument;
      // Reads fdArgument + 1 words and keeps the last: with fdArgument 2, the third argument after
      // the call number is left in argument.
      for (int a = 0; a <= fdArgument && in >> argument; ++a) {
      }
      if (!in) continue;
      std::error_code gone;
      // The kernel prints arguments in hexadecimal, while the names under fd are decimal: 0x1a
      // leads to fd/26.
      const fs::path fd = process / "fd" / std::to_string(std::stoull(argument, nullptr, 16));
      // The added brackets let a mark pin down an end of the path: "a.zor>" matches only a path
      // that ends so. A descriptor closed meanwhile reads as "<>".
      if (("<" + fs::read_symlink(fd, gone).string() + ">").find(mark) != std::string::npos) return true;
    }
  }
  return false;
}

std::map<std::string, Bytes> HandleTree() {
  std::map<std::string, Bytes> files;
  uint32_t seed = 90;
  for (const std::string level : {"", "d/", "d/e/"})
    for (const char* name : {"a.zor", "b.zor", "c.zor", "f.zor", "g.zor"}) {
      // Seeds run from 90 to 104 over the 15 files, and the track counts cycle through 1, 2 and 3.
      // At 200 frames the clips end before the first moving stretch.
      files["tree/" + level + name] = MovingVersion2(1 + static_cast<int>(seed % 3), 200, seed);
      ++seed;
    }
  return files;
}
