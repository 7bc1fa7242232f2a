// corvel.analysis.merovin: what the parts of the module share.
//
// The result classes read every name they use (the chart builders, the bokeh
// classes, np/pd, the switch USE_JUPYTER_NOTEBOOK, the colour generator) from
// the module's globals when they run, so patching the module changes them.
#pragma once

#include "interop/interop.hpp"

namespace corvel::merovin {

namespace py = pybind11;

inline constexpr const char* kModule = "corvel.analysis.merovin";

inline constexpr corvel::interop::ModuleGlobals global{kModule};

// module.cpp: ColorGenerator and BaseResult; returns BaseResult.
py::object add_base_classes(py::module_& m);
// results.cpp: the four result classes, in order, on BaseResult.
void add_result_classes(py::module_& m, const py::object& base);

}  // namespace corvel::merovin
