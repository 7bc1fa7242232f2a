// Python's `isinstance`, truth test and `in`, raising the Python error (as a
// C++ exception) when the check itself fails.
#pragma once

#include <pybind11/pybind11.h>

namespace corvel::interop {

namespace py = pybind11;

inline bool is_instance(const py::handle& obj, const py::handle& cls) {
  const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

inline bool truthy(const py::handle& obj) {
  const int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

inline bool contains(const py::handle& container, const py::handle& item) {
  const int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

}  // namespace corvel::interop
