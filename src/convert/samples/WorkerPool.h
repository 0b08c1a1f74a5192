// The threads that convert beside the walk. Whatever they do, what the run
// shows is what one thread gives: the walk's thread alone makes, moves and
// removes files, prints, and decides where the run stops; the workers read a
// large clip's samples and compute into memory that the walk's thread takes
// over in track order. ZOR_THREADS=1 starts none, and every step runs where
// it ran before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// The threads a run uses: ZOR_THREADS from the environment where it is a
// whole number from 1 on (at most MaxThreads), else the processors that the
// process may run on.
constexpr unsigned MaxThreads = 64;
unsigned ConversionThreads();
// The same from the variable's text (null: not set) and the processors.
unsigned ThreadsFrom(const char* setting, unsigned processors);
// Why a ZOR_THREADS setting is not taken as it stands (null: it is, or it
// is not set): the run then uses ThreadsFrom's number all the same.
const char* ThreadsSettingProblem(const char* setting);
// What a thread beyond the first takes at most in a clip's conversion: its
// stack (StartQuietThread) and its pieces' memory, in round figures.
constexpr uint64_t MemoryPerThread = uint64_t{1} << 20;
// Under a limit on the address space, the threads beyond the first take at
// most this share of it (a fraction's denominator): started up to the
// limit, they would leave the walk's thread no room to list a directory.
constexpr uint64_t AddressShareOfThreads = 8;
// threads, or fewer under an address space limit of addressLimit bytes (0: none).
unsigned ThreadsWithin(unsigned threads, uint64_t addressLimit);

struct WorkerPoolState;

// Threads that take part in one production at a time (ProduceInOrder): the
// handle of the walk's owner, which starts and ends them; what they share is
// in WorkerPool.cpp alone.
struct WorkerPool {
  std::unique_ptr<WorkerPoolState> state;
  WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Its productions reach into what its owner holds: it ends before the rest of it.
  ~WorkerPool();
};

// Starts count workers; fewer where the system refuses more (none is a pool
// whose work all runs on the caller's thread). A run of N threads has N - 1
// workers: the walk's thread works as well.
void StartWorkers(WorkerPool& pool, unsigned count);
// How many workers were started.
size_t WorkerCount(const WorkerPool& pool);
// Ends the workers (no production is under way); the pool's owner does, on
// every way out of its run, a stop included.
void StopWorkers(WorkerPool& pool);

// produce(i) for i from 0 to count - 1 on the workers and the caller, at
// most window of them ahead of consume(i), which the caller runs in order as
// each is produced (one that no worker has begun when the caller comes to it,
// the caller produces itself, and while a worker produces it, the caller
// produces those after it in the window that no one has begun). A consume that returns false stops the rest:
// those not started are never produced, and the running ones are waited for
// before this returns. Without a pool (or a pool without workers), each is
// produced and consumed in turn on the caller's thread. A produce that
// throws, on any thread, throws here when the caller comes to its piece in
// order, in place of its consume, as it would on the caller's thread alone.
void ProduceInOrder(WorkerPool* pool, size_t count, size_t window, const std::function<void(size_t)>& produce,
                    const std::function<bool(size_t)>& consume);
