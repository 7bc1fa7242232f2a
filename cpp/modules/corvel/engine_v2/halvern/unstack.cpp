// Reshaping the client's (order_book_id, date) rows into a date-by-instrument
// frame: `series.unstack('order_book_id')` (absent cells get `fill`).  The
// common case (a float64 series on a two-level index with the instrument
// level first and no duplicate pair) is scattered by level codes
// (interop/unstack.hpp), giving the same frame; anything else goes to pandas.
#include "halvern.hpp"

#include <limits>

namespace corvel::halvern {

using namespace corvel::interop;

py::object fast_unstack(const py::object& series, const py::object& fill) {
  if (fill.is_none() || PyLong_Check(fill.ptr()) || PyFloat_Check(fill.ptr())) {
    const double fill_value =
        fill.is_none() ? std::numeric_limits<double>::quiet_NaN() : py::cast<double>(fill);
    py::object wide = unstack_by_codes(series, global("pd"), fill_value, "series values");
    if (!wide.is_none()) return wide;
  }
  if (fill.is_none()) return series.attr("unstack")("order_book_id");
  return series.attr("unstack")("order_book_id", fill);
}

}  // namespace corvel::halvern
