// Building blocks shared by the rolling-window kernels besides the numeric
// toolkit of kernels/common (sums, means, the rebuild rule): missing-value
// tests for any element type and an index queue for monotonic deques.
// Pure C++ (no Python headers); nothing here allocates more than O(n).
#pragma once

#include "kernels/common/compensated.hpp"
#include "kernels/common/mean.hpp"
#include "kernels/common/rebuild.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace corvel::kernels::rolling::streaming {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

template <typename T>
inline bool is_nan(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::isnan(v);
  } else {
    (void)v;
    return false;
  }
}

// A queue of indices in a buffer of n slots: every index is pushed at most
// once, so the buffer never overflows.  Used as a FIFO and as the monotonic
// deque of the running extremes.
class IndexQueue {
 public:
  explicit IndexQueue(int64_t n) : buf_(static_cast<size_t>(n > 0 ? n : 1)) {}
  bool empty() const { return head_ == tail_; }
  int64_t front() const { return buf_[static_cast<size_t>(head_)]; }
  int64_t back() const { return buf_[static_cast<size_t>(tail_ - 1)]; }
  void push_back(int64_t i) { buf_[static_cast<size_t>(tail_++)] = i; }
  void pop_front() { ++head_; }
  void pop_back() { --tail_; }

 private:
  std::vector<int64_t> buf_;
  int64_t head_ = 0;
  int64_t tail_ = 0;
};

}  // namespace corvel::kernels::rolling::streaming
