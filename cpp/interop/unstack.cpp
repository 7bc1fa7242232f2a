/*
 * Turns a float64 Series indexed by a two-level MultiIndex (order_book_id first) into a wide
 * DataFrame read straight from the index codes, and falls back to pandas' unstack.
 * unstack_by_codes returns None whenever its fast path does not apply. Otherwise the Unstack
 * kernel plans the rows and columns and scatters the values into a column-major matrix with the
 * GIL released. used_level then keeps only the level values that got a row or column.
 */
#include "interop/unstack.hpp"

#include "interop/arrays.hpp"
#include "interop/buffers.hpp"
#include "interop/pyobjects.hpp"
#include "kernels/common/unstack.hpp"

#include <pybind11/numpy.h>

#include <limits>
#include <string>
#include <vector>

namespace corvel::interop {

namespace kc = corvel::kernels;

namespace {

// The used values of a level, in level order, named `name`.
py::object used_level(const py::object& level, const kc::UnstackAxis& axis,
                      const py::object& name) {
  const std::vector<int64_t>& pos = axis.position;
  py::array_t<bool> used = new_vector<bool>(static_cast<int64_t>(pos.size()));
  // A negative position marks a level value with no row or column; the boolean mask drops it and
  // keeps level order.
  for (size_t i = 0; i < pos.size(); ++i) used.mutable_data()[i] = pos[i] >= 0;
  py::object values = level[used];
  values.attr("name") = name;
  return values;
}

}  // namespace

py::object unstack_by_codes(const py::object& series, const py::object& pd, double fill,
                            const char* what) {
  // Only exact types qualify: a subclass of Series or MultiIndex takes pandas' path.
  if (!py::type::of(series).is(pd.attr("Series"))) return py::none();
  py::object index = series.attr("index");
  if (!py::type::of(index).is(pd.attr("MultiIndex"))) return py::none();
  py::list names = as_list(index.attr("names"));
  // The first level must be named order_book_id and the second must not be; any dtype other than
  // float64 also falls back.
  if (py::len(names) != 2 || !compare(names[0], py::str("order_book_id"), Py_EQ) ||
      compare(names[1], py::str("order_book_id"), Py_EQ) ||
      std::string(py::str(series.attr("dtype"))) != "float64") {
    return py::none();
  }
  py::list codes = as_list(index.attr("codes"));
  py::list levels = as_list(index.attr("levels"));
  const Vector<int64_t> id_codes = as_i64_vector(codes[0], "level codes");
  const Vector<int64_t> date_codes = as_i64_vector(codes[1], "level codes");
  F64Vector values = as_f64_vector(series.attr("to_numpy")(), what);
  const int64_t n = values.size;
  // Codes and values of different lengths fall back instead of raising.
  if (id_codes.size != n || date_codes.size != n) return py::none();

  kc::Unstack u;
  // Each axis starts over every code of its level, from 0 to len(level) - 1.
  u.cols = kc::UnstackAxis::range(0, static_cast<int64_t>(py::len(levels[0])) - 1);
  u.rows = kc::UnstackAxis::range(0, static_cast<int64_t>(py::len(levels[1])) - 1);
  std::vector<kc::CodedRows<int64_t>> chunk(1);
  chunk[0].row = date_codes.data;
  chunk[0].col = id_codes.data;
  chunk[0].n = n;
  chunk[0].values.push_back(values.data);
  bool planned = true;
  {
    py::gil_scoped_release release;
    planned = u.plan(chunk, 1);
  }
  if (!planned) return py::none();
  // not initialised: the scatter writes every cell (`fill` where no row is)
  py::array_t<double> out = new_matrix<double>(u.nrows(), u.ncols(), Order::kFortran);
  std::vector<double*> outs{out.mutable_data()};
  bool unique = true;
  {
    py::gil_scoped_release release;
    unique = u.scatter(chunk, outs, fill, 1);
  }
  // A scatter that fails (returns false) leaves the case to pandas' unstack.
  if (!unique) return py::none();
  // copy=False lets the DataFrame use the new matrix as it is.
  return pd.attr("DataFrame")(out, py::arg("index") = used_level(levels[1], u.rows, names[1]),
                              py::arg("columns") = used_level(levels[0], u.cols, names[0]),
                              py::arg("copy") = false);
}

py::object unstack_instruments(const py::object& series, const py::object& fill,
                               const py::object& pd) {
  // Only None, int or float fills become a double for the kernel: None gives NaN, and bool passes
  // as an int subclass.
  if (fill.is_none() || PyLong_Check(fill.ptr()) || PyFloat_Check(fill.ptr())) {
    const double fill_value =
        fill.is_none() ? std::numeric_limits<double>::quiet_NaN() : py::cast<double>(fill);
    py::object wide = unstack_by_codes(series, pd, fill_value, "series values");
    if (!wide.is_none()) return wide;
  }
  // Without a fill argument pandas' own default fill applies.
  if (fill.is_none()) return series.attr("unstack")("order_book_id");
  return series.attr("unstack")("order_book_id", fill);
}

}  // namespace corvel::interop
