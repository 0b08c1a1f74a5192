// What makes, moves, removes or prints stays on the walk's thread: the
// commits, recovery, "temp.zor", the progress and reason lines and the merge
// of the statistics, in walk order, whatever the other threads do. Each owner
// of such state (the run, its commit queue, its "temp.zor") holds a
// WalkThread, bound to the thread that makes it: the walk's owner makes the
// run on the thread that walks. The functions that act on that state check
// it first, as Chromium's SequenceChecker does: where asserts are, and in
// the sanitizers' builds, a call from any other thread stops the process at
// once, before it acts.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <thread>

struct WalkThread {
  std::thread::id id = std::this_thread::get_id();
};

#if !defined(NDEBUG) || defined(ZOR_CHECKED_STATES)
inline void ExpectWalkThread(const WalkThread& walk, const char* call) {
  if (std::this_thread::get_id() == walk.id) return;
  std::fprintf(stderr, "ZorConverter: internal error: %s off the walk's thread\n", call);
  std::abort();
}
#else
inline void ExpectWalkThread(const WalkThread&, const char*) {}
#endif
