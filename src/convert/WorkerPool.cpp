#include "convert/WorkerPool.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_IX86)
#include <emmintrin.h>
#define ZOR_PAUSE() _mm_pause()
#else
#define ZOR_PAUSE() ((void)0)
#endif

#include "platform/Platform.h"

unsigned ThreadsFrom(const char* setting, unsigned processors) {
  const unsigned fallback = processors < 1 ? 1 : processors > MaxThreads ? MaxThreads : processors;
  if (!setting || !*setting) return fallback;
  unsigned long value = 0;
  for (const char* c = setting; *c; ++c) {
    if (*c < '0' || *c > '9') return fallback;
    value = value * 10 + static_cast<unsigned long>(*c - '0');
    if (value > MaxThreads) value = MaxThreads;
  }
  return value >= 1 ? static_cast<unsigned>(value) : fallback;
}

unsigned ConversionThreads() { return ThreadsFrom(std::getenv("ZOR_THREADS"), ProcessorsAvailable()); }

namespace {

// The pool of the run in progress, for a failure that ends the process.
WorkerPool* PoolToStop = nullptr;

// A clip's pieces come a few tens of microseconds apart, its stages and the
// next clip's soon after: a thread that sleeps in between is woken later
// than that, so a thread waits awake for this long first.
constexpr std::chrono::microseconds AwakeWait{200};

// Waits awake until done() or AwakeWait has passed; done() then.
template <typename Done>
bool WaitAwake(const Done& done) {
  const auto until = std::chrono::steady_clock::now() + AwakeWait;
  for (int round = 0; !done(); ++round) {
    if (round % 64 == 63 && std::chrono::steady_clock::now() >= until) return done();
    ZOR_PAUSE();
  }
  return true;
}

void RunJobs(WorkerPool& pool) {
  for (;;) {
    std::function<void()> job;
    WaitAwake([&] { return pool.queued.load(std::memory_order_acquire) > 0; });
    {
      std::unique_lock<std::mutex> held(pool.lock);
      pool.ready.wait(held, [&] { return pool.stopping || !pool.jobs.empty(); });
      if (pool.jobs.empty()) return;
      job = std::move(pool.jobs.front());
      pool.jobs.pop_front();
      pool.queued.store(pool.jobs.size(), std::memory_order_release);
    }
    job();
  }
}

}  // namespace

void StartWorkers(WorkerPool& pool, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    try {
      pool.threads.push_back(StartQuietThread([&pool] { RunJobs(pool); }));
    } catch (...) {
      break;
    }
  }
}

void StopWorkers(WorkerPool& pool) {
  {
    std::lock_guard<std::mutex> held(pool.lock);
    pool.stopping = true;
  }
  pool.ready.notify_all();
  for (std::thread& thread : pool.threads) thread.join();
  pool.threads.clear();
}

WorkerPool::~WorkerPool() {
  if (PoolToStop == this) PoolToStop = nullptr;
  StopWorkers(*this);
}

void SetPoolToStopAtExit(WorkerPool* pool) { PoolToStop = pool; }

void StopWorkersForExit() {
  WorkerPool* pool = PoolToStop;
  if (!pool) return;
  PoolToStop = nullptr;
  {
    std::lock_guard<std::mutex> held(pool->lock);
    pool->jobs.clear();
    pool->queued.store(0, std::memory_order_release);
  }
  StopWorkers(*pool);
}

namespace {

// For a pool with workers.
void PostJob(WorkerPool& pool, std::function<void()> job) {
  {
    std::lock_guard<std::mutex> held(pool.lock);
    pool.jobs.push_back(std::move(job));
    pool.queued.store(pool.jobs.size(), std::memory_order_release);
  }
  pool.ready.notify_one();
}

// Set once by a job, waited for by the one that takes its result.
struct Completion {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  std::atomic<bool> seen{false};  // done, read without the lock
};

void Complete(Completion& completion) {
  // Notified under the lock: the waiter may destroy the completion as soon
  // as it sees it done, which it can't before the lock is let go.
  std::lock_guard<std::mutex> held(completion.lock);
  completion.done = true;
  completion.changed.notify_all();
  completion.seen.store(true, std::memory_order_release);
}

void AwaitCompletion(Completion& completion) {
  if (WaitAwake([&] { return completion.seen.load(std::memory_order_acquire); })) {
    // Its completer may still hold the lock (set last under it): waiting for
    // the lock keeps the completion alive until the completer is done with it.
    std::lock_guard<std::mutex> held(completion.lock);
    return;
  }
  std::unique_lock<std::mutex> held(completion.lock);
  completion.changed.wait(held, [&] { return completion.done; });
}

// One result to produce: by the first of a worker and the caller to come to it.
struct Piece {
  std::atomic<bool> taken{false};
  Completion done;
};

}  // namespace

void ProduceInOrder(WorkerPool* pool, size_t count, size_t window, const std::function<void(size_t)>& produce,
                    const std::function<bool(size_t)>& consume) {
  if (!pool || pool->threads.empty() || count <= 1) {
    for (size_t i = 0; i < count; ++i) {
      produce(i);
      if (!consume(i)) return;
    }
    return;
  }
  if (window < 1) window = 1;
  // Shared with its job, which a worker may come to only after the caller
  // has produced it, or let it go, and returned.
  std::vector<std::shared_ptr<Piece>> pieces(count);
  size_t posted = 0;
  auto post = [&] {
    const size_t index = posted++;
    pieces[index] = std::make_shared<Piece>();
    std::shared_ptr<Piece> piece = pieces[index];
    PostJob(*pool, [&produce, piece, index] {
      if (piece->taken.exchange(true)) return;
      produce(index);
      Complete(piece->done);
    });
  };
  while (posted < count && posted < window) post();
  bool going = true;
  for (size_t consumed = 0; consumed < posted; ++consumed) {
    Piece& piece = *pieces[consumed];
    // The caller works too: one that no worker has begun it produces itself,
    // and one it no longer needs it lets go.
    if (!piece.taken.exchange(true)) {
      if (going) produce(consumed);
    } else {
      AwaitCompletion(piece.done);
    }
    going = going && consume(consumed);
    pieces[consumed].reset();
    if (going && posted < count) post();
  }
}
