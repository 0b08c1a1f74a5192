#include "convert/run/DrySink.h"

#include <algorithm>
#include <cerrno>

#include "convert/run/TemporaryFile.h"

namespace {

// The identity of a "temp.zor" that only the sink knows: no file has it.
constexpr FileIdentity MadeTemporaryIdentity{~uint64_t{0}, ~uint64_t{0} - 1};

// Room for a copy's record after its old contents: the name and the fields
// of CopyRecord.h, well within one block.
constexpr uint64_t CopyRecordBytes = 512;

}  // namespace

uint64_t DrySink::Blocks(const Volume& volume, uint64_t bytes) const {
  const uint64_t block = volume.block > 0 ? volume.block : 4096;
  return (bytes + block - 1) / block * block;
}

DrySink::Volume* DrySink::VolumeOf(const Directory& directory, uint64_t& device) {
  FreeSpace space;
  if (!FreeSpaceIn(directory, space)) return nullptr;
  device = space.device;
  auto found = volumes.find(space.device);
  if (found == volumes.end()) {
    Volume volume;
    volume.free = space.bytes;
    volume.block = space.block;
    found = volumes.emplace(space.device, volume).first;
  }
  return &found->second;
}

bool DrySink::Take(const Directory& directory, uint64_t bytes, uint64_t& device, const char* step) {
  Volume* volume = VolumeOf(directory, device);
  // Where the free space can't be told, the write is taken to fit.
  if (!volume) return true;
  const int64_t blocks = static_cast<int64_t>(Blocks(*volume, bytes));
  if (volume->used + blocks > static_cast<int64_t>(volume->free)) {
    NoteLibraryFault(step, ENOSPC);
    return false;
  }
  volume->used += blocks;
  return true;
}

void DrySink::Give(uint64_t device, uint64_t bytes) {
  auto found = volumes.find(device);
  if (found == volumes.end()) return;
  Volume& volume = found->second;
  volume.used -= static_cast<int64_t>(Blocks(volume, bytes));
}

bool DrySink::BeginReplacement(const Directory& directory, const std::string& name, const FileState& source,
                               FILE* sourceFile, Replacement& replacement, OutputStream& out) {
  if (!ProbeBeginReplacement(directory, name, source, sourceFile, replacement)) return false;
  // The name the sink knows the new file by; nothing is made under it.
  replacement.newName = std::string(".ZorConverter-new-dry-") + std::to_string(++newFilesMade);
  newFiles[replacement.newName] = NewFile();
  // Into memory: the bytes of a large result that were checked as they were
  // written go, a megabyte at a time.
  StartOutput(out, nullptr);
  out.dropWritten = true;
  return true;
}

bool DrySink::FinishReplacement(Replacement& replacement, OutputStream& out, uint64_t bytes) {
  out.dropWritten = false;
  NewFile& file = newFiles[replacement.newName];
  if (!Take(replacement.newDirectory, bytes, file.device,
            replacement.newInTarget ? "cannot write the new file beside it"
                                    : "cannot write its new file in your state directory")) {
    DiscardReplacement(replacement);
    return false;
  }
  file.bytes = bytes;
  replacement.state = ReplacementState::Written;
  return true;
}


size_t DrySink::SyncReplacements(Replacement* const* replacements, size_t count) {
  for (size_t i = 0; i < count; ++i) replacements[i]->state = ReplacementState::Synced;
  return count;
}

CommitStatus DrySink::CommitReplacement(Replacement& replacement, bool) {
  CommitStatus status = ProbeCommitReplacement(replacement);
  const NewFile file = newFiles[replacement.newName];
  const uint64_t oldBytes = replacement.source.size;
  uint64_t copyDevice = 0, targetDevice = 0;
  if (status == CommitStatus::Committed && replacement.overwriteInPlace) {
    // The copy of the old contents beside the new ones, then the target's
    // growth where the new form is larger.
    const char* step = replacement.newInTarget ? "cannot make a copy of its old contents beside it"
                                               : "cannot make a copy of its old contents in your state directory";
    if (!Take(replacement.newDirectory, oldBytes + CopyRecordBytes, copyDevice, step)) {
      status = CommitStatus::Failed;
    } else if (file.bytes > oldBytes &&
               !Take(replacement.targetDirectory, file.bytes - oldBytes, targetDevice,
                     "cannot write over it in place (its old contents are put back)")) {
      Give(copyDevice, oldBytes + CopyRecordBytes);
      status = CommitStatus::Failed;
    }
  }
  if (status != CommitStatus::Committed) {
    DiscardReplacement(replacement);
    return status;
  }
  if (replacement.overwriteInPlace) {
    // The copy and the new file go once it is done; a target that shrank frees the rest.
    Give(copyDevice, oldBytes + CopyRecordBytes);
    Give(file.device, file.bytes);
    if (oldBytes > file.bytes) {
      Volume* volume = VolumeOf(replacement.targetDirectory, targetDevice);
      if (volume) Give(targetDevice, oldBytes - file.bytes);
    }
  } else {
    // The old contents go with their last name.
    Volume* volume = VolumeOf(replacement.targetDirectory, targetDevice);
    if (volume) Give(targetDevice, oldBytes);
  }
  if (replacement.source.known) converted.insert(replacement.source.identity);
  newFiles.erase(replacement.newName);
  replacement.newName.clear();
  replacement.state = ReplacementState::Committed;
  ReleaseProbedReplacement(replacement);
  return CommitStatus::Committed;
}

void DrySink::SyncTargetDirectories(const Replacement* const*, size_t) {}

void DrySink::DiscardReplacement(Replacement& replacement) {
  auto found = newFiles.find(replacement.newName);
  if (found != newFiles.end()) {
    Give(found->second.device, found->second.bytes);
    newFiles.erase(found);
  }
  replacement.newName.clear();
  ReleaseProbedReplacement(replacement);
  if (replacement.state != ReplacementState::Committed) replacement.state = ReplacementState::Discarded;
}

// Nothing was replaced: the source is only closed, and its cache, which the
// real run will read, kept.
void DrySink::CloseReplacedSource(FILE* file) { std::fclose(file); }

void DrySink::DropCachedSource(FILE*, uint64_t) {}

ListingStatus DrySink::ListDirectory(const Directory& directory, std::vector<DirectoryEntry>& entries) {
  const ListingStatus status = ::ListDirectory(directory, entries);
  if (status != ListingStatus::Complete || tempPath.empty() || (temp != TempName::Made && temp != TempName::Removed) ||
      !IsWorkingDirectory(directory))
    return status;
  // "temp.zor" where the run made it, gone where it removed it.
  auto at = std::lower_bound(entries.begin(), entries.end(), tempPath,
                             [](const DirectoryEntry& entry, const std::string& name) { return entry.name < name; });
  const bool listed = at != entries.end() && at->name == tempPath;
  if (temp == TempName::Made && !listed) {
    DirectoryEntry entry;
    entry.name = tempPath;
    entries.insert(at, entry);
  }
  if (temp == TempName::Removed && listed) entries.erase(at);
  return status;
}

// Nothing is repaired: what is there is what a dry run reads.
std::vector<RefusedCopy> DrySink::RecoverDirectory(const Directory&, const std::vector<DirectoryEntry>&) {
  return std::vector<RefusedCopy>();
}

bool DrySink::HoldsNewForm(const FileIdentity& identity) { return converted.count(identity) > 0; }

bool DrySink::MadeByTheRun(const Directory& directory, const std::string& name) {
  return temp == TempName::Made && IsTemporaryPath(name) && IsWorkingDirectory(directory);
}

void DrySink::OpenUnemptied(const std::string& path, UnemptiedOpen& open) {
  open = UnemptiedOpen();
  tempPath = path;
  if (temp == TempName::Made || temp == TempName::Emptied) {
    // The run's own by now: a plain empty file of one name.
    open.opened = true;
    open.facts.plain = open.facts.readable = true;
    open.headBytes = 0;
    return;
  }
  UnemptiedProbe probe;
  if (temp == TempName::Removed) {
    probe.missing = true;
    probe.opens = MayChangeNamesBeside(path);
    probe.facts.plain = probe.facts.readable = probe.opens;
    probe.headBytes = probe.opens ? 0 : -1;
  } else {
    ProbeUnemptied(path, probe);
  }
  open.opened = probe.opens;
  open.facts = probe.facts;
  open.headBytes = probe.headBytes;
  std::copy(probe.head, probe.head + sizeof probe.head, open.head);
  open.missing = probe.missing;
  if (!open.opened) return;
  if (probe.missing) {
    // The open makes it.
    temp = TempName::Made;
    tempIdentity = MadeTemporaryIdentity;
  }
}

bool DrySink::EmptyOpened(UnemptiedOpen& open) {
  if (!open.opened) return false;
  if (temp == TempName::AsFound) {
    FileIdentity identity;
    if (!::GetFileIdentity(tempPath, identity)) return false;
    temp = TempName::Emptied;
    tempIdentity = identity;
  }
  return true;
}

void DrySink::CloseOpened(UnemptiedOpen& open) { open.opened = false; }

bool DrySink::IdentityOfOpened(FILE*, const std::string& path, FileIdentity& identity) {
  if (IsTemporaryPath(path) && (temp == TempName::Made || temp == TempName::Emptied)) {
    identity = tempIdentity;
    return true;
  }
  return ::GetFileIdentity(path, identity);
}

bool DrySink::FactsOfName(const std::string& path, NameFacts& facts) {
  if (!IsTemporaryPath(path) || temp == TempName::AsFound) return ::FactsOfName(path, facts);
  if (temp == TempName::Removed) return false;
  if (temp == TempName::Emptied) {
    if (!::FactsOfName(path, facts)) return false;
    facts.size = 0;
    return true;
  }
  facts = NameFacts();
  facts.regular = true;
  facts.names = 1;
  facts.identity = tempIdentity;
  return true;
}

bool DrySink::GetFileIdentity(const std::string& path, FileIdentity& identity) {
  if (!IsTemporaryPath(path) || temp == TempName::AsFound || temp == TempName::Emptied)
    return ::GetFileIdentity(path, identity);
  if (temp == TempName::Removed) return false;
  identity = tempIdentity;
  return true;
}

bool DrySink::RemoveFile(const std::string& path) {
  // The removal needs what the making needs.
  if (!MayChangeNamesBeside(path)) return false;
  if (IsTemporaryPath(path)) temp = TempName::Removed;
  return true;
}

void DrySink::Print(const std::string&) {}

void DrySink::Tell(const std::string&) {}
