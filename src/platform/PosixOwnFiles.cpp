// This program's own files: created exclusively and locked, copied and
// restored by position.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/PosixInternal.h"

namespace posix {

int WorkingDirectoryFd = -1;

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

}  // namespace posix

namespace {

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

}  // namespace

namespace posix {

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

}  // namespace posix
