#include "interop/recursion.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace corvel::interop {

namespace py = pybind11;

namespace {

// Stack kept free below the deepest guarded call: room for what a guarded
// function runs before the next guard (pybind11's dispatch, Python's property
// and call machinery, numpy and pandas at the leaves of a tree), and for
// raising the error itself.
constexpr std::size_t kStackReserve = 256 * 1024;

// The thread's stack, from `low` (its lowest address) up: guarded calls may
// use it down to `floor`.  Both 0 when the bounds are unknown (only Python's
// limit applies then).
struct StackBounds {
  bool probed = false;
  std::uintptr_t low = 0;
  std::uintptr_t floor = 0;
};

thread_local StackBounds tls_stack;

void probe(StackBounds& s) {
  s.probed = true;
#if defined(__linux__)
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  std::size_t size = 0;
  const int r = pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  if (r != 0 || addr == nullptr || size == 0) return;
  // A small stack keeps three quarters of itself for guarded calls.
  const std::size_t reserve = std::min(kStackReserve, size / 4);
  s.low = reinterpret_cast<std::uintptr_t>(addr);
  s.floor = s.low + reserve;
#endif
}

std::uintptr_t current_sp() {
#if defined(__GNUC__) || defined(__clang__)
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#else
  volatile char here = 0;
  return reinterpret_cast<std::uintptr_t>(&here);
#endif
}

[[noreturn]] void raise_recursion(const char* where) {
  PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
  throw py::error_already_set();
}

}  // namespace

void check_stack(const char* where) {
  if (!tls_stack.probed) probe(tls_stack);
  if (tls_stack.floor == 0) return;
  // Below `low` is not this stack: code running on a stack of its own (a
  // coroutine library's) is not measured against the thread's.
  const std::uintptr_t sp = current_sp();
  if (sp >= tls_stack.low && sp < tls_stack.floor) raise_recursion(where);
}

}  // namespace corvel::interop
