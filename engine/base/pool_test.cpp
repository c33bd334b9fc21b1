/*
 * Checks the worker pools for order, error handling and what happens to work left over. Since the
 * outcomes depend on timing, the tests steer the threads: sleeps that shrink with the index make
 * later tasks finish first, and atomics or a promise hold a task until the others are where the
 * test needs them. Exceptions of distinct types show that a worker's error reaches the caller
 * unchanged.
 */
#include "base/pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.hpp"

using namespace velmora;
using namespace std::chrono_literals;

TEST(Pool, ParallelMapKeepsSubmissionOrder) {
  // Early indices take longest, so workers finish out of order.
  for (int workers : {1, 3, 8}) {
    auto out = parallel_map(40, workers, [](size_t i) {
      // Index 0 sleeps 2 ms and index 39 only 50 µs.
      std::this_thread::sleep_for(std::chrono::microseconds((40 - i) * 50));
      return std::to_string(i);
    });
    ASSERT_EQ(out.size(), 40u);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], std::to_string(i)) << workers;
  }
  EXPECT_TRUE(parallel_map(0, 4, [](size_t i) { return i; }).empty());
}

// Task 0 fails while the other three workers hold tasks 1..3; once those finish, nothing
// else may start, and the caller sees task 0's exception with its own type.
TEST(Pool, FirstErrorStopsNewTasksAndIsRethrown) {
  std::atomic<int> started{0};
  std::atomic<bool> thrown{false};
  auto run = [&] {
    parallel_for(100, 4, [&](size_t i) {
      started++;
      // Task 0 fails only after all four threads have claimed a task, which fixes the count at 4
      // before the error exists.
      if (i == 0) {
        while (started.load() < 4) std::this_thread::yield();
        thrown = true;
        throw ValueError("bad tile 0");
      }
      while (!thrown.load()) std::this_thread::yield();
      std::this_thread::sleep_for(20ms);  // the pool records the error meanwhile
    });
  };
  try {
    run();
    FAIL() << "no exception";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "bad tile 0");
  }
  EXPECT_EQ(started.load(), 4);
}

// One worker means the loop runs in the caller, so a plain int can count. Indices 0, 1 and 2 are
// called, and the throw at 2 ends the loop.
TEST(Pool, InlineErrorStopsAtOnce) {
  int calls = 0;
  EXPECT_THROW(parallel_for(10, 1,
                            [&](size_t i) {
                              ++calls;
                              if (i == 2) throw OSError(2, "x.tif");
                            }),
               OSError);
  EXPECT_EQ(calls, 3);
}

// A value that counts the live copies of itself.
struct Counted {
  // Atomic because values are made on worker threads and destroyed on the caller's as well.
  static inline std::atomic<int> live{0};
  size_t i;
  explicit Counted(size_t k) : i(k) { ++live; }
  Counted(const Counted& o) : i(o.i) { ++live; }
  // A move adds one too, since the moved-from object is still destroyed later and takes one off.
  Counted(Counted&& o) noexcept : i(o.i) { ++live; }
  ~Counted() { --live; }
};

TEST(Pool, OrderedPipelineTakesInOrderOnTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  for (int workers : {1, 3, 8}) {
    std::vector<size_t> taken;
    bool elsewhere = false;
    // Early indices take longest, so later ones are made first.
    ordered_pipeline(
        6, workers,
        [](size_t i) {
          // Index 0 takes 18 ms and index 5 only 3 ms, so results have to wait in their slots for
          // their turn.
          std::this_thread::sleep_for(std::chrono::milliseconds(3 * (6 - i)));
          return Counted(i);
        },
        [&](size_t i, Counted v) {
          EXPECT_EQ(v.i, i);
          elsewhere = elsewhere || std::this_thread::get_id() != caller;
          taken.push_back(i);
        });
    EXPECT_EQ(taken, (std::vector<size_t>{0, 1, 2, 3, 4, 5})) << workers;
    EXPECT_FALSE(elsewhere);
  }
  EXPECT_EQ(Counted::live.load(), 0);
  ordered_pipeline(0, 4, [](size_t i) { return i; }, [](size_t, size_t) { FAIL(); });
}

TEST(Pool, OrderedPipelineErrorsComeAfterTheEarlierResults) {
  // A failed make: the results before it are taken, none after it.
  std::vector<size_t> taken;
  EXPECT_THROW(ordered_pipeline(
                   8, 3,
                   [](size_t i) {
                     if (i == 3) throw ValueError("bad photograph 3");
                     return Counted(i);
                   },
                   [&](size_t i, Counted) { taken.push_back(i); }),
               ValueError);
  // The caller waits on the slots in index order, so it takes 0, 1 and 2 before it meets the error
  // in slot 3, even if that was recorded first.
  EXPECT_EQ(taken, (std::vector<size_t>{0, 1, 2}));
  // A failed take stops the rest; every result made and not taken is dropped.
  std::atomic<int> made{0};
  EXPECT_THROW(ordered_pipeline(
                   50, 4,
                   [&](size_t i) {
                     ++made;
                     std::this_thread::sleep_for(2ms);
                     return Counted(i);
                   },
                   [](size_t i, Counted) {
                     if (i == 1) throw OSError(28, "full");
                   }),
               OSError);
  // The take fails at index 1, while four workers at 2 ms a result are still near the start, so
  // most of the 50 are never begun.
  EXPECT_LT(made.load(), 50);
  EXPECT_EQ(Counted::live.load(), 0);
}

TEST(ThreadPool, FuturesInOrderWithTypedErrors) {
  ThreadPool pool(3);
  std::vector<std::future<int>> futs;
  for (int i = 0; i < 20; ++i)
    futs.push_back(pool.submit([i] {
      // Later tasks sleep less, so futures become ready out of order while get() below still goes
      // by index.
      std::this_thread::sleep_for(std::chrono::microseconds((20 - i) * 100));
      if (i == 7) throw MemoryError("tile 7");
      return i * i;
    }));
  for (int i = 0; i < 20; ++i) {
    if (i == 7) {
      EXPECT_THROW(futs[i].get(), MemoryError);
    } else {
      EXPECT_EQ(futs[i].get(), i * i);
    }
  }
}

TEST(ThreadPool, DropPendingDiscardsTasksNotStarted) {
  ThreadPool pool(1);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<bool> first_running{false};
  std::atomic<int> later_ran{0};
  // Occupies the only worker until the gate opens, so the five tasks after it stay in the queue
  // for drop_pending to remove.
  auto first = pool.submit([&] {
    first_running = true;
    open.wait();
    return 1;
  });
  std::vector<std::future<void>> later;
  for (int i = 0; i < 5; ++i) later.push_back(pool.submit([&] { later_ran++; }));
  while (!first_running.load()) std::this_thread::yield();
  pool.drop_pending();
  gate.set_value();
  EXPECT_EQ(first.get(), 1);  // the running task finishes
  for (auto& f : later) {
    try {
      f.get();
      ADD_FAILURE() << "dropped task ran";
    } catch (const std::future_error& e) {
      EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
  }
  // Joined before counting, so no worker could still raise later_ran.
  pool.join();
  EXPECT_EQ(later_ran.load(), 0);
}

TEST(ThreadPool, UnwindingDropsPendingTasks) {
  std::atomic<int> ran{0};
  try {
    ThreadPool pool(1);
    // The future is dropped at once, and one from a packaged task does not block when destroyed.
    // The throw below therefore comes while this task still sleeps and the five others are queued.
    pool.submit([] { std::this_thread::sleep_for(30ms); });
    for (int i = 0; i < 5; ++i) pool.submit([&] { ran++; });
    throw RuntimeError("driver failed");
  } catch (const RuntimeError&) {}
  EXPECT_EQ(ran.load(), 0);

  // Without an exception the pool finishes its queue before it goes.
  {
    // The closing brace joins the pool, so all five tasks have run by the check below.
    ThreadPool pool(2);
    for (int i = 0; i < 5; ++i) pool.submit([&] { ran++; });
  }
  EXPECT_EQ(ran.load(), 5);
}

TEST(ThreadPool, JoinTwiceAndSubmitAfterJoin) {
  ThreadPool pool(2);
  auto f = pool.submit([] { return 3; });
  // Two threads join at once; whichever comes second waits for the first and then finds no threads
  // left.
  std::thread other([&] { pool.join(); });
  pool.join();
  other.join();
  pool.join();
  // The result lives in the future's shared state, so it can be read after the pool's threads are
  // gone.
  EXPECT_EQ(f.get(), 3);
  EXPECT_THROW(pool.submit([] { return 1; }), RuntimeError);
}
