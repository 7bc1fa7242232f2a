// Ranking and row statistics: rank, scale, demean, zscore, quantile, top and
// bottom, over the kernels of kernels/cross_section (rank.hpp, moments.hpp).
#include "kernels/cross_section/rank.hpp"
#include "kernels/cross_section/row_scaling.hpp"
#include "ombrix.hpp"

#include <limits>
#include <string>

namespace corvel::ombrix {

using namespace corvel::interop;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The method names rank_factor accepts; tie_method maps the same five strings to kernel tie rules.
const char* const kRankMethods[] = {"average", "min", "max", "first", "dense"};

// Yields nothing for a non-str value or an unknown name. rank_frame then abandons the native path
// and lets pandas judge the value.
std::optional<kc::TieMethod> tie_method(const py::handle& method) {
  if (!PyUnicode_Check(method.ptr())) return std::nullopt;
  std::string s = py::str(method);
  if (s == "average") return kc::TieMethod::kAverage;
  if (s == "min") return kc::TieMethod::kMin;
  if (s == "max") return kc::TieMethod::kMax;
  if (s == "first") return kc::TieMethod::kFirst;
  if (s == "dense") return kc::TieMethod::kDense;
  return std::nullopt;
}

}  // namespace

// Fixes axis=1 and pct=True itself, so a caller who passes either keyword gets the TypeError
// Python gives for a duplicate keyword argument instead of having it silently replaced.
py::object rank_frame(py::object df, py::kwargs kwargs) {
  for (const char* fixed : {"axis", "pct"}) {
    if (kwargs.contains(fixed)) {
      raise_type_error(
          format("rank() got multiple values for keyword argument '{}'", py::str(fixed)));
    }
  }
  // Starts from kc::RankRow's defaults, so a call with no keywords ranks natively with those
  // defaults.
  kc::RankRow row;
  // Any keyword other than a known method name or a real bool ascending clears this flag. The
  // whole call then goes to pandas' rank, so unfamiliar options keep pandas' meaning.
  bool native = true;
  for (auto item : kwargs) {
    std::string key = py::str(item.first);
    if (key == "method") {
      auto m = tie_method(item.second);
      if (m)
        row.method = *m;
      else
        native = false;
    } else if (key == "ascending" && PyBool_Check(item.second.ptr())) {
      row.ascending = item.second.ptr() == Py_True;
    } else {
      native = false;
    }
  }
  std::optional<FrameView> fv;
  // native_frame is only tried when every keyword was understood; it may still return nothing, for
  // example for a frame the kernels cannot read.
  if (native) fv = native_frame(df);
  if (!fv) {
    // axis and pct are set first and the caller's keywords copied after them. The loop at the top
    // refuses both keys, so the copy cannot override them.
    py::dict kw;
    kw["axis"] = 1;
    kw["pct"] = true;
    for (auto item : kwargs) kw[item.first] = item.second;
    return call_with(df.attr("rank"), py::tuple(), kw);
  }
  // The factory returns a copy of the configured row each time apply_rows asks, so every row is
  // ranked with the same method and direction.
  return apply_rows(df, *fv, [&]() { return row; });
}

// Validates at node-building time, so a bad method or ascending fails when the factor is written,
// not when it is computed.
py::object rank_factor(py::object factor, py::object method, py::object ascending) {
  bool valid = false;
  for (const char* name : kRankMethods) {
    if (equals(method, name)) {
      valid = true;
      break;
    }
  }
  if (!valid) {
    raise_value_error("invalid method value({}), valid: {}", method,
                      py::str("first, min, max, average, dense"));
  }
  // Compares identities with the two bool singletons, so 1, 0 or a numpy bool_ are refused here
  // even though they are truthy or falsy.
  if (ascending.ptr() != Py_True && ascending.ptr() != Py_False) {
    raise_value_error("invalid ascending value({}), should be True/False", ascending);
  }
  py::dict kw;
  kw["method"] = method;
  kw["ascending"] = ascending;
  // The node stores method and ascending as keywords for the "rank" operation; no positional
  // arguments are recorded.
  return unary_node("rank", factor, py::tuple(), kw);
}

py::object scale_frame(py::object df, py::object to) {
  auto fv = native_frame(df);
  if (!fv) {
    // The fallback divides each row by the sum of its absolute values, with infinities removed
    // first, then multiplies by `to`. For example, row [1, -3] has sum 4, giving [0.25, -0.75],
    // and to=2 gives [0.5, -1.5].
    py::object sums = without_infinities(df).attr("abs")().attr("sum")(py::arg("axis") = 1);
    py::object divided = df.attr("divide")(sums, py::arg("axis") = "index");
    return multiply(divided, to);
  }
  // When `to` is not a plain real, for example a Series, the kernel scales to 1. The result is
  // then multiplied by `to` through multiply, so both paths end with the same scaling.
  auto to_d = plain_real(to);
  kc::ScaleRow row;
  row.to = to_d ? *to_d : 1.0;
  py::object result = apply_rows(df, *fv, [&]() { return row; });
  if (!to_d) return multiply(result, to);
  return result;
}

py::object scale_factor(py::object factor, py::object to) {
  // PyObject_RichCompareBool returns -1 on a Python error (such as an incomparable type), which is
  // rethrown. Otherwise 1 means `to` <= 0, so 0 and negatives are refused.
  int le = PyObject_RichCompareBool(to.ptr(), py::int_(0).ptr(), Py_LE);
  if (le < 0) throw py::error_already_set();
  if (le) raise(PyExc_ValueError, py::str("scale target should be greater than 0"));
  py::dict kw;
  kw["to"] = to;
  return unary_node("scale", factor, py::tuple(), kw);
}

py::object demean_frame(py::object df) {
  auto fv = native_frame(df);
  if (!fv) {
    // Means skip infinite cells but are subtracted from the original frame, so infinite cells stay
    // infinite; rows align on the index.
    py::object means = without_infinities(df).attr("mean")(py::arg("axis") = 1);
    return df.attr("subtract")(means, py::arg("axis") = "index");
  }
  return apply_rows(df, *fv, []() { return kc::DemeanRow{}; });
}

py::object zscore_frame(py::object df) {
  auto fv = native_frame(df);
  if (!fv) {
    // The row mean and std come from the frame without infinities, while the deviation is taken
    // from the original df.
    py::object clean = without_infinities(df);
    py::object dev =
        df.attr("subtract")(clean.attr("mean")(py::arg("axis") = 1), py::arg("axis") = "index");
    return dev.attr("divide")(clean.attr("std")(py::arg("axis") = 1), py::arg("axis") = "index");
  }
  return apply_rows(df, *fv, []() { return kc::ZscoreRow{}; });
}

// demean and zscore nodes carry no arguments, only the child factor.
py::object demean_factor(py::object factor) {
  return unary_node("demean", factor, py::tuple(), py::dict());
}

py::object zscore_factor(py::object factor) {
  return unary_node("zscore", factor, py::tuple(), py::dict());
}

// ---------------------------------------------------------------------------
// quantile, top, bottom

namespace {

// Wraps `s` in a Series to read its index and name. It returns a float64 Series of NaN with that
// index and name, the same shape a successful qcut row would have.
py::object all_missing_like(const py::handle& s) {
  py::object series = pandas().attr("Series")(s);
  return pandas().attr("Series")(kNaN, py::arg("index") = series.attr("index"),
                                 py::arg("name") = series.attr("name"),
                                 py::arg("dtype") = "float64");
}

}  // namespace

// Any Exception from qcut, such as bins it cannot form from the row's values, yields an all-NaN
// row. BaseExceptions outside Exception, such as KeyboardInterrupt, still propagate.
py::object cut_wrapper(py::object s, py::object bins, py::object labels) {
  try {
    return pandas().attr("qcut")(s, bins, labels);
  } catch (py::error_already_set& err) {
    if (!err.matches(PyExc_Exception)) throw;
  }
  return all_missing_like(s);
}

// `own_cut` is the module's own cut_wrapper: the kernel stands in for it only
// while the module still holds it, so a replaced cut_wrapper is used per row.
py::object quantile_frame(py::object df, py::object bins, py::object ascending,
                          const py::object& own_cut) {
  if (!is_instance(df, pandas().attr("DataFrame"))) {
    raise_type_error(
        format("quantile: df must be a DataFrame of dates by order_book_ids (one row "
               "per date), got {}; for one date's values use series.to_frame().T",
               py::type::of(df).attr("__name__")));
  }
  refuse_truth_value(bins, "bins");
  // bins + 1 is computed with Python arithmetic so any numeric bins works. The labels become
  // list(range(1, bins + 1)), e.g. bins=4 gives [1, 2, 3, 4], reversed to [4, 3, 2, 1] when
  // descending.
  PyObject* stop = PyNumber_Add(bins.ptr(), py::int_(1).ptr());
  if (stop == nullptr) throw py::error_already_set();
  py::list labels = builtin("list")(builtin("range")(1, py::reinterpret_steal<py::object>(stop)));
  const bool asc = truthy(ascending);
  if (!asc) labels.attr("reverse")();
  std::optional<FrameView> fv;
  if (global("cut_wrapper").is(own_cut)) {
    // qcut cuts numbers only: a frame that holds anything else is refused
    // here rather than cut into rows of NaN
    fv = require_numbers(df, "quantile: df", true);
  }
  // The per-row path looks up cut_wrapper in the module globals on every row, so a replacement
  // installed by the caller is what runs. The result is cast to float.
  if (!fv) {
    auto per_row = py::cpp_function(
        [bins, labels](py::object row) { return global("cut_wrapper")(row, bins, labels); });
    return df.attr("apply")(per_row, py::arg("axis") = "columns").attr("astype")(builtin("float"));
  }
  kc::QuantileRow row;
  // The kernel labels repeat the Python list: ascending gives k + 1, descending gives bins - k.
  // For example, bins=3 descending gives 3, 2, 1.
  row.bins = as_index(bins, "bins");
  // With bins below 1 the labels stay empty and the levels unset; the row is handed to the kernel
  // as is.
  if (row.bins >= 1) {
    row.labels.resize(static_cast<size_t>(row.bins));
    for (int64_t k = 0; k < row.bins; ++k) {
      row.labels[k] = static_cast<double>(asc ? k + 1 : row.bins - k);
    }
    // The cut levels are derived from the bin count alone, so they are computed once and shared by
    // every row.
    row.levels = kc::qcut_levels(row.bins);
  }
  return apply_rows(df, *fv, [&]() { return row; });
}

py::object quantile_factor(py::object factor, py::object given, py::object ascending) {
  // An integer of any kind is kept as the Python int it stands for.
  py::object bins = plain_integer(given, "bins");
  int le = PyObject_RichCompareBool(bins.ptr(), py::int_(0).ptr(), Py_LE);
  if (le < 0) throw py::error_already_set();
  if (le) raise_value_error("bins should be greater than 0, got {}", bins);
  // the frame function lists the labels 1 .. bins: a list holds at most
  // PY_SSIZE_T_MAX items
  const int gt = PyObject_RichCompareBool(bins.ptr(), py::int_(PY_SSIZE_T_MAX).ptr(), Py_GT);
  if (gt < 0) throw py::error_already_set();
  if (gt) raise_value_error("bins should be at most {}, got {}", PY_SSIZE_T_MAX, bins);
  py::dict kw;
  kw["bins"] = bins;
  kw["ascending"] = ascending;
  return unary_node("quantile", factor, py::tuple(), kw);
}

namespace {

// top and bottom: 1 for the cells ranked within `threshold` counting from the
// top (largest first) or from the bottom, 0 for all others.
py::object rank_flags(py::object df, py::object threshold, py::object pct, bool from_top) {
  // With pct true the threshold is a percentage and is divided by 100 before comparing: threshold
  // 10 becomes 0.1, compared against pct ranks.
  refuse_truth_value(threshold, "threshold", "a number");
  const bool by_pct = truthy(pct);
  py::object limit = threshold;
  if (by_pct) {
    PyObject* q = PyNumber_TrueDivide(threshold.ptr(), py::float_(100.0).ptr());
    if (q == nullptr) throw py::error_already_set();
    limit = py::reinterpret_steal<py::object>(q);
  }
  auto limit_d = plain_real(limit);
  std::optional<FrameView> fv;
  // The native kernel is used only when the limit is a plain real; any other threshold goes to
  // pandas.
  if (limit_d) fv = native_frame(df);
  if (!fv) {
    // Rank method "first" gives every cell a distinct rank. ascending is !from_top so that for top
    // the largest value gets rank 1. Cells with rank <= limit become True, then 1 as int64.
    py::object ranks = df.attr("rank")(py::arg("axis") = 1, py::arg("method") = "first",
                                       py::arg("ascending") = !from_top, py::arg("pct") = pct);
    PyObject* cmp = PyObject_RichCompare(ranks.ptr(), limit.ptr(), Py_LE);
    if (cmp == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(cmp).attr("astype")("int64");
  }
  kc::FlagRow row;
  row.threshold = *limit_d;
  row.pct = by_pct;
  row.from_top = from_top;
  // The int64 output is column-major with one element per frame cell. It is written by the kernel
  // with the GIL released, then labelled like df by frame_like.
  py::array_t<int64_t, py::array::f_style> out(
      {static_cast<py::ssize_t>(fv->nrows), static_cast<py::ssize_t>(fv->ncols)});
  int64_t* dst = out.mutable_data();
  {
    py::gil_scoped_release release;
    kc::for_each_row<int64_t>({fv->view()}, dst, [&]() { return row; });
  }
  return frame_like(out, df);
}

}  // namespace

py::object top_frame(py::object df, py::object threshold, py::object pct) {
  return rank_flags(df, threshold, pct, true);
}

py::object bottom_frame(py::object df, py::object threshold, py::object pct) {
  return rank_flags(df, threshold, pct, false);
}

py::object top_factor(py::object factor, py::object threshold, py::object pct) {
  py::dict kw;
  // The threshold is stored after plain_integer conversion while pct is stored as given; the frame
  // function later divides by 100 when pct is truthy.
  kw["threshold"] = plain_integer(threshold, "threshold", "a number");
  kw["pct"] = pct;
  return unary_node("top", factor, py::tuple(), kw);
}

py::object bottom_factor(py::object factor, py::object threshold, py::object pct) {
  py::dict kw;
  kw["threshold"] = plain_integer(threshold, "threshold", "a number");
  kw["pct"] = pct;
  return unary_node("bottom", factor, py::tuple(), kw);
}

}  // namespace corvel::ombrix
