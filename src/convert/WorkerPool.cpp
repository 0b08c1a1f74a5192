#include "convert/WorkerPool.h"

#include <cstdlib>
#include <memory>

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

void RunJobs(WorkerPool& pool) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> held(pool.lock);
      pool.ready.wait(held, [&] { return pool.stopping || !pool.jobs.empty(); });
      if (pool.jobs.empty()) return;
      job = std::move(pool.jobs.front());
      pool.jobs.pop_front();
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

void PostJob(WorkerPool& pool, std::function<void()> job) {
  if (pool.threads.empty()) {
    job();
    return;
  }
  {
    std::lock_guard<std::mutex> held(pool.lock);
    pool.jobs.push_back(std::move(job));
  }
  pool.ready.notify_one();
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
  }
  StopWorkers(*pool);
}

void Complete(Completion& completion) {
  // Notified under the lock: the waiter may destroy the completion as soon
  // as it sees it done, which it can't before the lock is let go.
  std::lock_guard<std::mutex> held(completion.lock);
  completion.done = true;
  completion.changed.notify_all();
}

void AwaitCompletion(Completion& completion) {
  std::unique_lock<std::mutex> held(completion.lock);
  completion.changed.wait(held, [&] { return completion.done; });
}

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
  // One completion per job in the window, used again in turn.
  std::vector<std::unique_ptr<Completion>> slots;
  for (size_t i = 0; i < window && i < count; ++i) slots.push_back(std::make_unique<Completion>());
  size_t posted = 0;
  auto post = [&] {
    Completion& slot = *slots[posted % slots.size()];
    {
      std::lock_guard<std::mutex> held(slot.lock);
      slot.done = false;
    }
    const size_t index = posted++;
    PostJob(*pool, [&produce, &slot, index] {
      produce(index);
      Complete(slot);
    });
  };
  while (posted < slots.size()) post();
  size_t consumed = 0;
  bool going = true;
  while (consumed < posted) {
    AwaitCompletion(*slots[consumed % slots.size()]);
    going = going && consume(consumed);
    ++consumed;
    if (going && posted < count) post();
  }
}
