// File services that are the same on every platform.
#include "platform/FileSystem.h"
#include "platform/Platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

// Reads at given positions, keeps a per-thread record of the last file fault, and decides on file
// states, names and listings, leaving the system calls to functions declared in the platform
// headers. The fault functions share one thread-local record: a step that fails notes its fault, a
// caller may reword it, and the reason is read later from a copy on that same thread. The state
// directory is the one object that threads share, and a mutex guards its opening.
int64_t ReadAllAt(const FileHandle& file, uint64_t position, void* data, size_t size) {
  uint8_t* bytes = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    size_t got = 0;
    // A failure after some bytes were read still gives -1, while the end of the file gives the
    // shorter count: 100 bytes asked for with 60 left returns 60.
    if (!ReadHandleAt(file, position + done, bytes + done, size - done, got)) return -1;
    if (got == 0) break;
    done += got;
  }
  return static_cast<int64_t>(done);
}

int64_t ReadFileAt(FILE* file, uint64_t position, void* data, size_t size) {
  return ReadAllAt(HandleOf(file), position, data, size);
}

namespace {

// Each thread's own: the threads that work ahead meet faults of their own,
// which the walk never reports (it converts such a file itself).
thread_local FileFault TheLastFault;

void SetFault(const char* step, int error, ErrorKind kind) {
  FileFault& fault = TheLastFault;
  std::snprintf(fault.step, sizeof fault.step, "%s", step);
  fault.error = error;
  fault.kind = kind;
}

}  // namespace

void NoteFault(const char* step) {
  // Read before anything else can change it.
  const int error = SystemErrorCode();
  SetFault(step, error, ErrorKind::System);
}

void NoteLibraryFault(const char* step, int error) { SetFault(step, error, ErrorKind::Library); }

void NoteFaultWithoutError(const char* step) { SetFault(step, 0, ErrorKind::None); }

void RewordFault(const char* step) {
  // Only the step's text changes; the error and its kind stay, and without a fault nothing is
  // recorded.
  if (HasFault(TheLastFault)) std::snprintf(TheLastFault.step, sizeof TheLastFault.step, "%s", step);
}

FileFault LastFault() { return TheLastFault; }

void ClearFault() { TheLastFault = FileFault(); }

std::string FaultReason(const FileFault& fault) {
  if (fault.kind == ErrorKind::Library) return std::strerror(fault.error);
  if (fault.kind == ErrorKind::System) return SystemErrorText(fault.error);
  return std::string();
}

bool IsHandleShortage(const FileFault& fault) {
  if (fault.kind == ErrorKind::Library) return fault.error == EMFILE || fault.error == ENFILE;
  return fault.kind == ErrorKind::System && IsHandleShortageCode(fault.error);
}

void StartWritingOut(FILE* file) { StartWriteBack(HandleOf(file)); }

ListingStatus FinishListing(std::vector<DirectoryEntry>& entries, bool complete) {
  if (!complete) {
    // A partial listing is dropped whole, so that no caller takes missing names for absent files.
    entries.clear();
    return ListingStatus::BrokenOff;
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return ListingStatus::Complete;
}

FILE* OpenPlainFileForWriting(const std::string& path) {
  OpenedFacts facts;
  FILE* file = OpenUnemptied(path, facts);
  // A device is kept as it is; any other file must be plain and must also be emptied successfully,
  // or it is closed and null is returned.
  if (file && !facts.device && !(facts.plain && EmptyOpenFile(file))) {
    std::fclose(file);
    return nullptr;
  }
  return file;
}

namespace {

struct StateDirectoryHeld {
  Directory directory;
  bool tried = false;
};

StateDirectoryHeld& TheStateDirectory() {
  static StateDirectoryHeld held;
  return held;
}

}  // namespace

const Directory& StateDirectory(bool create) {
  // The threads that work ahead may need it as the walk's does.
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  StateDirectoryHeld& held = TheStateDirectory();
  // A lookup without create tries only once, so later ones return the closed directory at once; a
  // call with create tries again until the directory is open.
  if (!IsOpen(held.directory) && (create || !held.tried)) {
    held.tried = true;
    OpenStateDirectory(held.directory, create);
  }
  return held.directory;
}

bool SameState(const FileState& a, const FileState& b) {
  // An unknown state equals nothing, not even another unknown one.
  return a.known && b.known && a.identity == b.identity && a.size == b.size && a.modified == b.modified &&
         a.changed == b.changed;
}

bool SameFileAfterMove(const FileState& moved, const FileState& read) {
  // The change time is left out, since a rename may alter it.
  return moved.known && read.known && moved.identity == read.identity && moved.size == read.size &&
         moved.modified == read.modified;
}

bool IsOwnFileName(const std::string& name) { return name.compare(0, sizeof OwnPrefix - 1, OwnPrefix) == 0; }

LifeMatch CompareLives(const FileLife& a, const FileLife& b) {
  // Checking a alone is enough: if only b is Unknown, the kinds differ.
  if (a.kind == LifeKind::Unknown || a.kind != b.kind) return LifeMatch::Unproven;
  return a.value == b.value ? LifeMatch::Same : LifeMatch::Other;
}

std::string RandomSuffix() {
  // Each thread's own sequence: threads working ahead make files too.
  static std::atomic<uint64_t> threads{0};
  thread_local uint64_t state = 0;
  // The counter gives each thread a different seed even where RandomSeed repeats; zero marks an
  // unseeded state, as the shifts below could never leave it.
  if (state == 0) state = (RandomSeed() ^ 0x9E3779B97F4A7C15u) + 0xD1B54A32D192ED03u * ++threads;
  static const char Letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix;
  for (int i = 0; i < 6; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    suffix += Letters[state % (sizeof Letters - 1)];
  }
  return suffix;
}

// Folds ASCII letters only and compares bytes as unsigned, whatever the locale: "Ab" equals "aB",
// and "a" comes before "AB" because its ending zero is less than 'b'.
int CompareNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca + ('a' - 'A'));
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb + ('a' - 'A'));
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}
