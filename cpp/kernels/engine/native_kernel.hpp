// The native kernel interface: how a Python-callable kernel also offers a C++
// entry point, so the execution engine can run it on C++ buffers without
// building Python arrays for every instrument.  This header is the one
// definition: kernels' bindings fill the record, the interop layer publishes
// and finds it (interop/native_kernel.hpp), and the engine's evaluator calls
// it (program.hpp).  Pure C++, no Python headers.
//
// A kernel that offers one is described by a `NativeKernel` record with static
// storage duration, wrapped in a PyCapsule named kCapsuleName.  The capsule is
// published for the kernel's Python callable in one of two ways:
//   - as the attribute `__corvel_native__` of the callable, when the callable
//     accepts attributes;
//   - otherwise (builtin functions have no __dict__) in the registry dict
//     `corvel.utils._NATIVE_KERNELS`, keyed by the callable itself.
// A callable without a record is an ordinary callable, which the engine calls
// through Python as usual.
//
// Calling forms (how the Python kernel is called, and so where the window is):
//   kSeries:      kernel(series, window)           window_pos = 1, n_series = 1
//   kWindowFirst: kernel(window, a, b, ...)        window_pos = 0, n_series >= 1
//
// The entry point `run` is a plain C function: it receives `n_series` float64
// inputs of equal length `n` (bools and integers arrive converted to 0/1 and
// their values), the window, and an output buffer of `output_length(n, window)`
// doubles.  It must not touch Python (the engine calls it with the GIL released)
// and must give, value for value, what the Python callable returns for the same
// inputs converted to float64 (integer and boolean results written as doubles).
// It returns kOk, or kBadWindow for a window the Python kernel would refuse
// (the engine then calls the Python kernel to raise the proper error).
//
// The record's layout and the numbers of its enumerations are fixed for
// kAbiVersion; a change to either takes a new version.
#pragma once

#include <cstdint>

namespace corvel::native {

inline constexpr const char* kCapsuleName = "corvel.native_kernel";
inline constexpr const char* kAttribute = "__corvel_native__";
inline constexpr const char* kRegistryModule = "corvel.utils";
inline constexpr const char* kRegistryName = "_NATIVE_KERNELS";
inline constexpr uint32_t kAbiVersion = 1;

// The most series one entry point takes: the engine passes the inputs in an
// array of this size on its stack (the kernels take one or two).
inline constexpr uint32_t kMaxSeries = 16;

enum class Form : uint32_t { kSeries = 1, kWindowFirst = 2 };

// Element type of the Python kernel's result (the native result is always
// float64 holding the same values).
enum class DType : uint32_t { kFloat64 = 1, kInt64 = 2, kBool = 3 };

// Bit mask of input element types the Python kernel accepts.
enum InputTypes : uint32_t { kAcceptsFloat = 1u, kAcceptsInt = 2u, kAcceptsBool = 4u };

enum Status : int { kOk = 0, kBadWindow = 1, kBadInput = 2 };

using RunFn = int (*)(const double* const* inputs, int64_t n, int64_t window, double* out);

struct NativeKernel {
  uint32_t abi_version;  // kAbiVersion
  const char* name;      // the Python kernel's __name__
  Form form;
  uint32_t n_series;
  uint32_t window_pos;  // position of the window among the Python arguments
  uint32_t accepts;     // InputTypes mask
  DType result;
  RunFn run;
};

// n - window + 1 values for a series of length n; none when the window is longer.
inline int64_t output_length(int64_t n, int64_t window) {
  return (window >= 1 && n >= window) ? n - window + 1 : 0;
}

// True when the engine can call the record: an entry point, a number of
// series it can pass, and the window among the arguments.
inline bool callable(const NativeKernel& k) {
  return k.abi_version == kAbiVersion && k.run != nullptr && k.n_series >= 1 &&
         k.n_series <= kMaxSeries && k.window_pos <= k.n_series;
}

}  // namespace corvel::native
