// The replacement engine: how a file's contents are replaced so that,
// whatever stops the run, the file holds its old contents, its new ones, or
// (only while it is overwritten in place) a mixture whose version word reads
// 0 with a complete copy of the old contents beside it for the next run.
//
// 1. Begin: a new own file beside the target (the file that the name leads
//    to), held, with the target's owner and mode. A target that a new file
//    can't stand in for (other names, metadata a new file would lose, an
//    owner it can't get, a directory that takes no new file) is marked to be
//    overwritten in place; its new contents may then be made in the
//    working directory.
// 2. Finish: the new contents written out, their writing to disk started.
// 3. Sync: the new contents on disk, several replacements at once where the
//    system has batched flushes.
// 4. Commit: the new file takes the target's name, only over the file that
//    was read; or the target is overwritten in place (below).
// 5. Discard: every way out that did not commit removes what was made.
//
// The primitives under it are in FileSystem.h, one form per system.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "platform/CopyRecord.h"
#include "platform/FileSystem.h"
#include "platform/Platform.h"

namespace {

enum class PutResult { Done, Changed, Failed };

// The road of a replacement (Platform.h), as a table of the moves it allows.
[[maybe_unused]] bool MayMove(ReplacementState from, ReplacementState to) {
  using S = ReplacementState;
  if (to == S::Discarded) return from != S::Committed;
  switch (from) {
    case S::Idle:
      return to == S::Made;
    case S::Made:
      return to == S::Written;
    case S::Written:
      return to == S::Synced;
    case S::Synced:
      return to == S::Committed || to == S::Copied;
    case S::Copied:
      return to == S::Cleared;
    case S::Cleared:
      return to == S::Committed;
    case S::Committed:
    case S::Discarded:
      return false;
  }
  return false;
}

// Checked where asserts are, and in the sanitizers' builds: in a release
// build the road is kept by the callers alone.
#if !defined(NDEBUG) || defined(ZOR_CHECKED_STATES)
[[noreturn]] void OutOfTurn(const char* call, ReplacementState state) {
  std::fprintf(stderr, "ZorConverter: internal error: %s in replacement state %d\n", call, static_cast<int>(state));
  std::abort();
}
void ExpectState(const Replacement& replacement, std::initializer_list<ReplacementState> allowed, const char* call) {
  for (ReplacementState state : allowed)
    if (replacement.state == state) return;
  OutOfTurn(call, replacement.state);
}
void MoveTo(Replacement& replacement, ReplacementState next) {
  if (!MayMove(replacement.state, next)) OutOfTurn("a move", replacement.state);
  replacement.state = next;
}
#else
void ExpectState(const Replacement&, std::initializer_list<ReplacementState>, const char*) {}
void MoveTo(Replacement& replacement, ReplacementState next) { replacement.state = next; }
#endif

// The target as OverwriteInPlace holds it: open, held alone, and leased
// where a lease was given, until the guard goes.
struct HeldTarget {
  FileHandle handle;
  bool leased = false;
  HeldTarget() = default;
  HeldTarget(const HeldTarget&) = delete;
  HeldTarget& operator=(const HeldTarget&) = delete;
  ~HeldTarget() {
    if (leased) GiveUpWriteLease(handle);
    // Its contents are on disk by now, old or new: a failed close changes neither.
    CloseFileHandle(handle);
  }
};

// A copy being made under a new file's name: removed with its cleanup slot
// and handle unless it got its own name.
struct CopyUnderway {
  Replacement& replacement;
  std::string name;
  bool named = false;
  explicit CopyUnderway(Replacement& owner) : replacement(owner) {}
  CopyUnderway(const CopyUnderway&) = delete;
  CopyUnderway& operator=(const CopyUnderway&) = delete;
  ~CopyUnderway() {
    if (named) return;
    if (!name.empty()) RemoveName(replacement.newDirectory, name);
    ReleaseCleanupSlot(replacement.backupSlot);
    CloseFileHandle(replacement.backup);
  }
};

// Copies bytes from position at up to end of one file to the same positions
// of another, adding them to mark where given; false where from ends
// sooner.
bool CopyRange(const FileHandle& from, const FileHandle& to, uint64_t at, uint64_t end, HmacSha256* mark) {
  std::vector<char> chunk(size_t{1} << 20);
  while (at < end) {
    size_t got = 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), end - at));
    if (!ReadHandleAt(from, at, chunk.data(), want, got)) return false;
    if (got == 0) return false;
    if (mark) AddToHmac(*mark, chunk.data(), got);
    if (!WriteHandleAt(to, at, chunk.data(), got)) return false;
    at += got;
  }
  return true;
}

void CloseNewFile(Replacement& replacement) {
  if (replacement.file) std::fclose(replacement.file);
  replacement.file = nullptr;
}

// Lets go of everything the replacement holds; removes nothing.
void ReleaseWithoutRemoving(Replacement& replacement) {
  CloseNewFile(replacement);
  ReleaseCleanupSlot(replacement.cleanupSlot);
  ReleaseCleanupSlot(replacement.backupSlot);
  replacement.newName.clear();
  replacement.backupName.clear();
  CloseFileHandle(replacement.backup);
  if (replacement.newInTarget) replacement.newDirectory = Directory();
  replacement.newInTarget = false;
  CloseDirectory(replacement.newDirectory);
  CloseDirectory(replacement.targetDirectory);
}

// The new own file for a target: beside it, or where its directory takes
// none, in the user's state directory, the target then overwritten in place.
bool CreateNewFile(Replacement& replacement, FileHandle& file) {
  // Beside the target: through the target directory's own handle.
  replacement.newDirectory = replacement.targetDirectory;
  replacement.newInTarget = true;
  Creation made = IsOpen(replacement.newDirectory)
                      ? CreateOwnFile(replacement.newDirectory, replacement.newName, file)
                      : Creation::Failed;
  if (made != Creation::Created) NoteFault("cannot make a new file beside it");
  if (made == Creation::NoHandleLeft) replacement.noHandleLeft = true;
  if (made == Creation::NoNewFileHere && !IsOpen(StateDirectory(true)))
    RewordFault("cannot make a new file beside it, and no state directory of yours can be used for one");
  if (made == Creation::NoNewFileHere && IsOpen(StateDirectory(true))) {
    replacement.newDirectory = Directory();
    replacement.newInTarget = false;
    OpenDirectoryAgain(StateDirectory(true), replacement.newDirectory);
    made = CreateOwnFile(replacement.newDirectory, replacement.newName, file);
    // Beside it was only the first place to try.
    if (made == Creation::Created) ClearFault();
    if (made != Creation::Created) NoteFault("cannot make a new file for it in your state directory");
    replacement.noHandleLeft = made == Creation::NoHandleLeft;
    replacement.overwriteInPlace = true;
  }
  return made == Creation::Created;
}

// The complete copy of a target's old contents, with the record that binds
// it to the target, made under a new file's name and given its own name
// once it is whole and on disk: a copy under that name is always complete.
bool MakeCopyOfOldContents(Replacement& replacement, const FileHandle& target, const FileState& state) {
  CopyUnderway copy(replacement);
  const char* const failed = replacement.newInTarget ? "cannot make a copy of its old contents beside it"
                                                     : "cannot make a copy of its old contents in your state directory";
  const Creation made = CreateOwnFile(replacement.newDirectory, copy.name, replacement.backup);
  replacement.noHandleLeft = made == Creation::NoHandleLeft;
  if (made != Creation::Created) {
    NoteFault(failed);
    copy.name.clear();
    return false;
  }
  replacement.backupSlot = ClaimCleanupSlot(replacement.newDirectory, copy.name, CopySlot, CopySlot + 1);
  char finalName[160];
  std::snprintf(finalName, sizeof finalName, "%s%llx-%llx-%s", OldPrefix,
                static_cast<unsigned long long>(state.identity.device),
                static_cast<unsigned long long>(state.identity.index), copy.name.c_str() + std::strlen(NewPrefix));
  // Bound to the target's life and directory, so that it is never put into
  // a later file that got the target's index, or into another directory's.
  CopyRecord record;
  record.target = state;
  record.name = replacement.targetName;
  LifeOfHandle(target, record.targetLife);
  HmacSha256 mark;
  copy.named = GetDirectoryIdentity(replacement.targetDirectory, record.directory) && StartCopyMark(mark) &&
               CopyRange(target, replacement.backup, 0, state.size, &mark) &&
               WriteCopyRecord(replacement.backup, state.size, record, mark) && SyncHandle(replacement.backup) &&
               RenameName(replacement.newDirectory, copy.name, replacement.newDirectory, finalName);
  // Before the half-made copy is removed, which may change the system's last error.
  if (!copy.named) NoteFault(failed);
  if (copy.named) replacement.backupName = finalName;
  return copy.named;
}

// The new contents over the target: the version word cleared first and
// written last, so that a target that a stop leaves half overwritten reads
// as no known version.
bool ClearVersionWord(const FileHandle& target) {
  const char cleared[4] = {0, 0, 0, 0};
  return WriteHandleAt(target, 0, cleared, 4) && SyncHandle(target);
}

bool WriteOverTarget(const FileHandle& target, const FileHandle& fresh) {
  uint64_t length = 0;
  return LengthOf(fresh, length) && length >= 4 && ClearVersionWord(target) && PutContentsOver(target, fresh, length);
}

// True when the target holds exactly the new contents: after an overwrite
// that no lease guarded, what another program wrote in meanwhile shows here
// (where the overwrite had passed it by then).
bool HoldsContentsOf(const FileHandle& target, const FileHandle& fresh) {
  uint64_t length = 0, targetLength = 0;
  if (!LengthOf(fresh, length) || !LengthOf(target, targetLength) || length != targetLength) return false;
  std::vector<char> ours(size_t{1} << 20), theirs(ours.size());
  for (uint64_t at = 0; at < length;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(ours.size(), length - at));
    if (ReadAllAt(fresh, at, ours.data(), want) != static_cast<int64_t>(want) ||
        ReadAllAt(target, at, theirs.data(), want) != static_cast<int64_t>(want) ||
        std::memcmp(ours.data(), theirs.data(), want) != 0)
      return false;
    at += want;
  }
  return true;
}

// Where another program wrote into the target during its overwrite, both
// stay: the target as it is, and the old contents under a name of their own
// that no run removes or puts back (the record is taken off: the kept file is
// the old bytes alone).
void KeepCopyForTheUser(Replacement& replacement, uint64_t oldSize) {
  const std::string kept = std::string(KeptPrefix) + (replacement.backupName.c_str() + std::strlen(OldPrefix));
  const bool renamed = RenameName(replacement.newDirectory, replacement.backupName, replacement.newDirectory, kept);
  if (renamed) {
    SetLength(replacement.backup, oldSize);
    SyncHandle(replacement.backup);
    SyncDirectory(replacement.newDirectory);
  }
  char where[200];
  std::snprintf(where, sizeof where,
                "another program wrote into it while it was overwritten in place: its old contents are kept %s as %s",
                replacement.newInTarget ? "beside it" : "in your state directory",
                renamed ? kept.c_str() : replacement.backupName.c_str());
  NoteFaultWithoutError(where);
  // Under either name, it is not removed now.
  replacement.backupName.clear();
}

// The target overwritten in place, with a complete copy of its old contents
// kept until the new ones are on disk. A failed write puts the old contents
// back; where even that fails, the copy stays for the next run to put back.
//
// Another program's edit is looked for at every step: the state that was
// read is checked when the target is opened, and again once the copy is on
// disk, just before the first write; a write lease, where the system gives
// one, keeps every other program out from there to the end; without one,
// the target is read back after the overwrite and must hold the new
// contents exactly, or both are kept.
CommitStatus OverwriteInPlace(Replacement& replacement) {
  HeldTarget target;
  FileState now;
  bool busy = false;
  if (!OpenForOverwrite(replacement.targetDirectory, replacement.targetName, target.handle, now, busy)) {
    if (busy) NoteFaultWithoutError("another converter holds it: it is being overwritten in place");
    if (!busy)
      NoteFault(replacement.newInTarget ? "cannot open it for writing, to overwrite it in place (it has other names, "
                                          "or what a new file would not carry)"
                                        : "cannot open it for writing, to overwrite it in place (its directory takes "
                                          "no new file)");
    replacement.noHandleLeft = !busy && NoHandleLeft();
    return busy ? CommitStatus::SourceChanged : CommitStatus::Failed;
  }
  if (replacement.source.known && !SameState(now, replacement.source)) {
    NoteFaultWithoutError("it changed after it was read: its size or times are not the ones read");
    return CommitStatus::SourceChanged;
  }
  // Without a lease (or, on Windows, the share mode that the open holds),
  // nothing keeps another program's edit from landing under the clearing
  // write, the contents or the new length, where the read-back can't see
  // it: such a file is left as it is.
  target.leased = TakeWriteLease(target.handle);
  if (!target.leased && !OpenKeepsOtherWritersOut) {
    NoteFault(replacement.newInTarget ? "cannot take a write lease on it, to overwrite it in place (it has other "
                                        "names, or what a new file would not carry)"
                                      : "cannot take a write lease on it, to overwrite it in place (its directory "
                                        "takes no new file)");
    return CommitStatus::Unprotected;
  }
  if (!MakeCopyOfOldContents(replacement, target.handle, now)) return CommitStatus::Failed;
  MoveTo(replacement, ReplacementState::Copied);
  CommitStatus status = CommitStatus::Committed;
  InterruptsHeld held;
  // From here on a stop must leave the complete copy where it is.
  ReleaseCleanupSlot(replacement.backupSlot);
  const FileHandle fresh = HandleOf(replacement.file);
  FileState before;
  if (!SyncDirectory(replacement.newDirectory)) {
    NoteFault("cannot flush the directory of the copy of its old contents");
    status = CommitStatus::Failed;
  } else if (!StateOfHandle(target.handle, before) || !SameState(before, now)) {
    // Edited while the copy was made: nothing is written, the edit stays.
    NoteFaultWithoutError("it changed while the copy of its old contents was made");
    status = CommitStatus::SourceChanged;
  } else {
    MoveTo(replacement, ReplacementState::Cleared);
    if (!WriteOverTarget(target.handle, fresh)) {
      NoteFault("cannot write over it in place (its old contents are put back)");
      // Without a restore the copy stays, for the next run to put back. The
      // new version word may be there already (only its flush failed): it
      // is cleared first, or a restore that stops half way would leave old
      // bytes under it, which the next run would take for a whole file.
      status = CommitStatus::Failed;
      if (!(ClearVersionWord(target.handle) && PutContentsOver(target.handle, replacement.backup, now.size))) {
        RewordFault("cannot write over it in place, nor put its old contents back: their copy stays for the next "
                    "run to put back");
        replacement.backupName.clear();
      }
    } else if (!(target.leased && WriteLeaseHolds(target.handle)) && !HoldsContentsOf(target.handle, fresh)) {
      // Another program wrote into it meanwhile: putting the old contents
      // back would undo that too.
      status = CommitStatus::ChangedDuringOverwrite;
      KeepCopyForTheUser(replacement, now.size);
    }
  }
  // A copy that can't be removed is left too, and the next run finds the target whole.
  if (!replacement.backupName.empty()) RemoveName(replacement.newDirectory, replacement.backupName);
  replacement.backupName.clear();
  RemoveName(replacement.newDirectory, replacement.newName);
  replacement.newName.clear();
  if (status == CommitStatus::Committed) MoveTo(replacement, ReplacementState::Committed);
  ReleaseWithoutRemoving(replacement);
  return status;
}

// The new file takes the target's name, only over the file that was read
// (source; unknown: not checked). Changed: the name holds another file now,
// or none; the new file is then still under its own name, where it can be.
// The whole state that was read is checked just before the move; where the
// move is an exchange, the file that comes out is checked too (its change
// time aside, which the exchange sets) and goes back if it is another.
PutResult PutInPlace(Replacement& replacement) {
  const FileState& source = replacement.source;
  FileState now;
  if (source.known) {
    const bool named = StateOfName(replacement.targetDirectory, replacement.targetName, now);
    if (!named || !SameState(now, source)) {
      NoteFaultWithoutError(named ? "it changed after it was read: its size or times are not the ones read"
                                  : "it changed after it was read: its name leads to no regular file now");
      return PutResult::Changed;
    }
  }
  InterruptsHeld held;
  const MoveResult exchanged = ExchangeNames(replacement.newDirectory, replacement.newName,
                                             replacement.targetDirectory, replacement.targetName);
  if (exchanged == MoveResult::Done) {
    FileState out;
    const bool same = !source.known ||
                      (StateOfName(replacement.newDirectory, replacement.newName, out) &&
                       SameFileAfterMove(out, source));
    if (!same) {
      NoteFaultWithoutError("it changed after it was read: the file that its name held was another");
      // The newer file goes back under its name, ours either beside it or under it.
      if (ExchangeNames(replacement.newDirectory, replacement.newName, replacement.targetDirectory,
                        replacement.targetName) != MoveResult::Done &&
          ReplaceName(replacement.newDirectory, replacement.newName, replacement.targetDirectory,
                      replacement.targetName))
        replacement.newName.clear();
      return PutResult::Changed;
    }
    // The old contents go with their last name.
    RemoveName(replacement.newDirectory, replacement.newName);
    return PutResult::Done;
  }
  if (exchanged == MoveResult::Missing) {
    NoteFaultWithoutError("it changed after it was read: its name leads to no file now");
    return PutResult::Changed;
  }
  if (exchanged == MoveResult::Failed) {
    NoteFault("cannot exchange the new file with it");
    return PutResult::Failed;
  }
  if (ReplaceName(replacement.newDirectory, replacement.newName, replacement.targetDirectory, replacement.targetName))
    return PutResult::Done;
  NoteFault("cannot rename the new file over it");
  return PutResult::Failed;
}

}  // namespace

bool PutContentsOver(const FileHandle& target, const FileHandle& from, uint64_t length) {
  char head[4] = {0, 0, 0, 0};
  size_t got = 0;
  return ReadHandleAt(from, 0, head, static_cast<size_t>(std::min<uint64_t>(sizeof head, length)), got) &&
         CopyRange(from, target, got, length, nullptr) && SetLength(target, length) && SyncHandle(target) &&
         WriteHandleAt(target, 0, head, got) && SyncHandle(target);
}

FILE* BeginReplacement(const Directory& directory, const std::string& name, const FileState& source,
                       FILE* sourceFile, Replacement& replacement) {
  ClearFault();
  replacement = Replacement();
  replacement.source = source;
  TargetInfo target;
  // The file the name leads to now must be the one that was read.
  if (!FindTarget(directory, name, sourceFile, replacement.targetDirectory, replacement.targetName, target)) {
    NoteFault("cannot look up the file that its name leads to");
    replacement.noHandleLeft = NoHandleLeft();
    DiscardReplacement(replacement);
    return nullptr;
  }
  if (!target.regular || (source.known && !(target.state.identity == source.identity))) {
    NoteFaultWithoutError("it changed after it was read: its name leads to another file now");
    DiscardReplacement(replacement);
    replacement.targetChanged = true;
    return nullptr;
  }
  InstallCleanup();
  FileHandle file;
  if (!CreateNewFile(replacement, file)) {
    // Nothing was made: no name to remove.
    replacement.newName.clear();
    DiscardReplacement(replacement);
    return nullptr;
  }
  MoveTo(replacement, ReplacementState::Made);
  replacement.cleanupSlot = ClaimCleanupSlot(replacement.newDirectory, replacement.newName, 0, NewFileSlots);
  bool ownerGiven = true;
  const bool modeGiven = GiveOwnerAndMode(file, target, ownerGiven);
  if (!modeGiven) NoteFault("cannot give the new file the permission bits of the file it replaces");
  if (!ownerGiven || target.otherNames || target.extraMetadata) replacement.overwriteInPlace = true;
  replacement.device = DeviceOf(target.state);
  // The stream stays open, and the new file held, until the replacement is
  // over: the caller's until FinishReplacement, then the replacement's.
  FILE* stream = modeGiven ? StreamOver(file) : nullptr;
  if (modeGiven && !stream) NoteFault("cannot open a stream over the new file");
  if (!modeGiven) CloseFileHandle(file);
  if (!stream) DiscardReplacement(replacement);
  return stream;
}

// Where a file's early start of its writing pays: small files' writing is
// left to the batch's flush, which was faster than starting every file at
// once on the thread that commits (docs/speed.md); made ahead on a thread
// of their own, they start too (StartWritingNewContents).
constexpr uint64_t EarlyWriteBackBytes = uint64_t{256} << 10;

bool FinishReplacement(Replacement& replacement, FILE* file, uint64_t bytes) {
  ExpectState(replacement, {ReplacementState::Made}, "FinishReplacement");
  ClearFault();
  replacement.file = file;
  const bool ok = std::fflush(file) == 0 && !std::ferror(file);
  if (!ok)
    NoteLibraryFault(replacement.newInTarget ? "cannot write the new file beside it"
                                             : "cannot write its new file in your state directory",
                     errno);
  // A large file's writing to disk starts now, beside the next conversions,
  // and the batch's flush finds little left to wait for. A small one's start
  // would cost more than its writing: the flush writes it with the rest.
  if (ok && bytes >= EarlyWriteBackBytes) StartWriteBack(HandleOf(file));
  if (ok) MoveTo(replacement, ReplacementState::Written);
  if (!ok) DiscardReplacement(replacement);
  return ok;
}

void StartWritingNewContents(const Replacement& replacement, uint64_t bytes) {
  ExpectState(replacement, {ReplacementState::Written}, "StartWritingNewContents");
  // A large one started in FinishReplacement.
  if (replacement.file && bytes < EarlyWriteBackBytes) StartWriteBack(HandleOf(replacement.file));
}

bool SyncReplacement(Replacement& replacement) {
  ExpectState(replacement, {ReplacementState::Written, ReplacementState::Synced}, "SyncReplacement");
  if (replacement.state == ReplacementState::Synced) return true;
  const bool ok = replacement.file && SyncHandle(HandleOf(replacement.file));
  if (!ok) NoteFault("cannot flush the new file to disk");
  if (ok) MoveTo(replacement, ReplacementState::Synced);
  if (!ok) DiscardReplacement(replacement);
  return ok;
}

size_t SyncReplacements(Replacement* const* replacements, size_t count) {
  ClearFault();
  if (!HasBatchedFlushes || count <= 1) {
    for (size_t i = 0; i < count; ++i)
      if (!SyncReplacement(*replacements[i])) return i;
    return count;
  }
  // One flush of each file system writes every file's data and metadata and
  // waits for them, instead of one flush for every file; then each file's
  // own writes are checked, file by file, so that a failed write is known by
  // its file (with nothing left to write, that is all the check does).
  std::vector<FileHandle> handles;
  std::vector<uint64_t> devices;
  for (size_t i = 0; i < count; ++i) {
    ExpectState(*replacements[i], {ReplacementState::Written, ReplacementState::Synced}, "SyncReplacements");
    if (!replacements[i]->file) continue;
    handles.push_back(HandleOf(replacements[i]->file));
    devices.push_back(replacements[i]->device);
  }
  const bool flushed = FlushFileSystems(handles.data(), devices.data(), handles.size());
  if (!flushed) NoteFault("cannot flush the file system that the new files are on");
  size_t written = count;
  for (size_t i = 0; i < count; ++i) {
    FILE* file = replacements[i]->file;
    if (!file || !WaitForData(HandleOf(file))) {
      // Where the flush failed, the batch stops at its first file, for the flush's fault.
      if (flushed) NoteFault("cannot flush the new file to disk");
      DiscardReplacement(*replacements[i]);
      written = i;
      break;
    }
  }
  if (!flushed) {
    // Nothing here says which file's metadata is missing: the first one stops the batch.
    for (size_t i = 0; i < written; ++i) DiscardReplacement(*replacements[i]);
    return 0;
  }
  for (size_t i = 0; i < written; ++i)
    if (replacements[i]->state != ReplacementState::Synced) MoveTo(*replacements[i], ReplacementState::Synced);
  return written;
}

void SyncTargetDirectories(const Replacement* const* replacements, size_t count) {
  if (HasBatchedFlushes && count > 1) {
    // One flush of each file system holds every directory's renames.
    std::vector<FileHandle> handles;
    std::vector<uint64_t> devices;
    for (size_t i = 0; i < count; ++i) {
      ExpectState(*replacements[i], {ReplacementState::Committed}, "SyncTargetDirectories");
      handles.push_back(HandleOfDirectory(replacements[i]->targetDirectory));
      devices.push_back(replacements[i]->device);
    }
    // The sources are whole whatever this gives: see CommitReplacement.
    FlushFileSystems(handles.data(), devices.data(), handles.size());
  } else {
    for (size_t i = 0; i < count; ++i) SyncDirectory(replacements[i]->targetDirectory);
  }
  // Their directories were kept open for this flush alone.
  for (size_t i = 0; i < count; ++i) {
    Replacement& replacement = *const_cast<Replacement*>(replacements[i]);
    if (replacement.newName.empty()) ReleaseWithoutRemoving(replacement);
  }
}

CommitStatus CommitReplacement(Replacement& replacement, bool syncDirectory) {
  ExpectState(replacement, {ReplacementState::Written, ReplacementState::Synced}, "CommitReplacement");
  if (!SyncReplacement(replacement)) return CommitStatus::Failed;
  if (replacement.overwriteInPlace) {
    const CommitStatus status = OverwriteInPlace(replacement);
    if (status != CommitStatus::Committed) DiscardReplacement(replacement);
    return status;
  }
  // From here an interrupt leaves the new file's name alone: after the
  // exchange it may name the old contents, or a newer file on its way back.
  // What it leaves is a stopped run's leftover, which the next run removes.
  ReleaseCleanupSlot(replacement.cleanupSlot);
  if (!KeepsNewFileOpenAtCommit) CloseNewFile(replacement);
  const PutResult put = PutInPlace(replacement);
  if (put != PutResult::Done) {
    DiscardReplacement(replacement);
    return put == PutResult::Changed ? CommitStatus::SourceChanged : CommitStatus::Failed;
  }
  replacement.newName.clear();
  MoveTo(replacement, ReplacementState::Committed);
  // The target is whole from here on, old or new: a failed flush of the
  // directory can at worst undo the rename at a power loss, so it doesn't
  // fail a replacement that has happened. A caller that commits several
  // replacements flushes their directories once, after the last.
  if (syncDirectory) {
    SyncDirectory(replacement.targetDirectory);
    ReleaseWithoutRemoving(replacement);
  }
  return CommitStatus::Committed;
}

void DiscardReplacement(Replacement& replacement) {
  if (!replacement.newName.empty()) RemoveName(replacement.newDirectory, replacement.newName);
  if (!replacement.backupName.empty()) RemoveName(replacement.newDirectory, replacement.backupName);
  ReleaseWithoutRemoving(replacement);
  // A committed one has nothing left to remove: it only lets go.
  if (replacement.state != ReplacementState::Committed && replacement.state != ReplacementState::Discarded)
    MoveTo(replacement, ReplacementState::Discarded);
}

