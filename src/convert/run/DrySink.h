// The probing sink of a dry run (RunSink.h): it takes every write, flush,
// rename and removal of the run and answers it as the file system would,
// from a probe that writes nothing (Platform.h: ProbeBeginReplacement,
// ProbeCommitReplacement, FreeSpaceIn; ProbeUnemptied for "temp.zor"), and
// keeps what the run would have changed by then: the files it converted (at
// version 3 under every name afterwards), what "temp.zor" is (as found, made
// or emptied by the run, removed), and the bytes it would have written on
// each file system against the free space found there. New contents go to
// memory; nothing is printed.
//
// What it can't know: what another program writes, removes or holds
// meanwhile (a lease, a lock, the disk filling), a quota, a file system
// that refuses what its rights allow (no leases, an I/O error), and what
// recovery would put back (it repairs nothing).
#pragma once

#include <map>
#include <set>
#include <string>

#include "convert/run/RunSink.h"

class DrySink final : public RunSink {
 public:
  DrySink() = default;
  DrySink(const DrySink&) = delete;
  DrySink& operator=(const DrySink&) = delete;

  bool BeginReplacement(const Directory& directory, const std::string& name, const FileState& source,
                        FILE* sourceFile, Replacement& replacement, OutputStream& out) override;
  bool FinishReplacement(Replacement& replacement, OutputStream& out, uint64_t bytes) override;
  size_t SyncReplacements(Replacement* const* replacements, size_t count) override;
  CommitStatus CommitReplacement(Replacement& replacement, bool syncDirectory) override;
  void SyncTargetDirectories(const Replacement* const* replacements, size_t count) override;
  void DiscardReplacement(Replacement& replacement) override;

  void CloseReplacedSource(FILE* file) override;
  void DropCachedSource(FILE* file, uint64_t bytes) override;

  ListingStatus ListDirectory(const Directory& directory, std::vector<DirectoryEntry>& entries) override;
  std::vector<RefusedCopy> RecoverDirectory(const Directory& directory,
                                             const std::vector<DirectoryEntry>& entries) override;
  bool HoldsNewForm(const FileIdentity& identity) override;
  bool MadeByTheRun(const Directory& directory, const std::string& name) override;

  void OpenUnemptied(const std::string& path, UnemptiedOpen& open) override;
  bool EmptyOpened(UnemptiedOpen& open) override;
  void CloseOpened(UnemptiedOpen& open) override;
  bool IdentityOfOpened(FILE* file, const std::string& path, FileIdentity& identity) override;
  bool FactsOfName(const std::string& path, NameFacts& facts) override;
  bool GetFileIdentity(const std::string& path, FileIdentity& identity) override;
  bool RemoveFile(const std::string& path) override;

  void Print(const std::string& text) override;
  void Tell(const std::string& text) override;

 private:
  // A new file that the run would have made and not yet put in place or removed.
  struct NewFile {
    uint64_t device = 0;
    uint64_t bytes = 0;  // taken on its file system
  };
  // What the run has written on one file system, against what was free there.
  struct Volume {
    uint64_t free = 0;
    uint64_t block = 4096;
    int64_t used = 0;  // in whole blocks, less what the run freed
  };
  // What "temp.zor" (by its path) is by now.
  enum class TempName : uint8_t {
    AsFound,  // whatever was there before the run
    Made,     // nothing was there: the run made it, a plain empty file of one name
    Emptied,  // the file that was there, emptied by the run
    Removed,  // removed by the run
  };

  // The volume of directory's file system, its free space read the first
  // time it is met (a dry run changes none); null where that can't be told.
  Volume* VolumeOf(const Directory& directory, uint64_t& device);
  // Takes bytes (rounded up to blocks) on directory's file system; false,
  // with the fault a full disk gives, where they don't fit.
  bool Take(const Directory& directory, uint64_t bytes, uint64_t& device, const char* step);
  void Give(uint64_t device, uint64_t bytes);
  uint64_t Blocks(const Volume& volume, uint64_t bytes) const;
  bool IsTemporaryPath(const std::string& path) const { return path == tempPath; }

  std::map<uint64_t, Volume> volumes;
  std::map<std::string, NewFile> newFiles;  // by the name that the sink gave each
  uint64_t newFilesMade = 0;
  std::set<FileIdentity> converted;  // sources whose new form is in their place
  std::string tempPath;              // the path "temp.zor" is opened by
  TempName temp = TempName::AsFound;
  FileIdentity tempIdentity;  // Made or Emptied: the file under the name
};
