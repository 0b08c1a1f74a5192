// The primitives under the replacement engine (Replacement.cpp, Recovery.cpp):
// small operations on open directories, names and open files, one form per
// system (posix/ and windows/, the same file names on both sides). The engine decides what
// is done and in which order; these only do it.
#pragma once

#ifndef _WIN32
#include <signal.h>
#endif

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/Platform.h"

inline bool IsOpen(const FileHandle& file) { return file.value != -1; }
void CloseFileHandle(FileHandle& file);
// The handle under a stream, still the stream's.
FileHandle HandleOf(FILE* file);

// This program's own files beside the sources: names that never match
// "*.zor", created exclusively, owner-only, and held (locked) for as long as
// a run may need them, so that a later or a concurrent run tells a leftover
// from a live file.
constexpr char OwnPrefix[] = ".ZorConverter-";
constexpr char NewPrefix[] = ".ZorConverter-new-";
// A complete copy of a file's old contents while the file is overwritten in
// place: ".ZorConverter-old-DEVICE-INDEX-XXXXXX", the file's identity in
// hexadecimal, so that recovery knows which file it belongs to.
constexpr char OldPrefix[] = ".ZorConverter-old-";
// Old contents kept for the user where another program wrote into a file
// while it was overwritten in place: no run removes them or puts them back.
constexpr char KeptPrefix[] = ".ZorConverter-kept-";

// What a target is, as the replacement needs to know it.
struct TargetInfo {
  FileState state;
  bool regular = false;
  bool otherNames = false;     // hard links: the others must see the new contents too
  bool extraMetadata = false;  // attributes, ACLs or flags that a new file would not carry
  uint32_t owner = 0, group = 0, mode = 0;
};

// The file that name in directory leads to, a link in the last place
// followed link after link: its directory (opened), its name there and what
// it is. sourceFile, where given, is the file as read (for its metadata).
bool FindTarget(const Directory& directory, const std::string& name, FILE* sourceFile, Directory& targetDirectory,
                std::string& targetName, TargetInfo& info);

// NoHandleLeft: the process had no handle left for it, a want of the run's, not the directory's.
enum class Creation { Created, NoNewFileHere, NoHandleLeft, Failed };
// A new own file, held: Creation::NoNewFileHere where the directory takes none.
Creation CreateOwnFile(const Directory& directory, std::string& name, FileHandle& file);
// The target's owner and permission bits for a new file; false when the
// mode can't be given. ownerGiven is false where the owner can't be.
bool GiveOwnerAndMode(const FileHandle& file, const TargetInfo& target, bool& ownerGiven);
// A stream over an own file, which then owns its handle; null on failure
// (the handle is closed).
FILE* StreamOver(FileHandle& file);
// What a file named like one of this program's own is, for recovery to
// decide whether this program made it: only then is it removed or read.
struct LeftoverFacts {
  uint64_t names = 0;       // its hard links
  bool ownerKnown = false;  // owner and mode are told (POSIX)
  uint32_t owner = 0;
  uint32_t mode = 0;  // permission bits
  bool held = false;  // not taken because a running converter holds it (or has it under another name by now)
};
// Opens, for reading and without following a link, a regular file named
// like an own file that a stopped run may have left, and takes its hold.
// False while a running converter holds it (facts.held), and for anything
// but a regular file: a link, a FIFO, a device or a directory is never opened.
bool TakeLeftover(const Directory& directory, const std::string& name, FileHandle& file, LeftoverFacts& facts);
// The user this run acts as, and the owners of an open file and of an open
// directory; false where the system doesn't tell owners this way.
uint32_t EffectiveUser();
bool OwnerOfHandle(const FileHandle& file, uint32_t& owner);
bool OwnerOfDirectory(const Directory& directory, uint32_t& owner);
// Opens a target for writing in place and holds it alone; its state as it is
// now. False, with busy set, while another converter holds it.
bool OpenForOverwrite(const Directory& directory, const std::string& name, FileHandle& file, FileState& state,
                      bool& busy);

// What CreateOwnFile, GiveOwnerAndMode, OpenForOverwrite and TakeWriteLease
// would give, for ProbeBeginReplacement and ProbeCommitReplacement, told
// from the rights of the run's effective user (faccessat with AT_EACCESS on
// POSIX) with nothing made, opened for writing or changed. Windows has no
// such question short of its access lists, which are not read: a directory
// is taken to take new files, a file to open for writing (its read-only
// attribute is cleared for the overwrite's open), and every owner to be given.
Creation ProbeCreateOwnFile(const Directory& directory);
bool ProbeOwnerGiven(const TargetInfo& target);
bool ProbeOpenForOverwrite(const Directory& directory, const std::string& name);
// Linux grants a write lease to the file's owner, or to root.
bool ProbeWriteLease(const Directory& directory, const std::string& name);

bool StateOfName(const Directory& directory, const std::string& name, FileState& state);
bool StateOfHandle(const FileHandle& file, FileState& state);
bool RemoveName(const Directory& directory, const std::string& name);
bool RenameName(const Directory& from, const std::string& fromName, const Directory& to, const std::string& toName);

enum class MoveResult { Done, Unsupported, Missing, Failed };
// Exchanges two names in one step; Unsupported where the system or the file
// system has no such exchange, Missing where either name holds nothing.
MoveResult ExchangeNames(const Directory& aDirectory, const std::string& aName, const Directory& bDirectory,
                         const std::string& bName);
// The new file takes the target's name, the target's old file going with it.
bool ReplaceName(const Directory& newDirectory, const std::string& newName, const Directory& targetDirectory,
                 const std::string& targetName);
// Where OpenForOverwrite's own open keeps every other writer out while it
// is held (Windows's share modes): no other program can have the file open
// for writing, or open it so. Elsewhere that takes a write lease.
constexpr bool OpenKeepsOtherWritersOut =
#ifdef _WIN32
    true;
#else
    false;
#endif
// A write lease on a file open for writing, where the system has them: while
// it holds, no other program has the file open or can open it (an open waits
// for the lease to be given up). False where it can't be had.
bool TakeWriteLease(const FileHandle& file);
// True while the lease is held and no other program has asked to open the file.
bool WriteLeaseHolds(const FileHandle& file);
void GiveUpWriteLease(const FileHandle& file);

// OpenFile's "wb": a device, a new file or a plain file of one name, emptied;
// through a link or a second name it would empty another file's contents.
FILE* OpenPlainFileForWriting(const std::string& path);

// By position, never through the file's own position.
bool ReadHandleAt(const FileHandle& file, uint64_t at, void* data, size_t size, size_t& got);
// ReadFileAt on a handle: the bytes read, fewer only at the end, or -1.
int64_t ReadAllAt(const FileHandle& file, uint64_t position, void* data, size_t size);
bool WriteHandleAt(const FileHandle& file, uint64_t at, const void* data, size_t size);
bool SetLength(const FileHandle& file, uint64_t length);
bool LengthOf(const FileHandle& file, uint64_t& length);
bool SyncHandle(const FileHandle& file);
bool SyncDirectory(const Directory& directory);
// Starts the writing of a file's data to disk without waiting for it.
void StartWriteBack(const FileHandle& file);
// Batched flushes where the system has them: each file's data waited for,
// then one flush per file system (whose device is given) covers them all.
constexpr bool HasBatchedFlushes =
#ifdef __linux__
    true;
#else
    false;
#endif
bool WaitForData(const FileHandle& file);
bool FlushFileSystems(const FileHandle* handles, const uint64_t* devices, size_t count);
// A directory as a handle for FlushFileSystems; the directory's own.
FileHandle HandleOfDirectory(const Directory& directory);
uint64_t DeviceOf(const FileState& state);

// This user's state directory, for new contents and copies of old ones whose
// own directory takes no new file, where every later run of the same user
// finds them, wherever it starts. With create, it is made (mode 0700) where
// it is missing. It is used only when it is a directory of this user's that
// no one else may enter; false otherwise.
bool OpenStateDirectory(Directory& directory, bool create);
// The state directory as the run opened it, or one not open.
const Directory& StateDirectory(bool create);
// Whether OpenStateDirectory(directory, true) would give a state directory,
// and a run key could be had in it (read, or made where there is none),
// found without making either: at is then the state directory where it is
// there, or else the deepest directory of its way that is, below which the
// rest would be made (for its free space).
struct StateDirectoryProbe {
  bool usable = false;
  bool keyUsable = false;
  Directory at;
};
void ProbeStateDirectory(StateDirectoryProbe& probe);

// What a signal removes: one slot for each new file that may wait for its
// commit, and a last one (CopySlot) for a copy of old contents being made.
constexpr int NewFileSlots = MaxHeldReplacements + MaxMadeAhead;
constexpr int CopySlot = NewFileSlots;
void InstallCleanup();
int ClaimCleanupSlot(const Directory& directory, const std::string& name, int first, int last);
void ReleaseCleanupSlot(int& slot);

// How a file is told from a later one that got its index once it was
// deleted (ext4 gives a freed index out again at once): its birth time, or
// else the generation number that the file system gives each new inode,
// where the system tells either.
enum class LifeKind : uint8_t { Unknown = 0, BirthTime = 1, Generation = 2 };
struct FileLife {
  LifeKind kind = LifeKind::Unknown;
  uint64_t value = 0;
};
bool LifeOfHandle(const FileHandle& file, FileLife& life);
// Two lives that prove two files are one (Same) or two (Other); where either
// is unknown or they are told differently, nothing is proven.
enum class LifeMatch { Same, Other, Unproven };
LifeMatch CompareLives(const FileLife& a, const FileLife& b);

// The key of this user's runs: KeyBytes random bytes in a file "key" of the
// state directory, owner-only. ReadKeyIn takes it only when it is a regular
// file of this user's that no one else may read or write, of exactly that
// size. CreateKeyIn writes a new key under a name of its own, flushes it and
// links it as "key" only where none is there yet: two runs at once end up
// with the same key.
constexpr size_t KeyBytes = 32;
bool ReadKeyIn(const Directory& directory, uint8_t key[KeyBytes]);
bool CreateKeyIn(const Directory& directory, const uint8_t key[KeyBytes]);
// Whether a run would have a key in directory: one that ReadKeyIn takes, or
// none yet where one can be made.
bool KeyCanBeHadIn(const Directory& directory);
// Bytes from the system's random source; false where it gives none.
bool RandomBytes(void* data, size_t size);

// A random suffix for own files' names, from a seed that differs from run to run.
std::string RandomSuffix();
uint64_t RandomSeed();

// Where the system lets a new file that is still open take another's name,
// it stays open, and held, through its commit.
constexpr bool KeepsNewFileOpenAtCommit =
#ifdef _WIN32
    false;
#else
    true;
#endif

// The system's last error as a code, its words for a code, and whether a
// code is a want of file handles: what the fault record keeps and tells.
int SystemErrorCode();
std::string SystemErrorText(int code);
bool IsHandleShortageCode(int code);

// Shared by the engine's parts: puts the contents of from into target
// without emptying it first (the bytes after the version word, the length,
// then the version word), so that a target whose version word is cleared
// reads as no known version until it is whole. It writes the new contents
// over a source, and puts a copy's old contents back.
// length bytes of from are put there (the rest of from is not).
bool PutContentsOver(const FileHandle& target, const FileHandle& from, uint64_t length);
