// File services on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/Platform.h"

bool ReadDirectoryEntries(const std::string& prefix, std::vector<DirectoryEntry>& entries) {
  entries.clear();
  std::string directory = prefix.empty() ? std::string(".") : prefix;
  DIR* dir = opendir(directory.c_str());
  if (!dir) return false;
  int dirFd = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    DirectoryEntry item;
    item.name = entry->d_name;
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
      item.isDirectory = fstatat(dirFd, entry->d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
    }
    entries.push_back(std::move(item));
  }
  closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return true;
}

bool GetFileIdentity(const std::string& path, FileIdentity& identity) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  identity.device = static_cast<uint64_t>(info.st_dev);
  identity.index = static_cast<uint64_t>(info.st_ino);
  return true;
}

bool GetOpenFileIdentity(FILE* file, FileIdentity& identity) {
  struct stat info;
  if (fstat(fileno(file), &info) != 0) return false;
  identity.device = static_cast<uint64_t>(info.st_dev);
  identity.index = static_cast<uint64_t>(info.st_ino);
  return true;
}

namespace {

// A stream over a descriptor opened with flags and without blocking; blocking I/O from here on.
FILE* StreamFromDescriptor(int fd, int flags, const char* mode) {
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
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

// Paths that an interrupt must not leave behind: one slot for each new file
// that may wait for its commit, and a last one for the old contents kept
// during an overwrite in place. Plain buffers, since the signal handler may
// only make async-signal-safe calls.
constexpr size_t MaxCleanupPath = 4096;
constexpr int BackupSlot = MaxHeldReplacements;
char CleanupPaths[MaxHeldReplacements + 1][MaxCleanupPath];
volatile sig_atomic_t CleanupUsed[MaxHeldReplacements + 1];
bool CleanupInstalled = false;

void RemoveOnSignal(int signalNumber) {
  for (int slot = 0; slot <= MaxHeldReplacements; ++slot)
    if (CleanupUsed[slot]) unlink(CleanupPaths[slot]);
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

// Names path in a free slot of [first, last), or in none (-1) when it is too long to keep.
int ClaimCleanupSlot(const std::string& path, int first, int last) {
  if (path.size() >= MaxCleanupPath) return -1;
  for (int slot = first; slot < last; ++slot) {
    if (CleanupUsed[slot]) continue;
    std::memcpy(CleanupPaths[slot], path.c_str(), path.size() + 1);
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
// With no path to remove, the handler ends the process as the default would.
void CatchUnlessIgnored(int signalNumber) {
  struct sigaction previous;
  sigaction(signalNumber, nullptr, &previous);
  if (previous.sa_handler == SIG_IGN) return;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = RemoveOnSignal;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaction(signalNumber, &action, nullptr);
}

void InstallCleanup() {
  if (CleanupInstalled) return;
  CatchUnlessIgnored(SIGINT);
  CatchUnlessIgnored(SIGTERM);
  CleanupInstalled = true;
}

// Holds back SIGINT and SIGTERM while a target is overwritten in place: an
// interrupt there would leave it half old, half new. They are delivered
// (and clean up) once the target is whole again.
struct InterruptsHeld {
  sigset_t previous;
  InterruptsHeld() {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    sigprocmask(SIG_BLOCK, &held, &previous);
  }
  ~InterruptsHeld() { sigprocmask(SIG_SETMASK, &previous, nullptr); }
};

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t wrote = write(fd, data, size);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += wrote;
    size -= static_cast<size_t>(wrote);
  }
  return true;
}

// Copies everything readable from fromFd to toFd at their current positions.
bool CopyDescriptor(int fromFd, int toFd) {
  static char chunk[1 << 20];
  for (;;) {
    ssize_t got = read(fromFd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    if (!WriteAll(toFd, chunk, static_cast<size_t>(got))) return false;
  }
}

// A new file beside the target, created exclusively with owner-only access,
// named so that it never matches "*.zor".
int CreateSibling(const std::string& directory, const char* kind, std::string& path) {
  std::string pattern = directory + "/.ZorConverter-" + kind + "-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  path = name.data();
  return fd;
}

bool SyncDirectory(const std::string& directory) {
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

bool CopyPathToDescriptor(const std::string& fromPath, int toFd) {
  int fromFd = open(fromPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fromFd < 0) return false;
  bool ok = CopyDescriptor(fromFd, toFd);
  close(fromFd);
  return ok;
}

// Closes the new file's stream, its contents on disk or given up; false when the close fails.
bool CloseNewFile(Replacement& replacement) {
  FILE* file = replacement.file;
  replacement.file = nullptr;
  return !file || std::fclose(file) == 0;
}

void Forget(Replacement& replacement) {
  CloseNewFile(replacement);
  replacement.newPath.clear();
  replacement.backupPath.clear();
  ReleaseCleanupSlot(replacement.cleanupSlot);
  ReleaseCleanupSlot(replacement.backupSlot);
}

}  // namespace

FILE* BeginReplacement(const std::string& targetPath, Replacement& replacement) {
  replacement = Replacement();
  // Only a link in the last place must be resolved, so that the file it
  // names is replaced and the link stays; links to directories before it
  // lead to the same directory either way. A relative path gets the current
  // directory (which the program never changes) in front: the current
  // directory as the system gives it has no links, so the path names the
  // same file.
  struct stat target;
  if (lstat(targetPath.c_str(), &target) != 0) return nullptr;
  if (S_ISLNK(target.st_mode)) {
    char* resolved = realpath(targetPath.c_str(), nullptr);
    if (!resolved) return nullptr;
    replacement.targetPath = resolved;
    std::free(resolved);
    if (stat(replacement.targetPath.c_str(), &target) != 0) return nullptr;
  } else if (!targetPath.empty() && targetPath[0] == '/') {
    replacement.targetPath = targetPath;
  } else {
    static const std::string current = [] {
      char* directory = getcwd(nullptr, 0);
      std::string path = directory ? directory : "";
      std::free(directory);
      return path;
    }();
    if (current.empty()) return nullptr;
    replacement.targetPath = current + (current.back() == '/' ? "" : "/") + targetPath;
  }
  if (!S_ISREG(target.st_mode)) return nullptr;

  InstallCleanup();
  int fd = CreateSibling(DirectoryOf(replacement.targetPath), "new", replacement.newPath);
  if (fd < 0) {
    Forget(replacement);
    return nullptr;
  }
  replacement.cleanupSlot = ClaimCleanupSlot(replacement.newPath, 0, MaxHeldReplacements);
  static const uid_t user = geteuid();
  static const gid_t group = getegid();
  if (target.st_uid != user || target.st_gid != group) {
    // Where the owner can't be given to a new file, the target is overwritten in place instead.
    if (fchown(fd, target.st_uid, target.st_gid) != 0) replacement.overwriteInPlace = true;
  }
  if (target.st_nlink > 1) replacement.overwriteInPlace = true;
  // The mode after the owner: a change of owner clears the set-user-ID and
  // set-group-ID bits. The descriptor stays writable whatever the mode says.
  FILE* file = fchmod(fd, target.st_mode & 07777) == 0 ? fdopen(fd, "wb") : nullptr;
  if (!file) {
    close(fd);
    DiscardReplacement(replacement);
  }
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
  if (!CloseNewFile(replacement)) ok = false;
  if (!ok) DiscardReplacement(replacement);
  replacement.synced = ok;
  return ok;
}

#ifdef __linux__
namespace {

// One open descriptor on each file system that a batch touches.
struct FileSystems {
  std::vector<dev_t> devices;
  std::vector<int> descriptors;
  bool Has(dev_t device) const { return std::find(devices.begin(), devices.end(), device) != devices.end(); }
  // Keeps fd when its file system is new to the list, and closes it otherwise.
  void Add(int fd, dev_t device) {
    if (Has(device)) {
      close(fd);
      return;
    }
    devices.push_back(device);
    descriptors.push_back(fd);
  }
  // Flushes each of them once and closes the descriptors; false if a flush failed.
  bool Flush() {
    bool ok = true;
    for (int fd : descriptors) {
      if (syncfs(fd) != 0) ok = false;
      close(fd);
    }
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
      struct stat info;
      bool ok = file && fstat(fileno(file), &info) == 0 &&
                sync_file_range(fileno(file), 0, 0,
                                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0;
      // The first new file on each file system stays open for its flush.
      int fd = ok && !systems.Has(info.st_dev) ? dup(fileno(file)) : -1;
      if (!CloseNewFile(*replacements[i])) ok = false;
      if (!ok) {
        if (fd >= 0) close(fd);
        DiscardReplacement(*replacements[i]);
        written = i;
        break;
      }
      if (fd >= 0) systems.Add(fd, info.st_dev);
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
    std::string previous;
    for (size_t i = 0; i < count; ++i) {
      const std::string directory = DirectoryOf(replacements[i]->targetPath);
      if (i > 0 && directory == previous) continue;
      previous = directory;
      int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct stat info;
      if (fd >= 0 && fstat(fd, &info) == 0) {
        systems.Add(fd, info.st_dev);
      } else if (fd >= 0) {
        close(fd);
      }
    }
    // The sources are whole whatever this gives: see CommitReplacement.
    systems.Flush();
    return;
  }
#endif
  for (size_t i = 0; i < count; ++i) {
    const std::string directory = DirectoryOf(replacements[i]->targetPath);
    if (i + 1 == count || DirectoryOf(replacements[i + 1]->targetPath) != directory) SyncDirectory(directory);
  }
}

bool CommitReplacement(Replacement& replacement, bool syncDirectory) {
  std::string directory = DirectoryOf(replacement.targetPath);
  if (!replacement.overwriteInPlace) {
    // Renamed only once its contents are on disk, so that no crash can put
    // a file with missing contents in the target's place.
    if (!SyncReplacement(replacement)) return false;
    if (rename(replacement.newPath.c_str(), replacement.targetPath.c_str()) != 0) {
      DiscardReplacement(replacement);
      return false;
    }
    replacement.newPath.clear();
    // The target is whole from here on, old or new: a failed flush of the
    // directory can at worst undo the rename at a power loss, so it doesn't
    // fail a replacement that has happened. A caller that commits several
    // replacements in one directory flushes it once, after the last.
    if (syncDirectory) SyncDirectory(directory);
    Forget(replacement);
    return true;
  }

  // Other hard links, or an owner a new file can't have: overwrite the target
  // itself, with a complete copy of its old contents beside it until the new
  // ones are on disk. Both files are opened before the copy is made, so a
  // target that can't be written leaves nothing behind.
  int targetFd = open(replacement.targetPath.c_str(), O_WRONLY | O_CLOEXEC);
  int newFd = targetFd >= 0 ? open(replacement.newPath.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  int backupFd = newFd >= 0 ? CreateSibling(directory, "old", replacement.backupPath) : -1;
  if (backupFd < 0) {
    if (newFd >= 0) close(newFd);
    if (targetFd >= 0) close(targetFd);
    DiscardReplacement(replacement);
    return false;
  }
  replacement.backupSlot = ClaimCleanupSlot(replacement.backupPath, BackupSlot, BackupSlot + 1);
  bool ok = CopyPathToDescriptor(replacement.targetPath, backupFd) && fsync(backupFd) == 0;
  if (close(backupFd) != 0) ok = false;
  ok = ok && SyncDirectory(directory);
  if (!ok) {
    close(newFd);
    close(targetFd);
    DiscardReplacement(replacement);
    return false;
  }
  {
    InterruptsHeld held;
    // From here on a crash must leave the old contents beside the target.
    ReleaseCleanupSlot(replacement.backupSlot);
    // The version word is cleared first and written last, so a target that a
    // crash leaves half overwritten reads as no known version: a later run
    // skips it instead of converting the mixture.
    const char cleared[4] = {0, 0, 0, 0};
    char head[4] = {0, 0, 0, 0};
    ssize_t headSize = pread(newFd, head, sizeof head, 0);
    off_t newSize = lseek(newFd, 0, SEEK_END);
    ok = headSize == 4 && newSize >= 4 && pwrite(targetFd, cleared, 4, 0) == 4 && fsync(targetFd) == 0 &&
         lseek(newFd, 4, SEEK_SET) == 4 && lseek(targetFd, 4, SEEK_SET) == 4 && CopyDescriptor(newFd, targetFd) &&
         ftruncate(targetFd, newSize) == 0 && fsync(targetFd) == 0 && pwrite(targetFd, head, 4, 0) == 4 &&
         fsync(targetFd) == 0;
    close(newFd);
    if (close(targetFd) != 0) ok = false;
    if (ok) {
      unlink(replacement.backupPath.c_str());
      unlink(replacement.newPath.c_str());
    } else {
      // The target may be partly overwritten: put the old contents back.
      int restoreFd = open(replacement.targetPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      bool restored =
          restoreFd >= 0 && CopyPathToDescriptor(replacement.backupPath, restoreFd) && fsync(restoreFd) == 0;
      if (restoreFd >= 0 && close(restoreFd) != 0) restored = false;
      // Without a restore the old contents stay beside the target, the one complete copy.
      if (restored) unlink(replacement.backupPath.c_str());
      unlink(replacement.newPath.c_str());
    }
    // Nothing is left for a held interrupt to remove.
    Forget(replacement);
  }
  if (ok) SyncDirectory(directory);
  return ok;
}

void DiscardReplacement(Replacement& replacement) {
  if (!replacement.newPath.empty()) unlink(replacement.newPath.c_str());
  if (!replacement.backupPath.empty()) unlink(replacement.backupPath.c_str());
  Forget(replacement);
}
