/*
 * Checks how the thread count is chosen, then runs ordered production with four workers and with
 * no pool. The produce callbacks run concurrently and share atomic counters, while the consume
 * callback compares those counters with what it has taken so far. The totals are read only after
 * the call returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "convert/WorkerPool.h"

namespace {

TEST(WorkerPool, ComeFromTheSettingOrTheProcessors) {
  struct Case {
    const char* setting;
    unsigned processors;
    unsigned threads;
  };
  // Numbers above 64 are cut to 64, even one too long for an integer; zero, negative or partly
  // numeric text falls back to the processor count, itself held between 1 and 64.
  const Case cases[] = {
      {nullptr, 6, 6},  {"", 6, 6},      {"1", 6, 1},     {"12", 6, 12},  {"64", 2, 64},
      {"65", 2, 64},    {"99999999999999999999", 2, 64},  {"0", 6, 6},    {"-2", 6, 6},
      {"3x", 6, 6},     {" 3", 6, 6},    {"abc", 6, 6},   {nullptr, 0, 1}, {nullptr, 500, 64},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ThreadsFrom(c.setting, c.processors), c.threads)
        << (c.setting ? c.setting : "(unset)") << " with " << c.processors << " processors";
}

// Results are consumed in order however the workers finish, no more than the
// window ahead; a consume that stops the rest leaves nothing running and
// nothing more produced.
TEST(WorkerPool, ProduceInOrderConsumesInOrderAndStops) {
  WorkerPool pool;
  StartWorkers(pool, 4);
  ASSERT_EQ(pool.threads.size(), 4u);
  // 1000 matches no index, so all 100 are consumed; 7 ends after eight. The same pool serves all
  // four rounds, so it must stay usable after a stop.
  for (size_t stopAt : {size_t{1000}, size_t{0}, size_t{7}, size_t{99}}) {
    const size_t count = 100, window = 6;
    std::vector<std::atomic<int>> produced(count);
    std::atomic<size_t> running{0}, mostRunning{0};
    std::vector<size_t> consumed;
    size_t ahead = 0;
    ProduceInOrder(
        &pool, count, window,
        [&](size_t i) {
          const size_t now = ++running;
          size_t most = mostRunning.load();
          // A failed exchange reloads most, so the loop ends once another thread has recorded a
          // higher peak.
          while (now > most && !mostRunning.compare_exchange_weak(most, now)) {
          }
          // The first waits for the second, which only another thread can
          // produce meanwhile; later ones finish first now and then.
          for (int k = 0; i == 0 && k < 10000 && produced[1].load() == 0; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
          produced[i].store(1);
          --running;
        },
        [&](size_t i) {
          EXPECT_EQ(produced[i].load(), 1) << i;
          size_t started = 0;
          for (const std::atomic<int>& p : produced) started += static_cast<size_t>(p.load());
          // The item being consumed is not yet in consumed, so it counts towards the window.
          ahead = std::max(ahead, started - consumed.size());
          consumed.push_back(i);
          return i != stopAt;
        });
    const size_t expected = stopAt < count ? stopAt + 1 : count;
    ASSERT_EQ(consumed.size(), expected) << "stop at " << stopAt;
    for (size_t i = 0; i < consumed.size(); ++i) EXPECT_EQ(consumed[i], i);
    EXPECT_EQ(running.load(), 0u) << "nothing runs once it returns";
    EXPECT_LE(ahead, window) << "no more than the window ahead";
    size_t made = 0;
    for (const std::atomic<int>& p : produced) made += static_cast<size_t>(p.load());
    // Stopping at 7 gives expected 8, so at most 14 may have been produced.
    EXPECT_LE(made, expected + window) << "nothing produced past the window after a stop";
    EXPECT_GT(mostRunning.load(), 1u) << "the pieces ran side by side";
  }
}

TEST(WorkerPool, WithoutWorkersEachIsProducedAndConsumedInTurn) {
  std::vector<std::string> steps;
  ProduceInOrder(
      nullptr, 3, 4, [&](size_t i) { steps.push_back("p" + std::to_string(i)); },
      [&](size_t i) {
        steps.push_back("c" + std::to_string(i));
        return i < 1;
      });
  // Consuming 1 returns false, so p2 never appears although the window of 4 would allow it.
  EXPECT_EQ(steps, (std::vector<std::string>{"p0", "c0", "p1", "c1"}));
}

}  // namespace
