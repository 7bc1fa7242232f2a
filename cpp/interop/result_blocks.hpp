// Results whose memory, once freed, is kept for the next results: within an
// evaluation, and between evaluations while keeping is on (the pool's
// contract: kernels/common/blocks.hpp; the switch is
// corvel.engine_v2.set_result_reuse).
//
// One pool of blocks per process, shared by the
// modules that make dates x instruments results (and by fennox's traded-days
// tables, half as large and as short-lived): corvel.ombrix creates it and
// publishes it as its capsule _RESULT_BLOCKS; every module reads it from
// there (the pool lives as long as the process).
//
//   result_blocks()               the process's pool
//   publish_result_blocks(m)      creates the pool into module m (corvel.ombrix)
//   new_result_matrix(nrows, ncols)
//       a new column-major nrows x ncols float64 array, not initialised,
//       whose memory comes from the pool when it is at least the pool's
//       min_bytes() (its block is given back when the array is gone)
//   OpenEvaluation                an evaluation open for as long as it lives
#pragma once

#include "kernels/common/blocks.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <new>

namespace corvel::interop {

namespace py = pybind11;

inline constexpr const char* kResultBlocksCapsule = "corvel.result_blocks";

inline void publish_result_blocks(py::module_& m) {
  // Never freed: arrays freed while the interpreter shuts down still give
  // their blocks back.
  auto* pool = new kernels::BlockPool();
  m.attr("_RESULT_BLOCKS") = py::capsule(pool, kResultBlocksCapsule);
}

inline kernels::BlockPool& result_blocks() {
  static kernels::BlockPool* pool = [] {
    py::object cap = py::module_::import("corvel.ombrix").attr("_RESULT_BLOCKS");
    void* p = PyCapsule_GetPointer(cap.ptr(), kResultBlocksCapsule);
    if (p == nullptr) throw py::error_already_set();
    return static_cast<kernels::BlockPool*>(p);
  }();
  return *pool;
}

inline py::array_t<double, py::array::f_style> new_result_matrix(int64_t nrows, int64_t ncols) {
  if (nrows < 0) nrows = 0;
  if (ncols < 0) ncols = 0;
  const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(nrows),
                                       static_cast<py::ssize_t>(ncols)};
  kernels::BlockPool& pool = result_blocks();
  const uint64_t limit = std::numeric_limits<uint64_t>::max() / sizeof(double);
  const uint64_t cells = static_cast<uint64_t>(nrows) * static_cast<uint64_t>(ncols);
  if (ncols == 0 || cells / static_cast<uint64_t>(ncols) != static_cast<uint64_t>(nrows) ||
      cells > limit || cells * sizeof(double) < pool.min_bytes() || cells == 0) {
    return py::array_t<double, py::array::f_style>(shape);
  }
  const size_t bytes = static_cast<size_t>(cells * sizeof(double));
  struct Owned {
    kernels::BlockPool* pool;
    kernels::BlockPool::Block block;
  };
  auto* owned = new Owned{&pool, {}};
  try {
    owned->block = pool.take(bytes);
  } catch (const std::bad_alloc&) {
    delete owned;
    throw;
  }
  py::capsule owner(owned, [](void* o) {
    auto* given = static_cast<Owned*>(o);
    given->pool->give(given->block);
    delete given;
  });
  return py::array_t<double, py::array::f_style>(shape, static_cast<double*>(owned->block.p),
                                                 owner);
}

class OpenEvaluation {
 public:
  OpenEvaluation() : pool_(result_blocks()) { pool_.open(); }
  ~OpenEvaluation() { pool_.close(); }
  OpenEvaluation(const OpenEvaluation&) = delete;
  OpenEvaluation& operator=(const OpenEvaluation&) = delete;

 private:
  kernels::BlockPool& pool_;
};

}  // namespace corvel::interop
