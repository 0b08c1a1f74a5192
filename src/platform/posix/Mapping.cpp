// Sources mapped for reading. A file that another program cuts short while
// it is mapped would end the process with SIGBUS at the first read beyond
// its new end; the handler here maps zeros over that page instead and marks
// the mapping, so that the conversion fails as a short read would. The read
// may be the walk's or a worker's: the handler is the process's, its state
// shared, and the threads leave SIGBUS unblocked (StartQuietThread).
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/Platform.h"
#include "platform/SystemCalls.h"

namespace {

// One mapping is open at a time, made and unmapped by one thread (the
// walk's, or one working ahead) and read by it and the workers alike: the fault may come on any thread,
// and its mark must reach the walk's. Lock-free atomics, which a handler may touch.
std::atomic<uintptr_t> MappedStart{0};
std::atomic<uintptr_t> MappedEnd{0};
std::atomic<int> MappedCutShort{0};
static_assert(ATOMIC_POINTER_LOCK_FREE == 2 && ATOMIC_INT_LOCK_FREE == 2, "the handler needs lock-free atomics");
bool BusHandlerInstalled = false;
// Read before the handler is installed: the handler makes no call it needn't.
uintptr_t PageSize = 4096;

void OnBusError(int signalNumber, siginfo_t* info, void*) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  if (info->si_code != SI_USER && at >= MappedStart.load() && at < MappedEnd.load()) {
    // mmap is a plain system call here, safe in a handler whatever the
    // standard's list says.
    const uintptr_t page = at & ~(PageSize - 1);
    // The interrupted code may be between a call and its look at errno.
    const int savedErrno = errno;
    // The real call, not the table's: a handler makes no call it needn't.
    const bool mapped = mmap(reinterpret_cast<void*>(page), static_cast<size_t>(PageSize), PROT_READ,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED;
    errno = savedErrno;
    if (mapped) {
      MappedCutShort.store(1);
      return;
    }
  }
  // Not a read of the mapping: what the default would have done.
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

void InstallBusHandler() {
  if (BusHandlerInstalled) return;
  PageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = OnBusError;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  BusHandlerInstalled = sigaction(SIGBUS, &action, nullptr) == 0;
}

}  // namespace

bool MapForReading(FILE* file, uint64_t offset, uint64_t size, FileMapping& mapping) {
  mapping = FileMapping();
  InstallBusHandler();
  if (!BusHandlerInstalled) return false;
  const uint64_t skipped = offset % PageSize;
  if (!file || size == 0 || size > SIZE_MAX - skipped) return false;
  // Taken by one thread at a time: a second mapping while one is open would
  // take the handler's range from it. The start holds 1 until the mapping is made.
  uintptr_t free = 0;
  if (!MappedStart.compare_exchange_strong(free, 1)) return false;
  const size_t length = static_cast<size_t>(skipped + size);
  void* data =
      SystemCalls.mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fileno(file), static_cast<off_t>(offset - skipped));
  if (data == MAP_FAILED) {
    MappedStart.store(0);
    return false;
  }
  mapping.data = static_cast<const uint8_t*>(data) + skipped;
  mapping.size = static_cast<size_t>(size);
  mapping.skipped = static_cast<size_t>(skipped);
  mapping.file = file;
  mapping.end = offset + size;
  // Set before the workers are handed the mapping: the round's start orders them.
  MappedCutShort.store(0);
  MappedEnd.store(reinterpret_cast<uintptr_t>(data) + length);
  MappedStart.store(reinterpret_cast<uintptr_t>(data));
  return true;
}

bool MappingCutShort(const FileMapping& mapping) {
  if (!mapping.data) return false;
  // A worker's mark is seen here: its production has ended before this.
  if (MappedCutShort.load() != 0) return true;
  // Cut within the last page: its lost bytes read as zeros, with no signal.
  struct stat info;
  return SystemCalls.fstat(fileno(mapping.file), &info) != 0 || static_cast<uint64_t>(info.st_size) < mapping.end;
}

void Unmap(FileMapping& mapping) {
  if (!mapping.data) return;
  // The range goes before the pages; the start, which frees the mapping for
  // another thread, last.
  MappedEnd.store(0);
  SystemCalls.munmap(const_cast<uint8_t*>(mapping.data - mapping.skipped), mapping.skipped + mapping.size);
  MappedStart.store(0);
  mapping = FileMapping();
}
