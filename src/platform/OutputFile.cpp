#include "platform/OutputFile.h"

#include "platform/Platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
int OpenNew(const std::string& path) {
  return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
int WriteSome(int fd, const char* data, size_t size) {
  return _write(fd, data, static_cast<unsigned>(size > 0x40000000 ? 0x40000000 : size));
}
int CloseFile(int fd) { return _close(fd); }
bool SyncFile(int fd) { return _commit(fd) == 0; }
bool RemoveMadeFile(const std::string& path) { return _unlink(path.c_str()) == 0; }
bool RenameOver(const std::string& from, const std::string& to, std::string& error) {
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
  error = "cannot put the new file in its place: " + LastErrorText();
  return false;
}
unsigned ProcessNumber() { return static_cast<unsigned>(_getpid()); }
#else
int OpenNew(const std::string& path) {
  // O_EXCL alone already refuses a link at the name; O_NOFOLLOW says so twice.
  return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}
ssize_t WriteSome(int fd, const char* data, size_t size) { return write(fd, data, size); }
int CloseFile(int fd) { return close(fd); }
bool SyncFile(int fd) { return fsync(fd) == 0; }
bool RemoveMadeFile(const std::string& path) { return unlink(path.c_str()) == 0; }
bool RenameOver(const std::string& from, const std::string& to, std::string& error) {
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  error = "cannot put the new file in its place: " + LastErrorText();
  return false;
}
unsigned ProcessNumber() { return static_cast<unsigned>(getpid()); }
#endif

// Why a call of the C runtime failed: its errno's text, on Windows too,
// where a failure in the runtime's own tables sets no system error.
std::string SystemError() { return std::strerror(errno); }

// The whole of data into a file this call created; false (error set) on failure.
bool WriteAndClose(int fd, const void* data, size_t size, bool sync, std::string& error) {
  const char* at = static_cast<const char*>(data);
  bool ok = true;
  while (size > 0) {
    const auto wrote = WriteSome(fd, at, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      error = "cannot write: " + (wrote < 0 ? SystemError() : std::string("the system took no bytes"));
      ok = false;
      break;
    }
    at += wrote;
    size -= static_cast<size_t>(wrote);
  }
  if (ok && sync && !SyncFile(fd)) {
    error = "cannot flush to disk: " + SystemError();
    ok = false;
  }
  // Some file systems tell of a failed write only at the close.
  if (CloseFile(fd) != 0 && ok) {
    error = "cannot write: " + SystemError();
    ok = false;
  }
  return ok;
}

// A name beside path's that no one else uses: path's own directory, so that
// the rename stays on one file system. It never ends in ".zor", so that a
// converter's walk never takes a half-written file for a clip.
std::string SideName(const std::string& path, unsigned attempt) {
  const size_t slash = path.find_last_of("/\\");
  const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const uint64_t stir = static_cast<uint64_t>(std::time(nullptr)) * 2654435761u + attempt * 40503u +
                        reinterpret_cast<uintptr_t>(&attempt);
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, "-%u-%08llx.partial", ProcessNumber(),
                static_cast<unsigned long long>(stir & 0xFFFFFFFFu));
  return directory + "." + base + suffix;
}

}  // namespace

OutputStatus WriteOutputFile(const std::string& path, const void* data, size_t size, bool replace,
                             std::string& error) {
  error.clear();
  if (!replace) {
    const int fd = OpenNew(path);
    if (fd < 0) {
      if (errno == EEXIST) return OutputStatus::Exists;
      error = "cannot create: " + SystemError();
      return OutputStatus::Failed;
    }
    if (WriteAndClose(fd, data, size, false, error)) return OutputStatus::Written;
    // The name was free and this call made the file: what is there is ours.
    RemoveMadeFile(path);
    return OutputStatus::Failed;
  }
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::string side = SideName(path, attempt);
    const int fd = OpenNew(side);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      error = "cannot create a new file beside it: " + SystemError();
      return OutputStatus::Failed;
    }
    // Synced first, so that a crash leaves the old file or the whole new one.
    if (WriteAndClose(fd, data, size, true, error) && RenameOver(side, path, error)) return OutputStatus::Written;
    RemoveMadeFile(side);
    return OutputStatus::Failed;
  }
  error = "cannot create a new file beside it: no free name";
  return OutputStatus::Failed;
}
