// The replacement engine's primitives on Windows: own files held by their
// share modes, leftovers opened as themselves (never through a link),
// ReplaceFileA with no backup name, positioned reads and writes.
// rand_s, the system's random source, is declared only when asked for.
#define _CRT_RAND_S
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/OwnMarks.h"
#include "platform/windows/Internal.h"

using namespace windows;

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }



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
  DWORD length = SystemCalls.getFinalPathNameByHandleA(handle, buffer, sizeof buffer,
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length > 0 && length < sizeof buffer) {
    resolved = PlainPath(std::string(buffer, length));
    return true;
  }
  // Where the final name is not to be had, the full path of the name as
  // given, unless that is a link: replacing it would put a file in its place.
  DWORD attributes = SystemCalls.getFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
  length = SystemCalls.getFullPathNameA(path.c_str(), sizeof buffer, buffer, nullptr);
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
  return SystemCalls.setFileAttributesA(path.c_str(), attributes ? attributes : FILE_ATTRIBUTE_NORMAL) != 0;
}

// A read-only target can't be replaced or written: the flag is taken off for
// the step and put back after it, with the rest of its attributes.
struct WritableForAStep {
  std::string path;
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  bool cleared = false;
  bool putBack = true;  // set again even where nothing was cleared: a new file takes the name
  explicit WritableForAStep(const std::string& target, bool replaced = true) : path(target), putBack(replaced) {
    attributes = SystemCalls.getFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
      cleared = SetAttributes(path, attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  }
  bool Usable() const {
    return attributes != INVALID_FILE_ATTRIBUTES && ((attributes & FILE_ATTRIBUTE_READONLY) == 0 || cleared);
  }
  // The new contents, or the old ones after a failure, keep the target's attributes.
  // A file written in place keeps its own: setting them anew would change
  // its change time, and the engine would take it for another program's edit.
  ~WritableForAStep() {
    if (attributes != INVALID_FILE_ATTRIBUTES && (putBack || cleared)) SetAttributes(path, attributes);
  }
};

bool ReadOrWriteAt(const FileHandle& file, uint64_t at, void* data, DWORD size, DWORD& done, bool write) {
  OVERLAPPED where = {};
  where.Offset = static_cast<DWORD>(at);
  where.OffsetHigh = static_cast<DWORD>(at >> 32);
  done = 0;
  BOOL ok = write ? SystemCalls.writeFile(Handle(file), data, size, &done, &where)
                  : SystemCalls.readFile(Handle(file), data, size, &done, &where);
  return ok || (!write && GetLastError() == ERROR_HANDLE_EOF);
}

}  // namespace

void CloseFileHandle(FileHandle& file) {
  if (IsOpen(file)) SystemCalls.closeHandle(Handle(file));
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
  bool ok = SystemCalls.getFileInformationByHandle(target, &details) && StateOfOpenHandle(target, info.state) &&
            ResolveTarget(path, target, resolved);
  info.regular = ok && (details.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                 SystemCalls.getFileType(target) == FILE_TYPE_DISK;
  info.otherNames = ok && details.nNumberOfLinks > 1;
  SystemCalls.closeHandle(target);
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
    const std::string candidate = NewOwnName(directory);
    HANDLE handle = SystemCalls.createFileA(PathIn(directory, candidate).c_str(), GENERIC_READ | GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                            FILE_ATTRIBUTE_NORMAL, nullptr);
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
  HANDLE handle = SystemCalls.createFileA(PathIn(directory, name).c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    facts.held = GetLastError() == ERROR_SHARING_VIOLATION;
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!SystemCalls.getFileInformationByHandle(handle, &info) || SystemCalls.getFileType(handle) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    SystemCalls.closeHandle(handle);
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
    WritableForAStep writable(path, false);
    if (!writable.Usable()) return false;
    handle = SystemCalls.createFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    busy = handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
  }
  if (handle == INVALID_HANDLE_VALUE) return false;
  if (!StateOfOpenHandle(handle, state)) {
    SystemCalls.closeHandle(handle);
    return false;
  }
  file = FromHandle(handle);
  return true;
}

// The access lists are not read (FileSystem.h): only what can't be had at all is told.
Creation ProbeCreateOwnFile(const Directory& directory) {
  return directory.open ? Creation::Created : Creation::Failed;
}

bool ProbeOwnerGiven(const TargetInfo&) { return true; }

bool ProbeOpenForOverwrite(const Directory& directory, const std::string& name) {
  const DWORD attributes = SystemCalls.getFileAttributesA(PathIn(directory, name).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The overwrite's open keeps other writers out instead.
bool ProbeWriteLease(const Directory&, const std::string&) { return false; }

bool StateOfName(const Directory& directory, const std::string& name, FileState& state) {
  HANDLE handle = SystemCalls.createFileA(PathIn(directory, name).c_str(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                          nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = SystemCalls.getFileInformationByHandle(handle, &info) &&
            (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
            StateOfOpenHandle(handle, state);
  SystemCalls.closeHandle(handle);
  return ok;
}

bool StateOfHandle(const FileHandle& file, FileState& state) { return StateOfOpenHandle(Handle(file), state); }

bool RemoveName(const Directory& directory, const std::string& name) {
  return SystemCalls.deleteFileA(PathIn(directory, name).c_str()) != 0;
}

bool RenameName(const Directory& from, const std::string& fromName, const Directory& to, const std::string& toName) {
  return SystemCalls.moveFileExA(PathIn(from, fromName).c_str(), PathIn(to, toName).c_str(),
                                 MOVEFILE_WRITE_THROUGH) != 0;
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
  if (SystemCalls.replaceFileA(target.c_str(), fresh.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                               nullptr))
    return true;
  // Where ReplaceFileA can't serve (a file system without its support), a
  // plain rename over the target can. It never copies: without
  // MOVEFILE_COPY_ALLOWED it fails across volumes.
  const DWORD error = GetLastError();
  if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT || error == ERROR_UNABLE_TO_REMOVE_REPLACED) return false;
  return SystemCalls.moveFileExA(fresh.c_str(), target.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool TakeWriteLease(const FileHandle&) { return false; }
bool WriteLeaseHolds(const FileHandle&) { return false; }
void GiveUpWriteLease(const FileHandle&) {}

bool ReadHandleAt(const FileHandle& file, uint64_t at, void* data, size_t size, size_t& got) {
  DWORD done = 0;
  const bool ok = ReadOrWriteAt(file, at, data, static_cast<DWORD>(size), done, false);
  if (!ok) NoteFault("cannot read it");
  got = done;
  return ok;
}

bool WriteHandleAt(const FileHandle& file, uint64_t at, const void* data, size_t size) {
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
  return SystemCalls.setFilePointerEx(Handle(file), at, nullptr, FILE_BEGIN) && SystemCalls.setEndOfFile(Handle(file));
}

bool LengthOf(const FileHandle& file, uint64_t& length) {
  LARGE_INTEGER size;
  if (!SystemCalls.getFileSizeEx(Handle(file), &size)) return false;
  length = static_cast<uint64_t>(size.QuadPart);
  return true;
}

bool SyncHandle(const FileHandle& file) { return SystemCalls.flushFileBuffers(Handle(file)) != 0; }

// MoveFileExA and ReplaceFileA write the directory through themselves.
bool SyncDirectory(const Directory&) { return true; }

void StartWriteBack(const FileHandle&) {}

bool WaitForData(const FileHandle& file) { return SyncHandle(file); }

bool FlushFileSystems(const FileHandle*, const uint64_t*, size_t) { return true; }

FileHandle HandleOfDirectory(const Directory&) { return FileHandle(); }

uint64_t DeviceOf(const FileState& state) { return state.identity.device; }

// No life is told here. The creation time would be one on NTFS, but some
// systems that run this program give the time of the last change in its
// place, which would make every copy look stale once its file is written;
// NTFS's file index carries a sequence number that changes when the index
// is given to another file, which is what a life would prove.
bool LifeOfHandle(const FileHandle&, FileLife& life) {
  life = FileLife();
  return false;
}

namespace {

constexpr char KeyName[] = "key";

}  // namespace

bool ReadKeyIn(const Directory& directory, uint8_t key[KeyBytes]) {
  HANDLE handle = SystemCalls.createFileA(PathIn(directory, KeyName).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  DWORD got = 0;
  const bool ok = SystemCalls.getFileInformationByHandle(handle, &info) &&
                  (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
                  info.nFileSizeHigh == 0 && info.nFileSizeLow == KeyBytes &&
                  SystemCalls.readFile(handle, key, static_cast<DWORD>(KeyBytes), &got, nullptr) && got == KeyBytes;
  SystemCalls.closeHandle(handle);
  return ok;
}

bool KeyCanBeHadIn(const Directory& directory) {
  uint8_t key[KeyBytes];
  return ReadKeyIn(directory, key) ||
         SystemCalls.getFileAttributesA(PathIn(directory, KeyName).c_str()) == INVALID_FILE_ATTRIBUTES;
}

bool CreateKeyIn(const Directory& directory, const uint8_t key[KeyBytes]) {
  const std::string fresh = PathIn(directory, std::string(OwnPrefix) + "key-" + RandomSuffix());
  HANDLE handle = SystemCalls.createFileA(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                          nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  DWORD wrote = 0;
  const bool written = SystemCalls.writeFile(handle, key, static_cast<DWORD>(KeyBytes), &wrote, nullptr) &&
                       wrote == KeyBytes &&
                       SystemCalls.flushFileBuffers(handle);
  SystemCalls.closeHandle(handle);
  // Without MOVEFILE_REPLACE_EXISTING: a key that is there already stays.
  const bool moved = written && SystemCalls.moveFileExA(fresh.c_str(), PathIn(directory, KeyName).c_str(),
                                                        MOVEFILE_WRITE_THROUGH);
  if (!moved) SystemCalls.deleteFileA(fresh.c_str());
  return moved;
}

bool RandomBytes(void* data, size_t size) {
  uint8_t* bytes = static_cast<uint8_t*>(data);
  for (size_t at = 0; at < size; at += 4) {
    unsigned int value = 0;
    if (rand_s(&value) != 0) return false;
    for (size_t i = 0; i < 4 && at + i < size; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  return true;
}
