// Running blocks of work on several threads.
//
//   worker_count(nblocks, cells)
//       how many threads `cells` values of work in `nblocks` blocks are
//       worth: one under 65,536 values or for a single block; otherwise the
//       hardware's threads, at most 16 and at most one per block.
//   parallel_blocks(nblocks, nthreads, make_state, task)
//       task(block, state) for every block in [0, nblocks) on up to
//       `nthreads` threads, each thread with its own state from make_state();
//       the blocks are taken in turn from a shared counter, so which thread
//       runs a block varies but what a block computes does not. The first
//       exception a task throws is rethrown after every thread has stopped.
// Pure C++, header-only.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace corvel::kernels {

// How many threads to use for `cells` values of work.
inline int64_t worker_count(int64_t nblocks, int64_t cells) {
  if (cells < (int64_t{1} << 16) || nblocks < 2) return 1;
  int64_t hw = static_cast<int64_t>(std::thread::hardware_concurrency());
  if (hw < 1) hw = 1;
  return std::max<int64_t>(1, std::min<int64_t>({hw, nblocks, 16}));
}

// Runs `task(block_index)` for every block in [0, nblocks) on up to
// `nthreads` threads.  `make_state()` gives each thread its own state, passed
// to the task as its second argument.  The first exception thrown by a task
// is rethrown here after all threads have stopped.
template <typename MakeState, typename Task>
void parallel_blocks(int64_t nblocks, int64_t nthreads, MakeState make_state, Task task) {
  if (nblocks <= 0) return;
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
  threads.reserve(static_cast<size_t>(nthreads - 1));
  for (int64_t t = 1; t < nthreads; ++t) threads.emplace_back(run);
  run();
  for (auto& th : threads) th.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace corvel::kernels
