// Reshaping the client's (order_book_id, date) rows into a date-by-instrument
// frame: `series.unstack('order_book_id')` (absent cells get `fill`).  pandas'
// unstack sorts and compresses group indexes and costs seconds on a market;
// the common case (a float64 series on a two-level index with the instrument
// level first and no duplicate pair) is scattered by level codes
// (kernels/common/unstack.hpp), giving the same frame.  Anything else goes to
// pandas.
#include "kernels/common/unstack.hpp"
#include "halvern.hpp"

#include <limits>
#include <string>
#include <vector>

namespace corvel::halvern {

using namespace corvel::interop;
namespace kc = corvel::kernels;

namespace {

using I64 = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

// True for the series the scatter handles: float64 values on a two-level
// index (order_book_id, another level).
bool scatterable(const py::object& series, const py::object& fill) {
  py::object pd = global("pd");
  if (!py::type::of(series).is(pd.attr("Series"))) return false;
  py::object index = series.attr("index");
  if (!py::type::of(index).is(pd.attr("MultiIndex")) || py::len(index.attr("names")) != 2) {
    return false;
  }
  py::list names = as_list(index.attr("names"));
  if (!eq(names[0], py::str("order_book_id")) || eq(names[1], py::str("order_book_id"))) {
    return false;
  }
  if (std::string(py::str(series.attr("dtype"))) != "float64") return false;
  return fill.is_none() || PyLong_Check(fill.ptr()) || PyFloat_Check(fill.ptr());
}

I64 code_array(const py::object& codes) {
  I64 c = I64::ensure(codes);
  if (!c) throw py::error_already_set();
  return c;
}

// The used values of a level, in level order.
py::object used_level(const py::object& level, const kc::UnstackAxis& axis,
                      const py::object& name) {
  const std::vector<int64_t>& pos = axis.position;
  py::array_t<bool> used(static_cast<py::ssize_t>(pos.size()));
  for (size_t i = 0; i < pos.size(); ++i) used.mutable_data()[i] = pos[i] >= 0;
  py::object values = level[used];
  values.attr("name") = name;
  return values;
}

}  // namespace

py::object fast_unstack(const py::object& series, const py::object& fill) {
  auto pandas_unstack = [&]() {
    if (fill.is_none()) return series.attr("unstack")("order_book_id");
    return series.attr("unstack")("order_book_id", fill);
  };
  if (!scatterable(series, fill)) return pandas_unstack();
  const double fill_value =
      fill.is_none() ? std::numeric_limits<double>::quiet_NaN() : py::cast<double>(fill);
  py::object index = series.attr("index");
  py::list names = as_list(index.attr("names"));
  py::list codes = as_list(index.attr("codes"));
  py::list levels = as_list(index.attr("levels"));
  I64 id_codes = code_array(codes[0]);
  I64 date_codes = code_array(codes[1]);
  F64Vector values = as_f64_vector(series.attr("to_numpy")(), "series values");
  const int64_t n = values.size;
  if (id_codes.size() != n || date_codes.size() != n) return pandas_unstack();

  kc::Unstack u;
  u.cols = kc::UnstackAxis::range(0, static_cast<int64_t>(py::len(levels[0])) - 1);
  u.rows = kc::UnstackAxis::range(0, static_cast<int64_t>(py::len(levels[1])) - 1);
  std::vector<kc::CodedRows<int64_t>> chunk(1);
  chunk[0].row = date_codes.data();
  chunk[0].col = id_codes.data();
  chunk[0].n = n;
  chunk[0].values.push_back(values.data);
  bool planned = true;
  {
    py::gil_scoped_release release;
    planned = u.plan(chunk, 1);
  }
  if (!planned) return pandas_unstack();
  // not initialised: the scatter writes every cell (`fill` where no row is)
  py::array_t<double, py::array::f_style> out(
      {static_cast<py::ssize_t>(u.nrows()), static_cast<py::ssize_t>(u.ncols())});
  std::vector<double*> outs{out.mutable_data()};
  bool unique = true;
  {
    py::gil_scoped_release release;
    unique = u.scatter(chunk, outs, fill_value, 1);
  }
  if (!unique) return pandas_unstack();  // pandas raises its own error
  py::object columns = used_level(levels[0], u.cols, names[0]);
  py::object rows = used_level(levels[1], u.rows, names[1]);
  return global("pd").attr("DataFrame")(out, py::arg("index") = rows, py::arg("columns") = columns,
                                        py::arg("copy") = false);
}

}  // namespace corvel::halvern
