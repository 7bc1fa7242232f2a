// Memory of the results of evaluations, kept for the next results.
//
// Evaluating a factor tree over a whole market makes a dates x instruments
// result per node (tens of megabytes each, and a table of the instruments'
// traded days half as large) and frees most of them before the evaluation
// ends; a process evaluating factor after factor frees each factor's results
// before the next factor's.  Fresh memory costs the system a fault, a charge
// and a cleared page for every page on first write (about a tenth of a
// whole-market evaluation's time, more on several threads, which share the
// page tables' locks), so a block given back is kept and handed to the next
// request it can serve:
//   - while an evaluation is open, up to the kept limit;
//   - between evaluations, when keeping is on (the default), up to the idle
//     limit: no more than the most bytes of results alive at once during an
//     evaluation so far (the memory one evaluation holds anyway), nor the kept
//     limit.  When keeping is off, the kept blocks are freed as the last open
//     evaluation closes, and blocks given back outside an evaluation are freed.
// A request takes a kept block of its size, else the smallest kept block
// whose size is at most half as large again (an evaluation's dates depend on
// the factor's look-back, so the results of successive factors differ a
// little in size; only the first `bytes` of a larger block are used).  A new
// block is as large as the largest request that took a new block so far when
// a block of that size would serve the request, else of the size asked for:
// the pages past the request are not written, so they cost nothing until a
// later, larger request writes them.  Blocks of 2 MiB or more are aligned to
// 2 MiB and marked for huge pages (allocate()).  A block given back that does
// not fit under the limit takes the place of the smallest kept block when that
// is smaller and the exchange fits (a larger block serves more requests),
// else it is freed.  Sizes are counted whole, written or not.
//
//   open(), close()
//       an evaluation begins / ends; evaluations may nest or overlap (from
//       several threads).
//   take(bytes)
//       a block of at least `bytes` bytes (not initialised; its size says how
//       many): a kept one, else a new one.  Throws std::bad_alloc.
//   give(block)
//       a block taken before whose owner is gone: kept or freed as above.
//   set_keep(on), keep()
//       keeping between evaluations on or off (off frees the blocks kept when
//       no evaluation is open); set_keep returns the previous setting.
//   set_min_bytes(n), min_bytes()
//       requests below min_bytes() are left to the caller's usual allocation
//       (1 MiB by default: below that the first writes cost little).
//
// A block is handed out again only after its owner gave it back, so two live
// results never share memory.  The kept limit is the smaller of kMaxKept and a
// quarter of the memory the process may count on (kernels/common/memory.hpp),
// read when an evaluation opens while none is.  Every member is safe to call
// from several threads at once.  Pure C++, header-only.
#pragma once

#include "kernels/common/memory.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace corvel::kernels {

class BlockPool {
 public:
  static constexpr size_t kDefaultMinBytes = size_t{1} << 20;
  static constexpr size_t kMaxKept = size_t{2} << 30;

  struct Block {
    void* p = nullptr;
    size_t bytes = 0;  // the block's size
  };

  struct Stats {
    int64_t open = 0;  // evaluations open
    int64_t kept_blocks = 0;
    size_t kept_bytes = 0;
    size_t idle_limit = 0;  // the bytes kept between evaluations at most
    bool keep = true;       // keeping between evaluations
    int64_t fresh = 0;      // blocks allocated since the counts were reset
    int64_t reused = 0;     // kept blocks handed out again since then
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
      trim(idle_limit(), freed);
    }
    release(freed);
  }

  Block take(size_t bytes) {
    size_t size = bytes;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      size_t best = kept_.size();
      for (size_t i = kept_.size(); i-- > 0;) {
        const size_t kept = kept_[i].bytes;
        if (kept == bytes) {
          best = i;
          break;
        }
        if (serves(kept, bytes) && (best == kept_.size() || kept < kept_[best].bytes)) {
          best = i;
        }
      }
      if (best < kept_.size()) {
        const Block b = kept_[best];
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
        kept_bytes_ -= b.bytes;
        in_use_ += b.bytes;
        note_in_use();
        ++reused_;
        return b;
      }
      ++fresh_;
      size = serves(largest_, bytes) ? largest_ : bytes;
      largest_ = std::max(largest_, bytes);
    }
    Block b{allocate(size), size};
    std::lock_guard<std::mutex> lock(mutex_);
    in_use_ += b.bytes;
    note_in_use();
    return b;
  }

  void give(Block b) {
    Block freed = b;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      in_use_ -= std::min(in_use_, b.bytes);
      const size_t limit = open_ > 0 ? limit_ : idle_limit();
      if (kept_bytes_ + b.bytes <= limit) {
        kept_.push_back(b);
        kept_bytes_ += b.bytes;
        return;
      }
      // In place of the smallest kept block when that is smaller and the
      // exchange fits.
      size_t smallest = kept_.size();
      for (size_t i = 0; i < kept_.size(); ++i) {
        if (smallest == kept_.size() || kept_[i].bytes < kept_[smallest].bytes) smallest = i;
      }
      if (smallest < kept_.size() && kept_[smallest].bytes < b.bytes &&
          kept_bytes_ - kept_[smallest].bytes + b.bytes <= limit) {
        freed = kept_[smallest];
        kept_bytes_ += b.bytes - freed.bytes;
        kept_[smallest] = b;
      }
    }
    std::free(freed.p);
  }

  bool set_keep(bool on) {
    std::vector<Block> freed;
    bool was = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      was = keep_;
      keep_ = on;
      if (open_ == 0) trim(idle_limit(), freed);
    }
    release(freed);
    return was;
  }

  bool keep() {
    std::lock_guard<std::mutex> lock(mutex_);
    return keep_;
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
    s.idle_limit = idle_limit();
    s.keep = keep_;
    s.fresh = fresh_;
    s.reused = reused_;
    if (reset) fresh_ = reused_ = 0;
    return s;
  }

 private:
  // Whether a block of `size` bytes serves a request of `bytes`.
  static bool serves(size_t size, size_t bytes) {
    return size >= bytes && size - bytes <= bytes / 2;
  }

  // The bytes kept between evaluations at most (the mutex held).
  size_t idle_limit() const { return keep_ ? std::min(limit_, peak_in_use_) : 0; }

  // Records the bytes in use while an evaluation is open (the mutex held).
  void note_in_use() {
    if (open_ > 0) peak_in_use_ = std::max(peak_in_use_, in_use_);
  }

  // Frees kept blocks, the smallest first, until at most `limit` bytes are
  // kept; they go to `freed` (the mutex held).
  void trim(size_t limit, std::vector<Block>& freed) {
    if (kept_bytes_ <= limit) return;
    std::sort(kept_.begin(), kept_.end(),
              [](const Block& x, const Block& y) { return x.bytes > y.bytes; });
    while (!kept_.empty() && kept_bytes_ > limit) {
      kept_bytes_ -= kept_.back().bytes;
      freed.push_back(kept_.back());
      kept_.pop_back();
    }
  }

  // A block of kHugePage bytes or more is aligned to kHugePage and, on Linux,
  // marked for huge pages (used where the system's transparent huge pages
  // are on, or on request as they are by default); smaller ones are plain
  // pages, cache-line aligned.  A whole-market result is read and written a
  // column at a time across thousands of columns (the cross-sectional
  // drivers' gathers and scatters, the engine's columns), one small page per
  // column and step, more than the TLB holds; in huge pages the 101 alphas of
  // a 5,000-stock market ran about 3% faster on two cores (-1% to 8% over
  // seven alternated pairs), though the system clears a huge page whole on
  // first write (about twice the system time of the same bytes in small
  // pages): the pool hands a block out again tens of times for each time it
  // takes a new one.
  static constexpr size_t kHugePage = size_t{2} << 20;

  static void* allocate(size_t bytes) {
    constexpr size_t kLine = 64;
    const size_t align = bytes >= kHugePage ? kHugePage : kLine;
    const size_t rounded = (std::max<size_t>(bytes, 1) + align - 1) / align * align;
    void* p = std::aligned_alloc(align, rounded);
    if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Advice only: without huge pages the block is plain pages.
    if (align == kHugePage) madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return p;
  }

  static void release(const std::vector<Block>& blocks) {
    for (const Block& b : blocks) std::free(b.p);
  }

  std::mutex mutex_;
  std::vector<Block> kept_;
  size_t kept_bytes_ = 0;
  size_t limit_ = 0;
  size_t in_use_ = 0;       // bytes of blocks taken and not given back
  size_t peak_in_use_ = 0;  // the most of them while an evaluation was open
  size_t largest_ = 0;      // the largest request that took a new block
  size_t min_bytes_ = kDefaultMinBytes;
  bool keep_ = true;
  int64_t open_ = 0;
  int64_t fresh_ = 0;
  int64_t reused_ = 0;
};

}  // namespace corvel::kernels
