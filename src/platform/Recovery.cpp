// The repair of what a stopped run left, before a directory's files are
// converted: new files that no running converter holds are removed (a live
// one is held, and left alone); a copy of old contents beside a file whose
// version word is cleared (a stop in the middle of its overwrite in place)
// is put back, and the copy removed once the file is whole. Copies made in
// the working directory (for files in directories that take no new file)
// are read once, when the run starts, and matched against every directory's
// files by their identity.
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Platform.h"

namespace {

bool StartsWith(const std::string& text, const char* start) { return text.compare(0, std::strlen(start), start) == 0; }

// A copy of old contents that recovery found, and the file it belongs to.
struct KeptCopy {
  Directory directory;  // not owned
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

Directory& TheWorkingDirectory() {
  static Directory working;
  return working;
}

std::vector<KeptCopy>& WorkingDirectoryCopies() {
  static std::vector<KeptCopy> copies;
  return copies;
}

// Removes the new files in a directory that no running converter holds, and
// gives the copies of old contents found there.
std::vector<KeptCopy> SweepDirectory(const Directory& directory, const std::vector<DirectoryEntry>& entries) {
  std::vector<KeptCopy> copies;
  for (const DirectoryEntry& entry : entries) {
    if (!StartsWith(entry.name, OwnPrefix) || entry.isDirectory) continue;
    KeptCopy copy{directory, entry.name, {}};
    if (ParseCopyName(entry.name, copy.target)) {
      copies.push_back(copy);
    } else if (StartsWith(entry.name, NewPrefix)) {
      FileHandle file;
      if (TakeLeftover(directory, entry.name, file)) {
        RemoveName(directory, entry.name);
        CloseFileHandle(file);
      }
    }
  }
  return copies;
}

// Puts a target's old contents back from its copy when a stop left the
// target half overwritten (its version word cleared), and removes the copy
// once the target is whole.
void RepairFromCopy(const Directory& directory, const std::string& name, const KeptCopy& copy) {
  FileHandle copyFile, target;
  if (!TakeLeftover(copy.directory, copy.name, copyFile)) return;
  FileState state;
  bool busy = false;
  if (OpenForOverwrite(directory, name, target, state, busy) && state.identity == copy.target) {
    InterruptsHeld held;
    char head[4] = {0, 0, 0, 0};
    size_t got = 0;
    const bool cleared = !ReadAt(target, 0, head, sizeof head, got) || got < 4 || std::memcmp(head, "\0\0\0\0", 4) == 0;
    if (!cleared || PutContentsOver(target, copyFile)) RemoveName(copy.directory, copy.name);
  }
  CloseFileHandle(target);
  CloseFileHandle(copyFile);
}

}  // namespace

const Directory& WorkingDirectory() { return TheWorkingDirectory(); }

void SetWorkingDirectory(const Directory& directory) {
  CloseDirectory(TheWorkingDirectory());
  WorkingDirectoryCopies().clear();
  if (!IsOpen(directory) || !OpenDirectoryAgain(directory, TheWorkingDirectory())) return;
  std::vector<DirectoryEntry> entries;
  if (ListDirectory(TheWorkingDirectory(), entries) == ListingStatus::Complete)
    WorkingDirectoryCopies() = SweepDirectory(TheWorkingDirectory(), entries);
}

void RecoverDirectory(const Directory& directory, const std::vector<DirectoryEntry>& entries) {
  std::vector<KeptCopy> copies = SweepDirectory(directory, entries);
  copies.insert(copies.end(), WorkingDirectoryCopies().begin(), WorkingDirectoryCopies().end());
  if (copies.empty()) return;
  for (const DirectoryEntry& entry : entries) {
    if (StartsWith(entry.name, OwnPrefix) || entry.isDirectory) continue;
    for (const KeptCopy& copy : copies) {
      // The listing's index, where it gives one, rules out most names at once.
      if (entry.index != 0 && entry.index != copy.target.index) continue;
      FileState state;
      if (!StateOfName(directory, entry.name, state) || !(state.identity == copy.target)) continue;
      RepairFromCopy(directory, entry.name, copy);
    }
  }
}
