// Memory of the results of an evaluation, kept for the next result.
//
// Evaluating a factor tree over a whole market makes a dates x instruments
// result per node (tens of megabytes each) and frees most of them before the
// evaluation ends.  Fresh memory costs the system's zeroing of every page on
// first write (about a tenth of a whole-market evaluation's time), so while an
// evaluation is open, a block given back is kept and handed to the next
// request of the same size.  When the last open evaluation closes, the kept
// blocks are freed: memory is held between results of one evaluation, never
// between evaluations.
//
//   open(), close()
//       an evaluation begins / ends; evaluations may nest or overlap (from
//       several threads): blocks are kept while any is open.
//   take(bytes)
//       a block of `bytes` bytes (not initialised): a kept one of that size,
//       else a new one.  Throws std::bad_alloc.
//   give(p, bytes)
//       a block whose owner is gone: kept while an evaluation is open and the
//       kept bytes stay within the limit, else freed.
//   set_min_bytes(n), min_bytes()
//       requests below min_bytes() are left to the caller's usual allocation
//       (1 MiB by default: below that the zeroing costs little).
//
// A block is handed out again only after its owner gave it back, so two live
// results never share memory.  The kept bytes never exceed kMaxKept nor a
// quarter of the memory the process may count on (kernels/common/memory.hpp),
// read when the first evaluation opens.  Every member is safe to call from
// several threads at once.  Pure C++, header-only.
#pragma once

#include "kernels/common/memory.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace corvel::kernels {

class BlockPool {
 public:
  static constexpr size_t kDefaultMinBytes = size_t{1} << 20;
  static constexpr size_t kMaxKept = size_t{2} << 30;

  struct Stats {
    int64_t open = 0;  // evaluations open
    int64_t kept_blocks = 0;
    size_t kept_bytes = 0;
    int64_t fresh = 0;   // blocks allocated since the counts were reset
    int64_t reused = 0;  // kept blocks handed out again since then
  };

  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_++ == 0) {
      const uint64_t quarter = memory_limit() / 4;
      limit_ = static_cast<size_t>(std::min<uint64_t>(kMaxKept, quarter));
    }
  }

  void close() {
    std::vector<Block> freed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (open_ == 0 || --open_ > 0) return;
      freed.swap(kept_);
      kept_bytes_ = 0;
    }
    for (const Block& b : freed) release(b.p);
  }

  void* take(size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t i = kept_.size(); i-- > 0;) {
        if (kept_[i].bytes != bytes) continue;
        void* p = kept_[i].p;
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
        kept_bytes_ -= bytes;
        ++reused_;
        return p;
      }
      ++fresh_;
    }
    return allocate(bytes);
  }

  void give(void* p, size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (open_ > 0 && kept_bytes_ + bytes <= limit_) {
        kept_.push_back(Block{p, bytes});
        kept_bytes_ += bytes;
        return;
      }
    }
    release(p);
  }

  void set_min_bytes(size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    min_bytes_ = n;
  }

  size_t min_bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return min_bytes_;
  }

  // The state, with the fresh/reused counts reset when `reset`.
  Stats stats(bool reset) {
    std::lock_guard<std::mutex> lock(mutex_);
    Stats s;
    s.open = open_;
    s.kept_blocks = static_cast<int64_t>(kept_.size());
    s.kept_bytes = kept_bytes_;
    s.fresh = fresh_;
    s.reused = reused_;
    if (reset) fresh_ = reused_ = 0;
    return s;
  }

 private:
  struct Block {
    void* p;
    size_t bytes;
  };

  // Plain pages, cache-line aligned.  Blocks are not marked for huge pages:
  // the system clears a huge page whole on its first write, and taking one
  // (contiguous memory, often handed back to a virtual machine's host while
  // free) cost about twice the system time of the same bytes in small pages
  // over the 101 alphas of a 5,000-stock market.
  static void* allocate(size_t bytes) {
    constexpr size_t kLine = 64;
    const size_t rounded = (std::max<size_t>(bytes, 1) + kLine - 1) / kLine * kLine;
    void* p = std::aligned_alloc(kLine, rounded);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }

  static void release(void* p) { std::free(p); }

  std::mutex mutex_;
  std::vector<Block> kept_;
  size_t kept_bytes_ = 0;
  size_t limit_ = 0;
  size_t min_bytes_ = kDefaultMinBytes;
  int64_t open_ = 0;
  int64_t fresh_ = 0;
  int64_t reused_ = 0;
};

}  // namespace corvel::kernels
