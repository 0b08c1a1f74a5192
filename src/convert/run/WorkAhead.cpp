#include "convert/run/WorkAhead.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "convert/format/ProgramNames.h"
#include "convert/run/FileConverter.h"

namespace {

enum class SlotState { Free, Working, Ready, Declined, Taken };

// One data file that the scout found, in walk order. "The lock" is
// WorkAheadState's; "a thread ahead" is one of the threads that work ahead.
struct Slot {
  // Written by: the scout, before the slot is added. Read by: a thread
  // ahead and the walk's thread, unchanged from then on.
  std::shared_ptr<Directory> directory;  // the scout's handle, closed with its last slot
  std::string name, path;
  bool workable = true;
  // Let go while Working: its thread discards what it made. Written by: the
  // walk's thread, under the lock. Read by: the slot's thread ahead, under the lock.
  bool abandoned = false;
  // Free until a thread ahead claims it (Working, then Ready or Declined);
  // Taken at its turn. Written by: the claiming thread ahead (to Working,
  // Ready, Declined) and the walk's thread (to Taken, and back to Free in
  // DiscardAhead), under the lock. Read by: both, and the other threads
  // ahead (Claimable), under the lock.
  SlotState state = SlotState::Free;
  // Written by: the slot's thread ahead, under the lock, as it leaves
  // Working. Read by: the walk's thread, under the lock, once Ready (taken
  // or let go).
  AheadResult result;
  std::pair<FileIdentity, std::string> madeName;  // result's new file, found before the lock is taken
};

void CloseShared(Directory* directory) {
  CloseDirectory(*directory);
  delete directory;
}

// A directory the scout is in: its subdirectories still to go down into.
struct ScoutFrame {
  std::shared_ptr<Directory> directory;
  std::string prefix;
  std::vector<std::string> subdirectories;
  size_t next = 0;
};


}  // namespace

// What the walk's thread, the scout and the threads ahead share, field by
// field: who writes it, who reads it, and under what. The walk's thread is
// the one that owns the ConversionRun, and starts and ends the others.
struct WorkAheadState {
  std::mutex lock;
  // A slot may be claimed, or the threads are to stop. Waited on by: the
  // threads ahead. Notified by: the scout (files found), the walk's thread
  // (the window moved, the stop).
  std::condition_variable work;
  // A slot is no longer Working. Waited on by: the walk's thread (its
  // turn's slot, DiscardAhead). Notified by: a thread ahead leaving Working
  // where the walk waits for that slot or for all of them.
  std::condition_variable done;
  // The scout may go further, or is to stop. Waited on by: the scout.
  // Notified by: the walk's thread.
  std::condition_variable scout;
  // The scout found more files, or is done. Waited on by: the walk's
  // thread. Notified by: the scout.
  std::condition_variable found;
  // Written and read by: the walk's thread alone (StartWorkAhead,
  // ScoutFrom, StopWorkAhead, WorksAhead), no lock.
  std::vector<std::thread> threads;
  std::thread scoutThread;
  // Each thread ahead's own. Made by: the walk's thread before that thread
  // starts. Used by: its thread ahead, no lock, while its slot is Working.
  // Replaced by: the walk's thread in DiscardAhead, under the lock, while no
  // slot is Working and none may be claimed.
  std::vector<std::unique_ptr<ConversionBuffers>> buffers;
  // From the one whose turn comes next. Added to by: the scout, under the
  // lock. Taken from by: the walk's thread, under the lock. Read by: the
  // threads ahead (Claimable), under the lock.
  std::deque<std::shared_ptr<Slot>> slots;
  // The new files of the slots that are Ready: their directory and name.
  // Added by: a thread ahead, under the lock. Removed and read by: the
  // walk's thread, under the lock (taken, let go, LeaveOutMadeAhead).
  std::set<std::pair<FileIdentity, std::string>> madeNames;
  // Slots from the front that may be claimed. Written by: the walk's
  // thread, under the lock. Read by: the threads ahead, under the lock.
  size_t window = 0;
  // How many slots the scout may find in front of the turn: each may hold a
  // handle. Written by: the walk's thread, before the threads start. Read
  // by: the scout and the walk's thread, under the lock.
  size_t scoutAhead = 0;
  // Slots Working. Written by: the threads ahead, under the lock. Read by:
  // the walk's thread (DiscardAhead), under the lock.
  size_t working = 0;
  // Threads ahead waiting for a slot to claim. Written by: the threads
  // ahead, under the lock. Read by: the scout and the walk's thread, under
  // the lock, to wake them only where one waits.
  size_t idle = 0;
  // The slot that the walk waits for, if any. Written by: the walk's
  // thread, under the lock. Read by: the threads ahead, under the lock.
  const Slot* awaited = nullptr;
  // The walk waits for every slot under way. Written by: the walk's
  // thread, under the lock. Read by: the threads ahead, under the lock.
  bool discarding = false;
  // The scout waits for room. Written by: the scout, under the lock. Read
  // by: the walk's thread, under the lock.
  bool scoutWaits = false;
  // The scout may still find files. Written by: the walk's thread before
  // the scout starts (and where it can't), then by the scout, under the
  // lock, as it ends. Read by: the walk's thread, under the lock.
  bool scouting = false;
  // The walk waits for the scout to find its file. Written by: the walk's
  // thread, under the lock. Read by: the scout, under the lock.
  bool walkWaits = false;
  // Written by: the walk's thread (StopWorkAhead), under the lock. Read
  // by: the scout and the threads ahead, under the lock.
  bool stopping = false;
};

WorkAhead::WorkAhead() : state(std::make_unique<WorkAheadState>()) {}

WorkAhead::~WorkAhead() {
  DiscardAhead(*this);
  StopWorkAhead(*this);
}

void DiscardAheadResult(AheadResult& result) {
  DiscardReplacement(result.replacement);
  if (result.sourceFile) std::fclose(result.sourceFile);
  result = AheadResult();
}

namespace {

std::pair<FileIdentity, std::string> MadeName(const AheadResult& result) {
  FileIdentity directory;
  GetDirectoryIdentity(result.replacement.newDirectory, directory);
  return {directory, result.replacement.newName};
}

// A Ready slot's result leaves the slot: taken, or let go.
void ForgetMadeName(WorkAheadState& shared, const Slot& slot) { shared.madeNames.erase(slot.madeName); }

// The files of the next few turns are taken last: where the threads ahead
// are no faster than the walk (one of them, on two processors), one that
// took the next turn's file would be overtaken, and the walk would wait for
// it at nearly every turn (docs/speed.md). Where nothing further is free
// (the walk stands still), they are taken too.
constexpr size_t ClaimLead = 4;

bool MayBeClaimed(const WorkAheadState& shared, size_t at) {
  const Slot& slot = *shared.slots[at];
  return slot.state == SlotState::Free && slot.workable;
}

// The first free, workable slot inside the window past the lead, else the
// first one before it, or null.
std::shared_ptr<Slot> Claimable(WorkAheadState& shared) {
  const size_t end = std::min(shared.window, shared.slots.size());
  for (size_t i = std::min(ClaimLead, end); i < end; ++i)
    if (MayBeClaimed(shared, i)) return shared.slots[i];
  for (size_t i = 0; i < std::min(ClaimLead, end); ++i)
    if (MayBeClaimed(shared, i)) return shared.slots[i];
  return nullptr;
}

// Claimable slots are let pile up a little before a sleeping thread is
// woken for them, since a wake costs the walk's thread about as much as the
// rest of a small file's turn, and a woken thread goes on to every slot it
// finds; one close to the turn doesn't wait.
constexpr size_t ClaimableForWake = 8;

void WakeForClaimable(WorkAheadState& shared) {
  if (shared.idle == 0) return;
  size_t claimable = 0;
  for (size_t i = 0; i < shared.window && i < shared.slots.size(); ++i) {
    if (!MayBeClaimed(shared, i)) continue;
    if (i < ClaimLead + ClaimableForWake || ++claimable >= ClaimableForWake) {
      shared.work.notify_one();
      return;
    }
  }
}

// The scout, waiting for room, is woken once a quarter of its room is free
// again, not at every turn.
bool ScoutMayRefill(const WorkAheadState& shared) {
  return shared.scoutWaits && shared.slots.size() + shared.scoutAhead / 4 <= shared.scoutAhead;
}

// A thread that works ahead: claims a slot, converts its file, and hands the
// result over.
void RunAhead(WorkAheadState& shared, ConversionBuffers& buffers) {
  std::unique_lock<std::mutex> held(shared.lock);
  for (;;) {
    std::shared_ptr<Slot> slot;
    while (!shared.stopping && !(slot = Claimable(shared))) {
      ++shared.idle;
      shared.work.wait(held);
      --shared.idle;
    }
    if (shared.stopping) return;
    slot->state = SlotState::Working;
    ++shared.working;
    held.unlock();
    AheadResult result;
    const bool made = ConvertAhead(buffers, *slot->directory, slot->name, result);
    // Its directory's identity is a system call: not under the lock. Its
    // writing to disk starts here, off the walk's thread, which would wait
    // for it in the batch's flush (docs/speed.md).
    std::pair<FileIdentity, std::string> madeName;
    if (made) {
      StartWritingNewContents(result.replacement, result.resultBytes);
      madeName = MadeName(result);
    }
    held.lock();
    if (slot->abandoned && made) DiscardAheadResult(result);
    if (made && !slot->abandoned) shared.madeNames.insert(madeName);
    slot->madeName = madeName;
    slot->result = result;
    slot->state = made && !slot->abandoned ? SlotState::Ready : SlotState::Declined;
    --shared.working;
    // Woken only where the walk waits for this one, or for all of them.
    if (shared.awaited == slot.get() || shared.discarding) shared.done.notify_all();
  }
}

bool HasLeftovers(const std::vector<DirectoryEntry>& entries) {
  for (const DirectoryEntry& entry : entries)
    if (IsOwnFileName(entry.name)) return true;
  return false;
}

// The scout: the walk's order (a directory's data files, then its
// subdirectories, links to directories followed, each directory once),
// read through handles of its own. It finds files ahead of the walk; it
// changes nothing.
void RunScout(WorkAheadState& shared, std::string prefix);

// The scout's walk, and the end of it told to a walk that waits for it.
void Scout(WorkAheadState& shared, std::string prefix) {
  RunScout(shared, std::move(prefix));
  std::lock_guard<std::mutex> held(shared.lock);
  shared.scouting = false;
  shared.found.notify_all();
}

void RunScout(WorkAheadState& shared, std::string prefix) {
  Directory* start = new Directory();
  if (!OpenDirectory(prefix, *start)) {
    delete start;
    return;
  }
  Directory here;
  FileIdentity working;
  const bool knowsWorking = OpenDirectory("", here) && GetDirectoryIdentity(here, working);
  CloseDirectory(here);
  std::set<FileIdentity> visited;
  std::vector<ScoutFrame> frames;
  auto enter = [&](std::shared_ptr<Directory> directory, const std::string& at) {
    FileIdentity identity;
    if (GetDirectoryIdentity(*directory, identity) && !visited.insert(identity).second) return;
    std::vector<DirectoryEntry> entries;
    if (ListDirectory(*directory, entries) != ListingStatus::Complete) return;
    // Where recovery would act, or "temp.zor" is, nothing is worked ahead.
    const bool workable = !HasLeftovers(entries) && !(knowsWorking && identity == working);
    ScoutFrame frame{directory, at, {}, 0};
    std::vector<std::shared_ptr<Slot>> found;
    for (const DirectoryEntry& entry : entries) {
      if (MatchesDataFilePattern(entry.name)) {
        auto slot = std::make_shared<Slot>();
        slot->directory = directory;
        slot->name = entry.name;
        slot->path = at + entry.name;
        slot->workable = workable;
        found.push_back(slot);
      }
      if (entry.isDirectory && entry.name != "." && entry.name != "..") frame.subdirectories.push_back(entry.name);
    }
    frames.push_back(frame);
    std::unique_lock<std::mutex> held(shared.lock);
    for (auto& slot : found) shared.slots.push_back(slot);
    if (!found.empty()) WakeForClaimable(shared);
    if (shared.walkWaits) shared.found.notify_all();
  };
  enter(std::shared_ptr<Directory>(start, CloseShared), prefix);
  while (!frames.empty()) {
    {
      std::unique_lock<std::mutex> held(shared.lock);
      while (!shared.stopping && shared.slots.size() >= shared.scoutAhead) {
        shared.scoutWaits = true;
        shared.scout.wait(held);
        shared.scoutWaits = false;
      }
      if (shared.stopping) return;
    }
    ScoutFrame& frame = frames.back();
    if (frame.next >= frame.subdirectories.size()) {
      frames.pop_back();
      continue;
    }
    const std::string name = frame.subdirectories[frame.next++];
    Directory* sub = new Directory();
    if (OpenSubdirectory(*frame.directory, name, *sub) != OpenStatus::Opened) {
      delete sub;
      continue;
    }
    const std::string at = frame.prefix + name + "/";
    enter(std::shared_ptr<Directory>(sub, CloseShared), at);
  }
}

// Lets go of the slot at the front: what was made for it goes.
void DropFront(WorkAheadState& shared) {
  std::shared_ptr<Slot> slot = shared.slots.front();
  shared.slots.pop_front();
  if (slot->state == SlotState::Working) slot->abandoned = true;
  if (slot->state == SlotState::Ready) {
    ForgetMadeName(shared, *slot);
    DiscardAheadResult(slot->result);
  }
}

}  // namespace

void StartWorkAhead(WorkAhead& ahead, unsigned count, const ConversionBuffers& limits) {
  WorkAheadState& shared = *ahead.state;
  shared.scoutAhead = 2 * static_cast<size_t>(MadeAheadAllowed());
  for (unsigned i = 0; i < count; ++i) {
    auto buffers = std::make_unique<ConversionBuffers>();
    buffers->table.budgetBytes = limits.table.budgetBytes;
    buffers->table.cachedBytes = limits.table.cachedBytes;
    ConversionBuffers* own = buffers.get();
    try {
      shared.threads.push_back(StartQuietThread([&shared, own] { RunAhead(shared, *own); }));
    } catch (...) {
      break;
    }
    shared.buffers.push_back(std::move(buffers));
  }
}

bool WorksAhead(const WorkAhead& ahead) { return !ahead.state->threads.empty(); }

void ScoutFrom(WorkAhead& ahead, const std::string& prefix) {
  WorkAheadState& shared = *ahead.state;
  if (shared.threads.empty()) return;
  shared.scouting = true;
  try {
    shared.scoutThread = StartQuietThread([&shared, prefix] { Scout(shared, prefix); });
  } catch (...) {
    shared.scouting = false;
    // Without a scout nothing is found ahead: the walk converts every file itself.
  }
}

bool TakeTurn(WorkAhead& ahead, const std::string& path, size_t window, AheadResult& result) {
  WorkAheadState& shared = *ahead.state;
  if (shared.threads.empty()) return false;
  std::unique_lock<std::mutex> held(shared.lock);
  size_t at = 0;
  for (;;) {
    while (at < shared.slots.size() && shared.slots[at]->path != path) ++at;
    if (at < shared.slots.size()) break;
    // Not found: where the scout is behind, it is waited for; where it is
    // done or as far ahead as it goes, the tree changed under the walk, and
    // nothing ahead is let go and nothing more starts for now.
    if (!shared.scouting || shared.slots.size() >= shared.scoutAhead || shared.stopping) {
      shared.window = 0;
      return false;
    }
    if (shared.scoutWaits) shared.scout.notify_one();
    shared.walkWaits = true;
    shared.found.wait(held);
    shared.walkWaits = false;
  }
  // Found further on: the ones before it never get their turn.
  while (at-- > 0) DropFront(shared);
  std::shared_ptr<Slot> slot = shared.slots.front();
  shared.slots.pop_front();
  // The files after it may start now: the window moves with the turn, by
  // one slot a turn but where it had closed.
  const bool opened = shared.window == 0 && window > 0;
  shared.window = window;
  if (opened) {
    shared.work.notify_all();
  } else {
    WakeForClaimable(shared);
  }
  if (ScoutMayRefill(shared)) shared.scout.notify_one();
  if (slot->state == SlotState::Free) {
    slot->state = SlotState::Taken;
    return false;
  }
  shared.awaited = slot.get();
  while (slot->state == SlotState::Working) shared.done.wait(held);
  shared.awaited = nullptr;
  const bool ready = slot->state == SlotState::Ready;
  if (ready) {
    ForgetMadeName(shared, *slot);
    result = slot->result;
  }
  slot->result = AheadResult();
  slot->state = SlotState::Taken;
  return ready;
}

bool DiscardAhead(WorkAhead& ahead) {
  WorkAheadState& shared = *ahead.state;
  if (shared.threads.empty()) return false;
  std::unique_lock<std::mutex> held(shared.lock);
  // Nothing more starts; what is under way ends first.
  shared.window = 0;
  shared.discarding = true;
  while (shared.working > 0) shared.done.wait(held);
  shared.discarding = false;
  bool anything = false;
  for (const std::shared_ptr<Slot>& slot : shared.slots) {
    if (slot->state == SlotState::Ready) {
      ForgetMadeName(shared, *slot);
      DiscardAheadResult(slot->result);
      anything = true;
    }
    // Made again at its turn, or ahead of it later, as one thread makes it.
    if (slot->state == SlotState::Ready || slot->state == SlotState::Declined) slot->state = SlotState::Free;
  }
  // Their memory too, kept from file to file: a failure that may be for want
  // of memory is met with none held ahead.
  for (std::unique_ptr<ConversionBuffers>& buffers : shared.buffers) {
    auto fresh = std::make_unique<ConversionBuffers>();
    fresh->table.budgetBytes = buffers->table.budgetBytes;
    fresh->table.cachedBytes = buffers->table.cachedBytes;
    anything = anything || buffers->output.buffer.capacity() > 0;
    *buffers = std::move(*fresh);
  }
  return anything;
}

void LeaveOutMadeAhead(WorkAhead& ahead, const Directory& directory, std::vector<DirectoryEntry>& entries) {
  WorkAheadState& shared = *ahead.state;
  if (shared.threads.empty()) return;
  FileIdentity identity;
  if (!GetDirectoryIdentity(directory, identity)) return;
  std::lock_guard<std::mutex> held(shared.lock);
  if (shared.madeNames.empty()) return;
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&](const DirectoryEntry& entry) {
                                 return IsOwnFileName(entry.name) && shared.madeNames.count({identity, entry.name}) > 0;
                               }),
                entries.end());
}

void StopWorkAhead(WorkAhead& ahead) {
  WorkAheadState& shared = *ahead.state;
  {
    std::lock_guard<std::mutex> held(shared.lock);
    shared.stopping = true;
  }
  shared.work.notify_all();
  shared.scout.notify_all();
  shared.found.notify_all();
  for (std::thread& thread : shared.threads)
    if (thread.joinable()) thread.join();
  if (shared.scoutThread.joinable()) shared.scoutThread.join();
  shared.threads.clear();
  shared.buffers.clear();
  shared.slots.clear();
}
