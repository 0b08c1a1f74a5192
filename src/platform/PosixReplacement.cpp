// The replacement of a file's contents on POSIX systems: a new file beside
// the source that takes its name by an exchange checked afterwards, or an
// overwrite in place with a complete copy of the old contents kept until
// the new ones are on disk; batched flushes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/PosixInternal.h"

using namespace posix;

namespace {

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
