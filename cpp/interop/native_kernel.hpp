// Publishing and finding native kernel records (the interface itself is
// defined once, in kernels/engine/native_kernel.hpp).
//
// `attach_native` publishes a record for a Python callable (as its attribute
// `__corvel_native__`, or in the registry dict `corvel.utils._NATIVE_KERNELS`
// when the callable takes no attributes); `find_native` looks in both and
// returns nullptr for an ordinary callable.  `native_record` and
// `call_native` show a record and run it from Python the way the engine does,
// for tests.
#pragma once

#include "kernels/engine/native_kernel.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>

namespace corvel::native {

namespace py = pybind11;

// Publish `kernel` for the callable `func`.
void attach_native(const py::handle& func, const NativeKernel* kernel);

// The record published for `func`, or nullptr.
const NativeKernel* find_native(const py::handle& func);

// The record published for `func` as a namespace of its fields (abi_version,
// name, form, n_series, window_pos, accepts, result), or None.
py::object native_record(const py::handle& func);

// Runs `func`'s entry point on float64 copies of `series` with `window`, into
// an output of output_length(n, window) values first set to `fill`; returns
// (status, output).  A callable without a usable record is a TypeError.
py::tuple call_native(const py::handle& func, int64_t window, const py::args& series, double fill);

}  // namespace corvel::native
