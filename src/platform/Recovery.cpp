// The repair of what a stopped run left, before a directory's files are
// converted: new files that no running converter holds are removed (a live
// one is held, and left alone); a copy of old contents beside a file whose
// version word is cleared (a stop in the middle of its overwrite in place)
// is put back, and the copy removed once the file is whole. Copies made in
// the user's state directory (for files in directories that take no new
// file) are read once, when the run starts, and matched against every
// directory's files by their identity and name.
//
// Only what a run of this user made, and can be proven to have made, is
// touched: a file named like its own is looked at without following a link,
// and must be a regular file of one name, not held by a running converter.
// A new file's name must carry this user's mark for its directory; a copy
// must be owner-only (mode 0600), belong to this user or to the target's
// owner, and carry a record whose mark (keyed with this user's run key)
// binds it to its contents, to itself, and to its target: the target's
// identity, life, name and directory. Anything else is never read from,
// removed or followed. A copy whose target is proven gone (its index now
// belongs to a file of another life) is removed; it is never put into
// that other file.
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/CopyRecord.h"
#include "platform/FileSystem.h"
#include "platform/OwnMarks.h"
#include "platform/Platform.h"

namespace {

bool StartsWith(const std::string& text, const char* start) { return text.compare(0, std::strlen(start), start) == 0; }

// A file named like a copy of old contents, and the file its name gives.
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

std::vector<KeptCopy>& StateDirectoryCopies() {
  static std::vector<KeptCopy> copies;
  return copies;
}

// Removes the new files in a directory that no running converter holds, and
// gives the files named like copies of old contents found there.
std::vector<KeptCopy> SweepDirectory(const Directory& directory, const std::vector<DirectoryEntry>& entries) {
  std::vector<KeptCopy> copies;
  for (const DirectoryEntry& entry : entries) {
    if (!StartsWith(entry.name, OwnPrefix)) continue;
    // Whatever a copy's name names (a directory or a link too) is noted, so
    // that a cleared file beside it is told that its copy is refused.
    KeptCopy copy{directory, entry.name, {}};
    if (ParseCopyName(entry.name, copy.target)) {
      copies.push_back(copy);
    } else if (StartsWith(entry.name, NewPrefix) && !entry.isDirectory) {
      FileHandle file;
      LeftoverFacts facts;
      if (TakeLeftover(directory, entry.name, file, facts)) {
        if (facts.names == 1 && HasOwnMark(directory, entry.name)) RemoveName(directory, entry.name);
        CloseFileHandle(file);
      }
    }
  }
  return copies;
}

// Stale: the copy is this program's, but its target is gone, proven by a
// file of another life under the target's index.
enum class Made { ForThisName, ForAnotherName, Stale, NotByThisProgram };

// Whether a run of this user made the copy for the target open as target
// in directory: a regular file of one name, owner-only, this user's or the
// target's owner's, with a record whose mark verifies and that names the
// target (identity, life, directory). A copy of a file with several names
// is put back through the name it records.
// why says, where it is not ForThisName, what rules it out.
Made WhoMadeCopy(const FileHandle& copyFile, const LeftoverFacts& facts, const KeptCopy& copy, const FileHandle& target,
                 const Directory& directory, const std::string& name, CopyRecord& record, const char*& why) {
  why = "";
  if (facts.names != 1) {
    why = "it has other names (hard links), which this program's copies never have";
    return Made::NotByThisProgram;
  }
  if (facts.ownerKnown) {
    uint32_t targetOwner = 0;
    const bool ownerFits =
        facts.owner == EffectiveUser() || (OwnerOfHandle(target, targetOwner) && facts.owner == targetOwner);
    if (!ownerFits) {
      why = "it belongs to another user than you or the file's owner";
      return Made::NotByThisProgram;
    }
    if ((facts.mode & 07177) != 0) {
      why = "its mode is not owner-only (0600), as this program's copies are";
      return Made::NotByThisProgram;
    }
  }
  if (!ReadCopyRecord(copyFile, record)) {
    why = "its record is missing, cut short or altered, or not marked with your run key (another user's, an "
          "earlier version's, or moved from another file)";
    return Made::NotByThisProgram;
  }
  if (!(record.target.identity == copy.target)) {
    why = "its record names another file than its name does";
    return Made::NotByThisProgram;
  }
  FileLife life;
  LifeOfHandle(target, life);
  const LifeMatch match = CompareLives(record.targetLife, life);
  if (match == LifeMatch::Other) return Made::Stale;
  // A life that was told then and can't be compared now proves nothing.
  if (match == LifeMatch::Unproven && record.targetLife.kind != LifeKind::Unknown) {
    why = "the file's life (its birth time) can't be told now to compare it with the one recorded";
    return Made::NotByThisProgram;
  }
  FileIdentity here;
  if (!GetDirectoryIdentity(directory, here) || !(here == record.directory)) {
    why = "it was made for a file in another directory (moved here since)";
    return Made::NotByThisProgram;
  }
  if (record.name != name) why = "it was made for another name of the same file, which is not in this directory";
  return record.name == name ? Made::ForThisName : Made::ForAnotherName;
}

// OtherName: the target reads as cleared, and its copy is this program's,
// made for another name of the same file.
enum class Repair { Done, LeftAlone, Refused, OtherName };

// Puts a target's old contents back from its copy when a stop left the
// target half overwritten (its version word cleared), and removes the copy
// once the target is whole. Refused: the target reads as cleared, and what
// is named as its copy is not one that this program made, with why.
Repair RepairFromCopy(const Directory& directory, const std::string& name, const KeptCopy& copy, const char*& why) {
  why = "";
  FileHandle target;
  FileState state;
  bool busy = false;
  if (!OpenForOverwrite(directory, name, target, state, busy)) return Repair::LeftAlone;
  char head[4] = {1, 1, 1, 1};
  size_t got = 0;
  const bool cleared = state.identity == copy.target && ReadHandleAt(target, 0, head, sizeof head, got) && got == 4 &&
                       std::memcmp(head, "\0\0\0\0", 4) == 0;
  Repair repair = Repair::LeftAlone;
  FileHandle copyFile;
  LeftoverFacts facts;
  CopyRecord record;
  if (!(state.identity == copy.target)) {
    // Another file has the name since the listing.
  } else if (!TakeLeftover(copy.directory, copy.name, copyFile, facts)) {
    // Held: a running converter's overwrite is under way. Otherwise a link,
    // a FIFO, a device, a directory, or gone.
    if (!facts.held && cleared) repair = Repair::Refused;
    why = "it is not a regular file (a link, a directory, a device or a FIFO), or it is gone";
  } else if (const Made made = WhoMadeCopy(copyFile, facts, copy, target, directory, name, record, why);
             made == Made::Stale) {
    // Its file is gone for good: the copy can never be put back anywhere.
    RemoveName(copy.directory, copy.name);
  } else if (made != Made::ForThisName) {
    if (cleared) repair = made == Made::NotByThisProgram ? Repair::Refused : Repair::OtherName;
  } else {
    InterruptsHeld held;
    if (!cleared || PutContentsOver(target, copyFile, record.target.size)) {
      RemoveName(copy.directory, copy.name);
      repair = Repair::Done;
    }
  }
  CloseFileHandle(copyFile);
  CloseFileHandle(target);
  return repair;
}

}  // namespace

void StartRecovery() {
  StateDirectoryCopies().clear();
  const Directory& state = StateDirectory(false);
  std::vector<DirectoryEntry> entries;
  if (IsOpen(state) && ListDirectory(state, entries) == ListingStatus::Complete)
    StateDirectoryCopies() = SweepDirectory(state, entries);
}

std::vector<RefusedCopy> RecoverDirectory(const Directory& directory, const std::vector<DirectoryEntry>& entries) {
  std::vector<RefusedCopy> refused;
  std::vector<FileIdentity> repaired;
  std::vector<KeptCopy> copies = SweepDirectory(directory, entries);
  const size_t beside = copies.size();
  copies.insert(copies.end(), StateDirectoryCopies().begin(), StateDirectoryCopies().end());
  if (copies.empty()) return refused;
  for (const DirectoryEntry& entry : entries) {
    if (StartsWith(entry.name, OwnPrefix) || entry.isDirectory) continue;
    for (size_t c = 0; c < copies.size(); ++c) {
      const KeptCopy& copy = copies[c];
      // The listing's index, where it gives one, rules out most names at once.
      if (entry.index != 0 && entry.index != copy.target.index) continue;
      FileState state;
      if (!StateOfName(directory, entry.name, state) || !(state.identity == copy.target)) continue;
      const char* why = "";
      const Repair repair = RepairFromCopy(directory, entry.name, copy, why);
      if (repair == Repair::Done) repaired.push_back(state.identity);
      if (repair == Repair::Refused || repair == Repair::OtherName) {
        refused.push_back({state.identity, copy.name, c >= beside, why});
      }
    }
  }
  // A copy made for another name of the same file is put back through that
  // name, where it is here; only a file that stays cleared is told.
  std::vector<RefusedCopy> stillCleared;
  for (const RefusedCopy& copy : refused) {
    bool done = false;
    for (const FileIdentity& other : repaired) done = done || other == copy.target;
    if (!done) stillCleared.push_back(copy);
  }
  return stillCleared;
}
