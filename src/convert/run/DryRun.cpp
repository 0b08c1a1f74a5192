/*
 * Records what a dry run finds, one entry per file in walk order. NoteFileTurn opens an entry, and
 * the notes on skipping, holding and converting then fill in the last one, so they must come
 * before the next file's turn. NoteStop instead looks its entry up by path, and FinishNotes,
 * called last, marks what lies beyond the earliest stop. With the dry run off, nothing is
 * recorded.
 */
#include "convert/run/DryRun.h"

#include "convert/format/Format.h"

namespace {

// Null when the dry run is off or has no entry yet; callers then do nothing. An unlisted directory
// also becomes the last entry, so a file's notes need their own NoteFileTurn after it.
DryRunEntry* CurrentFile(DryRun& dry) {
  if (!dry.on || dry.entries.empty()) return nullptr;
  return &dry.entries.back();
}

void SetFailure(DryRunEntry& entry, Failure failure, const std::string& detail) {
  entry.status = DryRunStatus::Fail;
  entry.failure = failure;
  const char* text = FailureText(failure);
  // FailureText can give null: an unusable rotation is worded here, and another failure without
  // text starts from an empty reason.
  entry.reason = text ? text : failure == Failure::UnusableRotation ? "unusable rotation" : "";
  if (!detail.empty()) entry.reason += " (" + detail + ")";
}

}  // namespace

void NoteFileTurn(DryRun& dry, const std::string& path) {
  if (!dry.on) return;
  DryRunEntry entry;
  entry.path = path;
  dry.entries.push_back(entry);
}

void NoteSkip(DryRun& dry, const std::string& reason, bool leftAtVersion2) {
  DryRunEntry* entry = CurrentFile(dry);
  if (!entry) return;
  entry->status = DryRunStatus::Skip;
  entry->reason = reason;
  entry->leftAtVersion2 = leftAtVersion2;
}

void NoteSkipOpen(DryRun& dry, const std::string& reason, FILE* file) {
  if (!CurrentFile(dry)) return;
  uint8_t word[4];
  // A missing file or one shorter than four bytes counts as not version 2.
  const bool version2 =
      file && ReadFileAt(file, 0, word, sizeof word) == 4 && static_cast<int32_t>(LoadU32(word)) == Version2;
  NoteSkip(dry, reason, version2);
}

void NoteHolding(DryRun& dry, SampleHolding holding) {
  if (DryRunEntry* entry = CurrentFile(dry)) entry->holding = holding;
}

void NoteConverted(DryRun& dry, const std::string& path, const FileState& state, FILE* sourceFile, int32_t frames,
                   uint64_t bytesAfter) {
  DryRunEntry* entry = CurrentFile(dry);
  if (!entry) return;
  entry->status = DryRunStatus::Convert;
  // The table holds the last group's tracks only, where the file went by groups.
  uint8_t count[2];
  // The 16-bit track count follows the 4-byte version word in the header; if it can't be read, the
  // entry's count stays as it was.
  if (sourceFile && ReadFileAt(sourceFile, 4, count, sizeof count) == 2) entry->tracks = LoadU16(count);
  entry->frames = frames;
  entry->bytes = state.size;
  entry->bytesAfter = bytesAfter;
  // Without a known identity the file can't be matched later, so NoteSameAsConverted won't find
  // it.
  if (state.known) dry.converted.emplace(state.identity, path);
}

bool NoteSameAsConverted(DryRun& dry, const FileIdentity& identity) {
  auto earlier = dry.converted.find(identity);
  if (earlier == dry.converted.end()) return false;
  NoteSkip(dry, "not version 2 by then (version 3): the same file as " + earlier->second);
  return true;
}

void NoteUnlistedDirectory(DryRun& dry, const std::string& path, const std::string& reason) {
  if (!dry.on) return;
  // A run lists a directory twice (before and after its files): it is told once.
  if (!dry.entries.empty() && dry.entries.back().path == path && dry.entries.back().status == DryRunStatus::Unlisted)
    return;
  DryRunEntry entry;
  entry.path = path;
  entry.status = DryRunStatus::Unlisted;
  entry.reason = reason;
  dry.entries.push_back(entry);
}

void NoteStop(DryRun& dry, const std::string& path, Failure failure, const std::string& detail) {
  if (!dry.on) return;
  // Searches from the end, so the latest entry for the path is taken; at is one past its index,
  // and 0 means none was found. With entries a, b, c, a stop at b ends with at = 2 and index 1,
  // and replaces an earlier noted stop at index 2 but not one at 0.
  size_t at = dry.entries.size();
  while (at > 0 && dry.entries[at - 1].path != path) --at;
  if (at == 0) {
    DryRunEntry entry;
    entry.path = path;
    dry.entries.push_back(entry);
    at = dry.entries.size();
  }
  DryRunEntry& entry = dry.entries[at - 1];
  SetFailure(entry, failure, detail);
  // The first stop in walk order is where the run ends.
  if (dry.stop == NoStop || at - 1 < dry.stop) dry.stop = at - 1;
}

void FinishNotes(DryRun& dry) {
  if (dry.stop == NoStop) return;
  // The stopping entry keeps its own status: a stop at index 1 of four entries marks 2 and 3.
  for (size_t i = dry.stop + 1; i < dry.entries.size(); ++i) dry.entries[i].notReached = true;
}
