// The replacement engine's primitives on POSIX systems: everything through
// open directories (openat, fstatat, renameat2, unlinkat), own files held
// with flock, batched flushes with sync_file_range and syncfs on Linux.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/random.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/OwnMarks.h"
#include "platform/SystemCalls.h"
#include "platform/posix/Internal.h"

using posix::StateFromStat;

namespace {

int Fd(const FileHandle& file) { return static_cast<int>(file.value); }

int DuplicateDirectory(int fd) { return SystemCalls.fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// Follows a link in the last place of name, link after link, to the file it
// leads to: its directory (opened) and its name there. Links to directories
// before it lead to the same directory either way.
bool ResolveLastLink(int directoryFd, std::string name, int& resolvedFd, std::string& resolvedName,
                     struct stat& info) {
  int current = DuplicateDirectory(directoryFd);
  for (int hop = 0; current >= 0 && hop < 40; ++hop) {
    if (SystemCalls.fstatat(current, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) break;
    if (!S_ISLNK(info.st_mode)) {
      resolvedFd = current;
      resolvedName = name;
      return true;
    }
    std::vector<char> target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 4095) + 2);
    ssize_t length = SystemCalls.readlinkat(current, name.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<size_t>(length) >= target.size()) break;
    std::string link(target.data(), static_cast<size_t>(length));
    size_t slash = link.rfind('/');
    if (slash != std::string::npos) {
      std::string directory = slash == 0 ? std::string("/") : link.substr(0, slash);
      int next = SystemCalls.openat(current, directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
      SystemCalls.close(current);
      current = next;
      name = link.substr(slash + 1);
    } else {
      name = link;
    }
    if (name.empty() || name == "." || name == "..") break;
  }
  if (current >= 0) SystemCalls.close(current);
  return false;
}

// Metadata that a new file made beside the source would not carry: extended
// attributes (POSIX ACLs among them) and inode flags. The security label
// that a system gives every file is left out: a new file gets its own.
bool HasMetadataBeyondMode(int fd) {
  char names[4096];
  ssize_t length = SystemCalls.flistxattr(fd, names, sizeof names);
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
  if (SystemCalls.ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & userFlags) != 0) return true;
#endif
  return false;
}

// True when name in directoryFd is still the file open as fd.
bool NameHolds(int directoryFd, const std::string& name, int fd) {
  struct stat byName, byFd;
  return SystemCalls.fstatat(directoryFd, name.c_str(), &byName, AT_SYMLINK_NOFOLLOW) == 0 &&
         SystemCalls.fstat(fd, &byFd) == 0 &&
         byName.st_dev == byFd.st_dev && byName.st_ino == byFd.st_ino;
}

}  // namespace

void CloseFileHandle(FileHandle& file) {
  if (IsOpen(file)) SystemCalls.close(Fd(file));
  file.value = -1;
}

FileHandle HandleOf(FILE* file) { return FileHandle{fileno(file)}; }

bool FindTarget(const Directory& directory, const std::string& name, FILE* sourceFile, Directory& targetDirectory,
                std::string& targetName, TargetInfo& info) {
  struct stat target;
  if (!ResolveLastLink(directory.fd, name, targetDirectory.fd, targetName, target)) return false;
  info.state = StateFromStat(target);
  info.regular = S_ISREG(target.st_mode);
  info.otherNames = target.st_nlink > 1;
  info.owner = target.st_uid;
  info.group = target.st_gid;
  info.mode = target.st_mode & 07777;
  if (!info.regular) return true;
  // The stream the file was read through tells its metadata, where it is given.
  int fd = sourceFile ? fileno(sourceFile)
                      : SystemCalls.openat(targetDirectory.fd, targetName.c_str(),
                                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return false;
  info.extraMetadata = HasMetadataBeyondMode(fd);
  if (!sourceFile) SystemCalls.close(fd);
  return true;
}

uint64_t RandomSeed() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (uint64_t(getpid()) << 32) ^ uint64_t(now.tv_nsec) ^ (uint64_t(now.tv_sec) << 20);
}

Creation CreateOwnFile(const Directory& directory, std::string& name, FileHandle& file) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = NewOwnName(directory);
    int fd = SystemCalls.openat(directory.fd, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      if (errno == EMFILE || errno == ENFILE) return Creation::NoHandleLeft;
      return errno == EACCES || errno == EPERM || errno == EROFS ? Creation::NoNewFileHere : Creation::Failed;
    }
    // Removed by another run's recovery between the creation and the lock: no name has it.
    struct stat info;
    const bool held = SystemCalls.flock(fd, LOCK_EX | LOCK_NB) == 0;
    const bool seen = held && SystemCalls.fstat(fd, &info) == 0;
    if (seen && info.st_nlink > 0) {
      name = candidate;
      file.value = fd;
      return Creation::Created;
    }
    // Held, and not seen to be removed: the name is still this call's file,
    // which no later run removes where it got no mark.
    if (held && !seen) SystemCalls.unlinkat(directory.fd, candidate.c_str(), 0);
    SystemCalls.close(fd);
  }
  return Creation::Failed;
}

bool GiveOwnerAndMode(const FileHandle& file, const TargetInfo& target, bool& ownerGiven) {
  static const uid_t user = geteuid();
  static const gid_t group = getegid();
  ownerGiven = true;
  if (target.owner != user || target.group != group)
    ownerGiven = SystemCalls.fchown(Fd(file), target.owner, target.group) == 0;
  // The mode after the owner: a change of owner clears the set-user-ID and
  // set-group-ID bits. The descriptor stays writable whatever the mode says.
  return SystemCalls.fchmod(Fd(file), target.mode) == 0;
}

FILE* StreamOver(FileHandle& file) {
  FILE* stream = fdopen(Fd(file), "w+b");
  if (!stream) CloseFileHandle(file);
  file.value = -1;
  return stream;
}

bool TakeLeftover(const Directory& directory, const std::string& name, FileHandle& file, LeftoverFacts& facts) {
  // Looked at before it is opened: the open of a FIFO or a device may act.
  struct stat byName;
  if (SystemCalls.fstatat(directory.fd, name.c_str(), &byName, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(byName.st_mode))
    return false;
  int fd = SystemCalls.openat(directory.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat info;
  if (SystemCalls.fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != byName.st_dev ||
      info.st_ino != byName.st_ino) {
    SystemCalls.close(fd);
    return false;
  }
  if (SystemCalls.flock(fd, LOCK_EX | LOCK_NB) != 0 || !NameHolds(directory.fd, name, fd)) {
    facts.held = true;
    SystemCalls.close(fd);
    return false;
  }
  facts.names = static_cast<uint64_t>(info.st_nlink);
  facts.ownerKnown = true;
  facts.owner = info.st_uid;
  facts.mode = info.st_mode & 07777;
  file.value = fd;
  return true;
}

uint32_t EffectiveUser() { return static_cast<uint32_t>(geteuid()); }

bool OwnerOfHandle(const FileHandle& file, uint32_t& owner) {
  struct stat info;
  if (SystemCalls.fstat(Fd(file), &info) != 0) return false;
  owner = info.st_uid;
  return true;
}

bool OwnerOfDirectory(const Directory& directory, uint32_t& owner) {
  struct stat info;
  if (directory.fd < 0 || SystemCalls.fstat(directory.fd, &info) != 0) return false;
  owner = info.st_uid;
  return true;
}

bool OpenForOverwrite(const Directory& directory, const std::string& name, FileHandle& file, FileState& state,
                      bool& busy) {
  busy = false;
  int fd = SystemCalls.openat(directory.fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  // Leased by a converter that overwrites it in place this moment.
  busy = fd < 0 && errno == EWOULDBLOCK;
  if (fd < 0) return false;
  struct stat info;
  if (SystemCalls.fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    SystemCalls.close(fd);
    return false;
  }
  // Another converter at work on the same file holds it.
  if (SystemCalls.flock(fd, LOCK_EX | LOCK_NB) != 0 || !NameHolds(directory.fd, name, fd)) {
    busy = true;
    SystemCalls.close(fd);
    return false;
  }
  state = StateFromStat(info);
  file.value = fd;
  return true;
}

Creation ProbeCreateOwnFile(const Directory& directory) {
  if (SystemCalls.faccessat(directory.fd, ".", W_OK | X_OK, AT_EACCESS) == 0) return Creation::Created;
  // The errors that CreateOwnFile's open would meet, told as it tells them.
  return errno == EACCES || errno == EPERM || errno == EROFS ? Creation::NoNewFileHere : Creation::Failed;
}

bool ProbeOwnerGiven(const TargetInfo& target) {
  const uid_t user = geteuid();
  if (user == 0 || (target.owner == user && target.group == getegid())) return true;
  if (target.owner != user) return false;
  // A file's owner may give it any group of theirs.
  std::vector<gid_t> groups(static_cast<size_t>(std::max(SystemCalls.getgroups(0, nullptr), 0)) + 1);
  const int count = SystemCalls.getgroups(static_cast<int>(groups.size()), groups.data());
  return count > 0 && std::find(groups.begin(), groups.begin() + count, static_cast<gid_t>(target.group)) !=
                          groups.begin() + count;
}

bool ProbeOpenForOverwrite(const Directory& directory, const std::string& name) {
  return SystemCalls.faccessat(directory.fd, name.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
}

bool ProbeWriteLease(const Directory& directory, const std::string& name) {
#ifdef F_SETLEASE
  struct stat info;
  return SystemCalls.fstatat(directory.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         (info.st_uid == geteuid() || geteuid() == 0);
#else
  (void)directory, (void)name;
  return false;
#endif
}

bool StateOfName(const Directory& directory, const std::string& name, FileState& state) {
  struct stat info;
  if (SystemCalls.fstatat(directory.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
    return false;
  state = StateFromStat(info);
  return true;
}

bool StateOfHandle(const FileHandle& file, FileState& state) {
  struct stat info;
  if (SystemCalls.fstat(Fd(file), &info) != 0) return false;
  state = StateFromStat(info);
  return true;
}

bool RemoveName(const Directory& directory, const std::string& name) {
  return SystemCalls.unlinkat(directory.fd, name.c_str(), 0) == 0;
}

bool RenameName(const Directory& from, const std::string& fromName, const Directory& to, const std::string& toName) {
  return SystemCalls.renameat(from.fd, fromName.c_str(), to.fd, toName.c_str()) == 0;
}

MoveResult ExchangeNames(const Directory& aDirectory, const std::string& aName, const Directory& bDirectory,
                         const std::string& bName) {
#ifdef RENAME_EXCHANGE
  if (SystemCalls.renameat2(aDirectory.fd, aName.c_str(), bDirectory.fd, bName.c_str(), RENAME_EXCHANGE) == 0)
    return MoveResult::Done;
  if (errno == ENOENT) return MoveResult::Missing;
  return errno == EINVAL || errno == ENOSYS || errno == ENOTSUP ? MoveResult::Unsupported : MoveResult::Failed;
#else
  (void)aDirectory, (void)aName, (void)bDirectory, (void)bName;
  return MoveResult::Unsupported;
#endif
}

bool ReplaceName(const Directory& newDirectory, const std::string& newName, const Directory& targetDirectory,
                 const std::string& targetName) {
  return SystemCalls.renameat(newDirectory.fd, newName.c_str(), targetDirectory.fd, targetName.c_str()) == 0;
}

#ifdef F_SETLEASE
bool TakeWriteLease(const FileHandle& file) {
  // A break is told with a signal: SIGURG, which is ignored unless caught,
  // instead of SIGIO, which would end the process. The lease is asked about
  // instead (WriteLeaseHolds).
  return SystemCalls.fcntl(Fd(file), F_SETSIG, SIGURG) == 0 && SystemCalls.fcntl(Fd(file), F_SETLEASE, F_WRLCK) == 0;
}

bool WriteLeaseHolds(const FileHandle& file) { return SystemCalls.fcntl(Fd(file), F_GETLEASE, 0) == F_WRLCK; }

void GiveUpWriteLease(const FileHandle& file) { SystemCalls.fcntl(Fd(file), F_SETLEASE, F_UNLCK); }
#else
bool TakeWriteLease(const FileHandle&) { return false; }
bool WriteLeaseHolds(const FileHandle&) { return false; }
void GiveUpWriteLease(const FileHandle&) {}
#endif

bool ReadHandleAt(const FileHandle& file, uint64_t at, void* data, size_t size, size_t& got) {
  for (;;) {
    ssize_t read = SystemCalls.pread(Fd(file), data, size, static_cast<off_t>(at));
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) {
      NoteFault("cannot read it");
      return false;
    }
    got = static_cast<size_t>(read);
    return true;
  }
}

bool WriteHandleAt(const FileHandle& file, uint64_t at, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t wrote = SystemCalls.pwrite(Fd(file), bytes, size, static_cast<off_t>(at));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += wrote;
    size -= static_cast<size_t>(wrote);
    at += static_cast<uint64_t>(wrote);
  }
  return true;
}

bool SetLength(const FileHandle& file, uint64_t length) {
  return SystemCalls.ftruncate(Fd(file), static_cast<off_t>(length)) == 0;
}

bool LengthOf(const FileHandle& file, uint64_t& length) {
  struct stat info;
  if (SystemCalls.fstat(Fd(file), &info) != 0) return false;
  length = static_cast<uint64_t>(info.st_size);
  return true;
}

bool SyncHandle(const FileHandle& file) { return SystemCalls.fsync(Fd(file)) == 0; }

bool SyncDirectory(const Directory& directory) { return directory.fd >= 0 && SystemCalls.fsync(directory.fd) == 0; }

void StartWriteBack(const FileHandle& file) {
#ifdef __linux__
  SystemCalls.sync_file_range(Fd(file), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)file;
#endif
}

bool WaitForData(const FileHandle& file) {
#ifdef __linux__
  return SystemCalls.sync_file_range(Fd(file), 0, 0,
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0;
#else
  return SystemCalls.fsync(Fd(file)) == 0;
#endif
}

bool FlushFileSystems(const FileHandle* handles, const uint64_t* devices, size_t count) {
  bool ok = true;
  std::vector<uint64_t> done;
  for (size_t i = 0; i < count; ++i) {
    if (!IsOpen(handles[i])) continue;
#ifdef __linux__
    // One flush of a file system covers every file on it.
    if (std::find(done.begin(), done.end(), devices[i]) != done.end()) continue;
    done.push_back(devices[i]);
    if (SystemCalls.syncfs(Fd(handles[i])) != 0) ok = false;
#else
    // Without syncfs, every file flushed on its own.
    (void)devices;
    if (SystemCalls.fsync(Fd(handles[i])) != 0) ok = false;
#endif
  }
  return ok;
}

FileHandle HandleOfDirectory(const Directory& directory) { return FileHandle{directory.fd}; }

uint64_t DeviceOf(const FileState& state) { return state.identity.device; }

bool LifeOfHandle(const FileHandle& file, FileLife& life) {
  life = FileLife();
#if defined(__linux__) && defined(STATX_BTIME)
  struct statx info;
  if (SystemCalls.statx(Fd(file), "", AT_EMPTY_PATH, STATX_BTIME, &info) == 0 && (info.stx_mask & STATX_BTIME) != 0) {
    life.kind = LifeKind::BirthTime;
    life.value = static_cast<uint64_t>(info.stx_btime.tv_sec) * 1000000000u + info.stx_btime.tv_nsec;
    return true;
  }
#endif
#ifdef FS_IOC_GETVERSION
  // Written as a 32-bit number by some file systems: the rest stays zero.
  long generation = 0;
  if (SystemCalls.ioctl(Fd(file), FS_IOC_GETVERSION, &generation) == 0) {
    life.kind = LifeKind::Generation;
    life.value = static_cast<uint64_t>(generation);
    return true;
  }
#endif
  return false;
}

namespace {

constexpr char KeyName[] = "key";

bool ReadKeyFile(int directoryFd, const char* name, uint8_t key[KeyBytes]) {
  int fd = SystemCalls.openat(directoryFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat info;
  size_t got = 0;
  const bool ok = SystemCalls.fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
                  (info.st_mode & 077) == 0 && info.st_size == static_cast<off_t>(KeyBytes) &&
                  ReadHandleAt(FileHandle{fd}, 0, key, KeyBytes, got) && got == KeyBytes;
  SystemCalls.close(fd);
  return ok;
}

}  // namespace

bool ReadKeyIn(const Directory& directory, uint8_t key[KeyBytes]) { return ReadKeyFile(directory.fd, KeyName, key); }

bool KeyCanBeHadIn(const Directory& directory) {
  uint8_t key[KeyBytes];
  struct stat info;
  return ReadKeyIn(directory, key) ||
         (SystemCalls.fstatat(directory.fd, KeyName, &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT &&
          SystemCalls.faccessat(directory.fd, ".", W_OK | X_OK, AT_EACCESS) == 0);
}

bool CreateKeyIn(const Directory& directory, const uint8_t key[KeyBytes]) {
  const std::string fresh = std::string(OwnPrefix) + "key-" + RandomSuffix();
  int fd = SystemCalls.openat(directory.fd, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = WriteHandleAt(FileHandle{fd}, 0, key, KeyBytes) && SystemCalls.fsync(fd) == 0;
  SystemCalls.close(fd);
  // The name "key" goes only to a whole key, and only where there is none.
  const bool linked = written && SystemCalls.linkat(directory.fd, fresh.c_str(), directory.fd, KeyName, 0) == 0;
  SystemCalls.unlinkat(directory.fd, fresh.c_str(), 0);
  if (linked) SystemCalls.fsync(directory.fd);
  return linked;
}

bool RandomBytes(void* data, size_t size) {
  uint8_t* bytes = static_cast<uint8_t*>(data);
  while (size > 0) {
#ifdef __linux__
    const ssize_t got = SystemCalls.getrandom(bytes, size, 0);
#else
    const ssize_t got = getentropy(bytes, size < 256 ? size : 256) == 0 ? static_cast<ssize_t>(size < 256 ? size : 256) : -1;
#endif
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}
