// The small layer over the operating system's file services. Everything
// above it is the same on every platform.
#pragma once

#ifndef _WIN32
#include <signal.h>
#endif

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct DirectoryEntry {
  std::string name;
  bool isDirectory = false;  // a directory, or an entry that links to one
  uint64_t index = 0;        // the entry's file index where the listing gives it, else 0
};

// An open directory. Files in it are reached by their names alone, so a
// directory that is moved or renamed while the run works in it keeps
// receiving what was meant for it, and paths of any length work.
struct Directory {
#ifdef _WIN32
  std::string prefix;  // empty (the current directory), or ending in a separator
  bool open = false;
#else
  int fd = -1;
#endif
};

// The directory named by prefix (empty: the current directory; otherwise a
// path, normally ending in a separator).
bool OpenDirectory(const std::string& prefix, Directory& directory);
enum class OpenStatus {
  Opened,
  Unopenable,    // missing, not a directory, or not for this user
  NoHandleLeft,  // the process has no handle left for it: an error of the run, not of the directory
};
// The subdirectory name of parent, a link to a directory followed.
OpenStatus OpenSubdirectory(const Directory& parent, const std::string& name, Directory& directory);
// Once at the start of a run: as many open handles as the system allows, since
// the walk holds one directory open at every level of depth.
void RaiseHandleLimit();
void CloseDirectory(Directory& directory);
// A second handle of the same directory, for a holder that outlives the first.
bool OpenDirectoryAgain(const Directory& directory, Directory& again);
bool IsOpen(const Directory& directory);

enum class ListingStatus {
  Complete,
  Unreadable,  // could not be read at all
  BrokenOff,   // an error after some entries: what was read is not the whole directory
};
// The entries of an open directory, sorted by name byte-wise ascending.
ListingStatus ListDirectory(const Directory& directory, std::vector<DirectoryEntry>& entries);
// The end of every listing: the entries sorted, or none when it broke off.
ListingStatus FinishListing(std::vector<DirectoryEntry>& entries, bool complete);

// Identity of a file or directory, links followed: equal identities are the same object.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t index = 0;
};

inline bool operator==(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.index == b.index;
}
inline bool operator<(const FileIdentity& a, const FileIdentity& b) {
  return a.device != b.device ? a.device < b.device : a.index < b.index;
}

bool GetFileIdentity(const std::string& path, FileIdentity& identity);
bool GetOpenFileIdentity(FILE* file, FileIdentity& identity);
bool GetDirectoryIdentity(const Directory& directory, FileIdentity& identity);

// What a source was when it was read: the replacement checks, just before
// it puts new contents in its place, that the name still holds that file.
struct FileState {
  FileIdentity identity;
  uint64_t size = 0;
  int64_t modified = 0;  // nanoseconds, as the system keeps them
  int64_t changed = 0;
  bool known = false;
};
// The test of whether a file is still the one that was read: identity,
// size, modification time and change time (which no program can set back).
bool SameState(const FileState& a, const FileState& b);
// The same test for a file that has just been moved, which sets its change
// time: identity, size and modification time.
bool SameFileAfterMove(const FileState& moved, const FileState& read);

// Opens the regular file name in directory for reading (a link followed),
// and reports what it is.
FILE* OpenFileIn(const Directory& directory, const std::string& name, FileState& state);
// What the file that name in directory leads to (links followed) is now, as
// OpenFileIn would tell it.
bool StateOfFileIn(const Directory& directory, const std::string& name, FileState& state);
// Whether name in directory is itself a regular file of one name (no link,
// no second name), and what it is then.
bool PlainFileIn(const Directory& directory, const std::string& name, FileState& state);
// Right after an OpenFileIn that gave no file: whether the process had no
// handle left for it, an error of the run rather than of the file.
bool NoHandleLeft();
// A shared hold of an open source while it is read: a converter that
// overwrites a file in place holds it alone. False while another does.
bool LockForReading(FILE* file);

// Opens a file with a C stream mode; for reading, only a regular file opens.
// For writing ("wb"), only a new file, a plain file with no other name, or a
// device: the open empties it, and through a link or a second name that would
// empty another file.
FILE* OpenFile(const std::string& path, const char* mode);
bool SeekFile(FILE* file, uint64_t position);
// Reads size bytes at position of a stream that is only read this way or
// after a SeekFile, one call where the system can. The bytes read, or -1 on
// an error.
int64_t ReadFileAt(FILE* file, uint64_t position, void* data, size_t size);
// Reads up to size bytes from an unbuffered stream at its position, with one
// call where the system can: fewer than size only at the end of the file,
// or where the system gives fewer at once. The bytes read (0 at the end),
// or -1 on an error.
int64_t ReadFileSome(FILE* file, void* data, size_t size);
bool SeekFileEnd(FILE* file);
// Size in bytes of an open file, or -1.
int64_t OpenFileSize(FILE* file);
bool RemoveFile(const std::string& path);
// What a name itself is (a link in its place is not followed).
struct NameFacts {
  bool isLink = false;  // a symbolic link (on Windows, any reparse point)
  bool regular = false;
  uint64_t names = 0;  // hard links
  uint64_t size = 0;
  FileIdentity identity;
};
bool FactsOfName(const std::string& path, NameFacts& facts);
// What a file opened by OpenUnemptied is.
struct OpenedFacts {
  bool device = false;   // a character device (/dev/null, NUL): writing it empties nothing
  bool plain = false;    // a regular file of one name, reached by no link
  bool readable = false;  // opened for reading too, so that its first bytes can be read
  // Another user's (a device of the system's own user aside), or a plain file
  // that group or others may write: what is written there reaches them.
  bool othersFile = false;
  bool othersMayWrite = false;
};
// Opens path for reading and writing, made where it is missing, and empties
// nothing: what it turns out to be decides whether the caller may empty it.
FILE* OpenUnemptied(const std::string& path, OpenedFacts& facts);
// Cuts an open file to nothing.
bool EmptyOpenFile(FILE* file);

// What OpenUnemptied would do with path, found without opening anything for
// writing and without making anything: a dry run's look at "temp.zor".
struct UnemptiedProbe {
  bool opens = false;    // OpenUnemptied would open it, or make it where nothing is there
  bool missing = false;  // nothing is there, not even a link
  OpenedFacts facts;     // what that open would find
  // A plain file's first bytes as a read by position through that open
  // would give them; -1 where it could not read them (opened for writing only).
  int64_t headBytes = -1;
  uint8_t head[4] = {0, 0, 0, 0};
};
void ProbeUnemptied(const std::string& path, UnemptiedProbe& probe);
// True when this user may make and remove names in the directory that holds
// path (on Windows, where that is the directory's access list, taken as true).
bool MayChangeNamesBeside(const std::string& path);

// What a name in a directory is, a link followed: why a file named like a
// data file did not open.
enum class NameKind { Missing, Regular, Directory, Other };
NameKind KindOfNameIn(const Directory& directory, const std::string& name);
// The system's words for why the last call that failed did ("Permission
// denied"); read at once, before another call.
std::string LastErrorText();

// The last fault of this thread's file calls that changes what the run
// does: the step that failed, in words ("cannot flush the new file to
// disk"), and the system's error. The replacement engine and the file
// functions set it where a call fails; the run reads it when it says why a
// file failed or was passed over. An answer that is no failure (a name that
// is missing, a file system without an exchange) sets nothing.
enum class ErrorKind : uint8_t {
  None,     // no system error: the words say all
  System,   // errno; on Windows GetLastError's code
  Library,  // errno of a C library call (a stream's write), on every system
};
struct FileFault {
  char step[200] = {};  // empty: nothing since ClearFault
  int error = 0;
  ErrorKind kind = ErrorKind::None;
};
// The system's last error, taken as it is now: called right after the call that failed.
void NoteFault(const char* step);
void NoteLibraryFault(const char* step, int error);
void NoteFaultWithoutError(const char* step);
// New words for the last fault, where the caller knows better what it was
// doing ("cannot write the new file beside it"); nothing where there is none.
void RewordFault(const char* step);
FileFault LastFault();
void ClearFault();
inline bool HasFault(const FileFault& fault) { return fault.step[0] != 0; }
// The system's words for the fault's error ("No space left on device");
// empty where it has none.
std::string FaultReason(const FileFault& fault);
// A want of file handles (EMFILE, ENFILE, Windows's own): the run's, not the file's.
bool IsHandleShortage(const FileFault& fault);
// A write beyond the process's file size limit fails like a full disk, for
// the caller's checks to see, instead of ending the process.
void ReportWriteLimitsAsErrors();

// Crash-safe replacement of a file's contents. BeginReplacement makes a new,
// empty file beside the target (the file that a name in a directory leads
// to, links followed) and opens it for the new contents; FinishReplacement
// writes them out, and the stream is closed once they are on disk (or
// discarded). CommitReplacement puts them in the target's place once they
// are on disk; SyncReplacement gets
// them there beforehand, so that a caller with several replacements can wait
// for all of their disk writes at once.
// Whatever happens, the target holds either its old or its new contents in
// full. On failure every call removes the files it made.
// An open file: a descriptor on POSIX, a handle on Windows.
struct FileHandle {
  intptr_t value = -1;
};

// Where a replacement stands. Every call of the engine checks, in checked
// builds, that it comes in a state that allows it and moves only along the
// road below; a call out of turn is a fault of the caller.
//   Idle -> Made -> Written -> Synced -> Committed            (a new file takes the name)
//                              Synced -> Copied -> Cleared -> Committed  (overwritten in place)
//   any state but Committed -> Discarded
enum class ReplacementState : uint8_t {
  Idle,       // nothing made yet
  Made,       // the new file exists; the caller writes the new contents into its stream
  Written,    // the new contents are written out to the system
  Synced,     // the new contents are on disk
  Copied,     // a complete copy of the target's old contents is on disk under its own name
  Cleared,    // the target's version word is cleared: it is being overwritten
  Committed,  // the target holds the new contents
  Discarded,  // what was made is gone (a copy that must stay is left for recovery)
};

struct Replacement {
  ReplacementState state = ReplacementState::Idle;
  Directory targetDirectory;  // where targetName is
  std::string targetName;
  Directory newDirectory;  // where the new contents and the copy are: the target's, or the working directory
  bool newInTarget = false;  // newDirectory is targetDirectory's own handle, closed with it
  std::string newName;
  std::string backupName;
  FileHandle backup;
  uint64_t device = 0;            // of the target's file system
  FileState source;               // the target as it was read; unknown: not checked
  bool overwriteInPlace = false;  // hard links or an owner that a new file can't get
  bool targetChanged = false;     // not begun: the name leads to another file than the one read
  bool noHandleLeft = false;      // begun or overwritten in place without success for want of a handle
  FILE* file = nullptr;           // the new contents' stream, open (and the new file held) until the end
  int cleanupSlot = -1;           // where an interrupt finds the new file to remove it
  int backupSlot = -1;
};

// How many prepared replacements may wait for their commits at one time; as
// many new files may be left beside their targets if the process is killed.
#ifdef _WIN32
constexpr int MaxHeldReplacements = 1;
#else
constexpr int MaxHeldReplacements = 256;
#endif
// How many of them may wait at once with the handles that the process may
// open (after RaiseHandleLimit): each holds four, its source, its new file
// and their two directories, and they get no more than half of the handles.
int HeldReplacementsAllowed();
// How many more may be made ahead of their turn at one time, beside the
// waiting ones (slots of their own for the cleanup on a signal), and how
// many the handles allow: each holds as many, and they get a quarter.
#ifdef _WIN32
constexpr int MaxMadeAhead = 0;
#else
constexpr int MaxMadeAhead = 64;
#endif
int MadeAheadAllowed();

// Begins the replacement of the file name in directory (a link followed:
// the file it leads to is replaced), whose contents were read as source
// through sourceFile (null: unknown).
FILE* BeginReplacement(const Directory& directory, const std::string& name, const FileState& source,
                       FILE* sourceFile, Replacement& replacement);
// bytes is the size of the new contents, where the caller knows it: a large
// one starts on its way to the disk at once (UnknownSize counts as large).
constexpr uint64_t UnknownSize = ~uint64_t{0};
bool FinishReplacement(Replacement& replacement, FILE* file, uint64_t bytes = UnknownSize);
// After FinishReplacement, starts small new contents on their way to the
// disk as well, for a caller that is not the thread that waits for the
// batch's flush (a thread working ahead of the walk): the flush then finds
// them written.
void StartWritingNewContents(const Replacement& replacement, uint64_t bytes);
bool SyncReplacement(Replacement& replacement);
// SyncReplacement for several replacements at once; where the system allows,
// that waits for one flush of each file system instead of one for each file.
// Returns how many of them, from the first, are on disk; the one after those
// has failed and is discarded (the rest are left as they are).
size_t SyncReplacements(Replacement* const* replacements, size_t count);
enum class CommitStatus {
  Committed,
  Failed,         // the target holds its old contents
  SourceChanged,  // the target is no longer the file that was read: it is left as it is
  // Another program wrote into the target while it was overwritten in place:
  // it is left as it is, and its old contents are kept under a name of their own.
  ChangedDuringOverwrite,
  // Another program might write into the target while it was overwritten in
  // place, and nothing could keep it out (no write lease): it is left as it
  // is, unconverted, and nothing was made for it.
  Unprotected,
};
// With syncDirectory false, the caller flushes the target's directory
// afterwards through SyncTargetDirectories.
CommitStatus CommitReplacement(Replacement& replacement, bool syncDirectory = true);
// Flushes the directories of committed replacements, each once.
void SyncTargetDirectories(const Replacement* const* replacements, size_t count);
// Removes the files that a prepared replacement made; the target stays as it was.
void DiscardReplacement(Replacement& replacement);

// The same road probed: what each call above would meet, told from what the
// file system allows this user now, without making, writing, moving or
// removing anything (a dry run's answers). ProbeBeginReplacement finds the
// target and where its new contents would go, as BeginReplacement does:
// beside it, or where its directory takes no new file, in the state
// directory (newDirectory is then the state directory, or where it would be
// made, for its free space), and whether it would be overwritten in place;
// the replacement is then Made, and holds its directories open until it is
// released. ProbeCommitReplacement gives what CommitReplacement would:
// Committed for a new file that takes the name; for an overwrite in place,
// whether the target opens for writing, a write lease can be had and the
// copy of old contents can be marked with the run key. It can't tell
// another program's open, write or lease meanwhile, or a file system that
// gives no leases.
bool ProbeBeginReplacement(const Directory& directory, const std::string& name, const FileState& source,
                           FILE* sourceFile, Replacement& replacement);
CommitStatus ProbeCommitReplacement(const Replacement& replacement);
// Lets go of a probed replacement's directories.
void ReleaseProbedReplacement(Replacement& replacement);
// The bytes that this user may still write on the file system that holds
// directory (a quota is not known), its block size and its device (as in
// FileIdentity).
struct FreeSpace {
  uint64_t device = 0;
  uint64_t bytes = 0;
  uint64_t block = 4096;
};
bool FreeSpaceIn(const Directory& directory, FreeSpace& space);

// Repairs what an earlier run that was stopped left in directory, whose
// entries are given: new files that no running converter holds are
// removed, and a file whose overwrite in place was interrupted gets its old
// contents back from the copy kept beside it (or in the user's state
// directory). What another running converter holds is left alone, and so is
// everything this program can't show it made. Gives the files whose version
// word is cleared and whose copy was refused on those grounds, and why.
struct RefusedCopy {
  FileIdentity target;
  std::string copyName;
  bool inStateDirectory = false;  // the copy is in the user's state directory, not beside the file
  const char* why = "";           // what rules it out, in words
};
std::vector<RefusedCopy> RecoverDirectory(const Directory& directory, const std::vector<DirectoryEntry>& entries);
// Whether a name is one that this program gives its own files beside the
// sources (".ZorConverter-..."): a stopped run's leftover, or a running one's file.
bool IsOwnFileName(const std::string& name);
// Whether this run has the key that marks its own files (the first new file
// makes it where it is missing).
bool RunKeyKnown();
// Once at the start of a run: what stopped runs left in the user's state
// directory, where new contents and copies go whose own directories can't
// take them.
void StartRecovery();

// size bytes of an open file from offset on, mapped for reading where the
// system maps files (false elsewhere, and while another mapping is open: the
// caller reads them instead); data points at the byte at offset. Bytes that
// the file loses while they are mapped (another program cuts it short) read
// as zeros and mark the mapping as cut short, instead of ending the process.
struct FileMapping {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t skipped = 0;  // mapped before data, from the page that holds offset
  FILE* file = nullptr;
  uint64_t end = 0;  // the file's offset just past the mapped bytes
};
// Each page is mapped on its first read, by the thread that reads it: where
// several threads read the mapping, they fault its pages in side by side.
bool MapForReading(FILE* file, uint64_t offset, uint64_t size, FileMapping& mapping);
// True when the file no longer has all of the mapped bytes, or a read from
// the mapping met bytes that it had lost: what was read is of no use.
bool MappingCutShort(const FileMapping& mapping);
void Unmap(FileMapping& mapping);
// The raw samples of a large file's track group read at once, at most. On
// Linux each of their pages is a fresh one, dearer than the extra positioned
// reads of smaller groups; on 32-bit Windows each read is the dearer part
// (docs/speed.md has the figures).
#ifdef _WIN32
constexpr uint64_t MaxGroupReadBytes = ~uint64_t{0};
#else
constexpr uint64_t MaxGroupReadBytes = uint64_t{64} << 20;
#endif

// Closes a stream, on a thread of its own where the system has one: the
// close of a replaced file's last reference frees its blocks, which some
// file systems make slow, and nothing waits for it.
void CloseOnClosingThreads(FILE* file);
// Returns once every stream handed to CloseOnClosingThreads is closed, every cache
// handed to DropCacheOnClosingThreads dropped, and all memory handed to
// PrefaultOnClosingThreads faulted in.
void WaitForClosingThreads();
// Returns once every job handed to the closing threads has been taken by
// one of them: what is left for the process's end to close, it would close
// one after the other, and what they have taken they finish side by side.
void WaitForClosingQueue();

// Starts the writing to disk of what has been written to an open file so
// far, without waiting for it, where the system can (elsewhere nothing).
void StartWritingOut(FILE* file);
// Drops the system's cached copy of a source of bytes read whole, on the
// same threads, where the system has them: a replaced source's cached pages
// are otherwise freed with its last reference, at its commit or at the end
// of the run. The stream stays open and can still be read (from the disk).
void DropCacheOnClosingThreads(FILE* file, uint64_t bytes);
// Faults in the pages of memory about to be written for the first time, in
// pieces on the same threads where the system has them, so that the
// writer's first touches find most of them there: a fresh page costs
// microseconds to fault in on some systems. Its contents are never changed,
// whatever the caller writes there meanwhile or whether it frees the memory;
// nothing waits for it.
void PrefaultOnClosingThreads(void* start, uint64_t bytes);

// The processors that this process may run on (its affinity); at least 1.
unsigned ProcessorsAvailable();
// The limit on the process's address space in bytes (RLIMIT_AS); 0 where
// there is none.
uint64_t AddressSpaceLimit();
// Starts body on a thread of its own that takes no signal, where the system
// has signals: the cleanup on a signal must run on the thread that makes and
// moves files, which it may have to wait for. Throws std::system_error where
// no thread can be started, as std::thread does.
std::thread StartQuietThread(std::function<void()> body);

// Holds back the cleanup on a signal while a file is overwritten in place
// (a stop there would leave it half old, half new) or takes another's name:
// it comes once the file is whole again, at the end of the outermost hold
// on the thread. A batch of commits is held once, not file by file.
struct InterruptsHeld {
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;
#ifndef _WIN32
  sigset_t previous;
#endif
};

// Compares two strings, ASCII letters folded; 0 when equal.
int CompareNoCase(const char* a, const char* b);
