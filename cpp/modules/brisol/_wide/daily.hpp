// brisol._wide: the helpers of brisol.daily's per-day answers.
#pragma once

#include <pybind11/pybind11.h>

namespace corvel::brisol_wide {

// Adds id_coder, codes_of, day_flags and in_force to the module.
void add_daily_functions(pybind11::module_& m);

}  // namespace corvel::brisol_wide
