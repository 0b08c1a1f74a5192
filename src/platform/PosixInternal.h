// What the parts of the POSIX file layer share: this program's own files
// (names, creation, locks), byte copies by position, file states, the
// cleanup that signals run, and the working directory.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "platform/Platform.h"

namespace posix {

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

inline bool StartsWith(const std::string& text, const char* start) {
  return text.compare(0, std::strlen(start), start) == 0;
}

FileState StateFromStat(const struct stat& info);
bool SameFile(const struct stat& a, const struct stat& b);
// True when name in directoryFd is still the file open as fd.
bool NameHolds(int directoryFd, const std::string& name, int fd);
int DuplicateDirectory(int fd);

bool WriteAllAt(int fd, const char* data, size_t size, off_t at);
// Copies bytes from position from on of fromFd to the same positions of
// toFd, to the end of fromFd; the file positions are not used.
bool CopyRange(int fromFd, int toFd, off_t from);
// Puts a copy's contents back into a file without emptying it first: the
// copy's bytes after the version word, its length, and then its version
// word, so that the file reads as no known version until it is whole again.
bool RestoreFromCopy(int targetFd, int copyFd);

// A new file of this program's in directoryFd, created exclusively,
// owner-only, and locked.
int CreateOwnFile(int directoryFd, std::string& name);

// The working directory, for new contents and copies of old ones whose own
// directory can't take them; -1 until the run sets it.
extern int WorkingDirectoryFd;

// The signals' cleanup: one slot for each new file that may wait for its
// commit, and a last one (BackupSlot) for a copy of old contents being made.
constexpr int BackupSlot = MaxHeldReplacements;
void InstallCleanup();
int ClaimCleanupSlot(int directoryFd, const std::string& name, int first, int last);
void ReleaseCleanupSlot(int& slot);

// Holds back the cleanup signals while a file is overwritten in place: one
// there would leave it half old, half new. They are delivered (and clean
// up) once the file is whole again.
struct InterruptsHeld {
  sigset_t previous;
  InterruptsHeld();
  ~InterruptsHeld();
};

}  // namespace posix
