// What a console event (Ctrl+C, a closed window) removes, and the closing of
// replaced sources, which Windows does at once.
#include "platform/windows/Internal.h"

using namespace windows;

namespace {

// The console control handler runs on a thread of its own. The lock keeps it
// from removing a file while the replacement is moving it: it waits until the
// step is over, removes what is still registered and lets the process end.
// Process-wide: the handler is a plain function that the system calls, and
// can reach nothing else.
CRITICAL_SECTION CleanupLock;
// Written and read by: the walk's thread (nothing works ahead on
// Windows), before the handler is installed.
bool CleanupReady = false;
// Written by: the walk's thread, under CleanupLock. Read by: the handler's
// thread, under CleanupLock.
std::string CleanupPaths[CopySlot + 1];

BOOL WINAPI RemoveOnControlEvent(DWORD) {
  EnterCriticalSection(&CleanupLock);
  for (const std::string& path : CleanupPaths)
    if (!path.empty()) SystemCalls.deleteFileA(path.c_str());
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

}  // namespace

// The console handler runs on a thread of its own, whatever the others do.
std::thread StartQuietThread(std::function<void()> body) { return std::thread(std::move(body)); }

// A job object's memory limit is not looked at.
uint64_t AddressSpaceLimit() { return 0; }

unsigned ProcessorsAvailable() {
  DWORD_PTR process = 0, system = 0;
  unsigned count = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
    for (; process != 0; process &= process - 1) ++count;
  return count > 0 ? count : 1;
}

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

void CloseOnClosingThreads(FILE* file) { std::fclose(file); }

void WaitForClosingThreads() {}

void WaitForClosingQueue() {}

void DropCacheOnClosingThreads(FILE*, uint64_t) {}

void PrefaultOnClosingThreads(void*, uint64_t) {}
