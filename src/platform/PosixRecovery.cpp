// The repair of what a stopped run left: new files that no running
// converter holds, and copies of old contents beside files that a stop left
// half overwritten.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/PosixInternal.h"

using namespace posix;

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

