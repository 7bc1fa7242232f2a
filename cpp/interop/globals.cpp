#include "interop/globals.hpp"

namespace corvel::interop {

py::module_ live_module(const char* name) {
  PyObject* mod = PyImport_GetModule(py::str(name).ptr());
  if (mod != nullptr) return py::reinterpret_steal<py::module_>(mod);
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::module_::import(name);
}

py::object module_global(const char* module, const char* name) {
  py::module_ mod = live_module(module);
  py::dict d = mod.attr("__dict__");
  py::str key(name);
  if (!d.contains(key)) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  return d[key];
}

}  // namespace corvel::interop
