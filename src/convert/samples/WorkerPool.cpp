#include "convert/samples/WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "convert/search/Sse2.h"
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

const char* ThreadsSettingProblem(const char* setting) {
  if (!setting || !*setting) return nullptr;
  unsigned long value = 0;
  for (const char* c = setting; *c; ++c) {
    if (*c < '0' || *c > '9') return "not a whole number";
    value = value * 10 + static_cast<unsigned long>(*c - '0');
    if (value > MaxThreads) return "more than the most, 64";
  }
  return value == 0 ? "no number of threads" : nullptr;
}

unsigned ConversionThreads() {
  return ThreadsWithin(ThreadsFrom(std::getenv("ZOR_THREADS"), ProcessorsAvailable()), AddressSpaceLimit());
}

unsigned ThreadsWithin(unsigned threads, uint64_t addressLimit) {
  if (addressLimit == 0) return threads;
  const uint64_t held = addressLimit / AddressShareOfThreads / MemoryPerThread + 1;
  return held < threads ? static_cast<unsigned>(held) : threads;
}

struct ProductionRound;

// What the workers and the pool's owner share. The owner is the thread that
// starts and stops them and calls ProduceInOrder (in a run, the walk's
// thread; it makes the ConversionRun, whose pool this is).
struct WorkerPoolState {
  std::mutex lock;
  // Waited on by: the workers, under lock, for a round or the stop.
  // Notified by: the owner, a round's start and the stop; a woken worker, the next ones.
  std::condition_variable ready;
  // Written by: the owner (StartWorkers, StopWorkers). Read by: the owner
  // (WorkerCount, ProduceInOrder). The workers never look at it.
  std::vector<std::thread> threads;
  // Written by: the owner (StopWorkers), under lock. Read by: the workers, under lock.
  bool stopping = false;
  // The production under way. Written by: the owner (ProduceInOrder sets
  // and clears it), under lock. Read by: the workers, under lock, each
  // taking a reference of its own that outlives the round's end.
  std::shared_ptr<ProductionRound> round;
  // Productions begun, and the stop. Written by: the owner, under lock
  // (release). Read by: the workers, without the lock while they wait
  // awake (acquire), under it before they sleep.
  std::atomic<uint64_t> rounds{0};
  // Workers waiting on ready. Written by: the workers, under lock. Read
  // by: the owner and the workers, under lock, to wake that many.
  size_t sleeping = 0;
};

namespace {

// A clip's pieces come a few tens of microseconds apart, its stages and the
// next clip's soon after: a thread that sleeps in between is woken later
// than that (and waking it costs the waker more than a small piece takes),
// so a thread waits awake for this long first.
constexpr std::chrono::microseconds AwakeWait{200};
// Beyond it, a wait for a piece looks again this often.
constexpr std::chrono::microseconds PollInterval{50};
// Sleeping workers that the caller wakes for a round, and that each woken
// worker wakes in turn while pieces are left: the waking spreads over the
// threads instead of holding up the caller.
constexpr size_t WakesPerThread = 2;

// A hint to the processor that this thread only waits.
inline void Pause() {
#if ZOR_SSE2
  _mm_pause();
#endif
}

// Waits awake until done() or AwakeWait has passed; done() then.
template <typename Ready>
bool WaitAwake(const Ready& done) {
  const auto until = std::chrono::steady_clock::now() + AwakeWait;
  for (int round = 0; !done(); ++round) {
    if (round % 64 == 63 && std::chrono::steady_clock::now() >= until) return done();
    Pause();
  }
  return true;
}

// A piece's state in a production.
constexpr uint8_t Open = 0, Taken = 1, Done = 2;

// Waits until done(): awake for a moment, then looking again now and then.
template <typename Ready>
void WaitFor(const Ready& done) {
  if (WaitAwake(done)) return;
  while (!done()) std::this_thread::sleep_for(PollInterval);
}

}  // namespace

// One ProduceInOrder: its pieces are taken in order by the workers and the
// caller alike, each by the first to claim it, none further than the window
// ahead of the last one consumed. A worker may still hold the round after
// the caller has returned, but never produces once it has stopped. No lock:
// each field is written by one side, or claimed by an atomic exchange.
struct ProductionRound {
  // Written by: the caller, before the round is published. Read by: all, unchanged.
  const std::function<void(size_t)>& produce;
  size_t count;
  size_t window;
  // The next piece for a worker to try. Written by: the workers (fetch_add).
  // Read by: the workers, to wake more of them.
  std::atomic<size_t> next{0};
  // Pieces consumed so far. Written by: the caller (release). Read by: the
  // workers (acquire), which begin none beyond the window.
  std::atomic<size_t> consumed{0};
  // No piece is to be begun. Written by: the caller, at the round's end.
  // Read by: the workers, before each piece.
  std::atomic<bool> stop{false};
  // Workers about to claim a piece or producing one. Written by: the
  // workers. Read by: the caller, which waits for 0 at the round's end.
  std::atomic<int> producing{0};
  // Per piece: Open, Taken (by a worker or the caller) or Done. Claimed by:
  // the first of the workers and the caller to exchange Open for Taken; set
  // Done by: that one (release). Read by: the caller (acquire), which then
  // reads what the piece produced.
  std::unique_ptr<std::atomic<uint8_t>[]> state;
  // Per piece: what its production threw (an allocation that failed, say),
  // for the caller to throw when it comes to that piece in order. Written
  // by: the piece's claimer, before the piece is Done. Read by: the caller, after.
  std::unique_ptr<std::exception_ptr[]> thrown;
  ProductionRound(const std::function<void(size_t)>& p, size_t c, size_t w)
      : produce(p), count(c), window(w), state(new std::atomic<uint8_t>[c]), thrown(new std::exception_ptr[c]) {
    for (size_t i = 0; i < c; ++i) state[i].store(Open, std::memory_order_relaxed);
  }
};

namespace {

bool Claim(std::atomic<uint8_t>& state) {
  uint8_t open = Open;
  return state.compare_exchange_strong(open, Taken, std::memory_order_acq_rel);
}

// Produces piece i, and marks it Done. An exception never leaves a worker
// (that would end the process): it waits for the caller with the piece.
void ProducePiece(ProductionRound& round, size_t i) {
  try {
    round.produce(i);
  } catch (...) {
    round.thrown[i] = std::current_exception();
  }
  round.state[i].store(Done, std::memory_order_release);
}

// A worker's part in a round: the next pieces in order that are still open,
// each once the window reaches it.
void TakePart(ProductionRound& round) {
  for (;;) {
    if (round.stop.load(std::memory_order_acquire)) return;
    const size_t i = round.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= round.count) return;
    WaitFor([&] {
      return round.stop.load(std::memory_order_acquire) ||
             i < round.consumed.load(std::memory_order_acquire) + round.window;
    });
    // Counted before stop is looked at, as the caller sets stop before it
    // waits for the count to fall: either it waits for this piece, or this
    // worker sees the stop.
    round.producing.fetch_add(1, std::memory_order_seq_cst);
    if (round.stop.load(std::memory_order_seq_cst)) {
      round.producing.fetch_sub(1, std::memory_order_release);
      return;
    }
    if (Claim(round.state[i])) ProducePiece(round, i);  // else the caller came to it first
    round.producing.fetch_sub(1, std::memory_order_release);
  }
}

void RunWorker(WorkerPoolState& pool) {
  uint64_t seen = 0;
  for (;;) {
    WaitAwake([&] { return pool.rounds.load(std::memory_order_acquire) != seen; });
    std::shared_ptr<ProductionRound> round;
    size_t wakes = 0;
    {
      std::unique_lock<std::mutex> held(pool.lock);
      while (!pool.stopping && pool.rounds.load(std::memory_order_relaxed) == seen) {
        ++pool.sleeping;
        pool.ready.wait(held);
        --pool.sleeping;
      }
      if (pool.stopping) return;
      seen = pool.rounds.load(std::memory_order_relaxed);
      round = pool.round;
      if (round && round->next.load(std::memory_order_relaxed) + 1 < round->count)
        wakes = std::min(pool.sleeping, WakesPerThread);
    }
    for (size_t k = 0; k < wakes; ++k) pool.ready.notify_one();
    if (round) TakePart(*round);
  }
}

}  // namespace

WorkerPool::WorkerPool() : state(std::make_unique<WorkerPoolState>()) {}

WorkerPool::~WorkerPool() { StopWorkers(*this); }

void StartWorkers(WorkerPool& handle, unsigned count) {
  WorkerPoolState& pool = *handle.state;
  for (unsigned i = 0; i < count; ++i) {
    try {
      pool.threads.push_back(StartQuietThread([&pool] { RunWorker(pool); }));
    } catch (...) {
      break;
    }
  }
}

size_t WorkerCount(const WorkerPool& pool) { return pool.state->threads.size(); }

void StopWorkers(WorkerPool& handle) {
  WorkerPoolState& pool = *handle.state;
  {
    std::lock_guard<std::mutex> held(pool.lock);
    pool.stopping = true;
    pool.rounds.fetch_add(1, std::memory_order_release);
  }
  pool.ready.notify_all();
  for (std::thread& thread : pool.threads) thread.join();
  pool.threads.clear();
}

void ProduceInOrder(WorkerPool* handle, size_t count, size_t window, const std::function<void(size_t)>& produce,
                    const std::function<bool(size_t)>& consume) {
  WorkerPoolState* pool = handle ? handle->state.get() : nullptr;
  if (!pool || pool->threads.empty() || count <= 1) {
    for (size_t i = 0; i < count; ++i) {
      produce(i);
      if (!consume(i)) return;
    }
    return;
  }
  const auto shared = std::make_shared<ProductionRound>(produce, count, window < 1 ? 1 : window);
  ProductionRound& round = *shared;
  size_t wakes = 0;
  {
    std::lock_guard<std::mutex> held(pool->lock);
    pool->round = shared;
    pool->rounds.fetch_add(1, std::memory_order_release);
    wakes = std::min(pool->sleeping, WakesPerThread);
  }
  for (size_t k = 0; k < wakes; ++k) pool->ready.notify_one();
  // On every way out, a throw included: those not begun are never begun,
  // and the running ones are waited for, since they reach into the caller's.
  struct RoundEnd {
    WorkerPoolState& pool;
    const std::shared_ptr<ProductionRound>& shared;
    ~RoundEnd() {
      shared->stop.store(true, std::memory_order_seq_cst);
      WaitFor([&] { return shared->producing.load(std::memory_order_seq_cst) == 0; });
      std::lock_guard<std::mutex> held(pool.lock);
      if (pool.round == shared) pool.round.reset();
    }
  } end{*pool, shared};
  for (size_t i = 0; i < count; ++i) {
    // The caller works too: one that no worker has begun it produces itself;
    // while a worker produces it, the caller produces the open ones after it
    // inside the window (with few workers it would otherwise only wait).
    if (Claim(round.state[i])) {
      ProducePiece(round, i);
    } else {
      const size_t end = std::min(count, i + round.window);
      for (size_t j = i + 1; j < end && round.state[i].load(std::memory_order_acquire) != Done; ++j)
        if (Claim(round.state[j])) ProducePiece(round, j);
      WaitFor([&] { return round.state[i].load(std::memory_order_acquire) == Done; });
    }
    // In order, as without workers: the pieces before it were consumed.
    if (round.thrown[i]) std::rethrow_exception(round.thrown[i]);
    const bool going = consume(i);
    round.consumed.store(i + 1, std::memory_order_release);
    if (!going) break;
  }
}
