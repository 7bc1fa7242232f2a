// Python's `isinstance`, truth test, `in`, comparison and list(), raising the Python error (as a
// C++ exception) when the check itself fails.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string_view>

namespace corvel::interop {

namespace py = pybind11;

// The pandas and numpy modules (imported once, then found in sys.modules).
inline py::module_ pandas() { return py::module_::import("pandas"); }
inline py::module_ numpy() { return py::module_::import("numpy"); }

inline bool is_instance(const py::handle& obj, const py::handle& cls) {
  const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// A truth value where an integer is asked for: Python's bool or numpy's
// bool_ (numpy 1 still lets a bool_ pass as an index, with a deprecation
// warning).
inline bool is_truth_value(const py::handle& obj) {
  if (PyBool_Check(obj.ptr())) return true;
  if (PyLong_Check(obj.ptr())) return false;
  const std::string_view type = Py_TYPE(obj.ptr())->tp_name;
  return type == "numpy.bool_" || type == "numpy.bool";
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

// Python's rich comparison (op is Py_EQ, Py_LT, ...) as a boolean.
inline bool compare(const py::handle& a, const py::handle& b, int op) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// The identity hash of an object (its address), as object.__hash__ gives it
// up to a constant factor.
inline py::object identity_hash(const py::handle& obj) {
  PyObject* r = PyLong_FromVoidPtr(obj.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// [obj].
inline py::list list_of(const py::handle& obj) {
  py::list l;
  l.append(obj);
  return l;
}

// list(iterable).
inline py::list as_list(const py::handle& iterable) {
  PyObject* r = PySequence_List(iterable.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(r);
}

// body()'s value; when body throws (a Python error, a C++ exception),
// on_failure() runs first and the exception goes on.  A thread's forced
// unwinding (pthread_exit at interpreter shutdown) is no std::exception and
// runs nothing.
template <class Body, class OnFailure>
auto cleaned_up_on_failure(Body&& body, OnFailure&& on_failure) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception&) {
    on_failure();
    throw;
  }
}

}  // namespace corvel::interop
