#include "convert/run/TemporaryFile.h"

#include <algorithm>
#include <cstdio>

#include "convert/format/Format.h"

TemporaryFileUse JudgeTemporaryFile(const OpenedFacts& facts, int64_t headBytes, const uint8_t* head) {
  // A failing clip's contents go there: never to another user.
  if (facts.othersFile) return TemporaryFileUse::OthersFile;
  if (facts.device) return TemporaryFileUse::Usable;
  if (!facts.plain || !facts.readable) return TemporaryFileUse::NotOwn;
  if (facts.othersMayWrite) return TemporaryFileUse::OthersMayWrite;
  // An I/O error is no file to pass over.
  if (headBytes < 0) return TemporaryFileUse::ReadFails;
  // The user's version-2 data under the name is read, never emptied.
  if (headBytes == 4 && static_cast<int32_t>(LoadU32(head)) == Version2) return TemporaryFileUse::HoldsVersion2;
  return TemporaryFileUse::Usable;
}

bool SkipsFile(TemporaryFileUse use) {
  return use != TemporaryFileUse::Usable && use != TemporaryFileUse::ReadFails && use != TemporaryFileUse::NoHandleLeft;
}

FILE* OpenTemporaryFile(const char* name, TemporaryFileUse* use, std::string* why) {
  TemporaryFileUse judged = TemporaryFileUse::Usable;
  if (!use) use = &judged;
  OpenedFacts facts;
  FILE* file = OpenUnemptied(name, facts);
  if (!file) {
    NoteFault("cannot open temp.zor in the working directory");
    *use = NoHandleLeft() ? TemporaryFileUse::NoHandleLeft : TemporaryFileUse::CantBeOpened;
    if (why) *why = FaultReason(LastFault());
    // Nothing is there: the working directory takes no new file.
    NameFacts there;
    if (*use == TemporaryFileUse::CantBeOpened && !FactsOfName(name, there)) *use = TemporaryFileUse::CantBeMade;
    return nullptr;
  }
  uint8_t head[4];
  const int64_t got = facts.plain && facts.readable ? ReadFileAt(file, 0, head, sizeof head) : -1;
  *use = JudgeTemporaryFile(facts, got, head);
  if (*use != TemporaryFileUse::Usable || (!facts.device && !EmptyOpenFile(file))) {
    if (*use == TemporaryFileUse::Usable) {
      NoteFault("cannot empty temp.zor in the working directory");
      *use = TemporaryFileUse::CantBeOpened;
      if (why) *why = FaultReason(LastFault());
    }
    std::fclose(file);
    return nullptr;
  }
  return file;
}

TemporaryFileUse ProbeTemporaryFile(const char* name) {
  UnemptiedProbe probe;
  ProbeUnemptied(name, probe);
  if (!probe.opens) return probe.missing ? TemporaryFileUse::CantBeMade : TemporaryFileUse::CantBeOpened;
  return JudgeTemporaryFile(probe.facts, probe.headBytes, probe.head);
}

const char* TemporaryFileUseText(TemporaryFileUse use) {
  switch (use) {
    case TemporaryFileUse::Usable:
      return "";
    case TemporaryFileUse::CantBeMade:
      return "the working directory is not writable: temp.zor can't be made there (every file is skipped)";
    case TemporaryFileUse::CantBeOpened:
      return "temp.zor in the working directory can't be opened for writing (every file is skipped)";
    case TemporaryFileUse::HoldsVersion2:
      return "temp.zor in the working directory holds version-2 data (every file is skipped)";
    case TemporaryFileUse::NotOwn:
      return "temp.zor in the working directory is not this program's to empty: a link, a file with other names, "
             "neither a file nor a device, or unreadable (every file is skipped)";
    case TemporaryFileUse::OthersFile:
      return "temp.zor in the working directory is not used: owned by another user (every file is skipped)";
    case TemporaryFileUse::OthersMayWrite:
      return "temp.zor in the working directory is not used: others may write it (every file is skipped)";
    case TemporaryFileUse::ReadFails:
      return "temp.zor in the working directory can't be read: an I/O error";
    case TemporaryFileUse::NoHandleLeft:
      return "no handle left to open temp.zor";
  }
  return "";
}

bool IsEmptyFileOfOneName(const std::string& path, const FileIdentity& identity) {
  NameFacts facts;
  return FactsOfName(path, facts) && !facts.isLink && facts.regular && facts.names == 1 && facts.size == 0 &&
         facts.identity == identity;
}

bool RemoveTemporaryFile(const char* name, const FileIdentity& identity) {
  return IsEmptyFileOfOneName(name, identity) && RemoveFile(name);
}

namespace {

// What OpenTemporaryFileFor would find, without opening anything: the
// run's own file is its own again; where the run removed it, it is made anew.
TemporaryFileUse DryRunUse(const TemporaryFile& temp) {
  if (temp.kept || temp.dryName == DryTemporaryName::Own) return TemporaryFileUse::Usable;
  if (temp.dryName == DryTemporaryName::Removed)
    return MayChangeNamesBeside(TempFileName) ? TemporaryFileUse::Usable : TemporaryFileUse::CantBeMade;
  return ProbeTemporaryFile(TempFileName);
}

// Why the files are skipped, on standard error once a run for each reason:
// standard output passes over them without a word.
void TellWhyNotUsed(TemporaryFile& temp, const std::string& why) {
  const unsigned bit = 1u << static_cast<unsigned>(temp.use);
  if (temp.dryRun || (temp.toldWhy & bit) != 0 || !SkipsFile(temp.use)) return;
  temp.toldWhy |= bit;
  if (temp.use == TemporaryFileUse::OthersFile || temp.use == TemporaryFileUse::OthersMayWrite) {
    std::fprintf(stderr, "ZorConverter: temp.zor: not used: %s\n",
                 temp.use == TemporaryFileUse::OthersFile ? "owned by another user" : "others may write it");
  } else if (temp.use == TemporaryFileUse::CantBeMade || temp.use == TemporaryFileUse::CantBeOpened) {
    // What failed, and the system's reason, as for every other fault.
    std::fprintf(stderr, "ZorConverter: temp.zor: %s%s%s; every file is skipped%s\n",
                 temp.use == TemporaryFileUse::CantBeMade ? "cannot make it in the working directory"
                                                          : "cannot open it for writing in the working directory",
                 why.empty() ? "" : ": ", why.c_str(),
                 temp.use == TemporaryFileUse::CantBeMade ? ": run from a directory you may write" : "");
  } else {
    std::fprintf(stderr, "ZorConverter: %s%s%s\n", TemporaryFileUseText(temp.use), why.empty() ? "" : ": ",
                 why.c_str());
  }
}

}  // namespace

OutputStream* OpenTemporaryFileFor(TemporaryFile& temp) {
  ExpectWalkThread(temp.walkThread, "OpenTemporaryFileFor");
  if (temp.dryRun) {
    temp.use = DryRunUse(temp);
    temp.kept = false;
    if (temp.use != TemporaryFileUse::Usable) return nullptr;
    temp.dryName = DryTemporaryName::Own;
    StartOutput(temp.stream, nullptr);
    return &temp.stream;
  }
  std::string why;
  temp.reused = temp.kept && IsEmptyFileOfOneName(TempFileName, temp.keptIdentity);
  if (temp.reused) {
    // As good as opened "wb" again.
    StartOutput(temp.stream, temp.stream.file);
  } else {
    if (temp.kept) CloseOutput(temp.stream);
    StartOutput(temp.stream, OpenTemporaryFile(TempFileName, &temp.use, &why));
  }
  temp.kept = false;
  if (temp.stream.file) {
    temp.use = TemporaryFileUse::Usable;
    return &temp.stream;
  }
  TellWhyNotUsed(temp, why);
  return nullptr;
}

bool KeepTemporaryFile(TemporaryFile& temp) {
  ExpectWalkThread(temp.walkThread, "KeepTemporaryFile");
  if (temp.dryRun) return temp.kept = true;
  temp.kept = temp.reused || GetOpenFileIdentity(temp.stream.file, temp.keptIdentity);
  if (!temp.kept) CloseOutput(temp.stream);
  return temp.kept;
}

OutputStream& ReopenTemporaryFile(TemporaryFile& temp) {
  ExpectWalkThread(temp.walkThread, "ReopenTemporaryFile");
  if (temp.stream.file) CloseOutput(temp.stream);
  temp.kept = false;
  StartOutput(temp.stream, OpenTemporaryFile(TempFileName));
  return temp.stream;
}

bool IsTemporaryFile(const FileIdentity& identity) {
  FileIdentity tempId;
  return GetFileIdentity(TempFileName, tempId) && identity == tempId;
}

void RemoveKeptTemporaryFile(TemporaryFile& temp) {
  ExpectWalkThread(temp.walkThread, "RemoveKeptTemporaryFile");
  if (!temp.kept) return;
  if (temp.dryRun) {
    // The removal needs what the making needs.
    if (MayChangeNamesBeside(TempFileName)) temp.dryName = DryTemporaryName::Removed;
    temp.kept = false;
    return;
  }
  CloseOutput(temp.stream);
  RemoveTemporaryFile(TempFileName, temp.keptIdentity);
  temp.kept = false;
}

void RemoveKeptTemporaryFileBeforeListing(TemporaryFile& temp, const Directory& directory) {
  if (!temp.kept) return;
  FileIdentity identity, current;
  if (!GetDirectoryIdentity(directory, identity) || !GetFileIdentity(".", current) || current == identity)
    RemoveKeptTemporaryFile(temp);
}

bool IsWorkingDirectory(const Directory& directory) {
  FileIdentity identity, current;
  return GetDirectoryIdentity(directory, identity) && GetFileIdentity(".", current) && current == identity;
}

void ListTemporaryFileAsRunLeavesIt(const TemporaryFile& temp, std::vector<DirectoryEntry>& entries) {
  if (temp.dryName == DryTemporaryName::AsFound) return;
  auto at = std::lower_bound(entries.begin(), entries.end(), std::string(TempFileName),
                             [](const DirectoryEntry& entry, const std::string& name) { return entry.name < name; });
  const bool listed = at != entries.end() && at->name == TempFileName;
  if (temp.dryName == DryTemporaryName::Own && !listed) {
    DirectoryEntry entry;
    entry.name = TempFileName;
    entries.insert(at, entry);
  }
  if (temp.dryName == DryTemporaryName::Removed && listed) entries.erase(at);
}
