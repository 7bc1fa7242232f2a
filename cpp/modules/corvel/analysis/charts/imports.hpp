// The import statements of the chart modules' bodies, done the way Python
// does them, so that plot and merovin bind their bokeh names through one
// piece of code and each module.cpp reads as the list of its imports.
#pragma once

#include "interop/globals.hpp"

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

namespace corvel::charts {

namespace py = pybind11;

// from <module> import <names...> (interop/globals.hpp).
using interop::from_import;

// from <module> import *, for a module without __all__: every name of its
// namespace that does not begin with an underscore, the imported ones
// included.
inline void star_import(py::module_& m, const char* module) {
  py::module_ source = py::module_::import(module);
  for (auto item : py::reinterpret_borrow<py::dict>(source.attr("__dict__"))) {
    if (!PyUnicode_Check(item.first.ptr())) continue;
    const std::string name = py::str(item.first).cast<std::string>();
    if (name.empty() || name[0] == '_') continue;
    m.attr(name.c_str()) = item.second;
  }
}

}  // namespace corvel::charts
