// The typed variants of the analysis kernels: for each kernel one function
// computing on float64 arrays and one on float32 arrays, both taking the
// kernel's arguments as given by the caller.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "arguments.hpp"

namespace corvel::analysis_lib {

using VariantFn = py::object (*)(const py::args&, const py::kwargs&);

struct KernelEntry {
  const Signature* signature;  // name and parameters; the first one selects the variant
  VariantFn f64;
  VariantFn f32;
  const char* doc;             // help text (without the signature line)
  const char* text_signature;  // "(ranked_arr, q)"
};

// Every kernel of the module, in the order they are bound.
const std::vector<KernelEntry>& kernel_entries();

}  // namespace corvel::analysis_lib
