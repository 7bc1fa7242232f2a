// Module globals read at call time.
//
// Where a module's code uses a name of its own module (a helper it imported,
// a class it defined, a kernel it binds), it reads the name from the live
// module's dict at each call, as Python code reading a global does, so that
// patching the module (in a test, or by a user swapping the data client)
// takes effect.  No py::object is kept in a C++ static.
//
// Each module declares its globals once:
//     constexpr ModuleGlobals global{"corvel.engine_v2.fennox"};
// and reads them as global("brisol").  A missing name is a NameError, as in
// Python.  The builtins (object, max, slice, ...) are read through builtin().
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

namespace corvel::interop {

namespace py = pybind11;

// The live module object of an imported module (sys.modules first, imported
// when it is not there yet).
py::module_ live_module(const char* name);

// The global `name` of the live module `module`; NameError when missing.
py::object module_global(const char* module, const char* name);

// The builtins module, looked up once per process: it lives as long as the
// interpreter (the reference taken is never given back, so nothing is left
// to release at shutdown).  Its names are read at each call, so a patched
// builtin is seen.
py::handle builtins();
// builtins.<name>, read at call time.
py::object builtin(const char* name);

// Keeps the module being initialised in sys.modules while its
// initialisation runs, so that its code may look itself up by name
// (ModuleGlobals) before the import has finished: pybind11 2 initialises a
// module in one phase, before the import system records it there (pybind11
// 3 records it first; then there is nothing to do). When the initialisation
// fails, the half-built module is taken out again. ModuleBody holds one.
class ImportableWhileBuilt {
 public:
  explicit ImportableWhileBuilt(const py::module_& module);
  ~ImportableWhileBuilt();
  ImportableWhileBuilt(const ImportableWhileBuilt&) = delete;
  ImportableWhileBuilt& operator=(const ImportableWhileBuilt&) = delete;

 private:
  py::object name_;  // set when this guard put the module into sys.modules
  int exceptions_;   // exceptions in flight when the initialisation began
};

// The body of a module's initialisation: the module importable by its name
// meanwhile (ImportableWhileBuilt), help texts without pybind11's generated
// signature lines for as long as it lives (each callable's help text begins
// with its own), and the module's help text when `doc` is given.
class ModuleBody {
 public:
  explicit ModuleBody(py::module_& m, const char* doc = nullptr) : importable_(m) {
    options_.disable_function_signatures();
    if (doc != nullptr) m.doc() = doc;
  }

 private:
  ImportableWhileBuilt importable_;
  py::options options_;
};

// The import statements of a module's body, bound in `m` in the order given:
//   import_modules(m, {{"pd", "pandas"}})   import pandas as pd
//   from_import(m, "bokeh", {"plotting"})   from bokeh import plotting (a
//       name the module does not have yet is imported as its submodule, as
//       Python's from-import does)
void import_modules(py::module_& m,
                    std::initializer_list<std::pair<const char*, const char*>> modules);
void from_import(py::module_& m, const char* module, std::initializer_list<const char*> names);

class ModuleGlobals {
 public:
  constexpr explicit ModuleGlobals(const char* module) : module_(module) {}
  py::object operator()(const char* name) const { return module_global(module_, name); }
  py::module_ module() const { return live_module(module_); }
  const char* name() const { return module_; }

 private:
  const char* module_;
};

}  // namespace corvel::interop
