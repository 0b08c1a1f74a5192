// File services on POSIX systems: directories, files and their identities,
// and the temporary file's rules. The replacement of a file, the repair of
// a stopped run's leftovers and the cleanup on signals are in the Posix*.cpp
// files beside this one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/FileSystem.h"
#include "platform/Platform.h"
#include "platform/SystemCalls.h"
#include "platform/posix/Internal.h"

bool OpenDirectory(const std::string& prefix, Directory& directory) {
  directory.fd = SystemCalls.open(prefix.empty() ? "." : prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (directory.fd < 0) NoteFault("cannot open the directory");
  return directory.fd >= 0;
}

OpenStatus OpenSubdirectory(const Directory& parent, const std::string& name, Directory& directory) {
  directory.fd = SystemCalls.openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (directory.fd >= 0) return OpenStatus::Opened;
  NoteFault("cannot open the directory");
  return errno == EMFILE || errno == ENFILE ? OpenStatus::NoHandleLeft : OpenStatus::Unopenable;
}

namespace {
void ReserveHandleTable();
}

void RaiseHandleLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  ReserveHandleTable();
}

namespace {

uint64_t HandlesAllowed() {
  struct rlimit limit;
  return getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ? 1u << 20 : limit.rlim_cur;
}

// The process's table of handles made large enough, while it has one
// thread, for what the waiting files and the work ahead hold: Linux grows
// the table of a process with threads only once every processor has passed
// a quiescent point, 4 to 14 ms each time here, on whichever thread opens
// the handle that doesn't fit (docs/speed.md). A handle numbered that high,
// made and closed, leaves the table at its size.
void ReserveHandleTable() {
  const uint64_t wanted = 4 * (static_cast<uint64_t>(HeldReplacementsAllowed()) + 2 * MadeAheadAllowed()) + 64;
  const int highest = static_cast<int>(std::min<uint64_t>(wanted, HandlesAllowed() - 1));
  for (int open : {STDERR_FILENO, STDOUT_FILENO, STDIN_FILENO}) {
    const int high = SystemCalls.fcntl(open, F_DUPFD_CLOEXEC, highest);
    if (high >= 0) SystemCalls.close(high);
    if (high >= 0 || errno != EBADF) return;
  }
}

}  // namespace

int HeldReplacementsAllowed() {
  static int allowed = 0;
  if (allowed == 0)
    allowed = static_cast<int>(std::max<uint64_t>(1, std::min<uint64_t>(MaxHeldReplacements, HandlesAllowed() / 2 / 4)));
  return allowed;
}

int MadeAheadAllowed() {
  static int allowed = -1;
  if (allowed < 0) allowed = static_cast<int>(std::min<uint64_t>(MaxMadeAhead, HandlesAllowed() / 4 / 4));
  return allowed;
}

void CloseDirectory(Directory& directory) {
  if (directory.fd >= 0) SystemCalls.close(directory.fd);
  directory.fd = -1;
}

bool IsOpen(const Directory& directory) { return directory.fd >= 0; }

bool OpenDirectoryAgain(const Directory& directory, Directory& again) {
  again.fd = directory.fd >= 0 ? SystemCalls.fcntl(directory.fd, F_DUPFD_CLOEXEC, 0) : -1;
  return again.fd >= 0;
}

ListingStatus ListDirectory(const Directory& directory, std::vector<DirectoryEntry>& entries) {
  entries.clear();
  // A description of its own, so that every listing starts at the first entry.
  int listFd = SystemCalls.openat(directory.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (!dir) {
    NoteFault("cannot open the directory to list it");
    // Out of handles or memory is the run's failure, not the directory's.
    const bool exhausted = errno == EMFILE || errno == ENFILE || errno == ENOMEM;
    if (listFd >= 0) SystemCalls.close(listFd);
    return exhausted ? ListingStatus::BrokenOff : ListingStatus::Unreadable;
  }
  for (;;) {
    errno = 0;
    dirent* entry = readdir(dir);
    if (!entry) break;
    DirectoryEntry item;
    item.name = entry->d_name;
    item.index = static_cast<uint64_t>(entry->d_ino);
    bool known = false;
#ifdef DT_DIR
    if (entry->d_type == DT_DIR) {
      item.isDirectory = true;
      known = true;
    } else if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK) {
      known = true;
    }
#endif
    if (!known) {
      // Links count by what they point to.
      struct stat info;
      item.isDirectory = SystemCalls.fstatat(listFd, entry->d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
    }
    entries.push_back(std::move(item));
  }
  // readdir gives no entry both at the end and on an error; only errno tells them apart.
  const bool complete = errno == 0;
  if (!complete) NoteFault("cannot list the directory");
  closedir(dir);
  return FinishListing(entries, complete);
}

namespace {

// A directory or link on the way to the state directory that only this
// user or root can change, as ssh's StrictModes asks of a home: its owner is
// one of them, and no one else may write it, unless it is sticky (no one
// else can then move or remove what this user has in it).
bool OnlyOursToChange(const struct stat& info) {
  if (info.st_uid != geteuid() && info.st_uid != 0) return false;
  if (S_ISLNK(info.st_mode)) return true;
  return S_ISDIR(info.st_mode) && ((info.st_mode & 022) == 0 || (info.st_mode & S_ISVTX) != 0);
}

// Every directory and link that path goes through, as written and as it
// resolves: where another user could change one of them, they choose where
// this run keeps its key and copies.
bool PathOnlyOursToChange(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return false;
  const std::string resolved = real;
  std::free(real);
  struct stat top;
  if (SystemCalls.lstat("/", &top) != 0 || !OnlyOursToChange(top)) return false;
  for (const std::string& form : {path, resolved}) {
    for (size_t end = 0; end != std::string::npos;) {
      end = form.find('/', end + 1);
      const std::string prefix = form.substr(0, end);
      struct stat info;
      if (SystemCalls.lstat(prefix.empty() ? "/" : prefix.c_str(), &info) != 0 || !OnlyOursToChange(info)) return false;
    }
  }
  return true;
}

// Where this user's state lives: $XDG_STATE_HOME, else $HOME/.local/state,
// only where no one else could have chosen it. The components below base
// are made on the way where they are missing. A probe is quiet: standard
// error is the run's.
bool OpenStateBase(int& fd, std::string& below, std::string& path, bool quiet = false) {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') {
    path = state;
    below.clear();
  } else {
    // (The user database is not asked: the program is linked statically.)
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return false;
    path = home;
    below = ".local/state";
  }
  if (!PathOnlyOursToChange(path)) {
    static bool told = false;
    if (quiet) return false;
    if (!told && SystemCalls.access(path.c_str(), F_OK) == 0)
      std::fprintf(stderr, "ZorConverter: %s: not used for the program's state: another user could change it\n",
                   path.c_str());
    told = true;
    return false;
  }
  fd = SystemCalls.open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  return fd >= 0;
}

// The next component below fd, made (mode 0700) where missing and asked to.
int OpenComponent(int fd, const std::string& name, bool create, bool last) {
  if (create && SystemCalls.mkdirat(fd, name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  return SystemCalls.openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (last ? O_NOFOLLOW : 0), 0);
}

}  // namespace

bool OpenStateDirectory(Directory& directory, bool create) {
  directory.fd = -1;
  int fd = -1;
  std::string below, path;
  if (!OpenStateBase(fd, below, path)) return false;
  below += below.empty() ? "ZorConverter" : "/ZorConverter";
  for (size_t start = 0; fd >= 0 && start < below.size();) {
    size_t end = below.find('/', start);
    if (end == std::string::npos) end = below.size();
    const int next = OpenComponent(fd, below.substr(start, end - start), create, end == below.size());
    SystemCalls.close(fd);
    fd = next;
    start = end + 1;
  }
  if (fd < 0) return false;
  // Another user's, or one that others may enter: a place where they could
  // plant copies for this run to trust, or read the ones it keeps. The way
  // down to it too: links below the base lead where they lead.
  struct stat info;
  if (SystemCalls.fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
      (info.st_mode & 077) != 0 ||
      !PathOnlyOursToChange(path + "/" + below)) {
    SystemCalls.close(fd);
    return false;
  }
  directory.fd = fd;
  return true;
}

void ProbeStateDirectory(StateDirectoryProbe& probe) {
  probe.usable = probe.keyUsable = false;
  CloseDirectory(probe.at);
  int fd = -1;
  std::string below, path;
  if (!OpenStateBase(fd, below, path, true)) return;
  below += below.empty() ? "ZorConverter" : "/ZorConverter";
  for (size_t start = 0; start < below.size();) {
    size_t end = below.find('/', start);
    if (end == std::string::npos) end = below.size();
    const int next = OpenComponent(fd, below.substr(start, end - start), false, end == below.size());
    if (next < 0 && errno == ENOENT) {
      // Made from here on, owner-only and this user's, with a key made in it:
      // where this directory takes them.
      probe.usable = probe.keyUsable = SystemCalls.faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) == 0;
      probe.at.fd = fd;
      return;
    }
    SystemCalls.close(fd);
    if (next < 0) return;
    fd = next;
    start = end + 1;
  }
  // There: the tests of OpenStateDirectory's, by the same call.
  SystemCalls.close(fd);
  if (!OpenStateDirectory(probe.at, false)) return;
  probe.usable = true;
  probe.keyUsable = KeyCanBeHadIn(probe.at);
}

bool FreeSpaceIn(const Directory& directory, FreeSpace& space) {
  struct statvfs volume;
  struct stat info;
  if (directory.fd < 0 || SystemCalls.fstatvfs(directory.fd, &volume) != 0 ||
      SystemCalls.fstat(directory.fd, &info) != 0)
    return false;
  space.device = static_cast<uint64_t>(info.st_dev);
  space.block = volume.f_frsize > 0 ? volume.f_frsize : volume.f_bsize;
  // Root may write into the blocks that the file system keeps back from users.
  space.bytes = static_cast<uint64_t>(geteuid() == 0 ? volume.f_bfree : volume.f_bavail) * space.block;
  return true;
}

namespace {

void IdentityFromStat(const struct stat& info, FileIdentity& identity) {
  identity.device = static_cast<uint64_t>(info.st_dev);
  identity.index = static_cast<uint64_t>(info.st_ino);
}

}  // namespace

FileState posix::StateFromStat(const struct stat& info) {
  FileState state;
  IdentityFromStat(info, state.identity);
  state.size = static_cast<uint64_t>(info.st_size);
  state.modified = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
  state.changed = int64_t{info.st_ctim.tv_sec} * 1000000000 + info.st_ctim.tv_nsec;
  state.known = true;
  return state;
}

bool GetDirectoryIdentity(const Directory& directory, FileIdentity& identity) {
  struct stat info;
  if (SystemCalls.fstat(directory.fd, &info) != 0) return false;
  IdentityFromStat(info, identity);
  return true;
}

bool GetFileIdentity(const std::string& path, FileIdentity& identity) {
  struct stat info;
  if (SystemCalls.stat(path.c_str(), &info) != 0) return false;
  IdentityFromStat(info, identity);
  return true;
}

bool GetOpenFileIdentity(FILE* file, FileIdentity& identity) {
  struct stat info;
  if (SystemCalls.fstat(fileno(file), &info) != 0) return false;
  IdentityFromStat(info, identity);
  return true;
}

namespace {

// A stream over a descriptor opened with flags and without blocking; blocking
// I/O from here on (a regular file never blocks either way).
FILE* StreamFromDescriptor(int fd, int flags, const char* mode, bool regular = false) {
  if (!regular) SystemCalls.fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FILE* file = fdopen(fd, mode);
  if (!file) SystemCalls.close(fd);
  return file;
}

}  // namespace

namespace {

// Only regular files are data; a directory or a pipe named like one is not
// opened, and opening never blocks. name is relative to directoryFd.
FILE* OpenRegularFile(int directoryFd, const char* name, FileState* state) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  int fd = SystemCalls.openat(directoryFd, name, flags, 0);
  struct stat before;
  if (fd < 0 && errno == EWOULDBLOCK && SystemCalls.fstatat(directoryFd, name, &before, 0) == 0 &&
      S_ISREG(before.st_mode)) {
    // Another converter holds a lease on it while it overwrites it in
    // place: the open waits for that to end, and reads the file as it is then.
    fd = SystemCalls.openat(directoryFd, name, flags & ~O_NONBLOCK, 0);
  }
  if (fd < 0) {
    NoteFault("cannot open it");
    return nullptr;
  }
  struct stat info;
  if (SystemCalls.fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    SystemCalls.close(fd);
    return nullptr;
  }
  if (state) *state = posix::StateFromStat(info);
  FILE* file = StreamFromDescriptor(fd, flags, "rb", true);
  if (!file) NoteFault("cannot open it");
  return file;
}

}  // namespace

FILE* OpenFile(const std::string& path, const char* mode) {
  if (mode[0] == 'w') return OpenPlainFileForWriting(path);
  if (mode[0] != 'r') return std::fopen(path.c_str(), mode);
  return OpenRegularFile(AT_FDCWD, path.c_str(), nullptr);
}

FILE* OpenFileIn(const Directory& directory, const std::string& name, FileState& state) {
  return OpenRegularFile(directory.fd, name.c_str(), &state);
}

bool StateOfFileIn(const Directory& directory, const std::string& name, FileState& state) {
  struct stat info;
  if (SystemCalls.fstatat(directory.fd, name.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode)) return false;
  state = posix::StateFromStat(info);
  return true;
}

bool PlainFileIn(const Directory& directory, const std::string& name, FileState& state) {
  struct stat info;
  if (SystemCalls.fstatat(directory.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
      info.st_nlink != 1)
    return false;
  state = posix::StateFromStat(info);
  return true;
}

bool NoHandleLeft() { return errno == EMFILE || errno == ENFILE; }

bool LockForReading(FILE* file) {
  return SystemCalls.flock(fileno(file), LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK;
}

namespace {

// Whether what is written into a file reaches another user: theirs, or
// writable by group or others. The system's devices (/dev/null) are root's.
void OthersFacts(const struct stat& info, OpenedFacts& facts) {
  const uid_t user = geteuid();
  facts.othersFile = info.st_uid != user && !(S_ISCHR(info.st_mode) && info.st_uid == 0);
  facts.othersMayWrite = S_ISREG(info.st_mode) && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace

FILE* OpenUnemptied(const std::string& path, OpenedFacts& facts) {
  struct stat linkInfo;
  const bool viaLink = SystemCalls.lstat(path.c_str(), &linkInfo) == 0 && S_ISLNK(linkInfo.st_mode);
  // Through a link, what it leads to is opened (a device may be), but never made.
  const int flags = O_RDWR | (viaLink ? 0 : O_CREAT) | O_NONBLOCK | O_CLOEXEC;
  // Made for no one else to write: such a one would not be used again.
  int fd = SystemCalls.open(path.c_str(), flags, 0644);
  // A file or a device that may only be written.
  const bool writeOnly = fd < 0 && errno == EACCES;
  if (writeOnly) fd = SystemCalls.open(path.c_str(), (flags & ~O_RDWR) | O_WRONLY, 0644);
  struct stat info;
  if (fd < 0) return nullptr;
  if (SystemCalls.fstat(fd, &info) != 0) {
    SystemCalls.close(fd);
    return nullptr;
  }
  facts.device = S_ISCHR(info.st_mode);
  facts.plain = S_ISREG(info.st_mode) && !viaLink && info.st_nlink == 1;
  facts.readable = !writeOnly;
  OthersFacts(info, facts);
  return StreamFromDescriptor(fd, flags, writeOnly ? "wb" : "w+b");
}

bool EmptyOpenFile(FILE* file) { return SystemCalls.ftruncate(fileno(file), 0) == 0; }

bool MayChangeNamesBeside(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return SystemCalls.faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// OpenUnemptied's open, told by the rights of the effective user instead of
// made: read and write, or write only where reading is refused.
void ProbeUnemptied(const std::string& path, UnemptiedProbe& probe) {
  probe = UnemptiedProbe();
  struct stat linkInfo;
  if (SystemCalls.lstat(path.c_str(), &linkInfo) != 0) {
    probe.missing = errno == ENOENT;
    probe.opens = probe.missing && MayChangeNamesBeside(path);
    // What it would make: a new, empty file of one name.
    probe.facts.plain = probe.opens;
    probe.facts.readable = probe.opens;
    probe.headBytes = probe.opens ? 0 : -1;
    return;
  }
  struct stat info;
  // A link that leads nowhere: nothing is made through it.
  if (SystemCalls.stat(path.c_str(), &info) != 0) return;
  // Neither opens for writing.
  if (S_ISDIR(info.st_mode) || S_ISSOCK(info.st_mode)) return;
  if (SystemCalls.faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return;
  probe.opens = true;
  probe.facts.device = S_ISCHR(info.st_mode);
  probe.facts.plain = S_ISREG(info.st_mode) && !S_ISLNK(linkInfo.st_mode) && info.st_nlink == 1;
  OthersFacts(info, probe.facts);
  if (!probe.facts.plain || SystemCalls.faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) return;
  FileHandle file{SystemCalls.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0)};
  if (!IsOpen(file)) return;
  probe.facts.readable = true;
  probe.headBytes = ReadAllAt(file, 0, probe.head, sizeof probe.head);
  CloseFileHandle(file);
}

NameKind KindOfNameIn(const Directory& directory, const std::string& name) {
  struct stat info;
  if (SystemCalls.fstatat(directory.fd, name.c_str(), &info, 0) != 0) return NameKind::Missing;
  if (S_ISREG(info.st_mode)) return NameKind::Regular;
  return S_ISDIR(info.st_mode) ? NameKind::Directory : NameKind::Other;
}

std::string LastErrorText() { return std::strerror(errno); }

int SystemErrorCode() { return errno; }

std::string SystemErrorText(int code) { return std::strerror(code); }

bool IsHandleShortageCode(int code) { return code == EMFILE || code == ENFILE; }

bool SeekFile(FILE* file, uint64_t position) { return fseeko(file, static_cast<off_t>(position), SEEK_SET) == 0; }

bool SeekFileEnd(FILE* file) { return fseeko(file, 0, SEEK_END) == 0; }

int64_t ReadFileSome(FILE* file, void* data, size_t size) {
  for (;;) {
    const ssize_t got = SystemCalls.read(fileno(file), data, size);
    if (got >= 0) return static_cast<int64_t>(got);
    if (errno != EINTR) {
      NoteFault("cannot read it");
      return -1;
    }
  }
}

int64_t OpenFileSize(FILE* file) {
  struct stat info;
  if (SystemCalls.fstat(fileno(file), &info) != 0) return -1;
  if (!S_ISREG(info.st_mode)) return -1;
  return static_cast<int64_t>(info.st_size);
}

bool RemoveFile(const std::string& path) { return std::remove(path.c_str()) == 0; }

bool FactsOfName(const std::string& path, NameFacts& facts) {
  struct stat info;
  if (SystemCalls.lstat(path.c_str(), &info) != 0) return false;
  facts.isLink = S_ISLNK(info.st_mode);
  facts.regular = S_ISREG(info.st_mode);
  facts.names = static_cast<uint64_t>(info.st_nlink);
  facts.size = static_cast<uint64_t>(info.st_size);
  IdentityFromStat(info, facts.identity);
  return true;
}

void ReportWriteLimitsAsErrors() { signal(SIGXFSZ, SIG_IGN); }

