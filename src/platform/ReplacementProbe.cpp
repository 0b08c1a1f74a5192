// The replacement engine's road probed (Platform.h): what each of
// Replacement.cpp's steps would meet, from the file system as it is now and
// this user's rights, with nothing made, written, moved or removed. It
// follows the engine's own decisions step by step: where the new contents
// go, when a target is overwritten in place, and what an overwrite needs
// before its first write.
#include <cerrno>

#include "platform/FileSystem.h"
#include "platform/Platform.h"

namespace {

// The state directory as a run would find or make it, probed once.
const StateDirectoryProbe& StateProbe() {
  static const StateDirectoryProbe probe = [] {
    StateDirectoryProbe found;
    ProbeStateDirectory(found);
    return found;
  }();
  return probe;
}

}  // namespace

void ReleaseProbedReplacement(Replacement& replacement) {
  if (replacement.newInTarget) replacement.newDirectory = Directory();
  replacement.newInTarget = false;
  CloseDirectory(replacement.newDirectory);
  CloseDirectory(replacement.targetDirectory);
}

bool ProbeBeginReplacement(const Directory& directory, const std::string& name, const FileState& source,
                           FILE* sourceFile, Replacement& replacement) {
  replacement = Replacement();
  replacement.source = source;
  TargetInfo target;
  // BeginReplacement's first step reads only: it is the same call.
  if (!FindTarget(directory, name, sourceFile, replacement.targetDirectory, replacement.targetName, target)) {
    replacement.noHandleLeft = NoHandleLeft();
    ReleaseProbedReplacement(replacement);
    return false;
  }
  if (!target.regular || (source.known && !(target.state.identity == source.identity))) {
    ReleaseProbedReplacement(replacement);
    replacement.targetChanged = true;
    return false;
  }
  // CreateNewFile: beside the target, or in the state directory, the target
  // then overwritten in place.
  replacement.newDirectory = replacement.targetDirectory;
  replacement.newInTarget = true;
  // Its faults in the engine's words.
  Creation made = ProbeCreateOwnFile(replacement.targetDirectory);
  if (made != Creation::Created) NoteFault("cannot make a new file beside it");
  if (made == Creation::NoNewFileHere && !StateProbe().usable)
    RewordFault("cannot make a new file beside it, and no state directory of yours can be used for one");
  if (made == Creation::NoNewFileHere && StateProbe().usable) {
    replacement.newDirectory = Directory();
    replacement.newInTarget = false;
    OpenDirectoryAgain(StateProbe().at, replacement.newDirectory);
    ClearFault();
    made = Creation::Created;
    replacement.overwriteInPlace = true;
  }
  if (made != Creation::Created) {
    ReleaseProbedReplacement(replacement);
    return false;
  }
  if (!ProbeOwnerGiven(target) || target.otherNames || target.extraMetadata) replacement.overwriteInPlace = true;
  replacement.device = DeviceOf(target.state);
  replacement.state = ReplacementState::Made;
  return true;
}

CommitStatus ProbeCommitReplacement(const Replacement& replacement) {
  // The exchange needs what the new file beside the target needed.
  if (!replacement.overwriteInPlace) return CommitStatus::Committed;
  // OverwriteInPlace: the target opened for writing, leased where the
  // system leases, and a copy of its old contents marked with the run key.
  const bool beside = replacement.newInTarget;
  if (!ProbeOpenForOverwrite(replacement.targetDirectory, replacement.targetName)) {
    NoteFault(beside ? "cannot open it for writing, to overwrite it in place (it has other names, or what a new file "
                       "would not carry)"
                     : "cannot open it for writing, to overwrite it in place (its directory takes no new file)");
    return CommitStatus::Failed;
  }
  if (!OpenKeepsOtherWritersOut && !ProbeWriteLease(replacement.targetDirectory, replacement.targetName)) {
    // As the system refuses it to one who is not the file's owner.
    NoteLibraryFault(beside ? "cannot take a write lease on it, to overwrite it in place (it has other names, or "
                              "what a new file would not carry)"
                            : "cannot take a write lease on it, to overwrite it in place (its directory takes no new "
                              "file)",
                     EACCES);
    return CommitStatus::Unprotected;
  }
  if (!StateProbe().keyUsable) {
    NoteFaultWithoutError(beside ? "cannot make a copy of its old contents beside it: no run key of yours can be had "
                                   "(no usable state directory) to mark it with"
                                 : "cannot make a copy of its old contents in your state directory: no run key can be "
                                   "had there to mark it with");
    return CommitStatus::Failed;
  }
  return CommitStatus::Committed;
}
