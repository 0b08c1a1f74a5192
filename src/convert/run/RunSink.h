// Where a run's effects go: the new files it makes, writes, flushes, puts
// in their sources' places or removes, the repair of what a stopped run
// left, "temp.zor"'s opening, emptying and removal, the listings that would
// show them, and the lines it prints. The converter's run has the file
// system and its standard streams behind them (FileSystemSink); a dry run
// has a probing sink (DrySink.h) that writes nothing and answers each call
// as the file system would have, from what it allows now and what the run
// would have changed by then. The per-file procedure is the same over both.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "convert/format/Streams.h"
#include "platform/Platform.h"

// What an open of "temp.zor" found (OpenUnemptied): opened or not, and for
// a plain file that opened for reading too, its first bytes as read.
struct UnemptiedOpen {
  bool opened = false;
  FILE* file = nullptr;  // the stream, where the sink has files
  OpenedFacts facts;
  int64_t headBytes = -1;  // -1: not read, or not readable
  uint8_t head[4] = {0, 0, 0, 0};
  bool missing = false;       // not opened, and nothing is there
  bool noHandleLeft = false;  // not opened for want of a handle
  std::string why;            // not opened: the system's words
};

class RunSink {
 public:
  virtual ~RunSink() = default;

  // The replacement of a file (Platform.h): out is started into the new
  // contents, a new file's stream or memory. False where nothing was made
  // (the replacement says why).
  virtual bool BeginReplacement(const Directory& directory, const std::string& name, const FileState& source,
                                FILE* sourceFile, Replacement& replacement, OutputStream& out) = 0;
  // The new contents written out, out's file handed over to the replacement.
  virtual bool FinishReplacement(Replacement& replacement, OutputStream& out, uint64_t bytes) = 0;
  virtual size_t SyncReplacements(Replacement* const* replacements, size_t count) = 0;
  virtual CommitStatus CommitReplacement(Replacement& replacement, bool syncDirectory) = 0;
  virtual void SyncTargetDirectories(const Replacement* const* replacements, size_t count) = 0;
  virtual void DiscardReplacement(Replacement& replacement) = 0;

  // A replaced source's last stream closed (its old contents go with it),
  // and a source read whole let go of the system's cache, both on the
  // closing threads where the sink has files.
  virtual void CloseReplacedSource(FILE* file) = 0;
  virtual void DropCachedSource(FILE* file, uint64_t bytes) = 0;

  // A directory's entries, with what the run has made or removed there.
  virtual ListingStatus ListDirectory(const Directory& directory, std::vector<DirectoryEntry>& entries) = 0;
  // The repair of a stopped run's leftovers there (RecoverDirectory).
  virtual std::vector<RefusedCopy> RecoverDirectory(const Directory& directory,
                                                    const std::vector<DirectoryEntry>& entries) = 0;
  // True where the file of that identity holds its new form by now under
  // every name: a sink with files shows it, and says false.
  virtual bool HoldsNewForm(const FileIdentity& identity) = 0;
  // True where name in directory holds a file that the run made and that
  // only the sink knows of (a sink with files says false: the file is there).
  virtual bool MadeByTheRun(const Directory& directory, const std::string& name) = 0;

  // "temp.zor" by its path: OpenUnemptied (with its first bytes read for a
  // plain readable file), EmptyOpenFile, the close of what was opened, and
  // what a name is and leads to now.
  virtual void OpenUnemptied(const std::string& path, UnemptiedOpen& open) = 0;
  virtual bool EmptyOpened(UnemptiedOpen& open) = 0;
  virtual void CloseOpened(UnemptiedOpen& open) = 0;
  // The identity of what path was opened as, through file where there is one.
  virtual bool IdentityOfOpened(FILE* file, const std::string& path, FileIdentity& identity) = 0;
  virtual bool FactsOfName(const std::string& path, NameFacts& facts) = 0;
  virtual bool GetFileIdentity(const std::string& path, FileIdentity& identity) = 0;
  virtual bool RemoveFile(const std::string& path) = 0;

  // The run's lines: standard output's, and standard error's in its own words.
  virtual void Print(const std::string& text) = 0;
  virtual void Tell(const std::string& text) = 0;
};

// The file system and the standard streams.
RunSink& FileSystemSink();
