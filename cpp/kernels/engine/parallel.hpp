// Spreading independent work items over threads.
//
//   parallel_chunks(n, chunk, nthreads, make_state, task)
//       runs task(begin, end, state) over [0, n) in chunks of `chunk` items,
//       handed out in order to up to `nthreads` threads (the calling thread is
//       one of them); make_state() gives each thread its own state, passed by
//       reference to every task it runs.  Which thread runs which chunk
//       varies, so a task must compute each item alone: then the results do
//       not depend on the number of threads.  The first exception a task
//       throws stops the hand-out and is rethrown once every thread stopped.
//
// Pure C++: no Python headers.  The caller releases the GIL around it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace corvel::kernels::engine {

template <typename MakeState, typename Task>
void parallel_chunks(int64_t n, int64_t chunk, int nthreads, MakeState make_state, Task task) {
  if (n <= 0) return;
  if (chunk < 1) chunk = 1;
  const int64_t nchunks = (n + chunk - 1) / chunk;
  const int64_t workers = std::max<int64_t>(1, std::min<int64_t>(nthreads, nchunks));
  if (workers == 1) {
    auto state = make_state();
    task(int64_t{0}, n, state);
    return;
  }
  std::atomic<int64_t> next{0};
  std::exception_ptr error;
  std::mutex error_mutex;
  auto run = [&]() {
    try {
      auto state = make_state();
      for (;;) {
        const int64_t c = next.fetch_add(1);
        if (c >= nchunks) break;
        const int64_t begin = c * chunk;
        task(begin, std::min(n, begin + chunk), state);
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(error_mutex);
      if (!error) error = std::current_exception();
      next.store(nchunks);
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(workers - 1));
  try {
    for (int64_t t = 1; t < workers; ++t) threads.emplace_back(run);
  } catch (...) {
    // No more threads to be had: the ones started and this one do the work.
  }
  run();
  for (auto& th : threads) th.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace corvel::kernels::engine
