#pragma once
// Worker pools. Every pool is joined before its caller goes on; the first error raised by
// a worker is raised again in the caller with its type intact, and no new task is
// started after it.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/errors.hpp"

namespace velmora {

// Runs fn(i) for i in [0, n) on `workers` threads (at least 1; 1 runs inline in the
// caller). Tasks are handed out in index order. After the first exception no further
// index is started; the running ones finish, then that exception is rethrown.
template <class F>
void parallel_for(size_t n, int workers, F&& fn) {
  if (n == 0) return;
  size_t w = (size_t)std::max(1, workers);
  if (w > n) w = n;
  if (w == 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  // One counter both hands out indices and records a failure (by jumping to n), so an
  // index is either claimed before the error was recorded or never started.
  std::atomic<size_t> next{0};
  std::exception_ptr first;
  std::mutex err_mu;
  auto body = [&] {
    for (;;) {
      size_t i = next.load(std::memory_order_relaxed);
      do {
        if (i >= n) return;
      } while (!next.compare_exchange_weak(i, i + 1, std::memory_order_acq_rel));
      try {
        fn(i);
      } catch (...) {
        std::lock_guard<std::mutex> lk(err_mu);
        if (!first) first = std::current_exception();
        next.store(n, std::memory_order_release);
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(w - 1);
  try {
    for (size_t t = 0; t + 1 < w; ++t) threads.emplace_back(body);
  } catch (...) {
    // No more threads to be had: go on with those already running (and the caller).
  }
  body();
  for (auto& t : threads) t.join();
  if (first) std::rethrow_exception(first);
}

// Like parallel_for, collecting fn(i) into a vector in index (submission) order.
template <class F>
auto parallel_map(size_t n, int workers, F&& fn) {
  using R = std::decay_t<decltype(fn(size_t{0}))>;
  std::vector<std::optional<R>> slots(n);
  parallel_for(n, workers, [&](size_t i) { slots[i].emplace(fn(i)); });
  std::vector<R> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// Runs make(i) for i in [0, n) on min(workers, n) threads of its own (at least one) and
// hands each result to take(i, value) on the calling thread in index order, each as soon
// as it is made. After the first error of make or take no further index is started; the
// running ones finish and their results are dropped, then that error is rethrown.
template <class Make, class Take>
void ordered_pipeline(size_t n, int workers, Make&& make, Take&& take) {
  if (n == 0) return;
  using R = std::decay_t<decltype(make(size_t{0}))>;
  struct Slot {
    bool ready = false;
    std::optional<R> value;
    std::exception_ptr error;
  };
  std::vector<Slot> slots(n);
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<size_t> next{0};
  std::atomic<bool> abandon{false};
  auto body = [&] {
    for (;;) {
      if (abandon.load()) return;
      const size_t i = next.fetch_add(1);
      if (i >= n) return;
      std::optional<R> v;
      std::exception_ptr ep;
      try {
        v.emplace(make(i));
      } catch (...) {
        ep = std::current_exception();
      }
      std::lock_guard<std::mutex> lk(mu);
      if (v) slots[i].value.emplace(std::move(*v));
      slots[i].error = ep;
      slots[i].ready = true;
      cv.notify_all();
    }
  };
  const size_t w = std::min<size_t>((size_t)std::max(1, workers), n);
  std::vector<std::thread> threads;
  threads.reserve(w);
  std::exception_ptr failed;
  try {
    for (size_t t = 0; t < w; ++t) threads.emplace_back(body);
  } catch (...) {
    if (threads.empty()) throw;  // no thread at all: nothing would make the results
  }
  for (size_t i = 0; i < n && !failed; ++i) {
    std::optional<R> v;
    {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return slots[i].ready; });
      if (slots[i].error) failed = slots[i].error;
      if (slots[i].value) v.emplace(std::move(*slots[i].value));
      slots[i].value.reset();
    }
    if (failed) break;
    try {
      take(i, std::move(*v));
    } catch (...) {
      failed = std::current_exception();
    }
  }
  if (failed) abandon.store(true);
  for (auto& t : threads) t.join();
  slots.clear();  // the results nobody took, dropped before the error leaves
  if (failed) std::rethrow_exception(failed);
}

// A pool of threads fed with tasks one at a time; each submit gives a future, so a
// driver can finish results in submission order while workers go ahead. drop_pending()
// discards tasks not yet started (their futures then hold a broken-promise error).
// A pool destroyed while an exception unwinds drops its pending tasks before joining, so
// a driver leaving on the first error starts no further task.
class ThreadPool {
 public:
  explicit ThreadPool(int workers) : unwinding_at_start_(std::uncaught_exceptions()) {
    int w = std::max(1, workers);
    try {
      for (int i = 0; i < w; ++i) threads_.emplace_back([this] { run(); });
    } catch (...) {
      join();
      throw;
    }
  }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool() {
    if (std::uncaught_exceptions() > unwinding_at_start_) drop_pending();
    join();
  }

  // Throws RuntimeError once the pool is joined: nothing would run the task.
  template <class F>
  auto submit(F&& fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    std::future<R> fut = task->get_future();
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopping_) throw RuntimeError("task submitted to a stopped thread pool");
      queue_.emplace_back([task] { (*task)(); });
    }
    cv_.notify_one();
    return fut;
  }

  void drop_pending() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> lk(mu_);
      dropped.swap(queue_);
    }
    // Destroying the packaged tasks outside the lock breaks their promises.
  }

  // Waits for queued and running tasks, then stops the threads. Safe to call more than
  // once and from several threads; never from one of the pool's own tasks.
  void join() {
    std::lock_guard<std::mutex> jl(join_mu_);
    {
      std::lock_guard<std::mutex> lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();  // packaged_task stores any exception in its future
    }
  }

  std::mutex mu_;
  std::mutex join_mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
  int unwinding_at_start_;
};

}  // namespace velmora
