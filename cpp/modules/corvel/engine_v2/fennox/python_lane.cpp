// The Python lane of corvel.engine_v2.fennox: each instrument's expression
// evaluated by _exec_expr and _exec_func on numpy arrays, as the module's
// functions describe; and the frame-wise evaluation of cross-sectional and
// fixed nodes, which both lanes share.
#include "fennox.hpp"

namespace corvel::fennox {

using namespace corvel::interop;

py::object exec_func(py::object func, py::args args, py::object fixed) {
  py::object v = func(*args);
  if (!truthy(fixed)) return v;
  Py_ssize_t maxlen = -1;
  for (py::handle a : args) {
    if (!py::hasattr(a, "__len__")) continue;
    Py_ssize_t l = PyObject_Length(a.ptr());
    if (l < 0) throw py::error_already_set();
    if (l > maxlen) maxlen = l;
  }
  if (maxlen < 0) return v;  // nothing sized: nothing to pad to
  Py_ssize_t lv = PyObject_Length(v.ptr());
  if (lv < 0) throw py::error_already_set();
  if (lv == maxlen) return v;
  py::object np = global("np");
  py::object r =
      np.attr("full")(maxlen, np.attr("nan"), py::arg("dtype") = interop::builtin("float"));
  if (lv > 0) r[slice_from(-lv)] = v;
  return r;
}

py::object exec_expr(py::object expr, py::object order_book_id, py::object halvern,
                     py::object fixed) {
  check_stack(kInEvaluation);
  if (is_real(expr)) return expr;
  if (is_served(expr)) return halvern.attr("get_factor_value")(expr, order_book_id);
  if (!PyTuple_Check(expr.ptr())) return expr;
  const Py_ssize_t n = PyTuple_GET_SIZE(expr.ptr());
  if (n > 2) raise(PyExc_ValueError, py::str("too many values to unpack (expected 2)"));
  if (n < 2) raise(PyExc_ValueError, format("not enough values to unpack (expected 2, got {})", n));
  py::object func = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(expr.ptr(), 0));
  py::object args = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(expr.ptr(), 1));
  py::list values;
  for (py::handle arg : args) {
    values.append(global("_exec_expr")(arg, order_book_id, halvern, fixed));
  }
  py::tuple call_args(py::len(values) + 1);
  call_args[0] = func;
  for (size_t i = 0; i < py::len(values); ++i) call_args[i + 1] = values[i];
  py::dict kwargs;
  kwargs["fixed"] = fixed;
  return global("_exec_func")(*call_args, **kwargs);
}

py::object exec_ombrix(py::object factor, py::object order_book_ids, py::object halvern) {
  check_stack(kInEvaluation);
  py::list args;
  for (py::handle f : factor.attr("sub_factors")) {
    args.append(global("_exec_factor")(f, order_book_ids, halvern));
  }
  py::object mask = halvern.attr("universe_mask");
  if (!mask.is_none()) {
    py::list masked;
    for (py::handle a : args) masked.append(a.attr("where")(mask));
    return factor.attr("execute")(*masked);
  }
  return factor.attr("execute")(*args);
}

void exec_dependencies(const py::object& factor, const py::object& order_book_ids,
                       const py::object& halvern) {
  py::object deps = interop::builtin("set")(factor.attr("dependencies"));
  for (py::handle f : deps) {
    if (is_instance(f, global("OmbrixFactor"))) {
      halvern.attr("update")(f, global("_exec_ombrix")(f, order_book_ids, halvern));
    } else if (is_instance(f, global("FixedFactor"))) {
      halvern.attr("update")(f, global("_exec_fixed")(f, order_book_ids, halvern));
    }
  }
}

void python_write(const py::object& result, int64_t column, const py::object& indexes,
                  const py::object& s) {
  py::object key;
  if (is_real(s)) {
    key = column >= 0 ? py::object(py::make_tuple(indexes, column)) : indexes;
  } else {
    Py_ssize_t l = PyObject_Length(s.ptr());
    if (l < 0) throw py::error_already_set();
    if (l == 0) return;
    py::object sel = indexes[slice_from(-l)];
    key = column >= 0 ? py::object(py::make_tuple(sel, column)) : sel;
  }
  if (PyObject_SetItem(result.ptr(), key.ptr(), s.ptr()) != 0) throw py::error_already_set();
}

namespace {

// Whether evaluating `inner` reads a cross-sectional frame: it is one, or its
// expression reads one (a cross-sectional node among its dependencies).
bool reads_cross_section(const py::object& inner) {
  if (truthy(global("is_ombrix")(inner))) return true;
  for (py::handle d : inner.attr("dependencies")) {
    if (is_instance(d, global("OmbrixFactor"))) return true;
  }
  return false;
}

// A cross-section is computed over the ids being evaluated: the pinned
// instrument's value of it exists only when it is one of them.
void check_pin_in_cross_section(const py::object& inner, const py::object& pinned,
                                const py::object& order_book_ids) {
  if (contains(order_book_ids, pinned) || !reads_cross_section(inner)) return;
  raise(PyExc_ValueError,
        format("FIX: the pinned instrument {!r} is not among the order_book_ids, and its value "
               "of {} comes from a cross-section of those ids; include {!r} among the "
               "order_book_ids",
               pinned, inner, pinned));
}

}  // namespace

py::object exec_fixed(py::object factor, py::object order_book_ids, py::object halvern) {
  check_stack(kInEvaluation);
  py::object inner = factor.attr("factor");
  py::object pinned = factor.attr("order_book_id");
  py::object np = global("np");
  check_pin_in_cross_section(inner, pinned, order_book_ids);
  if (truthy(global("is_ombrix")(inner))) {
    return global("_exec_ombrix")(inner, order_book_ids, halvern)[pinned];
  }
  // Cross-sectional nodes inside the pinned factor are needed by its expression.
  exec_dependencies(inner, order_book_ids, halvern);
  py::object out = np.attr("full")(halvern.attr("ndays"), np.attr("nan"));
  py::object mask = halvern.attr("get_mask_for")(pinned);
  if (compare(mask.attr("sum")(), inner.attr("shift"), Py_LE)) return out;
  py::object v = global("_exec_expr")(inner.attr("expr"), pinned, halvern, true);
  // One value per traded day of the pinned instrument, placed on those days so
  // that the stored series lines up with the context's dates.
  python_write(out, -1, np.attr("nonzero")(mask)[py::int_(0)], v);
  return out;
}

}  // namespace corvel::fennox
