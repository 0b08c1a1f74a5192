/*
 * Decides whether "temp.zor" may be emptied, opens it, and carries it from one conversion to the
 * next. Opens go through OpenJudged, which opens without emptying, judges what it found, and only
 * then empties. OpenTemporaryFileFor hands out the stream, and KeepTemporaryFile leaves it open
 * with its identity recorded; the next OpenTemporaryFileFor uses it again only if the name still
 * leads to that same empty file. The kept flag marks a stream left over between conversions, and
 * RemoveKeptTemporaryFile acts only while it is set.
 */
#include "convert/run/TemporaryFile.h"

#include <cstdio>

#include "convert/format/Format.h"

TemporaryFileUse JudgeTemporaryFile(const OpenedFacts& facts, int64_t headBytes, const uint8_t* head) {
  // A failing clip's contents go there: never to another user.
  if (facts.othersFile) return TemporaryFileUse::OthersFile;
  // The order matters: a device passes before the tests meant for files, but after the owner's
  // test, so another user's device is still refused.
  if (facts.device) return TemporaryFileUse::Usable;
  if (!facts.plain || !facts.readable) return TemporaryFileUse::NotOwn;
  if (facts.othersMayWrite) return TemporaryFileUse::OthersMayWrite;
  // An I/O error is no file to pass over.
  if (headBytes < 0) return TemporaryFileUse::ReadFails;
  // The user's version-2 data under the name is read, never emptied.
  if (headBytes == 4 && static_cast<int32_t>(LoadU32(head)) == Version2) return TemporaryFileUse::HoldsVersion2;
  return TemporaryFileUse::Usable;
}

// Uses are skipped unless excepted here, so a value added to the enum counts as a skip until it is
// named in this line.
bool SkipsFile(TemporaryFileUse use) {
  return use != TemporaryFileUse::Usable && use != TemporaryFileUse::ReadFails && use != TemporaryFileUse::NoHandleLeft;
}

namespace {

// The open of name through sink, judged: open (and emptied) only where it is
// this program's to empty. why gets the system's words for a failure.
bool OpenJudged(RunSink& sink, const char* name, UnemptiedOpen& open, TemporaryFileUse& use, std::string& why) {
  sink.OpenUnemptied(name, open);
  if (!open.opened) {
    RewordFault("cannot open temp.zor in the working directory");
    why = open.why;
    // Nothing is there: the working directory takes no new file.
    use = open.noHandleLeft ? TemporaryFileUse::NoHandleLeft
                            : open.missing ? TemporaryFileUse::CantBeMade : TemporaryFileUse::CantBeOpened;
    return false;
  }
  use = JudgeTemporaryFile(open.facts, open.headBytes, open.head);
  // EmptyOpened runs only for a usable file that is no device. If use is still Usable inside the
  // block, it was the emptying that failed, and use and why are set for that; a refusal by the
  // judgement keeps its own use and leaves why empty.
  if (use != TemporaryFileUse::Usable || (!open.facts.device && !sink.EmptyOpened(open))) {
    if (use == TemporaryFileUse::Usable) {
      NoteFault("cannot empty temp.zor in the working directory");
      use = TemporaryFileUse::CantBeOpened;
      why = FaultReason(LastFault());
    }
    // Closed here on every refusal, so a caller that gets false has no stream to close.
    sink.CloseOpened(open);
    return false;
  }
  return true;
}

}  // namespace

FILE* OpenTemporaryFile(const char* name, TemporaryFileUse* use, std::string* why) {
  TemporaryFileUse judged = TemporaryFileUse::Usable;
  std::string words;
  UnemptiedOpen open;
  // Judged into locals, since the caller may pass null for use and why. A stream that is returned
  // is the caller's to close.
  const bool opened = OpenJudged(FileSystemSink(), name, open, judged, words);
  if (use) *use = judged;
  if (why) *why = words;
  return opened ? open.file : nullptr;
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

bool IsEmptyFileOfOneName(RunSink& sink, const std::string& path, const FileIdentity& identity) {
  NameFacts facts;
  // A new empty file put under the name passes every test but the last: only the identity tells it
  // from the one the run left.
  return sink.FactsOfName(path, facts) && !facts.isLink && facts.regular && facts.names == 1 && facts.size == 0 &&
         facts.identity == identity;
}

bool IsEmptyFileOfOneName(const std::string& path, const FileIdentity& identity) {
  return IsEmptyFileOfOneName(FileSystemSink(), path, identity);
}

bool RemoveTemporaryFile(RunSink& sink, const char* name, const FileIdentity& identity) {
  return IsEmptyFileOfOneName(sink, name, identity) && sink.RemoveFile(name);
}

bool RemoveTemporaryFile(const char* name, const FileIdentity& identity) {
  return RemoveTemporaryFile(FileSystemSink(), name, identity);
}

namespace {

// Why the files are skipped, on standard error once a run for each reason:
// standard output passes over them without a word.
void TellWhyNotUsed(TemporaryFile& temp, const std::string& why) {
  // One bit for each use: OthersFile has the value 5, so its bit is 32. A second file skipped for
  // the same reason adds no line, while a new reason still does.
  const unsigned bit = 1u << static_cast<unsigned>(temp.use);
  if ((temp.toldWhy & bit) != 0 || !SkipsFile(temp.use)) return;
  temp.toldWhy |= bit;
  std::string line;
  if (temp.use == TemporaryFileUse::OthersFile || temp.use == TemporaryFileUse::OthersMayWrite) {
    line = std::string("ZorConverter: temp.zor: not used: ") +
           (temp.use == TemporaryFileUse::OthersFile ? "owned by another user" : "others may write it");
  } else if (temp.use == TemporaryFileUse::CantBeMade || temp.use == TemporaryFileUse::CantBeOpened) {
    // What failed, and the system's reason, as for every other fault.
    line = std::string("ZorConverter: temp.zor: ") +
           (temp.use == TemporaryFileUse::CantBeMade ? "cannot make it in the working directory"
                                                     : "cannot open it for writing in the working directory") +
           (why.empty() ? "" : ": ") + why + "; every file is skipped" +
           (temp.use == TemporaryFileUse::CantBeMade ? ": run from a directory you may write" : "");
  } else {
    // Only HoldsVersion2 and NotOwn get here: SkipsFile has turned away the uses that skip
    // nothing, and the branches above took the rest.
    line = std::string("ZorConverter: ") + TemporaryFileUseText(temp.use) + (why.empty() ? "" : ": ") + why;
  }
  temp.sink->Tell(line + "\n");
}

}  // namespace

OutputStream* OpenTemporaryFileFor(TemporaryFile& temp) {
  ExpectWalkThread(temp.walkThread, "OpenTemporaryFileFor");
  RunSink& sink = *temp.sink;
  std::string why;
  // The name is checked again each time, because the file may have been replaced, linked or
  // written to since it was kept.
  temp.reused = temp.kept && IsEmptyFileOfOneName(sink, TempFileName, temp.keptIdentity);
  bool opened = temp.reused;
  if (temp.reused) {
    // As good as opened "wb" again.
    StartOutput(temp.stream, temp.stream.file);
  } else {
    // The name no longer holds the kept file, so the old stream is only closed; whatever is there
    // now is judged afresh and not removed.
    if (temp.kept) CloseOutput(temp.stream);
    UnemptiedOpen open;
    opened = OpenJudged(sink, TempFileName, open, temp.use, why);
    StartOutput(temp.stream, opened ? open.file : nullptr);
  }
  // From here the stream belongs to the conversion at hand. KeepTemporaryFile sets the flag again
  // if that conversion succeeds.
  temp.kept = false;
  if (opened) {
    temp.use = TemporaryFileUse::Usable;
    return &temp.stream;
  }
  TellWhyNotUsed(temp, why);
  return nullptr;
}

bool KeepTemporaryFile(TemporaryFile& temp) {
  ExpectWalkThread(temp.walkThread, "KeepTemporaryFile");
  // A reused stream is still the file that keptIdentity describes, so the identity is asked for
  // only after a fresh open. Without one the file couldn't be recognised later, so it is closed
  // instead of kept.
  temp.kept = temp.reused || temp.sink->IdentityOfOpened(temp.stream.file, TempFileName, temp.keptIdentity);
  if (!temp.kept) CloseOutput(temp.stream);
  return temp.kept;
}

OutputStream& ReopenTemporaryFile(TemporaryFile& temp) {
  ExpectWalkThread(temp.walkThread, "ReopenTemporaryFile");
  if (temp.stream.file) CloseOutput(temp.stream);
  temp.kept = false;
  UnemptiedOpen open;
  // The verdict goes into a local: temp.use stays as OpenTemporaryFileFor left it, and nothing is
  // told. If the open fails, the stream is started on a null file.
  TemporaryFileUse use = TemporaryFileUse::Usable;
  std::string why;
  StartOutput(temp.stream, OpenJudged(*temp.sink, TempFileName, open, use, why) ? open.file : nullptr);
  return temp.stream;
}

bool IsTemporaryFile(const TemporaryFile& temp, const FileIdentity& identity) {
  FileIdentity tempId;
  // A name that can't be looked up counts as no match.
  return temp.sink->GetFileIdentity(TempFileName, tempId) && identity == tempId;
}

void RemoveKeptTemporaryFile(TemporaryFile& temp) {
  ExpectWalkThread(temp.walkThread, "RemoveKeptTemporaryFile");
  if (!temp.kept) return;
  // Closed before the removal, since some systems refuse to remove an open file. If the name has
  // come to hold something else, RemoveTemporaryFile leaves it there, and the flag is cleared all
  // the same.
  CloseOutput(temp.stream);
  RemoveTemporaryFile(*temp.sink, TempFileName, temp.keptIdentity);
  temp.kept = false;
}

void RemoveKeptTemporaryFileBeforeListing(TemporaryFile& temp, const Directory& directory) {
  if (!temp.kept) return;
  FileIdentity identity, current;
  // An identity that can't be had counts as the working directory. A needless removal costs only a
  // new open, while a missed one would leave the file to be listed as data.
  if (!GetDirectoryIdentity(directory, identity) || !GetFileIdentity(".", current) || current == identity)
    RemoveKeptTemporaryFile(temp);
}

// Here an unknown identity gives false, the opposite of the choice made in
// RemoveKeptTemporaryFileBeforeListing, so the two tests can't stand in for each other.
bool IsWorkingDirectory(const Directory& directory) {
  FileIdentity identity, current;
  return GetDirectoryIdentity(directory, identity) && GetFileIdentity(".", current) && current == identity;
}
