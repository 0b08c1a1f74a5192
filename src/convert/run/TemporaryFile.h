// "temp.zor" in the working directory. It is opened for every file that gets
// past its opening, as the converter always has (a file is skipped where it
// can't be), and written only when a conversion fails: it then holds what a
// conversion into it would hold. Between converted files it stays open and
// empty, used again while its name still holds it, and is removed where
// each conversion would have removed it once the difference could show:
// before the working directory is listed for data files, and at the end.
// It is only ever emptied or removed while it is this program's own.
#pragma once

#include <vector>

#include "convert/format/Streams.h"
#include "convert/run/RunSink.h"
#include "convert/run/WalkThread.h"
#include "platform/Platform.h"

constexpr const char* TempFileName = "temp.zor";

// Whether "temp.zor" can be this program's own, and why not.
enum class TemporaryFileUse : uint8_t {
  Usable,
  CantBeMade,     // nothing is there, and its directory takes no new name
  CantBeOpened,   // it is there and doesn't open for writing
  HoldsVersion2,  // the user's version-2 data: read, never emptied
  NotOwn,         // a link, a file with other names, neither a regular file nor a device, or unreadable
  OthersFile,     // another user's: what is written there would reach them
  OthersMayWrite,  // a file that group or others may write
  ReadFails,      // an I/O error on its first bytes: the run stops, as for a source's
  NoHandleLeft,   // no handle left to open it: tried again once the waiting files are in place
};
// True for a use whose file is skipped, in silence on standard output.
bool SkipsFile(TemporaryFileUse use);

// The walk's alone: written and read by the walk's thread, and what opens,
// keeps, empties or removes it checks that it runs there.
struct TemporaryFile {
  OutputStream stream;
  bool kept = false;  // left open and empty after a converted file
  FileIdentity keptIdentity;
  bool reused = false;  // the stream of this conversion is the kept one
  // Where it is opened, emptied and removed: the file system, or a dry
  // run's probing sink, over which the stream writes into memory.
  RunSink* sink = &FileSystemSink();
  TemporaryFileUse use = TemporaryFileUse::Usable;  // why the last OpenTemporaryFileFor gave none
  unsigned toldWhy = 0;  // the uses already explained on standard error, one bit each
  WalkThread walkThread;  // the thread that made it
};

// "temp.zor" for the next conversion: the kept file if its name still holds
// it, or else opened as found. Null when it can't be this program's: the
// file is then skipped.
OutputStream* OpenTemporaryFileFor(TemporaryFile& temp);
// After a file was converted: left open and empty for the next one. False
// when it can't be told again, and is closed.
bool KeepTemporaryFile(TemporaryFile& temp);
// Closed and opened anew, for a failure that comes after a commit.
OutputStream& ReopenTemporaryFile(TemporaryFile& temp);
// "temp.zor" is only ever opened for writing when it is this program's own
// to empty: new, a device, or a plain file of one name (no link leads to it)
// that holds no version-2 data. It is only removed while it is still the
// empty file of one name that the run left.
// Null when it is not, with why in use where given.
// why, where given, gets the system's words for an open that failed. These
// free forms act on the file system; a run's go through its sink.
FILE* OpenTemporaryFile(const char* name, TemporaryFileUse* use = nullptr, std::string* why = nullptr);
// The rule, from what the open of it found: its facts, and for a plain file
// its first bytes as read (headBytes -1: they could not be read).
TemporaryFileUse JudgeTemporaryFile(const OpenedFacts& facts, int64_t headBytes, const uint8_t* head);
// Why every file is skipped, for a use other than Usable.
const char* TemporaryFileUseText(TemporaryFileUse use);
bool RemoveTemporaryFile(const char* name, const FileIdentity& identity);
bool RemoveTemporaryFile(RunSink& sink, const char* name, const FileIdentity& identity);
// True when path names, without a link, the empty regular file of one name
// whose identity is given: a stream that has it open for writing may go on as
// if it had been opened "wb" again.
bool IsEmptyFileOfOneName(const std::string& path, const FileIdentity& identity);
bool IsEmptyFileOfOneName(RunSink& sink, const std::string& path, const FileIdentity& identity);
// True when the file of that identity is "temp.zor" itself.
bool IsTemporaryFile(const TemporaryFile& temp, const FileIdentity& identity);
// Removes a kept "temp.zor", as the conversions before would have.
void RemoveKeptTemporaryFile(TemporaryFile& temp);
// Before a directory's data files are listed: a kept "temp.zor" must not be
// found among them.
void RemoveKeptTemporaryFileBeforeListing(TemporaryFile& temp, const Directory& directory);
// True when directory is the working directory, both identities known.
bool IsWorkingDirectory(const Directory& directory);
