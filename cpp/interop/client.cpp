#include "interop/client.hpp"

#include "interop/pyobjects.hpp"

namespace corvel::interop {

namespace {

// getattr(obj, name, None), letting through any error but AttributeError.
py::object attribute_or_none(const py::handle& obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

// Whether `a` is the function `b`: the same object, or methods binding the
// same function to the same object (each attribute read of a method gives a
// new bound method).
bool same_function(const py::handle& a, const py::handle& b) {
  if (a.is(b)) return true;
  if (!PyMethod_Check(a.ptr()) || !PyMethod_Check(b.ptr())) return false;
  return PyMethod_GET_FUNCTION(a.ptr()) == PyMethod_GET_FUNCTION(b.ptr()) &&
         PyMethod_GET_SELF(a.ptr()) == PyMethod_GET_SELF(b.ptr());
}

}  // namespace

py::object client_extra(const py::object& client, const char* name,
                        std::initializer_list<const char*> stands_in_for) {
  py::object extra = attribute_or_none(client, name);
  if (extra.is_none() || !PyCallable_Check(extra.ptr())) return py::none();
  if (stands_in_for.size() == 0) return extra;
  py::object own = attribute_or_none(extra, "stands_in_for");
  if (!PyDict_Check(own.ptr())) return py::none();
  for (const char* call : stands_in_for) {
    PyObject* function = PyDict_GetItemString(own.ptr(), call);  // borrowed
    if (function == nullptr) return py::none();
    py::object current = attribute_or_none(client, call);
    if (!same_function(current, function)) return py::none();
  }
  return extra;
}

py::object answer_extra(const py::object& answer, const char* name) {
  py::object method = attribute_or_none(py::type::handle_of(answer), name);
  if (method.is_none() || !PyCallable_Check(method.ptr())) return py::none();
  return answer.attr(name);
}

}  // namespace corvel::interop
