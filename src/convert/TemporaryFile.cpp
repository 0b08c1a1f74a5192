#include "convert/TemporaryFile.h"

OutputStream* OpenTemporaryFileFor(TemporaryFile& temp) {
  temp.reused = temp.kept && IsEmptyFileOfOneName(TempFileName, temp.keptIdentity);
  if (temp.reused) {
    // As good as opened "wb" again.
    StartOutput(temp.stream, temp.stream.file);
  } else {
    if (temp.kept) CloseOutput(temp.stream);
    StartOutput(temp.stream, OpenTemporaryFile(TempFileName));
  }
  temp.kept = false;
  return temp.stream.file ? &temp.stream : nullptr;
}

bool KeepTemporaryFile(TemporaryFile& temp) {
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

void SettleTemporaryFile(TemporaryFile& temp) {
  if (!temp.kept) return;
  CloseOutput(temp.stream);
  RemoveTemporaryFile(TempFileName, temp.keptIdentity);
  temp.kept = false;
}

void SettleBeforeListing(TemporaryFile& temp, const Directory& directory) {
  if (!temp.kept) return;
  FileIdentity identity, current;
  if (!GetDirectoryIdentity(directory, identity) || !GetFileIdentity(".", current) || current == identity)
    SettleTemporaryFile(temp);
}
