/*
 * Holds one file under the name TempFileName open between uses, so that it can serve again without
 * being reopened. OpenTemporaryFileFor hands out the stream, KeepTemporaryFile marks it for the
 * next call, and RemoveKeptTemporaryFile closes and deletes it. A kept file is used again or
 * deleted only while the name still leads to that same file, empty and without a second name.
 */
#include "convert/TemporaryFile.h"

#include "convert/Format.h"

FILE* OpenTemporaryFile(const char* name) {
  OpenedFacts facts;
  FILE* file = OpenUnemptied(name, facts);
  // A device is returned as opened, neither read nor emptied.
  if (!file || facts.device) return file;
  // The user's version-2 data under the name is read, never emptied.
  uint8_t head[4];
  const int64_t got = facts.plain ? ReadFileAt(file, 0, head, sizeof head) : -1;
  // Emptying comes last, after the version test: 3 bytes are too few for a version word and are
  // emptied, 4 bytes that read as Version2 are refused, and so is a failed read (-1).
  const bool usable = got >= 0 && !(got == 4 && static_cast<int32_t>(LoadU32(head)) == Version2) && EmptyOpenFile(file);
  if (!usable) {
    std::fclose(file);
    return nullptr;
  }
  return file;
}

bool IsEmptyFileOfOneName(const std::string& path, const FileIdentity& identity) {
  NameFacts facts;
  return FactsOfName(path, facts) && !facts.isLink && facts.regular && facts.names == 1 && facts.size == 0 &&
         facts.identity == identity;
}

bool RemoveTemporaryFile(const char* name, const FileIdentity& identity) {
  return IsEmptyFileOfOneName(name, identity) && RemoveFile(name);
}

OutputStream* OpenTemporaryFileFor(TemporaryFile& temp) {
  temp.reused = temp.kept && IsEmptyFileOfOneName(TempFileName, temp.keptIdentity);
  if (temp.reused) {
    // As good as opened "wb" again.
    StartOutput(temp.stream, temp.stream.file);
  } else {
    if (temp.kept) CloseOutput(temp.stream);
    StartOutput(temp.stream, OpenTemporaryFile(TempFileName));
  }
  // Until KeepTemporaryFile sets this again, RemoveKeptTemporaryFile leaves the stream in use
  // alone.
  temp.kept = false;
  return temp.stream.file ? &temp.stream : nullptr;
}

bool KeepTemporaryFile(TemporaryFile& temp) {
  // A reused file's identity is already in keptIdentity.
  temp.kept = temp.reused || GetOpenFileIdentity(temp.stream.file, temp.keptIdentity);
  if (!temp.kept) CloseOutput(temp.stream);
  return temp.kept;
}

OutputStream& ReopenTemporaryFile(TemporaryFile& temp) {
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
  if (!temp.kept) return;
  CloseOutput(temp.stream);
  RemoveTemporaryFile(TempFileName, temp.keptIdentity);
  temp.kept = false;
}

void RemoveKeptTemporaryFileBeforeListing(TemporaryFile& temp, const Directory& directory) {
  if (!temp.kept) return;
  FileIdentity identity, current;
  // An identity that cannot be had counts as a match, so the file stays only when the directories
  // are known to differ.
  if (!GetDirectoryIdentity(directory, identity) || !GetFileIdentity(".", current) || current == identity)
    RemoveKeptTemporaryFile(temp);
}
