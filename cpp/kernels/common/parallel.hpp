// Running blocks of work on several threads.
//
//   worker_count(nblocks, cells)
//       how many threads `cells` values of work in `nblocks` blocks are
//       worth: one under 65,536 values or for a single block; otherwise the
//       CPUs this process may run on (available_cpus), at most 16 and at most
//       one per block.
//   available_cpus()
//       the CPUs the process may run on (its affinity mask where the system
//       tells it, else the hardware's threads): more threads than that only
//       take turns on the same CPUs, each with its own scratch in their cache.
//   parallel_blocks(nblocks, nthreads, make_state, task)
//       task(block, state) for every block in [0, nblocks) on up to
//       `nthreads` threads (the calling thread is one of them, and no more
//       threads than blocks are used), each thread with its own state from
//       make_state(); the blocks are taken in turn from a shared counter, so
//       which thread runs a block varies but what a block computes does not.
//       When no more threads can be started, the ones started and the calling
//       thread do the work. The first exception a task throws stops the
//       hand-out and is rethrown after every thread has stopped.
//   parallel_chunks(n, chunk, nthreads, make_state, task)
//       task(begin, end, state) over [0, n) in ranges of `chunk` items (at
//       least one), each range one block of parallel_blocks. A task must
//       compute each item alone: then the results do not depend on the
//       number of threads.
//   BlockStream<State>(nthreads, make_state, task)
//       task(block, state) for blocks that become ready while the caller
//       goes on with other work: publish(count) says blocks [0, count) are
//       ready (count only grows), and up to nthreads - 1 threads started at
//       construction take them in turn as they come; finish() says no more
//       will come, runs blocks on the calling thread too until every
//       published block is done, stops the threads and rethrows the first
//       exception a task threw (a task that throws stops the hand-out).
//       Destroyed unfinished (the caller's work failed), it stops handing
//       out blocks and waits for the threads. What a block computes must not
//       depend on which thread runs it.
//   run_tasks(threads, n, task)
//       task(thread, i) for i in [0, n) on up to `threads` threads (this one
//       included) taking the next i in turn; `thread` numbers the threads
//       from 0, so that a task can keep scratch of its own thread.
// Pure C++, header-only.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace corvel::kernels {

// The CPUs this process may run on.
inline int64_t available_cpus() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int64_t>(hw) : 1;
}

// How many threads to use for `cells` values of work.
inline int64_t worker_count(int64_t nblocks, int64_t cells) {
  if (cells < (int64_t{1} << 16) || nblocks < 2) return 1;
  return std::max<int64_t>(1, std::min<int64_t>({available_cpus(), nblocks, 16}));
}

// Runs `task(block_index)` for every block in [0, nblocks) on up to
// `nthreads` threads.  `make_state()` gives each thread its own state, passed
// to the task as its second argument.  The first exception thrown by a task
// is rethrown here after all threads have stopped.
template <typename MakeState, typename Task>
void parallel_blocks(int64_t nblocks, int64_t nthreads, MakeState make_state, Task task) {
  if (nblocks <= 0) return;
  nthreads = std::min(nthreads, nblocks);
  if (nthreads <= 1) {
    auto state = make_state();
    for (int64_t b = 0; b < nblocks; ++b) task(b, state);
    return;
  }
  std::atomic<int64_t> next{0};
  std::exception_ptr error;
  std::mutex error_mutex;
  auto run = [&]() {
    try {
      auto state = make_state();
      for (;;) {
        int64_t b = next.fetch_add(1);
        if (b >= nblocks) break;
        task(b, state);
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(error_mutex);
      if (!error) error = std::current_exception();
      next.store(nblocks);
    }
  };
  std::vector<std::thread> threads;
  try {
    threads.reserve(static_cast<size_t>(nthreads - 1));
    for (int64_t t = 1; t < nthreads; ++t) threads.emplace_back(run);
  } catch (...) {
    // No more threads to be had: the ones started and this one do the work.
  }
  run();
  for (auto& th : threads) th.join();
  if (error) std::rethrow_exception(error);
}

// Runs `task(begin, end, state)` over [0, n) in ranges of `chunk` items on
// up to `nthreads` threads (see parallel_blocks).
template <typename MakeState, typename Task>
void parallel_chunks(int64_t n, int64_t chunk, int64_t nthreads, MakeState make_state, Task task) {
  if (n <= 0) return;
  if (chunk < 1) chunk = 1;
  const int64_t nchunks = (n + chunk - 1) / chunk;
  parallel_blocks(nchunks, nthreads, make_state, [&](int64_t c, auto& state) {
    const int64_t begin = c * chunk;
    task(begin, std::min(n, begin + chunk), state);
  });
}

// Blocks run as they become ready (see the top of the file).
template <typename State>
class BlockStream {
 public:
  BlockStream(int64_t nthreads, std::function<State()> make_state,
              std::function<void(int64_t, State&)> task)
      : make_state_(std::move(make_state)), task_(std::move(task)) {
    try {
      for (int64_t t = 1; t < nthreads; ++t) threads_.emplace_back([this] { work(); });
    } catch (...) {
      // No more threads to be had: the ones started and finish() do the work.
    }
  }
  BlockStream(const BlockStream&) = delete;
  BlockStream& operator=(const BlockStream&) = delete;
  ~BlockStream() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!closed_) stopped_ = true;
      closed_ = true;
    }
    ready_cv_.notify_all();
    join();
  }

  void publish(int64_t count) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (count > ready_) ready_ = count;
    }
    ready_cv_.notify_all();
  }

  void finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    ready_cv_.notify_all();
    work();
    join();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void work() {
    try {
      State state = make_state_();
      for (;;) {
        int64_t b = 0;
        {
          std::unique_lock<std::mutex> lock(mutex_);
          ready_cv_.wait(lock, [this] { return stopped_ || next_ < ready_ || closed_; });
          if (stopped_ || next_ >= ready_) return;  // stopped, or closed with nothing left
          b = next_++;
        }
        task_(b, state);
      }
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) error_ = std::current_exception();
        stopped_ = true;
      }
      ready_cv_.notify_all();
    }
  }

  void join() {
    for (auto& th : threads_) {
      if (th.joinable()) th.join();
    }
  }

  std::function<State()> make_state_;
  std::function<void(int64_t, State&)> task_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  int64_t ready_ = 0, next_ = 0;
  bool closed_ = false, stopped_ = false;
  std::exception_ptr error_;
};

// task(thread, i) for i in [0, n), on up to `threads` threads (this one
// included) taking the next i in turn; `thread` numbers them from 0.
template <class Task>
void run_tasks(size_t threads, size_t n, Task&& task) {
  std::atomic<size_t> thread_ids{0};
  parallel_blocks(
      static_cast<int64_t>(n), static_cast<int64_t>(threads), [&] { return thread_ids++; },
      [&](int64_t i, size_t t) { task(t, static_cast<size_t>(i)); });
}

}  // namespace corvel::kernels
