// corvel.analysis.tellurin: the parts of the module and what they share.
//
//   module.cpp      the module body: imports, then every name in its order
//   figures.cpp     FactorMerovin, draw_merovin, save_analysis_figs
//   statistics.cpp  normalize, ic_summary, get_ic_func, ProgressBar,
//                   _parse_neutralization
//   returns.cpp     date2str, date2int, load_returns, load_returns_v2,
//                   _filter_inf_inplace
//   grid.cpp        adjust_index_by_frequency
//   analysis.cpp    factor_analysis (its setup; checks.cpp, cross_sections.cpp
//                   and result.cpp its argument checks, its walk over the
//                   dates and its result)
//
// Module globals that the functions read at call time (brisol, winsorize,
// neutralize, random, USE_JUPYTER_NOTEBOOK, ProgressBar) are looked up in the
// live module, so that assigning them changes what the next call uses.
#pragma once

#include "interop/interop.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace corvel::tellurin {

namespace py = pybind11;

inline constexpr const char* kModuleName = "corvel.analysis.tellurin";

inline constexpr interop::ModuleGlobals global{kModuleName};
using interop::numpy;
using interop::pandas;

[[noreturn]] void raise_invalid_argument(const py::handle& message);

// Whole days since 1970-01-01 of every date of a DatetimeIndex (grid.cpp).
std::vector<int64_t> day_numbers(const py::object& index);
[[noreturn]] void raise_user_exception(const py::handle& message);

// Registration of each part, in the order of the module's names.
void define_figures(py::module_& m);
void define_summaries(py::module_& m);  // normalize, ic_summary
void define_returns(py::module_& m);
void define_cross_section_tools(py::module_& m);  // get_ic_func, ProgressBar, _parse_neutralization
void define_grid(py::module_& m);
void define_analysis(py::module_& m);

// Shared between the parts.
py::object date2str(py::object d);
py::object date2int(py::object d);
void filter_inf_inplace(py::object df);
py::object load_returns_v2(py::object order_book_ids, py::object start_date, py::object end_date,
                           py::object index, py::object shift, py::object data_source);
// load_returns_v2 in two steps: the data source's closes on the grid `index`
// (after the check that they reach `end_date`), then their changes shifted.
py::object grid_closes(py::object order_book_ids, py::object start_date, py::object end_date,
                       py::object index, py::object data_source);
py::object grid_returns(const py::object& closes, py::object shift);
// CorvelUserException "daily return @ {} is missing!" when the closes end
// before `end_date` (or there are none).
void check_data_end(const py::object& frame, const py::object& end_date);
py::object adjust_index_by_frequency(py::object index, py::object interval, py::object frequency);
// An interval (of trading days, or a day's position in its week or month)
// as a Python int; InvalidArgument "expect interval to be an integer, got
// {!r}." for anything else, truth values included, which would be taken as
// 1 or 0 (grid.cpp).
py::object interval_integer(const py::object& value);
py::object normalize(py::object data);
// The values normalize gives, as a new array (no Series built).
py::array_t<double> normalized_values(const py::object& data);
py::dict ic_summary(py::object ic, py::object ic_p_value);
py::tuple parse_neutralization(py::object how);
py::object get_ic_func(bool rank_ic, bool ascending);

}  // namespace corvel::tellurin
