// Returns on the rebalancing grid, date conversions and the cleaning of
// infinite factor values.
#include "docs.hpp"
#include "kernels/analysis/series_stats.hpp"
#include "tellurin.hpp"

#include <cmath>
#include <limits>

namespace corvel::tellurin {

using interop::format;
using interop::is_instance;
using interop::truthy;

namespace {

// True for datetime.date and datetime.datetime instances.
bool is_date(const py::handle& d) {
  py::module_ dt = py::module_::import("datetime");
  return is_instance(d, dt.attr("date")) || is_instance(d, dt.attr("datetime"));
}

// Raises CorvelUserException naming the end date; it does not return.
[[noreturn]] void missing_return(const py::object& end_date) {
  raise_user_exception(format("daily return @ {} is missing!", end_date));
}

}  // namespace

// The caller's end date is later than the last date of `frame` (or the frame
// has no rows): the data end too early.
void check_data_end(const py::object& frame, const py::object& end_date) {
  py::object index = frame.attr("index");
  if (py::len(index) == 0) missing_return(end_date);
  py::object last = index[py::int_(-1)];
  // to_datetime lets a string or date end compare with the Timestamp labels of the index.
  py::object end = pandas().attr("to_datetime")(end_date);
  if (interop::compare(last, end, Py_LT)) missing_return(end_date);
}

namespace {

// A single id string becomes a one-element list; any other value passes through as given.
py::object as_id_list(py::object order_book_ids) {
  if (PyUnicode_Check(order_book_ids.ptr())) {
    py::list one;
    one.append(order_book_ids);
    return std::move(one);
  }
  return order_book_ids;
}

// Missing daily rates count as 0 and are compounded into growth, which is then sampled every
// interval-th row. For interval 2 and rates 0.1, 0, 0.1, 0, the growth is 1.1, 1.1, 1.21, 1.21 and
// the samples are 1.1 and 1.21. pct_change gives NaN and 0.1, and shift(-1) moves each return to
// the start of its interval: 0.1, then NaN.
py::object load_returns(py::object data_source, py::object order_book_ids, py::object start_date,
                        py::object end_date, py::object interval) {
  interval = interval_integer(interval);
  py::object returns =
      data_source.attr("get_price_change_rate")(order_book_ids, start_date, end_date);
  check_data_end(returns, end_date);
  py::object growth = returns.attr("fillna")(0).attr("__add__")(1).attr("cumprod")();
  py::object slice = interop::builtin("slice")(py::none(), py::none(), interval);
  py::object sampled = growth.attr("iloc")[slice];
  return sampled.attr("pct_change")(py::arg("fill_method") = py::none()).attr("shift")(-1);
}

}  // namespace

py::object date2str(py::object d) {
  // A value that is not a date is returned as it came.
  if (!is_date(d)) return d;
  return d.attr("strftime")("%Y-%m-%d");
}

py::object date2int(py::object d) {
  if (!is_date(d)) return d;
  return interop::date_int(d);
}

py::object grid_closes(py::object order_book_ids, py::object start_date, py::object end_date,
                       py::object index, py::object data_source) {
  order_book_ids = as_id_list(order_book_ids);
  py::object close = data_source.attr("get_close_price")(order_book_ids, start_date, end_date);
  check_data_end(close, end_date);
  // Dates of `index` that the source lacks become NaN closes.
  return close.attr("reindex")(index);
}

// fill_method=None makes a NaN close give NaN returns instead of being forward-filled. With the
// default shift of -1, closes 10, 11, 12.1 give NaN, 0.1, 0.1, and then 0.1, 0.1, 0: each return
// sits at its period's start, and fill_value fills the vacated end.
py::object grid_returns(const py::object& closes, py::object shift) {
  py::object returns = closes.attr("pct_change")(py::arg("fill_method") = py::none());
  return returns.attr("shift")(shift, py::arg("fill_value") = 0);
}

py::object load_returns_v2(py::object order_book_ids, py::object start_date, py::object end_date,
                           py::object index, py::object shift, py::object data_source) {
  return grid_returns(grid_closes(order_book_ids, start_date, end_date, index, data_source), shift);
}

// One pass over every cell, with the GIL released, finds the finite minimum and maximum and
// whether either infinity occurs. Then +inf is replaced in place by the largest finite value and
// -inf by the smallest. For example, [1, 5, inf, -inf] becomes [1, 5, 5, 1].
void filter_inf_inplace(py::object df) {
  auto values = interop::frame_values(df);
  kernels::series_stats::FiniteRange range;
  {
    py::gil_scoped_release release;
    range = kernels::series_stats::finite_range(values.data, values.nrows * values.ncols);
  }
  const bool pos_inf = range.pos_inf, neg_inf = range.neg_inf;
  const double lo = range.lo, hi = range.hi;
  if (!pos_inf && !neg_inf) return;
  // Without any finite value there is no bound to cap at: the cells become missing.
  const bool any_finite = range.any_finite();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  py::object inf = numpy().attr("inf");
  if (pos_inf) {
    df.attr("replace")(inf, py::float_(any_finite ? hi : nan), py::arg("inplace") = true);
  }
  if (neg_inf) {
    df.attr("replace")(-inf.cast<double>(), py::float_(any_finite ? lo : nan),
                       py::arg("inplace") = true);
  }
}

void define_returns(py::module_& m) {
  m.def("date2str", &date2str, py::arg("d"), docs::kDate2Str);
  m.def("date2int", &date2int, py::arg("d"), docs::kDate2Int);
  m.def("load_returns", &load_returns, py::arg("data_source"), py::arg("order_book_ids"),
        py::arg("start_date"), py::arg("end_date"), py::arg("interval"), docs::kLoadReturns);
  m.def("load_returns_v2", &load_returns_v2, py::arg("order_book_ids"), py::arg("start_date"),
        py::arg("end_date"), py::arg("index"), py::arg("shift") = -1,
        py::arg("data_source") = py::none(), docs::kLoadReturnsV2);
  m.def("_filter_inf_inplace", &filter_inf_inplace, py::arg("df"), docs::kFilterInf);
}

}  // namespace corvel::tellurin
