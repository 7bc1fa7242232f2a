// Long answers into dates x instruments frames by their level codes: the
// modules that unstack the client's (order_book_id, date) Series share this.
//
//   unstack_by_codes(series, pd, fill, what) -> a frame, or None
//       series.unstack("order_book_id") with `fill` in the cells no row
//       gives, when `series` is a pandas Series (the class itself) of float64
//       on a MultiIndex (the class itself) of two levels, the first
//       "order_book_id" and the second another, without a repeated pair: one
//       row per value of the second level that occurs and one column per
//       instrument that occurs, both in level order, as pandas gives them.
//       pandas' unstack sorts and compresses group indexes and costs seconds
//       on a market; this scatters the values by the levels' codes
//       (kernels/common/unstack.hpp).  None for any other series (the caller
//       asks pandas, which gives the same frame or raises its own error).
//       `pd` is the caller's pandas module; `what` names the values in a
//       message about them.
//   unstack_instruments(series, fill, pd) -> a frame
//       series.unstack("order_book_id", fill) (fill None: NaN in absent
//       cells): unstack_by_codes's frame when it gives one (a fill of None,
//       an int or a float), pandas' own unstack otherwise.
#pragma once

#include <pybind11/pybind11.h>

namespace corvel::interop {

namespace py = pybind11;

py::object unstack_by_codes(const py::object& series, const py::object& pd, double fill,
                            const char* what);
py::object unstack_instruments(const py::object& series, const py::object& fill,
                               const py::object& pd);

}  // namespace corvel::interop
