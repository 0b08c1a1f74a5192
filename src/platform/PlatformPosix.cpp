// File services on POSIX systems.
#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Platform.h"

bool OpenDirectory(const std::string& prefix, Directory& directory) {
  directory.fd = open(prefix.empty() ? "." : prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return directory.fd >= 0;
}

bool OpenSubdirectory(const Directory& parent, const std::string& name, Directory& directory) {
  directory.fd = openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return directory.fd >= 0;
}

void CloseDirectory(Directory& directory) {
  if (directory.fd >= 0) close(directory.fd);
  directory.fd = -1;
}

bool IsOpen(const Directory& directory) { return directory.fd >= 0; }

bool OpenDirectoryAgain(const Directory& directory, Directory& again) {
  again.fd = directory.fd >= 0 ? fcntl(directory.fd, F_DUPFD_CLOEXEC, 0) : -1;
  return again.fd >= 0;
}

ListingStatus ListDirectory(const Directory& directory, std::vector<DirectoryEntry>& entries) {
  entries.clear();
  // A description of its own, so that every listing starts at the first entry.
  int listFd = openat(directory.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (!dir) {
    if (listFd >= 0) close(listFd);
    return ListingStatus::Unreadable;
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
      item.isDirectory = fstatat(listFd, entry->d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
    }
    entries.push_back(std::move(item));
  }
  // readdir gives no entry both at the end and on an error; only errno tells them apart.
  const bool complete = errno == 0;
  closedir(dir);
  return FinishListing(entries, complete);
}

namespace {

void IdentityFromStat(const struct stat& info, FileIdentity& identity) {
  identity.device = static_cast<uint64_t>(info.st_dev);
  identity.index = static_cast<uint64_t>(info.st_ino);
}

FileState StateFromStat(const struct stat& info) {
  FileState state;
  IdentityFromStat(info, state.identity);
  state.size = static_cast<uint64_t>(info.st_size);
  state.modified = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
  state.changed = int64_t{info.st_ctim.tv_sec} * 1000000000 + info.st_ctim.tv_nsec;
  state.known = true;
  return state;
}

}  // namespace

bool GetDirectoryIdentity(const Directory& directory, FileIdentity& identity) {
  struct stat info;
  if (fstat(directory.fd, &info) != 0) return false;
  IdentityFromStat(info, identity);
  return true;
}

bool GetFileIdentity(const std::string& path, FileIdentity& identity) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  IdentityFromStat(info, identity);
  return true;
}

bool GetOpenFileIdentity(FILE* file, FileIdentity& identity) {
  struct stat info;
  if (fstat(fileno(file), &info) != 0) return false;
  IdentityFromStat(info, identity);
  return true;
}

namespace {

// A stream over a descriptor opened with flags and without blocking; blocking
// I/O from here on (a regular file never blocks either way).
FILE* StreamFromDescriptor(int fd, int flags, const char* mode, bool regular = false) {
  if (!regular) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FILE* file = fdopen(fd, mode);
  if (!file) close(fd);
  return file;
}

}  // namespace

FILE* OpenFile(const std::string& path, const char* mode) {
  if (mode[0] == 'w') {
    // A file opened for writing is emptied first; through a link, or with a
    // second name, it would be another file's contents that go, so a regular
    // file opens only when it is new or a plain file of one name. A device
    // (/dev/null, /dev/full) may be reached through a link; nothing else may.
    struct stat linkInfo;
    bool viaLink = lstat(path.c_str(), &linkInfo) == 0 && S_ISLNK(linkInfo.st_mode);
    const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC;
    int fd = open(path.c_str(), flags, 0666);
    if (fd < 0) return nullptr;
    struct stat info;
    bool usable = fstat(fd, &info) == 0 &&
                  (S_ISCHR(info.st_mode) ||
                   (S_ISREG(info.st_mode) && !viaLink && info.st_nlink == 1 && ftruncate(fd, 0) == 0));
    if (!usable) {
      close(fd);
      return nullptr;
    }
    return StreamFromDescriptor(fd, flags, mode);
  }
  if (mode[0] != 'r') return std::fopen(path.c_str(), mode);
  // Only regular files are data; a directory or a pipe named like one is not
  // opened, and opening never blocks.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  int fd = open(path.c_str(), flags);
  if (fd < 0) return nullptr;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return nullptr;
  }
  return StreamFromDescriptor(fd, flags, mode);
}

FILE* OpenFileIn(const Directory& directory, const std::string& name, FileState& state) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  int fd = openat(directory.fd, name.c_str(), flags);
  if (fd < 0) return nullptr;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return nullptr;
  }
  state = StateFromStat(info);
  return StreamFromDescriptor(fd, flags, "rb", true);
}

bool HoldForReading(FILE* file) { return flock(fileno(file), LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK; }

FILE* OpenTemporaryFile(const char* name) {
  // A device (/dev/null, /dev/full) may be reached through a link; a
  // regular file only by its one name. It is read before it is emptied:
  // version-2 data in it is the user's.
  struct stat linkInfo;
  const bool viaLink = lstat(name, &linkInfo) == 0 && S_ISLNK(linkInfo.st_mode);
  const int flags = O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC;
  int fd = open(name, flags, 0666);
  if (fd < 0) return nullptr;
  struct stat info;
  bool usable = fstat(fd, &info) == 0;
  if (usable && !S_ISCHR(info.st_mode)) {
    uint8_t head[4];
    usable = S_ISREG(info.st_mode) && !viaLink && info.st_nlink == 1 &&
             !(pread(fd, head, sizeof head, 0) == 4 && head[0] == 2 && head[1] == 0 && head[2] == 0 && head[3] == 0) &&
             ftruncate(fd, 0) == 0;
  }
  if (!usable) {
    close(fd);
    return nullptr;
  }
  return StreamFromDescriptor(fd, flags, "wb");
}

bool RemoveTemporaryFile(const char* name, const FileIdentity& identity) {
  return IsEmptyFileOfOneName(name, identity) && unlink(name) == 0;
}

bool SeekFile(FILE* file, uint64_t position) { return fseeko(file, static_cast<off_t>(position), SEEK_SET) == 0; }

bool SeekFileEnd(FILE* file) { return fseeko(file, 0, SEEK_END) == 0; }

int64_t OpenFileSize(FILE* file) {
  struct stat info;
  if (fstat(fileno(file), &info) != 0) return -1;
  if (!S_ISREG(info.st_mode)) return -1;
  return static_cast<int64_t>(info.st_size);
}

bool RemoveFile(const std::string& path) { return std::remove(path.c_str()) == 0; }

bool IsEmptyFileOfOneName(const std::string& path, const FileIdentity& identity) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && info.st_nlink == 1 && info.st_size == 0 &&
         static_cast<uint64_t>(info.st_dev) == identity.device && static_cast<uint64_t>(info.st_ino) == identity.index;
}

void ReportWriteLimitsAsErrors() { signal(SIGXFSZ, SIG_IGN); }


namespace {

// This program's own files beside the sources. Every one is created
// exclusively with owner-only access under a name that never matches
// "*.zor", and is locked (flock) for as long as this run may still need it:
// a later or a concurrent run tells a leftover from a live file by that lock.
constexpr char OwnPrefix[] = ".ZorConverter-";
constexpr char NewPrefix[] = ".ZorConverter-new-";
// A complete copy of a file's old contents while the file is overwritten in
// place: ".ZorConverter-old-DEVICE-INDEX-XXXXXX", the file's device and
// index in hexadecimal, so that recovery knows which file it belongs to.
constexpr char OldPrefix[] = ".ZorConverter-old-";

bool StartsWith(const std::string& text, const char* start) { return text.compare(0, std::strlen(start), start) == 0; }

// Names that an interrupt must not leave behind: one slot for each new file
// that may wait for its commit, and a last one for a copy of old contents
// being made. Plain buffers, since the signal handler may only make
// async-signal-safe calls; each names its file by directory and name.
constexpr size_t MaxCleanupName = 256;
constexpr int BackupSlot = MaxHeldReplacements;
struct CleanupEntry {
  int directoryFd;
  char name[MaxCleanupName];
};
CleanupEntry CleanupEntries[MaxHeldReplacements + 1];
volatile sig_atomic_t CleanupUsed[MaxHeldReplacements + 1];
bool CleanupInstalled = false;
// The signals that end a run early and clean up first: an interrupt, a
// request to stop, a closed terminal, a quit from the keyboard.
constexpr int CleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void RemoveOnSignal(int signalNumber) {
  for (int slot = 0; slot <= MaxHeldReplacements; ++slot)
    if (CleanupUsed[slot]) unlinkat(CleanupEntries[slot].directoryFd, CleanupEntries[slot].name, 0);
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

int ClaimCleanupSlot(int directoryFd, const std::string& name, int first, int last) {
  if (name.size() >= MaxCleanupName) return -1;
  for (int slot = first; slot < last; ++slot) {
    if (CleanupUsed[slot]) continue;
    CleanupEntries[slot].directoryFd = directoryFd;
    std::memcpy(CleanupEntries[slot].name, name.c_str(), name.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    CleanupUsed[slot] = 1;
    return slot;
  }
  return -1;
}

void ReleaseCleanupSlot(int& slot) {
  if (slot >= 0) CleanupUsed[slot] = 0;
  slot = -1;
}

// Installs the handler for a signal unless the signal is ignored: a run
// started with an interrupt ignored (a background job) must go on ignoring it.
// With nothing to remove, the handler ends the process as the default would.
void CatchUnlessIgnored(int signalNumber) {
  struct sigaction previous;
  sigaction(signalNumber, nullptr, &previous);
  if (previous.sa_handler == SIG_IGN) return;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = RemoveOnSignal;
  sigemptyset(&action.sa_mask);
  for (int held : CleanupSignals) sigaddset(&action.sa_mask, held);
  sigaction(signalNumber, &action, nullptr);
}

void InstallCleanup() {
  if (CleanupInstalled) return;
  for (int signalNumber : CleanupSignals) CatchUnlessIgnored(signalNumber);
  CleanupInstalled = true;
}

// Holds back the cleanup signals while a file is overwritten in place: one
// there would leave it half old, half new. They are delivered (and clean
// up) once the file is whole again.
struct InterruptsHeld {
  sigset_t previous;
  InterruptsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int signalNumber : CleanupSignals) sigaddset(&held, signalNumber);
    sigprocmask(SIG_BLOCK, &held, &previous);
  }
  ~InterruptsHeld() { sigprocmask(SIG_SETMASK, &previous, nullptr); }
};

bool WriteAllAt(int fd, const char* data, size_t size, off_t at) {
  while (size > 0) {
    ssize_t wrote = pwrite(fd, data, size, at);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += wrote;
    size -= static_cast<size_t>(wrote);
    at += wrote;
  }
  return true;
}

// Copies bytes from position from on of fromFd to the same positions of
// toFd, to the end of fromFd; the file positions are not used.
bool CopyRange(int fromFd, int toFd, off_t from) {
  static char chunk[1 << 20];
  for (off_t at = from;;) {
    ssize_t got = pread(fromFd, chunk, sizeof chunk, at);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    if (!WriteAllAt(toFd, chunk, static_cast<size_t>(got), at)) return false;
    at += got;
  }
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when name in directoryFd is still the file open as fd.
bool NameHolds(int directoryFd, const std::string& name, int fd) {
  struct stat byName, byFd;
  return fstatat(directoryFd, name.c_str(), &byName, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &byFd) == 0 &&
         SameFile(byName, byFd);
}

std::string RandomSuffix() {
  static uint64_t state = 0;
  if (state == 0) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    state = (uint64_t(getpid()) << 32) ^ uint64_t(now.tv_nsec) ^ (uint64_t(now.tv_sec) << 20) ^ 0x9E3779B97F4A7C15u;
  }
  static const char Letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix;
  for (int i = 0; i < 6; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    suffix += Letters[state % (sizeof Letters - 1)];
  }
  return suffix;
}

// A new file of this program's in directoryFd, created exclusively,
// owner-only, and locked. A name that another run's recovery took away
// between the creation and the lock is given up for another.
int CreateOwnFile(int directoryFd, std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = std::string(NewPrefix) + RandomSuffix();
    int fd = openat(directoryFd, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    // Removed by a recovery between the creation and the lock: no name has it.
    struct stat info;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &info) == 0 && info.st_nlink > 0) {
      name = candidate;
      return fd;
    }
    close(fd);
  }
  errno = EEXIST;
  return -1;
}

int DuplicateDirectory(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// The working directory, for new contents and copies of old ones whose own
// directory can't take them.
int WorkingDirectoryFd = -1;

// Follows a link in the last place of name, link after link, to the file it
// leads to: its directory (opened) and its name there. Links to directories
// before it lead to the same directory either way.
bool ResolveLastLink(int directoryFd, std::string name, int& resolvedFd, std::string& resolvedName,
                     struct stat& info) {
  int current = DuplicateDirectory(directoryFd);
  for (int hop = 0; current >= 0 && hop < 40; ++hop) {
    if (fstatat(current, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) break;
    if (!S_ISLNK(info.st_mode)) {
      resolvedFd = current;
      resolvedName = name;
      return true;
    }
    std::vector<char> target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 4095) + 2);
    ssize_t length = readlinkat(current, name.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<size_t>(length) >= target.size()) break;
    std::string link(target.data(), static_cast<size_t>(length));
    size_t slash = link.rfind('/');
    if (slash != std::string::npos) {
      std::string directory = slash == 0 ? std::string("/") : link.substr(0, slash);
      int next = openat(current, directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      close(current);
      current = next;
      name = link.substr(slash + 1);
    } else {
      name = link;
    }
    if (name.empty() || name == "." || name == "..") break;
  }
  if (current >= 0) close(current);
  return false;
}

// Metadata that a new file made beside the source would not carry: extended
// attributes (POSIX ACLs among them) and inode flags. The security label
// that a system gives every file is left out: a new file gets its own.
bool HasMetadataBeyondMode(int fd) {
  char names[4096];
  ssize_t length = flistxattr(fd, names, sizeof names);
  if (length < 0 && errno == ERANGE) return true;
  for (ssize_t at = 0; length > 0 && at < length;) {
    const char* name = names + at;
    if (std::strcmp(name, "security.selinux") != 0) return true;
    at += static_cast<ssize_t>(std::strlen(name)) + 1;
  }
#ifdef FS_IOC_GETFLAGS
  // Only the flags that a user sets (chattr); extents, inline data and the
  // like are the file system's own.
  const int userFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_IMMUTABLE_FL | FS_APPEND_FL |
                        FS_NODUMP_FL | FS_NOATIME_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_DIRSYNC_FL |
                        FS_TOPDIR_FL | FS_NOCOW_FL | FS_PROJINHERIT_FL;
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & userFlags) != 0) return true;
#endif
  return false;
}

// Closes the new file's stream, and with it its lock.
void CloseNewFile(Replacement& replacement) {
  if (replacement.file) std::fclose(replacement.file);
  replacement.file = nullptr;
  replacement.lockFd = -1;
}

void Forget(Replacement& replacement) {
  CloseNewFile(replacement);
  ReleaseCleanupSlot(replacement.cleanupSlot);
  ReleaseCleanupSlot(replacement.backupSlot);
  replacement.newPath.clear();
  replacement.backupPath.clear();
  replacement.newName.clear();
  replacement.backupName.clear();
  if (replacement.backupFd >= 0) close(replacement.backupFd);
  replacement.backupFd = -1;
  CloseDirectory(replacement.newDirectory);
  CloseDirectory(replacement.targetDirectory);
}

bool SyncDirectoryFd(int fd) { return fsync(fd) == 0; }

// Puts a copy's contents back into a file without emptying it first: the
// copy's bytes after the version word, its length, and then its version
// word, so that the file reads as no known version until it is whole again.
bool RestoreFromCopy(int targetFd, int copyFd) {
  char head[4] = {0, 0, 0, 0};
  ssize_t headSize = pread(copyFd, head, sizeof head, 0);
  struct stat copy;
  if (headSize < 0 || fstat(copyFd, &copy) != 0) return false;
  return CopyRange(copyFd, targetFd, headSize) && ftruncate(targetFd, copy.st_size) == 0 && fsync(targetFd) == 0 &&
         WriteAllAt(targetFd, head, static_cast<size_t>(headSize), 0) && fsync(targetFd) == 0;
}

// A target's state checked against what was read, by its name: the same
// file, unchanged since.
bool TargetUnchanged(const Replacement& replacement) {
  if (!replacement.source.known) return true;
  struct stat info;
  return fstatat(replacement.targetDirectory.fd, replacement.targetName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         SameState(StateFromStat(info), replacement.source);
}

}  // namespace


FILE* BeginReplacement(const Directory& directory, const std::string& name, const FileState& source,
                       FILE* sourceFile, Replacement& replacement) {
  replacement = Replacement();
  replacement.source = source;
  replacement.targetPath = name;
  struct stat target;
  if (!ResolveLastLink(directory.fd, name, replacement.targetDirectory.fd, replacement.targetName, target))
    return nullptr;
  const int targetDirectoryFd = replacement.targetDirectory.fd;
  bool ok = S_ISREG(target.st_mode);
  // The file the name leads to now must be the one that was read, whose
  // open stream then tells its metadata.
  if (ok && source.known && !(StateFromStat(target).identity == source.identity)) ok = false;
  int targetFd = !ok ? -1
                 : sourceFile ? fileno(sourceFile)
                              : openat(targetDirectoryFd, replacement.targetName.c_str(),
                                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const bool extraMetadata = targetFd >= 0 && HasMetadataBeyondMode(targetFd);
  if (targetFd >= 0 && !sourceFile) close(targetFd);
  if (!ok || targetFd < 0) {
    Forget(replacement);
    return nullptr;
  }

  InstallCleanup();
  replacement.newDirectory.fd = DuplicateDirectory(targetDirectoryFd);
  int fd = replacement.newDirectory.fd >= 0 ? CreateOwnFile(replacement.newDirectory.fd, replacement.newName) : -1;
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS) && WorkingDirectoryFd >= 0) {
    // A directory that takes no new file: the target is overwritten in
    // place, its new contents and the copy of its old ones made in the
    // working directory.
    CloseDirectory(replacement.newDirectory);
    replacement.newDirectory.fd = DuplicateDirectory(WorkingDirectoryFd);
    fd = replacement.newDirectory.fd >= 0 ? CreateOwnFile(replacement.newDirectory.fd, replacement.newName) : -1;
    replacement.overwriteInPlace = true;
  }
  if (fd < 0) {
    Forget(replacement);
    return nullptr;
  }
  replacement.newPath = replacement.newName;
  replacement.lockFd = fd;
  replacement.cleanupSlot =
      ClaimCleanupSlot(replacement.newDirectory.fd, replacement.newName, 0, MaxHeldReplacements);
  static const uid_t user = geteuid();
  static const gid_t group = getegid();
  if (target.st_uid != user || target.st_gid != group) {
    // Where the owner can't be given to a new file, the target is overwritten in place instead.
    if (fchown(fd, target.st_uid, target.st_gid) != 0) replacement.overwriteInPlace = true;
  }
  if (target.st_nlink > 1 || extraMetadata) replacement.overwriteInPlace = true;
  replacement.device = static_cast<uint64_t>(target.st_dev);
  // The mode after the owner: a change of owner clears the set-user-ID and
  // set-group-ID bits. The descriptor stays writable whatever the mode says.
  // The stream stays open, and the new file locked, until the replacement is
  // over: the caller's until FinishReplacement, then the replacement's.
  FILE* file = fchmod(fd, target.st_mode & 07777) == 0 ? fdopen(fd, "w+b") : nullptr;
  if (!file) {
    close(fd);
    replacement.lockFd = -1;
    DiscardReplacement(replacement);
  }
  return file;
}

FILE* BeginReplacement(const std::string& targetPath, Replacement& replacement) {
  size_t slash = targetPath.rfind('/');
  std::string directoryPath = slash == std::string::npos ? std::string() : targetPath.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? targetPath : targetPath.substr(slash + 1);
  Directory directory;
  if (!OpenDirectory(directoryPath, directory)) return nullptr;
  FILE* file = BeginReplacement(directory, name, FileState(), nullptr, replacement);
  CloseDirectory(directory);
  if (file) {
    replacement.targetPath = targetPath;
    // A path for the caller to read the new contents by, where they are beside the target.
    struct stat here, there;
    if (fstat(replacement.newDirectory.fd, &here) == 0 && fstat(replacement.targetDirectory.fd, &there) == 0 &&
        SameFile(here, there) && replacement.targetName == name)
      replacement.newPath = directoryPath + replacement.newName;
  }
  return file;
}

FILE* OpenNewContents(const Replacement& replacement) {
  int fd = openat(replacement.newDirectory.fd, replacement.newName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "rb");
  if (!file) close(fd);
  return file;
}

bool FinishReplacement(Replacement& replacement, FILE* file) {
  replacement.file = file;
  bool ok = std::fflush(file) == 0 && !std::ferror(file);
#ifdef __linux__
  // The writing to disk starts now, without waiting for it; SyncReplacement
  // later finds little or nothing left to wait for.
  if (ok) sync_file_range(fileno(file), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  if (!ok) DiscardReplacement(replacement);
  return ok;
}

bool SyncReplacement(Replacement& replacement) {
  if (replacement.synced) return true;
  bool ok = replacement.file && fsync(fileno(replacement.file)) == 0;
  if (!ok) DiscardReplacement(replacement);
  replacement.synced = ok;
  return ok;
}

#ifdef __linux__
namespace {

// One open descriptor on each file system that a batch touches.
// The descriptors stay their owners'.
struct FileSystems {
  std::vector<dev_t> devices;
  std::vector<int> descriptors;
  bool Has(dev_t device) const { return std::find(devices.begin(), devices.end(), device) != devices.end(); }
  void Add(int fd, dev_t device) {
    if (Has(device)) return;
    devices.push_back(device);
    descriptors.push_back(fd);
  }
  // Flushes each of them once; false if a flush failed.
  bool Flush() {
    bool ok = true;
    for (int fd : descriptors)
      if (syncfs(fd) != 0) ok = false;
    devices.clear();
    descriptors.clear();
    return ok;
  }
};

}  // namespace
#endif

size_t SyncReplacements(Replacement* const* replacements, size_t count) {
#ifdef __linux__
  if (count > 1) {
    // Each file's data to the device, waited for file by file so that a
    // failed write is known by its file; then one flush of each file system
    // for all their metadata, instead of one flush for every file.
    size_t written = count;
    FileSystems systems;
    for (size_t i = 0; i < count; ++i) {
      FILE* file = replacements[i]->file;
      bool ok = file && sync_file_range(fileno(file), 0, 0,
                                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                            SYNC_FILE_RANGE_WAIT_AFTER) == 0;
      if (!ok) {
        DiscardReplacement(*replacements[i]);
        written = i;
        break;
      }
      systems.Add(fileno(file), static_cast<dev_t>(replacements[i]->device));
    }
    if (!systems.Flush()) {
      // Nothing here says which file's metadata is missing: the first one stops the batch.
      for (size_t i = 0; i < written; ++i) DiscardReplacement(*replacements[i]);
      return 0;
    }
    for (size_t i = 0; i < written; ++i) replacements[i]->synced = true;
    return written;
  }
#endif
  for (size_t i = 0; i < count; ++i)
    if (!SyncReplacement(*replacements[i])) return i;
  return count;
}

void SyncTargetDirectories(const Replacement* const* replacements, size_t count) {
#ifdef __linux__
  if (count > 1) {
    // One flush of each file system holds every directory's renames.
    FileSystems systems;
    for (size_t i = 0; i < count; ++i) {
      const int directoryFd = replacements[i]->targetDirectory.fd;
      if (directoryFd >= 0) systems.Add(directoryFd, static_cast<dev_t>(replacements[i]->device));
    }
    // The sources are whole whatever this gives: see CommitReplacement.
    systems.Flush();
  } else if (count == 1 && replacements[0]->targetDirectory.fd >= 0) {
    SyncDirectoryFd(replacements[0]->targetDirectory.fd);
  }
#else
  for (size_t i = 0; i < count; ++i)
    if (replacements[i]->targetDirectory.fd >= 0) SyncDirectoryFd(replacements[i]->targetDirectory.fd);
#endif
  // Their directories were kept open for this flush alone.
  for (size_t i = 0; i < count; ++i) {
    Replacement& replacement = *const_cast<Replacement*>(replacements[i]);
    if (replacement.newName.empty()) Forget(replacement);
  }
}

namespace {

// Other hard links, metadata a new file can't carry, an owner a new file
// can't have, or a directory that takes no new file: the target itself is
// overwritten, with a complete copy of its old contents kept until the new
// ones are on disk. The copy is made under a new file's name and renamed
// to its own once it is whole and on disk, so that a copy under that name
// is always complete; a run that finds one beside a target that a stop left
// half overwritten puts the old contents back.
CommitStatus OverwriteInPlace(Replacement& replacement) {
  const int directoryFd = replacement.newDirectory.fd;
  int targetFd = openat(replacement.targetDirectory.fd, replacement.targetName.c_str(),
                        O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (targetFd < 0) return CommitStatus::Failed;
  struct stat target;
  // Another converter at work on the same file holds its lock.
  if (fstat(targetFd, &target) != 0 || flock(targetFd, LOCK_EX | LOCK_NB) != 0 ||
      (replacement.source.known && !SameState(StateFromStat(target), replacement.source)) ||
      !NameHolds(replacement.targetDirectory.fd, replacement.targetName, targetFd)) {
    close(targetFd);
    return errno == EIO ? CommitStatus::Failed : CommitStatus::SourceChanged;
  }
  std::string copyName;
  int copyFd = CreateOwnFile(directoryFd, copyName);
  if (copyFd < 0) {
    close(targetFd);
    return CommitStatus::Failed;
  }
  replacement.backupSlot = ClaimCleanupSlot(directoryFd, copyName, BackupSlot, BackupSlot + 1);
  char finalName[128];
  std::snprintf(finalName, sizeof finalName, "%s%llx-%llx-%s", OldPrefix,
                static_cast<unsigned long long>(target.st_dev), static_cast<unsigned long long>(target.st_ino),
                copyName.c_str() + std::strlen(NewPrefix));
  bool ok = CopyRange(targetFd, copyFd, 0) && fsync(copyFd) == 0 &&
            renameat(directoryFd, copyName.c_str(), directoryFd, finalName) == 0;
  if (!ok) {
    unlinkat(directoryFd, copyName.c_str(), 0);
    ReleaseCleanupSlot(replacement.backupSlot);
    close(copyFd);
    close(targetFd);
    return CommitStatus::Failed;
  }
  replacement.backupName = finalName;
  replacement.backupPath = finalName;
  replacement.backupFd = copyFd;
  {
    InterruptsHeld held;
    // From here on a stop must leave the complete copy where it is.
    ReleaseCleanupSlot(replacement.backupSlot);
    ok = SyncDirectoryFd(directoryFd);
    // The version word is cleared first and written last, so that a target
    // that a stop leaves half overwritten reads as no known version.
    const int newFd = fileno(replacement.file);
    const char cleared[4] = {0, 0, 0, 0};
    char head[4] = {0, 0, 0, 0};
    struct stat fresh;
    ok = ok && pread(newFd, head, sizeof head, 0) == 4 && fstat(newFd, &fresh) == 0 &&
         WriteAllAt(targetFd, cleared, 4, 0) && fsync(targetFd) == 0 && CopyRange(newFd, targetFd, 4) &&
         ftruncate(targetFd, fresh.st_size) == 0 && fsync(targetFd) == 0 && WriteAllAt(targetFd, head, 4, 0) &&
         fsync(targetFd) == 0;
    bool restored = ok || RestoreFromCopy(targetFd, copyFd);
    // Without a restore the copy stays, for the next run to put back.
    if (restored) unlinkat(directoryFd, replacement.backupName.c_str(), 0);
    if (restored) replacement.backupName.clear();
    unlinkat(directoryFd, replacement.newName.c_str(), 0);
    replacement.newName.clear();
    // Its contents are on disk by now, old or new: a failed close changes neither.
    close(targetFd);
    Forget(replacement);
  }
  return ok ? CommitStatus::Committed : CommitStatus::Failed;
}

enum class PutInPlace { Done, Changed, Failed };

// The new file takes the target's name. Where the system can, the two are
// exchanged in one step and the file that comes out is checked to be the one
// that was read (no other file can take the name between a check and the
// rename that way); one that isn't goes back under its name. Its old
// contents go with its last name.
PutInPlace PutNewFileInPlace(Replacement& replacement) {
  const int fromFd = replacement.newDirectory.fd, toFd = replacement.targetDirectory.fd;
  const char* from = replacement.newName.c_str();
  const char* to = replacement.targetName.c_str();
  // From here an interrupt leaves the name alone: after the exchange it
  // names the old contents, or a newer file on its way back. What it leaves
  // is a stopped run's leftover, which the next run removes.
  ReleaseCleanupSlot(replacement.cleanupSlot);
#ifdef RENAME_EXCHANGE
  if (renameat2(fromFd, from, toFd, to, RENAME_EXCHANGE) == 0) {
    struct stat out;
    // A rename changes the file's change time; its identity, size and
    // modification time still tell it.
    const FileState& source = replacement.source;
    const bool same = !source.known || (fstatat(fromFd, from, &out, AT_SYMLINK_NOFOLLOW) == 0 &&
                                        StateFromStat(out).identity == source.identity &&
                                        static_cast<uint64_t>(out.st_size) == source.size &&
                                        StateFromStat(out).modified == source.modified);
    if (!same) {
      // The newer file goes back under its name, ours either beside it or under it.
      if (renameat2(fromFd, from, toFd, to, RENAME_EXCHANGE) != 0 && renameat(fromFd, from, toFd, to) == 0)
        replacement.newName.clear();
      return PutInPlace::Changed;
    }
    unlinkat(fromFd, from, 0);
    return PutInPlace::Done;
  }
  if (errno == ENOENT) return PutInPlace::Changed;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return PutInPlace::Failed;
#endif
  // Without the exchange: checked just before the rename.
  if (!TargetUnchanged(replacement)) return PutInPlace::Changed;
  return renameat(fromFd, from, toFd, to) == 0 ? PutInPlace::Done : PutInPlace::Failed;
}

}  // namespace

CommitStatus CommitReplacementChecked(Replacement& replacement, bool syncDirectory) {
  if (!SyncReplacement(replacement)) return CommitStatus::Failed;
  if (replacement.overwriteInPlace) {
    CommitStatus status = OverwriteInPlace(replacement);
    if (status != CommitStatus::Committed) DiscardReplacement(replacement);
    return status;
  }
  // Renamed only once its contents are on disk, so that no crash can put a
  // file with missing contents in the target's place; and only over the
  // file that was read, so that a newer one that came since stays.
  const PutInPlace put = PutNewFileInPlace(replacement);
  if (put != PutInPlace::Done) {
    DiscardReplacement(replacement);
    return put == PutInPlace::Changed ? CommitStatus::SourceChanged : CommitStatus::Failed;
  }
  replacement.newName.clear();
  replacement.newPath.clear();
  ReleaseCleanupSlot(replacement.cleanupSlot);
  // The target is whole from here on, old or new: a failed flush of the
  // directory can at worst undo the rename at a power loss, so it doesn't
  // fail a replacement that has happened. A caller that commits several
  // replacements flushes their directories once, after the last.
  if (syncDirectory) {
    SyncDirectoryFd(replacement.targetDirectory.fd);
    Forget(replacement);
  }
  return CommitStatus::Committed;
}

void DiscardReplacement(Replacement& replacement) {
  if (!replacement.newName.empty()) unlinkat(replacement.newDirectory.fd, replacement.newName.c_str(), 0);
  if (!replacement.backupName.empty()) unlinkat(replacement.newDirectory.fd, replacement.backupName.c_str(), 0);
  Forget(replacement);
}

namespace {

// A copy of old contents that recovery found, and the file it belongs to.
struct KeptCopy {
  int directoryFd;
  std::string name;
  FileIdentity target;
};

bool ParseCopyName(const std::string& name, FileIdentity& target) {
  if (!StartsWith(name, OldPrefix)) return false;
  unsigned long long device = 0, index = 0;
  char rest[64];
  if (std::sscanf(name.c_str() + std::strlen(OldPrefix), "%llx-%llx-%63s", &device, &index, rest) != 3) return false;
  target.device = device;
  target.index = index;
  return true;
}

// Opens one of this program's files in directoryFd and takes its lock: it
// is then no running converter's. -1 while another holds it.
int TakeLeftover(int directoryFd, const std::string& name) {
  int fd = openat(directoryFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      !NameHolds(directoryFd, name, fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Copies of old contents in the working directory, whose targets may be
// anywhere in the tree: read once, when the run starts.
std::vector<KeptCopy> WorkingDirectoryCopies;

// Puts a target's old contents back from its copy when a stop left the
// target half overwritten (its version word cleared), and removes the copy
// once the target is whole.
void RepairFromCopy(int targetDirectoryFd, const std::string& targetName, const KeptCopy& copy) {
  int copyFd = TakeLeftover(copy.directoryFd, copy.name);
  if (copyFd < 0) return;
  int targetFd = openat(targetDirectoryFd, targetName.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat info;
  bool whole = false;
  if (targetFd >= 0 && fstat(targetFd, &info) == 0 && S_ISREG(info.st_mode) &&
      info.st_dev == static_cast<dev_t>(copy.target.device) && info.st_ino == static_cast<ino_t>(copy.target.index) &&
      flock(targetFd, LOCK_EX | LOCK_NB) == 0) {
    InterruptsHeld held;
    char head[4] = {0, 0, 0, 0};
    const bool cleared = pread(targetFd, head, sizeof head, 0) < 4 || std::memcmp(head, "\0\0\0\0", 4) == 0;
    whole = !cleared || RestoreFromCopy(targetFd, copyFd);
    if (whole) unlinkat(copy.directoryFd, copy.name.c_str(), 0);
  }
  if (targetFd >= 0) close(targetFd);
  close(copyFd);
}

}  // namespace

namespace {

// Removes the new files in a directory that no running converter holds, and
// gives the copies of old contents found there.
std::vector<KeptCopy> SweepDirectory(int directoryFd, const std::vector<DirectoryEntry>& entries) {
  std::vector<KeptCopy> copies;
  for (const DirectoryEntry& entry : entries) {
    if (!StartsWith(entry.name, OwnPrefix)) continue;
    KeptCopy copy{directoryFd, entry.name, {}};
    if (ParseCopyName(entry.name, copy.target)) {
      copies.push_back(copy);
    } else if (StartsWith(entry.name, NewPrefix)) {
      // New contents that no running converter holds: a stopped run's.
      int fd = TakeLeftover(directoryFd, entry.name);
      if (fd >= 0) {
        unlinkat(directoryFd, entry.name.c_str(), 0);
        close(fd);
      }
    }
  }
  return copies;
}

}  // namespace

void SetWorkingDirectory(const Directory& directory) {
  if (WorkingDirectoryFd >= 0) close(WorkingDirectoryFd);
  WorkingDirectoryFd = IsOpen(directory) ? DuplicateDirectory(directory.fd) : -1;
  WorkingDirectoryCopies.clear();
  std::vector<DirectoryEntry> entries;
  if (WorkingDirectoryFd >= 0 && ListDirectory(directory, entries) == ListingStatus::Complete)
    WorkingDirectoryCopies = SweepDirectory(WorkingDirectoryFd, entries);
}

void RecoverDirectory(const Directory& directory, const std::vector<DirectoryEntry>& entries) {
  std::vector<KeptCopy> copies = SweepDirectory(directory.fd, entries);
  copies.insert(copies.end(), WorkingDirectoryCopies.begin(), WorkingDirectoryCopies.end());
  if (copies.empty()) return;
  for (const DirectoryEntry& entry : entries) {
    if (StartsWith(entry.name, OwnPrefix)) continue;
    for (const KeptCopy& copy : copies) {
      if (entry.index != 0 && entry.index != copy.target.index) continue;
      struct stat info;
      if (fstatat(directory.fd, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
          info.st_dev != static_cast<dev_t>(copy.target.device) || info.st_ino != static_cast<ino_t>(copy.target.index))
        continue;
      RepairFromCopy(directory.fd, entry.name, copy);
    }
  }
}

namespace {

// Streams waiting to be closed by the closing thread.
struct Closer {
  std::mutex lock;
  std::condition_variable ready;
  std::condition_variable done;
  std::vector<FILE*> waiting;
  size_t closing = 0;  // taken from waiting, not yet closed
  bool started = false;
};

Closer& TheCloser() {
  // Never destroyed: the thread may still run while the process ends.
  static Closer* closer = new Closer;
  return *closer;
}

void CloseWaiting() {
  Closer& closer = TheCloser();
  std::vector<FILE*> taken;
  for (;;) {
    {
      std::unique_lock<std::mutex> held(closer.lock);
      closer.ready.wait(held, [&] { return !closer.waiting.empty(); });
      taken.swap(closer.waiting);
      closer.closing = taken.size();
    }
    for (FILE* file : taken) std::fclose(file);
    taken.clear();
    {
      std::lock_guard<std::mutex> held(closer.lock);
      closer.closing = 0;
    }
    closer.done.notify_all();
  }
}

}  // namespace

void CloseLater(FILE* file) {
  Closer& closer = TheCloser();
  {
    std::lock_guard<std::mutex> held(closer.lock);
    if (!closer.started) {
      // The thread takes no signal: the cleanup runs on the thread that it
      // may have to wait for, and an overwrite in place holds them back there.
      sigset_t all, previous;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, &previous);
      try {
        std::thread(CloseWaiting).detach();
        closer.started = true;
      } catch (...) {
      }
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    if (closer.started) {
      closer.waiting.push_back(file);
      file = nullptr;
    }
  }
  if (file) {
    std::fclose(file);
    return;
  }
  closer.ready.notify_one();
}

void WaitForClosing() {
  Closer& closer = TheCloser();
  std::unique_lock<std::mutex> held(closer.lock);
  closer.done.wait(held, [&] { return closer.waiting.empty() && closer.closing == 0; });
}
