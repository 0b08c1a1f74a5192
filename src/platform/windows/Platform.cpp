// File services on Windows, through the ANSI functions of the Windows API:
// directories, files and their identities and states, the primitives under
// the temporary file's rules, and the user's state directory. The
// replacement's primitives, the cleanup on a console event and the mappings
// are in the Windows*.cpp files beside this one.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/windows/Internal.h"

namespace windows {

HANDLE OpenForAttributes(const std::string& path) {
  return SystemCalls.createFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

void IdentityFromInformation(const BY_HANDLE_FILE_INFORMATION& info, FileIdentity& identity) {
  identity.device = info.dwVolumeSerialNumber;
  identity.index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
}

static bool IdentityOfHandle(HANDLE handle, FileIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!SystemCalls.getFileInformationByHandle(handle, &info)) return false;
  IdentityFromInformation(info, identity);
  return true;
}

HANDLE HandleOfStream(FILE* file) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))); }

static int64_t Ticks(LARGE_INTEGER time) { return static_cast<int64_t>(time.QuadPart); }

bool StateOfOpenHandle(HANDLE handle, FileState& state) {
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO times;
  if (!SystemCalls.getFileInformationByHandle(handle, &info) ||
      !SystemCalls.getFileInformationByHandleEx(handle, FileBasicInfo, &times, sizeof times))
    return false;
  IdentityFromInformation(info, state.identity);
  state.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  state.modified = Ticks(times.LastWriteTime);
  state.changed = Ticks(times.ChangeTime);
  state.known = true;
  return true;
}

FILE* StreamFromHandle(HANDLE handle, int access, const char* mode) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), access | _O_BINARY);
  if (fd < 0) {
    SystemCalls.closeHandle(handle);
    return nullptr;
  }
  FILE* file = _fdopen(fd, mode);
  if (!file) _close(fd);
  return file;
}

}  // namespace windows

using namespace windows;

bool OpenDirectory(const std::string& prefix, Directory& directory) {
  DWORD attributes = SystemCalls.getFileAttributesA(prefix.empty() ? "." : prefix.c_str());
  directory.open = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (attributes == INVALID_FILE_ATTRIBUTES) NoteFault("cannot open the directory");
  if (attributes != INVALID_FILE_ATTRIBUTES && !directory.open) NoteFaultWithoutError("it is not a directory");
  directory.prefix = directory.open ? prefix : std::string();
  return directory.open;
}

OpenStatus OpenSubdirectory(const Directory& parent, const std::string& name, Directory& directory) {
  return OpenDirectory(parent.prefix + name + "/", directory) ? OpenStatus::Opened : OpenStatus::Unopenable;
}

// A directory here is a path, which takes no handle.
void RaiseHandleLimit() {}

int HeldReplacementsAllowed() { return MaxHeldReplacements; }

int MadeAheadAllowed() { return MaxMadeAhead; }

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
  HANDLE search = SystemCalls.findFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    // A drive's root directory may have no entry at all, not even "." and "..".
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return ListingStatus::Complete;
    NoteFault("cannot list the directory");
    return ListingStatus::Unreadable;
  }
  do {
    DirectoryEntry item;
    item.name = found.cFileName;
    // Set for directory links and junctions too: they count by what they point to.
    item.isDirectory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entries.push_back(std::move(item));
  } while (SystemCalls.findNextFileA(search, &found));
  bool complete = GetLastError() == ERROR_NO_MORE_FILES;
  if (!complete) NoteFault("cannot list the directory");
  SystemCalls.findClose(search);
  return FinishListing(entries, complete);
}

bool GetDirectoryIdentity(const Directory& directory, FileIdentity& identity) {
  return GetFileIdentity(directory.prefix, identity);
}

bool GetFileIdentity(const std::string& path, FileIdentity& identity) {
  HANDLE handle = OpenForAttributes(path.empty() ? std::string(".") : path);
  if (handle == INVALID_HANDLE_VALUE) return false;
  bool ok = IdentityOfHandle(handle, identity);
  SystemCalls.closeHandle(handle);
  return ok;
}

bool GetOpenFileIdentity(FILE* file, FileIdentity& identity) {
  HANDLE handle = HandleOfStream(file);
  return handle != INVALID_HANDLE_VALUE && IdentityOfHandle(handle, identity);
}


FILE* OpenFile(const std::string& path, const char* mode) {
  if (mode[0] == 'w') return OpenPlainFileForWriting(path);
  if (mode[0] != 'r') return std::fopen(path.c_str(), mode);
  // Only regular files are data. Without FILE_FLAG_BACKUP_SEMANTICS a
  // directory does not open at all; devices and pipes are turned away below.
  HANDLE handle = SystemCalls.createFileA(path.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    NoteFault("cannot open it");
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (SystemCalls.getFileType(handle) != FILE_TYPE_DISK || !SystemCalls.getFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    SystemCalls.closeHandle(handle);
    return nullptr;
  }
  FILE* file = StreamFromHandle(handle, _O_RDONLY, mode);
  if (!file) NoteLibraryFault("cannot open it", errno);
  return file;
}

FILE* OpenFileIn(const Directory& directory, const std::string& name, FileState& state) {
  // Cleared first: a failure of CreateFile sets no errno, and one of the
  // C runtime's handle table no system error.
  errno = 0;
  SetLastError(ERROR_SUCCESS);
  FILE* file = OpenFile(directory.prefix + name, "rb");
  if (file && !StateOfOpenHandle(HandleOfStream(file), state)) state = FileState();
  return file;
}

bool StateOfFileIn(const Directory& directory, const std::string& name, FileState& state) {
  HANDLE handle = OpenForAttributes(directory.prefix + name);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool known = StateOfOpenHandle(handle, state);
  SystemCalls.closeHandle(handle);
  return known;
}

bool PlainFileIn(const Directory& directory, const std::string& name, FileState& state) {
  HANDLE handle = SystemCalls.createFileA((directory.prefix + name).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool plain = SystemCalls.getFileInformationByHandle(handle, &info) && info.nNumberOfLinks == 1 &&
                     (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
                     StateOfOpenHandle(handle, state);
  SystemCalls.closeHandle(handle);
  return plain;
}

bool NoHandleLeft() { return errno == EMFILE || GetLastError() == ERROR_TOO_MANY_OPEN_FILES; }

// The share modes of the opens do this work here.
bool LockForReading(FILE*) { return true; }

namespace {

// Opened for reading and writing, or for writing alone where that is all it
// takes (a device such as NUL may not open for reading).
HANDLE OpenForWritingAsIs(const std::string& path, DWORD disposition, bool& writeOnly) {
  HANDLE handle = SystemCalls.createFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                          disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  writeOnly = handle == INVALID_HANDLE_VALUE;
  if (writeOnly)
    handle = SystemCalls.createFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
  return handle;
}

OpenedFacts FactsOfOpenHandle(HANDLE handle) {
  OpenedFacts facts;
  const DWORD type = SystemCalls.getFileType(handle);
  BY_HANDLE_FILE_INFORMATION info;
  facts.device = type == FILE_TYPE_CHAR;
  facts.plain = type == FILE_TYPE_DISK && SystemCalls.getFileInformationByHandle(handle, &info) &&
                info.nNumberOfLinks == 1 &&
                (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  return facts;
}

}  // namespace

FILE* OpenUnemptied(const std::string& path, OpenedFacts& facts) {
  // Not through a link or junction: an open would reach, or make, its target.
  const DWORD attributes = SystemCalls.getFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return nullptr;
  bool writeOnly = false;
  HANDLE handle = OpenForWritingAsIs(path, OPEN_ALWAYS, writeOnly);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  facts = FactsOfOpenHandle(handle);
  // Owners are not looked at here: the directory's access list decides who may write.
  facts.readable = !writeOnly;
  return StreamFromHandle(handle, writeOnly ? _O_WRONLY : _O_RDWR, writeOnly ? "wb" : "w+b");
}

// From the start: a read by position may have moved the handle's pointer.
bool EmptyOpenFile(FILE* file) {
  HANDLE handle = HandleOfStream(file);
  return SystemCalls.setFilePointer(handle, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
         SystemCalls.setEndOfFile(handle);
}

bool MayChangeNamesBeside(const std::string&) { return true; }

// OpenUnemptied's open of a file that is there, which neither makes nor
// writes anything.
void ProbeUnemptied(const std::string& path, UnemptiedProbe& probe) {
  probe = UnemptiedProbe();
  const DWORD attributes = SystemCalls.getFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    probe.missing = GetLastError() == ERROR_FILE_NOT_FOUND;
    probe.opens = probe.missing && MayChangeNamesBeside(path);
    // What it would make: a new, empty file of one name.
    probe.facts.plain = probe.opens;
    probe.facts.readable = probe.opens;
    probe.headBytes = probe.opens ? 0 : -1;
    return;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return;
  bool writeOnly = false;
  HANDLE handle = OpenForWritingAsIs(path, OPEN_EXISTING, writeOnly);
  if (handle == INVALID_HANDLE_VALUE) return;
  probe.opens = true;
  probe.facts = FactsOfOpenHandle(handle);
  probe.facts.readable = !writeOnly;
  if (probe.facts.plain && !writeOnly) probe.headBytes = ReadAllAt(FromHandle(handle), 0, probe.head, sizeof probe.head);
  SystemCalls.closeHandle(handle);
}

NameKind KindOfNameIn(const Directory& directory, const std::string& name) {
  const DWORD attributes = SystemCalls.getFileAttributesA(PathIn(directory, name).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return NameKind::Missing;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? NameKind::Directory : NameKind::Regular;
}

std::string LastErrorText() { return SystemErrorText(static_cast<int>(GetLastError())); }

int SystemErrorCode() { return static_cast<int>(GetLastError()); }

bool IsHandleShortageCode(int code) { return code == ERROR_TOO_MANY_OPEN_FILES; }

std::string SystemErrorText(int code) {
  const DWORD error = static_cast<DWORD>(code);
  char text[512];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                sizeof text, nullptr);
  // The system's sentence ends in a full stop and a line end.
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == '.')) --length;
  if (length == 0) return "error " + std::to_string(static_cast<unsigned long>(error));
  return std::string(text, length);
}

bool FactsOfName(const std::string& path, NameFacts& facts) {
  HANDLE handle = SystemCalls.createFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                          nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = SystemCalls.getFileInformationByHandle(handle, &info) != 0;
  if (ok) {
    facts.isLink = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    facts.regular =
        SystemCalls.getFileType(handle) == FILE_TYPE_DISK && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    facts.names = info.nNumberOfLinks;
    facts.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    IdentityFromInformation(info, facts.identity);
  }
  SystemCalls.closeHandle(handle);
  return ok;
}

bool SeekFile(FILE* file, uint64_t position) {
  return _fseeki64(file, static_cast<__int64>(position), SEEK_SET) == 0;
}

bool SeekFileEnd(FILE* file) { return _fseeki64(file, 0, SEEK_END) == 0; }

int64_t ReadFileSome(FILE* file, void* data, size_t size) {
  const size_t got = std::fread(data, 1, size, file);
  if (got == size || !std::ferror(file)) return static_cast<int64_t>(got);
  NoteLibraryFault("cannot read it", errno);
  return -1;
}

int64_t OpenFileSize(FILE* file) {
  HANDLE handle = HandleOfStream(file);
  if (handle == INVALID_HANDLE_VALUE || SystemCalls.getFileType(handle) != FILE_TYPE_DISK) return -1;
  LARGE_INTEGER size;
  if (!SystemCalls.getFileSizeEx(handle, &size)) return -1;
  return static_cast<int64_t>(size.QuadPart);
}

bool RemoveFile(const std::string& path) { return SystemCalls.deleteFileA(path.c_str()) != 0; }

// Telling it would take an open of the file, which is what it would save.

// Windows has no file size limit that ends a process; a write beyond what
// the disk holds already fails as an error.
void ReportWriteLimitsAsErrors() {}

// %LOCALAPPDATA%\ZorConverter\, made where missing and asked to; not a link
// or junction.
bool OpenStateDirectory(Directory& directory, bool create) {
  directory = Directory();
  char base[MAX_PATH];
  const DWORD length = GetEnvironmentVariableA("LOCALAPPDATA", base, sizeof base);
  if (length == 0 || length >= sizeof base) return false;
  const std::string path = std::string(base) + "\\ZorConverter";
  if (create) SystemCalls.createDirectoryA(path.c_str(), nullptr);
  const DWORD attributes = SystemCalls.getFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return false;
  directory.prefix = path + "\\";
  directory.open = true;
  return true;
}

void ProbeStateDirectory(StateDirectoryProbe& probe) {
  probe = StateDirectoryProbe();
  if (OpenStateDirectory(probe.at, false)) {
    probe.usable = true;
    probe.keyUsable = KeyCanBeHadIn(probe.at);
    return;
  }
  // Missing: made in %LOCALAPPDATA% where that is a directory (its access list is not read).
  char base[MAX_PATH];
  const DWORD length = GetEnvironmentVariableA("LOCALAPPDATA", base, sizeof base);
  if (length == 0 || length >= sizeof base) return;
  const std::string path = std::string(base) + "\\ZorConverter";
  const DWORD attributes = SystemCalls.getFileAttributesA(base);
  if (SystemCalls.getFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES ||
      attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return;
  probe.at.prefix = std::string(base) + "\\";
  probe.at.open = true;
  probe.usable = probe.keyUsable = true;
}

bool FreeSpaceIn(const Directory& directory, FreeSpace& space) {
  ULARGE_INTEGER available, total, free;
  const std::string path = directory.prefix.empty() ? std::string(".\\") : directory.prefix;
  FileIdentity identity;
  if (!directory.open || !SystemCalls.getDiskFreeSpaceExA(path.c_str(), &available, &total, &free) ||
      !GetDirectoryIdentity(directory, identity))
    return false;
  // What this user may still write, a quota included.
  space.bytes = available.QuadPart;
  space.device = identity.device;
  space.block = 4096;
  return true;
}
