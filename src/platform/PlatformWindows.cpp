// File services on Windows, through the ANSI functions of the Windows API.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600  // GetFinalPathNameByHandleA
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/FileSystem.h"
#include "platform/Platform.h"

namespace {

// Opens a file or directory for its metadata only, links followed.
HANDLE OpenForAttributes(const std::string& path) {
  return CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

void IdentityFromInformation(const BY_HANDLE_FILE_INFORMATION& info, FileIdentity& identity) {
  identity.device = info.dwVolumeSerialNumber;
  identity.index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
}

bool IdentityOfHandle(HANDLE handle, FileIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return false;
  IdentityFromInformation(info, identity);
  return true;
}

HANDLE HandleOfStream(FILE* file) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))); }

int64_t Ticks(LARGE_INTEGER time) { return static_cast<int64_t>(time.QuadPart); }

// What a file is now: its identity, size, and its times of last writing and
// of last change (attributes included).
bool StateOfOpenHandle(HANDLE handle, FileState& state) {
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO times;
  if (!GetFileInformationByHandle(handle, &info) ||
      !GetFileInformationByHandleEx(handle, FileBasicInfo, &times, sizeof times))
    return false;
  IdentityFromInformation(info, state.identity);
  state.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  state.modified = Ticks(times.LastWriteTime);
  state.changed = Ticks(times.ChangeTime);
  state.known = true;
  return true;
}

}  // namespace

bool OpenDirectory(const std::string& prefix, Directory& directory) {
  DWORD attributes = GetFileAttributesA(prefix.empty() ? "." : prefix.c_str());
  directory.open = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  directory.prefix = directory.open ? prefix : std::string();
  return directory.open;
}

OpenStatus OpenSubdirectory(const Directory& parent, const std::string& name, Directory& directory) {
  return OpenDirectory(parent.prefix + name + "/", directory) ? OpenStatus::Opened : OpenStatus::Unopenable;
}

// A directory here is a path, which takes no handle.
void RaiseHandleLimit() {}

int HeldReplacementsAllowed() { return MaxHeldReplacements; }

void CloseDirectory(Directory& directory) {
  directory.prefix.clear();
  directory.open = false;
}

bool IsOpen(const Directory& directory) { return directory.open; }

bool OpenDirectoryAgain(const Directory& directory, Directory& again) {
  again = directory;
  return again.open;
}

ListingStatus ListDirectory(const Directory& directory, std::vector<DirectoryEntry>& entries) {
  entries.clear();
  // Every name: the "*.zor" test is the program's own, on the long name, since
  // the system's patterns also match the 8.3 short names.
  std::string pattern = directory.prefix + "*";
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    // A drive's root directory may have no entry at all, not even "." and "..".
    return GetLastError() == ERROR_FILE_NOT_FOUND ? ListingStatus::Complete : ListingStatus::Unreadable;
  }
  do {
    DirectoryEntry item;
    item.name = found.cFileName;
    // Set for directory links and junctions too: they count by what they point to.
    item.isDirectory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entries.push_back(std::move(item));
  } while (FindNextFileA(search, &found));
  bool complete = GetLastError() == ERROR_NO_MORE_FILES;
  FindClose(search);
  return FinishListing(entries, complete);
}

bool GetDirectoryIdentity(const Directory& directory, FileIdentity& identity) {
  return GetFileIdentity(directory.prefix, identity);
}

bool GetFileIdentity(const std::string& path, FileIdentity& identity) {
  HANDLE handle = OpenForAttributes(path.empty() ? std::string(".") : path);
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool ok = IdentityOfHandle(handle, identity);
  CloseHandle(handle);
  return ok;
}

bool GetOpenFileIdentity(FILE* file, FileIdentity& identity) {
  HANDLE handle = HandleOfStream(file);
  return handle != INVALID_HANDLE_VALUE && IdentityOfHandle(handle, identity);
}

namespace {

// A C stream over an open handle; the handle is closed when that fails.
FILE* StreamFromHandle(HANDLE handle, int access, const char* mode) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), access | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  FILE* file = _fdopen(fd, mode);
  if (!file) _close(fd);
  return file;
}

}  // namespace

FILE* OpenFile(const std::string& path, const char* mode) {
  if (mode[0] == 'w') return OpenPlainFileForWriting(path);
  if (mode[0] != 'r') return std::fopen(path.c_str(), mode);
  // Only regular files are data. Without FILE_FLAG_BACKUP_SEMANTICS a
  // directory does not open at all; devices and pipes are turned away below.
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(handle);
    return nullptr;
  }
  return StreamFromHandle(handle, _O_RDONLY, mode);
}

FILE* OpenFileIn(const Directory& directory, const std::string& name, FileState& state) {
  FILE* file = OpenFile(directory.prefix + name, "rb");
  if (file && !StateOfOpenHandle(HandleOfStream(file), state)) state = FileState();
  return file;
}

// The share modes of the opens do this work here.
bool HoldForReading(FILE*) { return true; }

FILE* OpenUnemptied(const std::string& path, OpenedFacts& facts) {
  // Not through a link or junction: an open would reach, or make, its target.
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return nullptr;
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  // A device such as NUL may not open for reading.
  const bool writeOnly = handle == INVALID_HANDLE_VALUE;
  if (writeOnly)
    handle = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  const DWORD type = GetFileType(handle);
  BY_HANDLE_FILE_INFORMATION info;
  facts.device = type == FILE_TYPE_CHAR;
  facts.plain = type == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) && info.nNumberOfLinks == 1 &&
                (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  return StreamFromHandle(handle, writeOnly ? _O_WRONLY : _O_RDWR, writeOnly ? "wb" : "w+b");
}

// From the start: a read by position may have moved the handle's pointer.
bool EmptyOpenFile(FILE* file) {
  HANDLE handle = HandleOfStream(file);
  return SetFilePointer(handle, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER && SetEndOfFile(handle);
}

bool FactsOfName(const std::string& path, NameFacts& facts) {
  HANDLE handle = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(handle, &info) != 0;
  if (ok) {
    facts.isLink = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    facts.regular = GetFileType(handle) == FILE_TYPE_DISK && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    facts.names = info.nNumberOfLinks;
    facts.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    IdentityFromInformation(info, facts.identity);
  }
  CloseHandle(handle);
  return ok;
}

bool SeekFile(FILE* file, uint64_t position) {
  return _fseeki64(file, static_cast<__int64>(position), SEEK_SET) == 0;
}

bool SeekFileEnd(FILE* file) { return _fseeki64(file, 0, SEEK_END) == 0; }

int64_t ReadFileSome(FILE* file, void* data, size_t size) {
  const size_t got = std::fread(data, 1, size, file);
  return got != size && std::ferror(file) ? -1 : static_cast<int64_t>(got);
}

int64_t OpenFileSize(FILE* file) {
  HANDLE handle = HandleOfStream(file);
  if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK) return -1;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle, &size)) return -1;
  return static_cast<int64_t>(size.QuadPart);
}

bool RemoveFile(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

// Telling it would take an open of the file, which is what it would save.

// Windows has no file size limit that ends a process; a write beyond what
// the disk holds already fails as an error.
void ReportWriteLimitsAsErrors() {}

namespace {

// The console control handler runs on a thread of its own. The lock keeps it
// from removing a file while the replacement is moving it: it waits until the
// step is over, removes what is still registered and lets the process end.
CRITICAL_SECTION CleanupLock;
bool CleanupReady = false;
std::string CleanupPaths[MaxHeldReplacements + 1];

BOOL WINAPI RemoveOnControlEvent(DWORD) {
  EnterCriticalSection(&CleanupLock);
  for (const std::string& path : CleanupPaths)
    if (!path.empty()) DeleteFileA(path.c_str());
  // The lock stays taken: nothing new is made while the process ends.
  return FALSE;
}

struct CleanupGuard {
  CleanupGuard() {
    InstallCleanup();
    EnterCriticalSection(&CleanupLock);
  }
  ~CleanupGuard() { LeaveCriticalSection(&CleanupLock); }
};

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string PathIn(const Directory& directory, const std::string& name) { return directory.prefix + name; }

HANDLE Handle(const FileHandle& file) { return reinterpret_cast<HANDLE>(file.value); }
FileHandle FromHandle(HANDLE handle) { return FileHandle{reinterpret_cast<intptr_t>(handle)}; }

// The final path that GetFinalPathNameByHandleA gives in its "\\?\" form,
// back in the form that the ANSI functions take below MAX_PATH.
std::string PlainPath(std::string path) {
  if (path.compare(0, 8, "\\\\?\\UNC\\") == 0) return "\\\\" + path.substr(8);
  if (path.compare(0, 4, "\\\\?\\") == 0) return path.substr(4);
  return path;
}

// The file that path names, links and junctions followed, as a full path.
bool ResolveTarget(const std::string& path, HANDLE handle, std::string& resolved) {
  char buffer[MAX_PATH * 2];
  DWORD length = GetFinalPathNameByHandleA(handle, buffer, sizeof buffer, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length > 0 && length < sizeof buffer) {
    resolved = PlainPath(std::string(buffer, length));
    return true;
  }
  // Where the final name is not to be had, the full path of the name as
  // given, unless that is a link: replacing it would put a file in its place.
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
  length = GetFullPathNameA(path.c_str(), sizeof buffer, buffer, nullptr);
  if (length == 0 || length >= sizeof buffer) return false;
  resolved.assign(buffer, length);
  return true;
}

// The attributes that SetFileAttributesA can give a file.
constexpr DWORD SettableAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                     FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM |
                                     FILE_ATTRIBUTE_TEMPORARY;

bool SetAttributes(const std::string& path, DWORD attributes) {
  attributes &= SettableAttributes;
  return SetFileAttributesA(path.c_str(), attributes ? attributes : FILE_ATTRIBUTE_NORMAL) != 0;
}

// A read-only target can't be replaced or written: the flag is taken off for
// the step and put back after it, with the rest of its attributes.
struct WritableForAStep {
  std::string path;
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  bool cleared = false;
  explicit WritableForAStep(const std::string& target) : path(target) {
    attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
      cleared = SetAttributes(path, attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  }
  bool Usable() const {
    return attributes != INVALID_FILE_ATTRIBUTES && ((attributes & FILE_ATTRIBUTE_READONLY) == 0 || cleared);
  }
  // The new contents, or the old ones after a failure, keep the target's attributes.
  ~WritableForAStep() {
    if (attributes != INVALID_FILE_ATTRIBUTES) SetAttributes(path, attributes);
  }
};

bool ReadOrWriteAt(const FileHandle& file, uint64_t at, void* data, DWORD size, DWORD& done, bool write) {
  OVERLAPPED where = {};
  where.Offset = static_cast<DWORD>(at);
  where.OffsetHigh = static_cast<DWORD>(at >> 32);
  done = 0;
  BOOL ok = write ? WriteFile(Handle(file), data, size, &done, &where) : ReadFile(Handle(file), data, size, &done, &where);
  return ok || (!write && GetLastError() == ERROR_HANDLE_EOF);
}

}  // namespace

void InstallCleanup() {
  if (CleanupReady) return;
  InitializeCriticalSection(&CleanupLock);
  SetConsoleCtrlHandler(RemoveOnControlEvent, TRUE);
  CleanupReady = true;
}

int ClaimCleanupSlot(const Directory& directory, const std::string& name, int first, int last) {
  CleanupGuard guard;
  for (int slot = first; slot < last; ++slot) {
    if (!CleanupPaths[slot].empty()) continue;
    CleanupPaths[slot] = PathIn(directory, name);
    return slot;
  }
  return -1;
}

void ReleaseCleanupSlot(int& slot) {
  if (slot >= 0) {
    CleanupGuard guard;
    CleanupPaths[slot].clear();
  }
  slot = -1;
}

// The control handler takes the cleanup's lock: while it is held here, an
// interrupt waits for the step to end.
InterruptsHeld::InterruptsHeld() {
  InstallCleanup();
  EnterCriticalSection(&CleanupLock);
}

InterruptsHeld::~InterruptsHeld() { LeaveCriticalSection(&CleanupLock); }

void CloseFileHandle(FileHandle& file) {
  if (IsOpen(file)) CloseHandle(Handle(file));
  file.value = -1;
}

FileHandle HandleOf(FILE* file) { return FileHandle{_get_osfhandle(_fileno(file))}; }

bool FindTarget(const Directory& directory, const std::string& name, FILE*, Directory& targetDirectory,
                std::string& targetName, TargetInfo& info) {
  const std::string path = PathIn(directory, name);
  HANDLE target = OpenForAttributes(path);
  if (target == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION details;
  std::string resolved;
  bool ok = GetFileInformationByHandle(target, &details) && StateOfOpenHandle(target, info.state) &&
            ResolveTarget(path, target, resolved);
  info.regular = ok && (details.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && GetFileType(target) == FILE_TYPE_DISK;
  info.otherNames = ok && details.nNumberOfLinks > 1;
  CloseHandle(target);
  if (!ok) return false;
  size_t slash = resolved.size();
  while (slash > 0 && !IsSeparator(resolved[slash - 1])) --slash;
  targetDirectory.prefix = resolved.substr(0, slash);
  targetDirectory.open = true;
  targetName = resolved.substr(slash);
  return !targetName.empty();
}

uint64_t RandomSeed() { return (uint64_t{GetCurrentProcessId()} << 32) ^ GetTickCount64(); }

// Held by sharing it for no writer: another converter's open for writing
// fails while this run has it open. Shared for deletion, so that the control
// handler can remove it while it is open.
Creation CreateOwnFile(const Directory& directory, std::string& name, FileHandle& file) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = std::string(NewPrefix) + RandomSuffix();
    HANDLE handle = CreateFileA(PathIn(directory, candidate).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      name = candidate;
      file = FromHandle(handle);
      return Creation::Created;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
    return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT ? Creation::NoNewFileHere : Creation::Failed;
  }
  return Creation::Failed;
}

// A new file has the attributes of a new file; the target's are put back
// where it is written over, and ReplaceFileA keeps them.
bool GiveOwnerAndMode(const FileHandle&, const TargetInfo&, bool& ownerGiven) {
  ownerGiven = true;
  return true;
}

FILE* StreamOver(FileHandle& file) {
  FILE* stream = StreamFromHandle(Handle(file), _O_RDWR, "w+b");
  file.value = -1;
  return stream;
}

// Opened for reading and shared for no writer, so that a file that a running
// converter has open for writing fails to open; a link or junction is
// opened as itself, and refused.
bool TakeLeftover(const Directory& directory, const std::string& name, FileHandle& file, LeftoverFacts& facts) {
  HANDLE handle = CreateFileA(PathIn(directory, name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info) || GetFileType(handle) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    CloseHandle(handle);
    return false;
  }
  facts.names = info.nNumberOfLinks;
  facts.ownerKnown = false;
  file = FromHandle(handle);
  return true;
}

// Owners are not looked at on Windows (see docs/safety.md).
uint32_t EffectiveUser() { return 0; }
bool OwnerOfHandle(const FileHandle&, uint32_t&) { return false; }
bool OwnerOfDirectory(const Directory&, uint32_t&) { return false; }

bool OpenForOverwrite(const Directory& directory, const std::string& name, FileHandle& file, FileState& state,
                      bool& busy) {
  busy = false;
  const std::string path = PathIn(directory, name);
  HANDLE handle;
  {
    // Opened for writing even when read-only: the open keeps its access.
    WritableForAStep writable(path);
    if (!writable.Usable()) return false;
    handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    busy = handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
  }
  if (handle == INVALID_HANDLE_VALUE) return false;
  if (!StateOfOpenHandle(handle, state)) {
    CloseHandle(handle);
    return false;
  }
  file = FromHandle(handle);
  return true;
}

bool StateOfName(const Directory& directory, const std::string& name, FileState& state) {
  HANDLE handle = CreateFileA(PathIn(directory, name).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = GetFileInformationByHandle(handle, &info) &&
            (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
            StateOfOpenHandle(handle, state);
  CloseHandle(handle);
  return ok;
}

bool StateOfHandle(const FileHandle& file, FileState& state) { return StateOfOpenHandle(Handle(file), state); }

bool RemoveName(const Directory& directory, const std::string& name) {
  return DeleteFileA(PathIn(directory, name).c_str()) != 0;
}

bool RenameName(const Directory& from, const std::string& fromName, const Directory& to, const std::string& toName) {
  return MoveFileExA(PathIn(from, fromName).c_str(), PathIn(to, toName).c_str(), MOVEFILE_WRITE_THROUGH) != 0;
}

// Windows has no exchange of two names: the engine checks the target's
// state just before ReplaceName.
MoveResult ExchangeNames(const Directory&, const std::string&, const Directory&, const std::string&) {
  return MoveResult::Unsupported;
}

// ReplaceFileA with no backup name: the old file never moves to a name of
// its own on the way, so a stop leaves it under its name or gone with the
// replacement, never under a name that no run would look at.
bool ReplaceName(const Directory& newDirectory, const std::string& newName, const Directory& targetDirectory,
                 const std::string& targetName) {
  const std::string fresh = PathIn(newDirectory, newName), target = PathIn(targetDirectory, targetName);
  WritableForAStep writable(target);
  if (!writable.Usable()) return false;
  if (ReplaceFileA(target.c_str(), fresh.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
    return true;
  // Where ReplaceFileA can't serve (a file system without its support), a
  // plain rename over the target can. It never copies: without
  // MOVEFILE_COPY_ALLOWED it fails across volumes.
  const DWORD error = GetLastError();
  if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT || error == ERROR_UNABLE_TO_REMOVE_REPLACED) return false;
  return MoveFileExA(fresh.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool TakeWriteLease(const FileHandle&) { return false; }
bool WriteLeaseHolds(const FileHandle&) { return false; }
void GiveUpWriteLease(const FileHandle&) {}

// %LOCALAPPDATA%\ZorConverter\, made where missing and asked to; not a link
// or junction.
bool OpenStateDirectory(Directory& directory, bool create) {
  directory = Directory();
  char base[MAX_PATH];
  const DWORD length = GetEnvironmentVariableA("LOCALAPPDATA", base, sizeof base);
  if (length == 0 || length >= sizeof base) return false;
  const std::string path = std::string(base) + "\\ZorConverter";
  if (create) CreateDirectoryA(path.c_str(), nullptr);
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return false;
  directory.prefix = path + "\\";
  directory.open = true;
  return true;
}

bool ReadAt(const FileHandle& file, uint64_t at, void* data, size_t size, size_t& got) {
  DWORD done = 0;
  const bool ok = ReadOrWriteAt(file, at, data, static_cast<DWORD>(size), done, false);
  got = done;
  return ok;
}

bool WriteAt(const FileHandle& file, uint64_t at, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    DWORD done = 0;
    if (!ReadOrWriteAt(file, at, const_cast<char*>(bytes), static_cast<DWORD>(size), done, true) || done == 0)
      return false;
    bytes += done;
    size -= done;
    at += done;
  }
  return true;
}

bool SetLength(const FileHandle& file, uint64_t length) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(length);
  return SetFilePointerEx(Handle(file), at, nullptr, FILE_BEGIN) && SetEndOfFile(Handle(file));
}

bool LengthOf(const FileHandle& file, uint64_t& length) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(Handle(file), &size)) return false;
  length = static_cast<uint64_t>(size.QuadPart);
  return true;
}

bool SyncHandle(const FileHandle& file) { return FlushFileBuffers(Handle(file)) != 0; }

// MoveFileExA and ReplaceFileA write the directory through themselves.
bool SyncDirectory(const Directory&) { return true; }

void StartWriteBack(const FileHandle&) {}

bool WaitForData(const FileHandle& file) { return SyncHandle(file); }

bool FlushFileSystems(const FileHandle*, const uint64_t*, size_t) { return true; }

FileHandle HandleOfDirectory(const Directory&) { return FileHandle(); }

uint64_t DeviceOf(const FileState& state) { return state.identity.device; }

// A 32-bit process has too little address space to map its larger sources:
// they are read.
bool MapForReading(FILE*, uint64_t, uint64_t, FileMapping& mapping) {
  mapping = FileMapping();
  return false;
}

bool MappingCutShort(const FileMapping&) { return false; }

void Unmap(FileMapping& mapping) { mapping = FileMapping(); }

void CloseLater(FILE* file) { std::fclose(file); }

void WaitForClosing() {}

void ForgetCacheLater(FILE*, uint64_t) {}

void PrefaultLater(void*, uint64_t) {}
