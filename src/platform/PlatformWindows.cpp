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
bool StateOfHandle(HANDLE handle, FileState& state) {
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

bool StateOfPath(const std::string& path, FileState& state) {
  HANDLE handle = OpenForAttributes(path);
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool ok = StateOfHandle(handle, state);
  CloseHandle(handle);
  return ok;
}

}  // namespace

bool OpenDirectory(const std::string& prefix, Directory& directory) {
  DWORD attributes = GetFileAttributesA(prefix.empty() ? "." : prefix.c_str());
  directory.open = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  directory.prefix = directory.open ? prefix : std::string();
  return directory.open;
}

bool OpenSubdirectory(const Directory& parent, const std::string& name, Directory& directory) {
  return OpenDirectory(parent.prefix + name + "/", directory);
}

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

// For writing: the open empties the file, and through a link or a second name
// that would be another file's contents. So a disk file opens only when it is
// new, or a file of one name reached directly; a device (NUL) opens as it is.
// With keepVersion2, a file that holds version-2 data (the user's) doesn't
// open either: it is read before it is emptied.
FILE* OpenForWriting(const std::string& path, const char* mode, bool keepVersion2 = false) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return nullptr;
  const DWORD access = keepVersion2 ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE;
  HANDLE handle = CreateFileA(path.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
  // A device such as NUL may not open for reading.
  if (handle == INVALID_HANDLE_VALUE) return keepVersion2 ? OpenForWriting(path, mode) : nullptr;
  bool usable = false;
  DWORD type = GetFileType(handle);
  if (type == FILE_TYPE_CHAR) {
    usable = true;
  } else if (type == FILE_TYPE_DISK) {
    BY_HANDLE_FILE_INFORMATION info;
    unsigned char head[4] = {0, 0, 0, 0};
    DWORD got = 0;
    usable = GetFileInformationByHandle(handle, &info) && info.nNumberOfLinks == 1 &&
             (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
             (!keepVersion2 ||
              (ReadFile(handle, head, sizeof head, &got, nullptr) &&
               !(got == 4 && head[0] == 2 && head[1] == 0 && head[2] == 0 && head[3] == 0) &&
               SetFilePointer(handle, 0, nullptr, FILE_BEGIN) == 0)) &&
             SetEndOfFile(handle);
  }
  if (!usable) {
    CloseHandle(handle);
    return nullptr;
  }
  return StreamFromHandle(handle, _O_WRONLY, mode);
}

}  // namespace

FILE* OpenFile(const std::string& path, const char* mode) {
  if (mode[0] == 'w') return OpenForWriting(path, mode);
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
  if (file && !StateOfHandle(HandleOfStream(file), state)) state = FileState();
  return file;
}

// The share modes of the opens do this work here.
bool HoldForReading(FILE*) { return true; }

FILE* OpenTemporaryFile(const char* name) { return OpenForWriting(name, "wb", true); }

bool RemoveTemporaryFile(const char* name, const FileIdentity& identity) {
  HANDLE handle = OpenForAttributes(name);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  FileIdentity found;
  bool own = GetFileInformationByHandle(handle, &info) && info.nNumberOfLinks == 1 && info.nFileSizeHigh == 0 &&
             info.nFileSizeLow == 0 && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  IdentityFromInformation(info, found);
  CloseHandle(handle);
  return own && found == identity && DeleteFileA(name) != 0;
}

bool SeekFile(FILE* file, uint64_t position) {
  return _fseeki64(file, static_cast<__int64>(position), SEEK_SET) == 0;
}

bool SeekFileEnd(FILE* file) { return _fseeki64(file, 0, SEEK_END) == 0; }

int64_t OpenFileSize(FILE* file) {
  HANDLE handle = HandleOfStream(file);
  if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK) return -1;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle, &size)) return -1;
  return static_cast<int64_t>(size.QuadPart);
}

bool RemoveFile(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

// Telling it would take an open of the file, which is what it would save.
bool IsEmptyFileOfOneName(const std::string&, const FileIdentity&) { return false; }

// Windows has no file size limit that ends a process; a write beyond what
// the disk holds already fails as an error.
void ReportWriteLimitsAsErrors() {}

namespace {

// The console control handler runs on a thread of its own. The lock keeps it
// from removing a file while the replacement is moving it: it waits until the
// step is over, removes what is still registered and lets the process end.
CRITICAL_SECTION CleanupLock;
bool CleanupReady = false;
std::string CleanupPaths[2];

BOOL WINAPI RemoveOnControlEvent(DWORD) {
  EnterCriticalSection(&CleanupLock);
  for (const std::string& path : CleanupPaths)
    if (!path.empty()) DeleteFileA(path.c_str());
  // The lock stays taken: nothing new is made while the process ends.
  return FALSE;
}

void EnsureCleanupHandler() {
  if (CleanupReady) return;
  InitializeCriticalSection(&CleanupLock);
  SetConsoleCtrlHandler(RemoveOnControlEvent, TRUE);
  CleanupReady = true;
}

struct CleanupGuard {
  CleanupGuard() {
    EnsureCleanupHandler();
    EnterCriticalSection(&CleanupLock);
  }
  ~CleanupGuard() { LeaveCriticalSection(&CleanupLock); }
};

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  // "C:\" keeps its separator; "C:\dir" loses it.
  if (slash == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, slash);
}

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

// A name beside the target that no other file has, that never matches "*.zor".
// The file is created exclusively, shareable for deletion so that the control
// handler can remove it while it is open.
HANDLE CreateSibling(const std::string& directory, const char* kind, std::string& path) {
  static unsigned counter = 0;
  std::string base = directory;
  if (!base.empty() && !IsSeparator(base.back())) base += '\\';
  base += ".ZorConverter-";
  base += kind;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, "-%lu-%lu-%u", static_cast<unsigned long>(GetCurrentProcessId()),
                  static_cast<unsigned long>(GetTickCount()), counter++);
    std::string candidate = base + suffix;
    HANDLE handle = CreateFileA(candidate.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      path = candidate;
      return handle;
    }
    DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return INVALID_HANDLE_VALUE;
  }
  return INVALID_HANDLE_VALUE;
}

// A name beside the target that no file has, for ReplaceFileA's backup.
std::string UnusedSiblingName(const std::string& directory, const char* kind) {
  std::string path;
  HANDLE handle = CreateSibling(directory, kind, path);
  if (handle == INVALID_HANDLE_VALUE) return std::string();
  CloseHandle(handle);
  DeleteFileA(path.c_str());
  return path;
}

bool WriteAll(HANDLE handle, const char* data, DWORD size) {
  while (size > 0) {
    DWORD wrote = 0;
    if (!WriteFile(handle, data, size, &wrote, nullptr) || wrote == 0) return false;
    data += wrote;
    size -= wrote;
  }
  return true;
}

// Copies everything readable from one handle to the other at their current positions.
bool CopyHandle(HANDLE from, HANDLE to) {
  static char chunk[1 << 20];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(from, chunk, sizeof chunk, &got, nullptr)) return false;
    if (got == 0) return true;
    if (!WriteAll(to, chunk, got)) return false;
  }
}

HANDLE OpenForReading(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

bool CopyPathToHandle(const std::string& fromPath, HANDLE to) {
  HANDLE from = OpenForReading(fromPath);
  if (from == INVALID_HANDLE_VALUE) return false;
  bool ok = CopyHandle(from, to);
  CloseHandle(from);
  return ok;
}

bool Rewind(HANDLE handle, int64_t position) {
  LARGE_INTEGER at;
  at.QuadPart = position;
  return SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) != 0;
}

// The attributes that SetFileAttributesA can give a file.
constexpr DWORD SettableAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                     FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM |
                                     FILE_ATTRIBUTE_TEMPORARY;

bool SetAttributes(const std::string& path, DWORD attributes) {
  attributes &= SettableAttributes;
  return SetFileAttributesA(path.c_str(), attributes ? attributes : FILE_ATTRIBUTE_NORMAL) != 0;
}

void Forget(Replacement& replacement) {
  CleanupGuard guard;
  replacement.newPath.clear();
  replacement.backupPath.clear();
  CleanupPaths[0].clear();
  CleanupPaths[1].clear();
}

// The target's attributes at the time of the replacement, which its new
// contents keep. A read-only target can't be replaced or written, so the
// flag is taken off for the replacement and put back after it.
struct TargetAttributes {
  DWORD attributes = 0;
  bool cleared = false;
};

bool MakeWritable(const std::string& path, TargetAttributes& kept) {
  kept.attributes = GetFileAttributesA(path.c_str());
  if (kept.attributes == INVALID_FILE_ATTRIBUTES) return false;
  if ((kept.attributes & FILE_ATTRIBUTE_READONLY) == 0) return true;
  if (!SetAttributes(path, kept.attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) return false;
  kept.cleared = true;
  return true;
}

// Puts the new contents in the target's place by renaming them over it. The
// old file goes to backupPath on the way, so that it is never lost when the
// second rename fails; it is left there only when it can't go back.
bool RenameOver(Replacement& replacement) {
  const char* target = replacement.targetPath.c_str();
  const char* fresh = replacement.newPath.c_str();
  const char* backup = replacement.backupPath.empty() ? nullptr : replacement.backupPath.c_str();
  if (ReplaceFileA(target, fresh, backup, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
    if (backup) DeleteFileA(backup);
    return true;
  }
  DWORD error = GetLastError();
  if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 && backup) {
    // The old file is under the backup name and the new one under its own:
    // finish the move, or else put the old file back.
    if (MoveFileExA(fresh, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      DeleteFileA(backup);
      return true;
    }
    // The backup stays where the old file can't go back.
    if (!MoveFileExA(backup, target, MOVEFILE_WRITE_THROUGH)) replacement.backupPath.clear();
    return false;
  }
  // Otherwise both files keep their names; where ReplaceFileA can't serve
  // (a file system without its support), a plain rename over the target can.
  // It never copies: without MOVEFILE_COPY_ALLOWED it fails across volumes.
  return MoveFileExA(fresh, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// Writes the new contents over the target itself. The version word is
// cleared first and written last, so a target that a crash leaves half
// overwritten reads as no known version: a later run skips it instead of
// converting the mixture.
bool OverwriteTarget(HANDLE target, HANDLE fresh) {
  const char cleared[4] = {0, 0, 0, 0};
  char head[4] = {0, 0, 0, 0};
  DWORD headSize = 0;
  LARGE_INTEGER newSize;
  return ReadFile(fresh, head, sizeof head, &headSize, nullptr) && headSize == 4 && GetFileSizeEx(fresh, &newSize) &&
         WriteAll(target, cleared, 4) && FlushFileBuffers(target) && CopyHandle(fresh, target) &&
         Rewind(target, newSize.QuadPart) && SetEndOfFile(target) && FlushFileBuffers(target) && Rewind(target, 0) &&
         WriteAll(target, head, 4) && FlushFileBuffers(target);
}

bool RestoreFromBackup(const Replacement& replacement) {
  HANDLE target = CreateFileA(replacement.targetPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (target == INVALID_HANDLE_VALUE) return false;
  bool ok = CopyPathToHandle(replacement.backupPath, target) && FlushFileBuffers(target);
  if (!CloseHandle(target)) ok = false;
  return ok;
}

}  // namespace

FILE* BeginReplacement(const Directory& directory, const std::string& name, const FileState& source, FILE*,
                       Replacement& replacement) {
  FILE* file = BeginReplacement(directory.prefix + name, replacement);
  replacement.source = source;
  return file;
}

FILE* OpenNewContents(const Replacement& replacement) { return OpenFile(replacement.newPath, "rb"); }

FILE* BeginReplacement(const std::string& targetPath, Replacement& replacement) {
  replacement = Replacement();
  EnsureCleanupHandler();
  HANDLE target = OpenForAttributes(targetPath);
  if (target == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = GetFileInformationByHandle(target, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
            GetFileType(target) == FILE_TYPE_DISK && ResolveTarget(targetPath, target, replacement.targetPath);
  CloseHandle(target);
  if (!ok) return nullptr;
  // Other hard links must see the new contents too: the target is overwritten in place.
  if (info.nNumberOfLinks > 1) replacement.overwriteInPlace = true;

  HANDLE fresh;
  {
    CleanupGuard guard;
    fresh = CreateSibling(DirectoryOf(replacement.targetPath), "new", replacement.newPath);
    if (fresh == INVALID_HANDLE_VALUE) return nullptr;
    CleanupPaths[0] = replacement.newPath;
  }
  FILE* file = StreamFromHandle(fresh, _O_RDWR, "wb");
  if (!file) DiscardReplacement(replacement);
  return file;
}

bool FinishReplacement(Replacement& replacement, FILE* file) {
  bool ok = std::fflush(file) == 0 && !std::ferror(file) && FlushFileBuffers(HandleOfStream(file));
  if (std::fclose(file) != 0) ok = false;
  if (!ok) DiscardReplacement(replacement);
  replacement.synced = ok;
  return ok;
}

// The contents went to disk as the stream was finished.
bool SyncReplacement(Replacement& replacement) { return replacement.synced; }

size_t SyncReplacements(Replacement* const* replacements, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (!SyncReplacement(*replacements[i])) return i;
  return count;
}

// MoveFileExA and ReplaceFileA write the directory through themselves.
void SyncTargetDirectories(const Replacement* const*, size_t) {}

CommitStatus CommitReplacementChecked(Replacement& replacement, bool) {
  // One step under the lock: an interrupt waits for it and then finds
  // nothing half done.
  CleanupGuard guard;
  // Only over the file that was read, so that a newer one that came since stays.
  FileState now;
  if (replacement.source.known &&
      !(StateOfPath(replacement.targetPath, now) && SameState(now, replacement.source))) {
    DiscardReplacement(replacement);
    return CommitStatus::SourceChanged;
  }
  std::string directory = DirectoryOf(replacement.targetPath);
  TargetAttributes kept;
  if (!MakeWritable(replacement.targetPath, kept)) {
    DiscardReplacement(replacement);
    return CommitStatus::Failed;
  }

  bool ok;
  if (!replacement.overwriteInPlace) {
    replacement.backupPath = UnusedSiblingName(directory, "old");
    ok = !replacement.backupPath.empty() && RenameOver(replacement);
    if (ok) replacement.newPath.clear();
  } else {
    // A complete copy of the old contents stays beside the target until the
    // new ones are on disk. Both files are opened before the copy is made, so
    // a target that can't be written leaves nothing behind.
    HANDLE target = CreateFileA(replacement.targetPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE fresh = target != INVALID_HANDLE_VALUE ? OpenForReading(replacement.newPath) : INVALID_HANDLE_VALUE;
    HANDLE backup =
        fresh != INVALID_HANDLE_VALUE ? CreateSibling(directory, "old", replacement.backupPath) : INVALID_HANDLE_VALUE;
    ok = backup != INVALID_HANDLE_VALUE;
    if (ok) {
      CleanupPaths[1] = replacement.backupPath;
      ok = CopyPathToHandle(replacement.targetPath, backup) && FlushFileBuffers(backup);
      if (!CloseHandle(backup)) ok = false;
      if (ok && !OverwriteTarget(target, fresh)) {
        // The target may be partly overwritten: put the old contents back,
        // and keep the backup, the one complete copy, unless that worked.
        CloseHandle(target);
        target = INVALID_HANDLE_VALUE;
        if (!RestoreFromBackup(replacement)) replacement.backupPath.clear();
        ok = false;
      }
    }
    if (fresh != INVALID_HANDLE_VALUE) CloseHandle(fresh);
    if (target != INVALID_HANDLE_VALUE && !CloseHandle(target)) ok = false;
  }

  // The new contents, or the old ones after a failure, keep the target's attributes.
  if (ok || kept.cleared) SetAttributes(replacement.targetPath, kept.attributes);
  DiscardReplacement(replacement);
  return ok ? CommitStatus::Committed : CommitStatus::Failed;
}

void DiscardReplacement(Replacement& replacement) {
  if (!replacement.newPath.empty()) DeleteFileA(replacement.newPath.c_str());
  if (!replacement.backupPath.empty()) DeleteFileA(replacement.backupPath.c_str());
  Forget(replacement);
}

namespace {

bool StartsWith(const std::string& text, const char* start) { return text.compare(0, std::strlen(start), start) == 0; }

}  // namespace

// New files of a stopped run: a running converter keeps its own open without
// sharing them for writing, so one that opens without sharing is nobody's.
// A copy of old contents (".ZorConverter-old-") is left where it is: this
// platform's copies don't say which file they belong to.
void RecoverDirectory(const Directory& directory, const std::vector<DirectoryEntry>& entries) {
  for (const DirectoryEntry& entry : entries) {
    if (!StartsWith(entry.name, ".ZorConverter-new-") || entry.isDirectory) continue;
    const std::string path = directory.prefix + entry.name;
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
}

void SetWorkingDirectory(const Directory&) {}

void CloseLater(FILE* file) { std::fclose(file); }

void WaitForClosing() {}
