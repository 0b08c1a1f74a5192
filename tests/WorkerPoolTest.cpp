#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "convert/samples/WorkerPool.h"

namespace {

TEST(WorkerPool, ComeFromTheSettingOrTheProcessors) {
  struct Case {
    const char* setting;
    unsigned processors;
    unsigned threads;
  };
  const Case cases[] = {
      {nullptr, 6, 6},  {"", 6, 6},      {"1", 6, 1},     {"12", 6, 12},  {"64", 2, 64},
      {"65", 2, 64},    {"99999999999999999999", 2, 64},  {"0", 6, 6},    {"-2", 6, 6},
      {"3x", 6, 6},     {" 3", 6, 6},    {"abc", 6, 6},   {nullptr, 0, 1}, {nullptr, 500, 64},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ThreadsFrom(c.setting, c.processors), c.threads)
        << (c.setting ? c.setting : "(unset)") << " with " << c.processors << " processors";
  // What is not taken as it stands is told.
  const struct {
    const char* setting;
    const char* problem;
  } told[] = {{nullptr, nullptr}, {"", nullptr}, {"1", nullptr}, {"64", nullptr},
              {"65", "more than the most, 64"}, {"99999999999999999999", "more than the most, 64"},
              {"0", "no number of threads"}, {"-2", "not a whole number"}, {" 3", "not a whole number"},
              {"abc", "not a whole number"}};
  for (const auto& t : told) {
    const char* problem = ThreadsSettingProblem(t.setting);
    EXPECT_EQ(std::string(problem ? problem : "-"), std::string(t.problem ? t.problem : "-"))
        << (t.setting ? t.setting : "(unset)");
  }
}

// Results are consumed in order however the workers finish, no more than the
// window ahead; a consume that stops the rest leaves nothing running and
// nothing more produced.
TEST(WorkerPool, ProduceInOrderConsumesInOrderAndStops) {
  WorkerPool pool;
  StartWorkers(pool, 4);
  ASSERT_EQ(WorkerCount(pool), 4u);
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
    EXPECT_LE(made, expected + window) << "nothing produced past the window after a stop";
    EXPECT_GT(mostRunning.load(), 1u) << "the pieces ran side by side";
  }
}

// A produce that throws on a worker (memory it can't get, say) doesn't end
// the process: the caller throws it when it comes to that piece, after the
// ones before it are consumed, as on one thread; a consume that stops
// earlier never sees it. The first worker to produce a piece from
// firstThrow on throws, and every other piece holds until it has: with four
// workers and the caller, and fewer pieces below firstThrow than workers,
// some worker always reaches such a piece inside the window, whichever
// threads hold the ones before it.
TEST(WorkerPool, AThrowOnAWorkerComesOutInTheCallersOrder) {
  WorkerPool pool;
  StartWorkers(pool, 4);
  ASSERT_EQ(WorkerCount(pool), 4u);
  struct Case {
    size_t firstThrow, stopAt;
    bool thrown;
  };
  for (const Case& c : {Case{3, 1000, true}, Case{1, 1000, true}, Case{3, 2, false}}) {
    const size_t count = 40, window = 6;
    const size_t none = ~size_t(0);
    std::atomic<size_t> threwAt{none};
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<size_t> consumed;
    bool thrown = false;
    try {
      ProduceInOrder(
          &pool, count, window,
          [&](size_t i) {
            if (i >= c.firstThrow && std::this_thread::get_id() != caller) {
              size_t expected = none;
              if (threwAt.compare_exchange_strong(expected, i)) throw std::bad_alloc();
            }
            for (int k = 0; k < 10000 && threwAt.load() == none; ++k)
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
          },
          [&](size_t i) {
            consumed.push_back(i);
            return i != c.stopAt;
          });
    } catch (const std::bad_alloc&) {
      thrown = true;
    }
    const std::string what = "first throw " + std::to_string(c.firstThrow) + ", stop at " + std::to_string(c.stopAt);
    const size_t at = threwAt.load();
    ASSERT_NE(at, none) << what << ": no worker reached a throwing piece";
    EXPECT_GE(at, c.firstThrow) << what;
    EXPECT_LT(at, window) << what << ": a piece was begun beyond the window";
    EXPECT_EQ(thrown, c.thrown) << what;
    const size_t expected = c.thrown ? at : c.stopAt + 1;
    ASSERT_EQ(consumed.size(), expected) << what;
    for (size_t i = 0; i < consumed.size(); ++i) EXPECT_EQ(consumed[i], i) << what;
  }
  // The pool takes the next production as before.
  size_t sum = 0;
  ProduceInOrder(&pool, 10, 4, [](size_t) {}, [&](size_t i) {
    sum += i;
    return true;
  });
  EXPECT_EQ(sum, 45u);
}

// With one worker, the caller does not only wait for the piece that the
// worker holds: it produces the open ones after it inside the window. Piece
// 1 holds until piece 2 is produced, and the caller's taking of piece 0
// holds until piece 1 has begun: whoever holds piece 1, piece 2 comes only
// from the other thread, which is the caller where the worker holds it.
TEST(WorkerPool, TheCallerProducesAheadWhileTheWorkerHoldsAPiece) {
  WorkerPool pool;
  StartWorkers(pool, 1);
  ASSERT_EQ(WorkerCount(pool), 1u);
  using std::chrono::milliseconds;
  const auto waitFor = [](const std::atomic<int>& flag) {
    for (int k = 0; k < 10000 && flag.load() == 0; ++k) std::this_thread::sleep_for(milliseconds(1));
    return flag.load() != 0;
  };
  for (int round = 0; round < 20; ++round) {
    const size_t count = 6, window = 4;
    std::vector<std::atomic<int>> begun(count), produced(count);
    std::atomic<bool> waitedInVain{false};
    std::vector<size_t> consumed;
    ProduceInOrder(
        &pool, count, window,
        [&](size_t i) {
          begun[i].store(1);
          if (i == 1 && !waitFor(produced[2])) waitedInVain.store(true);
          produced[i].store(1);
        },
        [&](size_t i) {
          if (i == 0 && !waitFor(begun[1])) waitedInVain.store(true);
          consumed.push_back(i);
          return true;
        });
    EXPECT_FALSE(waitedInVain.load()) << "round " << round << ": a piece waited for one that no thread produced";
    ASSERT_EQ(consumed.size(), count) << "round " << round;
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(consumed[i], i) << "round " << round;
  }
}

// Under an address space limit the threads beyond the first take at most
// an eighth of it, a megabyte each.
TEST(WorkerPool, AnAddressSpaceLimitHoldsThemBack) {
  EXPECT_EQ(ThreadsWithin(15, 0), 15u) << "no limit";
  EXPECT_EQ(ThreadsWithin(15, uint64_t{24} << 20), 4u);
  EXPECT_EQ(ThreadsWithin(64, uint64_t{512} << 20), 64u);
  EXPECT_EQ(ThreadsWithin(64, uint64_t{256} << 20), 33u);
  EXPECT_EQ(ThreadsWithin(1, uint64_t{1} << 20), 1u);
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
