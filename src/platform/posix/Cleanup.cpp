// The cleanup on signals (what an interrupt must not leave behind), and the
// threads that close replaced sources, drop their cached pages and fault in
// the pages of large buffers ahead of their first use.
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Platform.h"
#include "platform/SystemCalls.h"

namespace {

// Names that an interrupt must not leave behind: one slot for each new file
// that may wait for its commit or be made ahead, and a last one for a copy
// of old contents being made. Plain buffers, since the signal handler may
// only make async-signal-safe calls; each names its file by directory and
// name. They stay process-wide (and fixed, so that nothing is allocated):
// a signal handler can reach nothing else, and no owner can hand it a
// pointer that it could read at any instant.
//
// Written by: the walk's thread and the threads ahead, each replacement
// claiming and releasing a slot of its own, under CleanupSlotsLock; an
// entry is written before its flag is set, and the flag's store releases
// it, so that the handler, whose load of the flag acquires, sees the
// entry whole whichever thread wrote it. Read by: the signal handler,
// without the lock (it may take none), on the walk's thread: every other
// thread of the program is made with the cleanup signals blocked
// (StartQuietThread).
constexpr size_t MaxCleanupName = 256;
struct CleanupEntry {
  int directoryFd;
  char name[MaxCleanupName];
};
CleanupEntry CleanupEntries[CopySlot + 1];
// Lock-free, so that the handler may read them.
std::atomic<int> CleanupUsed[CopySlot + 1];
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the cleanup flags");
// The signals that end a run early and clean up first: an interrupt, a
// request to stop, a closed terminal, a quit from the keyboard.
constexpr int CleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void RemoveOnSignal(int signalNumber) {
  for (int slot = 0; slot <= CopySlot; ++slot)
    if (CleanupUsed[slot].load(std::memory_order_acquire))
      SystemCalls.unlinkat(CleanupEntries[slot].directoryFd, CleanupEntries[slot].name, 0);
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

// Installs the handler for a signal unless the signal is ignored: a run
// started with an interrupt ignored (a background job) must go on ignoring it.
// With nothing to remove, the handler ends the process as the default would.
void CatchUnlessIgnored(int signalNumber) {
  struct sigaction previous;
  sigaction(signalNumber, nullptr, &previous);
  if (previous.sa_handler == SIG_IGN) return;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = RemoveOnSignal;
  sigemptyset(&action.sa_mask);
  for (int held : CleanupSignals) sigaddset(&action.sa_mask, held);
  sigaction(signalNumber, &action, nullptr);
}

}  // namespace

namespace {

// Slots are claimed and released by the walk's thread and the threads that
// work ahead; the handler only reads them.
std::mutex& CleanupSlotsLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

int ClaimCleanupSlot(const Directory& directory, const std::string& name, int first, int last) {
  std::lock_guard<std::mutex> guard(CleanupSlotsLock());
  const int directoryFd = directory.fd;
  if (name.size() >= MaxCleanupName) return -1;
  for (int slot = first; slot < last; ++slot) {
    if (CleanupUsed[slot].load(std::memory_order_relaxed)) continue;
    CleanupEntries[slot].directoryFd = directoryFd;
    std::memcpy(CleanupEntries[slot].name, name.c_str(), name.size() + 1);
    CleanupUsed[slot].store(1, std::memory_order_release);
    return slot;
  }
  return -1;
}

void ReleaseCleanupSlot(int& slot) {
  if (slot >= 0) {
    std::lock_guard<std::mutex> guard(CleanupSlotsLock());
    CleanupUsed[slot].store(0, std::memory_order_release);
  }
  slot = -1;
}

void InstallCleanup() {
  // Once, from whichever thread makes the first new file.
  static std::once_flag once;
  std::call_once(once, [] {
    for (int signalNumber : CleanupSignals) CatchUnlessIgnored(signalNumber);
  });
}

namespace {

thread_local int HoldsOnThisThread = 0;

}  // namespace

InterruptsHeld::InterruptsHeld() {
  if (HoldsOnThisThread++ > 0) return;
  sigset_t held;
  sigemptyset(&held);
  for (int signalNumber : CleanupSignals) sigaddset(&held, signalNumber);
  sigprocmask(SIG_BLOCK, &held, &previous);
}

InterruptsHeld::~InterruptsHeld() {
  if (--HoldsOnThisThread == 0) sigprocmask(SIG_SETMASK, &previous, nullptr);
}

namespace {

// Streams waiting to be closed by the closing threads, field by field:
// who writes it, who reads it, and under what. "The callers" are the walk's
// thread (replaced sources to close, their cached pages to drop, its
// buffers to fault in) and the threads ahead (their buffers to fault in).
struct ClosingThreads {
  std::mutex lock;
  // Waited on by: the closing threads, under lock. Notified by: the
  // callers, one thread a job.
  std::condition_variable ready;
  // Waited on by: the walk's thread (WaitForClosingThreads), under lock.
  // Notified by: a closing thread that leaves nothing waiting or under way.
  std::condition_variable done;
  // A stream to close, or a handle of its own whose file's cached pages
  // are dropped before the handle is closed, or memory to fault in; once
  // handed over, the closing thread's alone.
  struct Job {
    FILE* file = nullptr;
    int forgetFd = -1;
    void* prefault = nullptr;
    size_t prefaultBytes = 0;
  };
  // Added to by: the callers, under lock. Taken from by: the closing
  // threads, under lock.
  std::vector<Job> waiting;
  // Taken from waiting, not yet done. Written by: the closing threads,
  // under lock. Read by: the closing threads and the walk's thread, under lock.
  size_t closing = 0;
  // WaitForClosingQueue waits for waiting to empty. Written by: the walk's
  // thread, under lock. Read by: the closing threads, under lock.
  bool queueAwaited = false;
  // Threads started. Written and read by: the callers, under lock.
  int started = 0;
};

ClosingThreads& TheClosingThreads() {
  // Never destroyed: the threads may still run while the process ends.
  static ClosingThreads* closer = new ClosingThreads;
  return *closer;
}

#ifdef MADV_POPULATE_WRITE
constexpr int PrefaultAdvice = MADV_POPULATE_WRITE;
#else
constexpr int PrefaultAdvice = 23;  // older headers; an older system refuses it, and nothing is faulted in
#endif

// A replaced file's close waits for its blocks to be freed (and, on a disk
// mounted with discard, for the device to be told of each extent): several
// closes at once overlap those waits. With the work ahead, four fell
// behind the commits on a tree of small files, and the run waited for
// them at its end; sixteen kept up (docs/speed.md). They sleep, most of
// their time, in the device's wait.
constexpr int ClosingThreadCount = 16;

void CloseWaiting() {
  ClosingThreads& closer = TheClosingThreads();
  for (;;) {
    ClosingThreads::Job job;
    {
      std::unique_lock<std::mutex> held(closer.lock);
      closer.ready.wait(held, [&] { return !closer.waiting.empty(); });
      job = closer.waiting.back();
      closer.waiting.pop_back();
      ++closer.closing;
      if (closer.waiting.empty() && closer.queueAwaited) closer.done.notify_all();
    }
    if (job.prefault) {
      // Faults each page in as a write would, and changes no byte: a page
      // already there stays as it is, a missing one comes in as zeros, as
      // the first write would find it. Any failure only leaves pages out.
      madvise(job.prefault, job.prefaultBytes, PrefaultAdvice);
    } else if (job.file) {
      std::fclose(job.file);
    } else {
      SystemCalls.posix_fadvise(job.forgetFd, 0, 0, POSIX_FADV_DONTNEED);
      SystemCalls.close(job.forgetFd);
    }
    bool idle;
    {
      std::lock_guard<std::mutex> held(closer.lock);
      --closer.closing;
      idle = closer.closing == 0 && closer.waiting.empty();
    }
    if (idle) closer.done.notify_all();
  }
}

}  // namespace

// Faults that the thread's own instruction raises: blocked, one ends the
// process whatever its handler (a mapped source cut short under a worker
// must reach the mapping's SIGBUS handler), so they stay open.
constexpr int FaultSignals[] = {SIGBUS, SIGSEGV, SIGFPE, SIGILL, SIGTRAP};

#ifdef __GLIBC__
// The stack of each of these threads. Their deepest calls take a few
// kilobytes; the system's default is the stack limit (often 8 MiB), which
// would make the address space a run needs grow by that much a thread.
constexpr size_t QuietThreadStack = size_t{512} << 10;

// Threads made while it is held get QuietThreadStack (std::thread takes
// the default attributes); the old default comes back after.
struct SmallStacks {
  pthread_attr_t previous;
  bool set = false;
  SmallStacks() {
    if (pthread_getattr_default_np(&previous) != 0) return;
    pthread_attr_t small;
    if (pthread_getattr_default_np(&small) == 0) {
      set = pthread_attr_setstacksize(&small, QuietThreadStack) == 0 && pthread_setattr_default_np(&small) == 0;
      pthread_attr_destroy(&small);
    }
  }
  ~SmallStacks() {
    if (set) pthread_setattr_default_np(&previous);
    pthread_attr_destroy(&previous);
  }
};
#else
struct SmallStacks {};
#endif

// Before the first of these threads: glibc gives each thread that comes to
// malloc or free an arena of its own, 64 MiB of address space reserved
// each, and the run's address space would grow with its threads. Theirs
// are few and seldom (the pieces get their memory on the walk's thread):
// one arena serves them all.
void OneArena() {
#ifdef M_ARENA_MAX
  static const bool once = mallopt(M_ARENA_MAX, 1) != 0;
  (void)once;
#endif
}

std::thread StartQuietThread(std::function<void()> body) {
  // A new thread starts with its creator's mask.
  sigset_t all, previous;
  sigfillset(&all);
  for (int fault : FaultSignals) sigdelset(&all, fault);
  // Set, not added to: a fault blocked on the creator is open on the new thread.
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  OneArena();
  try {
    SmallStacks small;
    std::thread thread(std::move(body));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
}

unsigned ProcessorsAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

uint64_t AddressSpaceLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<uint64_t>(limit.rlim_cur);
}

namespace {

// Hands a job to the closing threads, started on first use; false where no
// thread could be started.
bool HandToClosers(ClosingThreads::Job job) {
  ClosingThreads& closer = TheClosingThreads();
  {
    std::lock_guard<std::mutex> held(closer.lock);
    if (closer.started < ClosingThreadCount) {
      // The thread takes no signal: the cleanup runs on the thread that it
      // may have to wait for, and an overwrite in place holds them back there.
      try {
        StartQuietThread(CloseWaiting).detach();
        ++closer.started;
      } catch (...) {
      }
    }
    if (closer.started == 0) return false;
    closer.waiting.push_back(job);
  }
  closer.ready.notify_one();
  return true;
}

}  // namespace

void CloseOnClosingThreads(FILE* file) {
  ClosingThreads::Job job;
  job.file = file;
  if (!HandToClosers(job)) std::fclose(file);
}

// Below this the pages go as fast with the last reference as on their own.
constexpr uint64_t ForgetCacheBytes = uint64_t{1} << 20;

void DropCacheOnClosingThreads(FILE* file, uint64_t bytes) {
  if (bytes < ForgetCacheBytes) return;
  const int fd = SystemCalls.fcntl(fileno(file), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  ClosingThreads::Job job;
  job.forgetFd = fd;
  if (!HandToClosers(job)) SystemCalls.close(fd);
}

// Pieces for three threads at most, the others left to close files; none
// smaller than this.
constexpr uint64_t PrefaultPieces = 3;
constexpr uint64_t PrefaultPieceBytes = uint64_t{4} << 20;

void PrefaultOnClosingThreads(void* start, uint64_t bytes) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = reinterpret_cast<uintptr_t>(start) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(start) + static_cast<uintptr_t>(bytes) + page - 1) & ~(page - 1);
  const uint64_t pieces = std::min<uint64_t>(PrefaultPieces, std::max<uint64_t>((to - from) / PrefaultPieceBytes, 1));
  const uintptr_t piece = (static_cast<uintptr_t>((to - from) / pieces) + page - 1) & ~(page - 1);
  // The caller's first writes reach every part of its tables at once, so
  // the pieces may come in in any order.
  for (uintptr_t begin = from; begin < to; begin += piece) {
    ClosingThreads::Job job;
    job.prefault = reinterpret_cast<void*>(begin);
    job.prefaultBytes = static_cast<size_t>(std::min(to - begin, piece));
    if (!HandToClosers(job)) return;
  }
}

void WaitForClosingQueue() {
  ClosingThreads& closer = TheClosingThreads();
  std::unique_lock<std::mutex> held(closer.lock);
  closer.queueAwaited = true;
  closer.done.wait(held, [&] { return closer.waiting.empty(); });
  closer.queueAwaited = false;
}

void WaitForClosingThreads() {
  ClosingThreads& closer = TheClosingThreads();
  std::unique_lock<std::mutex> held(closer.lock);
  closer.done.wait(held, [&] { return closer.waiting.empty() && closer.closing == 0; });
}

