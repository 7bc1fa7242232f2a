/*
 * Looks up modules, module globals and builtins at call time, and provides the guard that keeps a
 * module in sys.modules while it is initialised, plus the import helpers a module body uses.
 * live_module prefers the sys.modules entry over a fresh import, and module_global reads the
 * module dict on every call. ImportableWhileBuilt records how many exceptions are in flight when
 * it is built and compares that count in its destructor to tell unwinding from a normal finish.
 */
#include "interop/globals.hpp"

#include <exception>
#include <string>
#include <utility>

namespace corvel::interop {

py::module_ live_module(const char* name) {
  // PyImport_GetModule returns a new reference or nullptr. A nullptr without a pending error only
  // means the module is not imported yet.
  PyObject* mod = PyImport_GetModule(py::str(name).ptr());
  if (mod != nullptr) return py::reinterpret_steal<py::module_>(mod);
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::module_::import(name);
}

ImportableWhileBuilt::ImportableWhileBuilt(const py::module_& module)
    : exceptions_(std::uncaught_exceptions()) {
  py::object name = module.attr("__name__");
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  const int present = PyDict_Contains(modules, name.ptr());
  if (present < 0) throw py::error_already_set();
  // A module already in sys.modules is left alone and name_ stays empty, so the destructor removes
  // nothing.
  if (present != 0) return;
  if (PyDict_SetItem(modules, name.ptr(), module.ptr()) != 0) throw py::error_already_set();
  name_ = std::move(name);
}

ImportableWhileBuilt::~ImportableWhileBuilt() {
  // A finished initialisation leaves the entry: the import system records
  // the same module there.
  if (!name_ || std::uncaught_exceptions() <= exceptions_) return;
  PyObject* modules = PyImport_GetModuleDict();
  // A failed deletion is cleared, because a destructor running during unwinding must not throw.
  if (PyDict_DelItem(modules, name_.ptr()) != 0) PyErr_Clear();
}

py::object module_global(const char* module, const char* name) {
  py::module_ mod = live_module(module);
  py::dict d = mod.attr("__dict__");
  py::str key(name);
  // Checks the dict itself, so a module-level __getattr__ is never consulted.
  if (!d.contains(key)) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  return d[key];
}

py::handle builtins() {
  // Under the GIL, which serialises the first lookups; no function-local
  // static guard, whose lock would be held while the import may release
  // the GIL.
  static PyObject* module = nullptr;
  if (module == nullptr) {
    PyObject* m = PyImport_ImportModule("builtins");
    if (m == nullptr) throw py::error_already_set();
    // Checked again because the import may release the GIL and let another thread store the module
    // first; this call's extra reference is then dropped.
    if (module == nullptr) {
      module = m;
    } else {
      Py_DECREF(m);
    }
  }
  return module;
}

py::object builtin(const char* name) { return builtins().attr(name); }

void import_modules(py::module_& m,
                    std::initializer_list<std::pair<const char*, const char*>> modules) {
  for (const auto& [name, module] : modules) m.attr(name) = py::module_::import(module);
}

void from_import(py::module_& m, const char* module, std::initializer_list<const char*> names) {
  py::module_ source = py::module_::import(module);
  for (const char* name : names) {
    if (py::hasattr(source, name)) {
      m.attr(name) = source.attr(name);
    } else {
      m.attr(name) = py::module_::import((std::string(module) + "." + name).c_str());
    }
  }
}

}  // namespace corvel::interop
