// corvel.analysis.neutralize: residuals of a cross-section regressed on market
// capitalisation, industry membership and style exposures.
//
// The regression is statsmodels' OLS with missing rows dropped; this module
// chooses and aligns the regressors and builds them natively
// (kernels/analysis/regressors.hpp) into one float64 design frame:
//   - the data columns (the logarithm of the market cap, or the style
//     exposures as given), first;
//   - then one 0/1 column per industry that has at least one instrument in
//     the fit.  An instrument without an industry has 0 in every column.
// Rows that cannot enter the fit are marked missing before the regression:
// a missing or non-finite factor value, and a regressor that is missing or
// not finite (the logarithm of a zero or negative cap, an infinite
// exposure); they come back NaN.  Industries with no instrument in the fit
// contribute no column (an all-zero column changes no residual and would
// only make the design rank-deficient).  With no column at all the residuals
// are the values themselves; with no usable row every residual is NaN.
//
// Module globals read at call time: st (statsmodels.api), pd, np.
#include "interop/interop.hpp"
#include "kernels/analysis/regressors.hpp"

#include "docs.hpp"

#include <cstdint>
#include <limits>
#include <vector>

namespace py = pybind11;
using namespace corvel::interop;
namespace rk = corvel::kernels::regressors;
namespace docs = corvel::neutralize_docs;

namespace {

constexpr ModuleGlobals global{"corvel.analysis.neutralize"};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Method {
  bool regress = false;   // false: no regression, the series comes back
  bool log_data = false;  // regress on log(data) instead of data
  bool uses_data = false;
  bool uses_industry = false;
  bool no_constant = false;  // pass hasconst=False
};

Method method_of(const py::handle& method) {
  auto is = [&](const char* name) { return compare(method, py::str(name), Py_EQ); };
  Method m;
  if (is("market")) {
    m = {true, true, true, false, false};
  } else if (is("industry_market")) {
    m = {true, true, true, true, false};
  } else if (is("industry")) {
    m = {true, false, false, true, true};
  } else if (is("style")) {
    m = {true, false, true, false, false};
  } else if (is("industry_style")) {
    m = {true, false, true, true, true};
  }
  return m;
}

// The data regressors as n x p column-major float64 values, with labels.
struct DataColumns {
  std::vector<double> values;
  int64_t p = 0;
  py::list labels;
};

DataColumns data_columns(const py::object& data, int64_t n, bool log_data) {
  DataColumns out;
  const bool is_frame = is_instance(data, global("pd").attr("DataFrame"));
  F64Matrix raw;
  F64Vector single;
  const double* src = nullptr;
  if (is_frame) {
    raw = as_f64_matrix(pandas_values(data, "float64", true), "data");
    out.p = raw.ncols;
    src = raw.data;
    out.labels = as_list(data.attr("columns"));
  } else {
    single = as_f64_vector(pandas_values(data, "float64", true), "data");
    out.p = 1;
    src = single.data;
    out.labels.append(data.attr("name"));
  }
  if ((is_frame ? raw.nrows : single.size) != n) {
    raise_value_error("data: expected {} rows after alignment, got {}", n,
                      is_frame ? raw.nrows : single.size);
  }
  out.values.resize(static_cast<size_t>(n * out.p));
  {
    py::gil_scoped_release unlocked;
    for (int64_t j = 0; j < out.p; ++j) {
      if (log_data) {
        rk::log_or_missing(src + j * n, n, out.values.data() + j * n);
      } else {
        rk::finite_or_missing(src + j * n, n, out.values.data() + j * n);
      }
    }
  }
  return out;
}

py::object series_like(const py::object& values, const py::object& index) {
  return global("pd").attr("Series")(values, py::arg("index") = index);
}

// Whether `index` is a plain object Index of distinct str labels (compared
// as Python compares them), so that reindexing a Series on it to another
// plain object Index cannot fail.
bool distinct_str_labels(const py::handle& index, const py::handle& index_type) {
  if (Py_TYPE(index.ptr()) != reinterpret_cast<PyTypeObject*>(index_type.ptr())) return false;
  if (!compare(index.attr("dtype"), py::str("object"), Py_EQ)) return false;
  py::list labels = index.attr("tolist")();
  const Py_ssize_t n = PyList_GET_SIZE(labels.ptr());
  size_t size = 16;
  while (size < 2 * static_cast<size_t>(n)) size *= 2;
  // Open addressing on the labels' own hashes; a slot holds a label or null.
  std::vector<PyObject*> slots(size, nullptr);
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyObject* label = PyList_GET_ITEM(labels.ptr(), k);
    if (!PyUnicode_CheckExact(label)) return false;
    const Py_hash_t h = PyObject_Hash(label);
    if (h == -1) throw py::error_already_set();
    for (size_t at = static_cast<size_t>(h) & (size - 1);; at = (at + 1) & (size - 1)) {
      PyObject* there = slots[at];
      if (there == nullptr) {
        slots[at] = label;
        break;
      }
      if (there == label || PyUnicode_Compare(there, label) == 0) return false;
    }
  }
  return true;
}

py::object neutralize(py::object series, py::object method, py::object industry_tag,
                      py::object data) {
  py::object index = series.attr("index");
  const Method how = method_of(method);
  if (!industry_tag.is_none()) {
    // Without a regression the aligned tags are not used: the alignment is
    // left out where it cannot fail (a Series on distinct str labels, to a
    // plain object Index).
    py::object pd = global("pd");
    py::object index_type = pd.attr("Index");
    const bool unused =
        !how.regress &&
        Py_TYPE(industry_tag.ptr()) == reinterpret_cast<PyTypeObject*>(pd.attr("Series").ptr()) &&
        Py_TYPE(index.ptr()) == reinterpret_cast<PyTypeObject*>(index_type.ptr()) &&
        compare(index.attr("dtype"), py::str("object"), Py_EQ) &&
        distinct_str_labels(industry_tag.attr("index"), index_type);
    if (!unused) industry_tag = industry_tag.attr("reindex")(index);
  }
  if (!data.is_none()) data = data.attr("reindex")(index);

  if (!how.regress) return series.attr("reindex")(index);
  if (how.uses_data && data.is_none()) {
    raise_value_error("neutralize: method {!r} needs data (market caps or style exposures)",
                      method);
  }
  if (how.uses_industry && industry_tag.is_none()) {
    raise_value_error("neutralize: method {!r} needs industry_tag", method);
  }

  // Dependent variable: non-finite values leave the fit.
  F64Vector y = as_f64_vector(pandas_values(series, "float64", true), "series");
  const int64_t n = y.size;
  py::array_t<double> y_fit = new_f64(n);
  bool y_replaced;
  {
    py::gil_scoped_release unlocked;
    y_replaced = rk::finite_or_missing(y.data, n, y_fit.mutable_data());
  }
  py::object endog = series;
  if (y_replaced) {
    endog = global("pd").attr("Series")(y_fit, py::arg("index") = index,
                                        py::arg("name") = series.attr("name"));
  }

  DataColumns cols;
  if (how.uses_data) cols = data_columns(data, n, how.log_data);

  std::vector<const double*> col_ptrs;
  for (int64_t j = 0; j < cols.p; ++j) col_ptrs.push_back(cols.values.data() + j * n);
  std::vector<char> ok;
  rk::usable_rows(y_fit.data(), n, col_ptrs, ok);
  int64_t n_ok = 0;
  for (char c : ok) n_ok += c;
  if (n_ok == 0) {
    py::array_t<double> all_missing = new_f64(n);
    double* p = all_missing.mutable_data();
    for (int64_t i = 0; i < n; ++i) p[i] = kNaN;
    return series_like(all_missing, index);
  }

  // Industry memberships of the industries present in the fit.
  std::vector<int64_t> codes;
  std::vector<char> keep;
  py::list labels = cols.labels;
  int64_t k = 0;
  if (how.uses_industry) {
    LabelCodes enc = encode_labels(industry_tag);
    codes = std::move(enc.codes);
    if (static_cast<int64_t>(codes.size()) != n) {
      raise_value_error("industry_tag: expected {} rows after alignment, got {}", n, codes.size());
    }
    keep = rk::groups_in_fit(codes.data(), n, enc.n_unique, ok);
    py::list uniques = as_list(enc.uniques);
    for (int64_t c = 0; c < enc.n_unique; ++c) {
      if (keep[static_cast<size_t>(c)]) {
        labels.append(uniques[static_cast<size_t>(c)]);
        ++k;
      }
    }
  }

  const int64_t width = cols.p + k;
  if (width == 0) {
    // Nothing to regress on: every usable value is its own residual.
    py::array_t<double> out = new_f64(n);
    double* p = out.mutable_data();
    const double* yv = y_fit.data();
    for (int64_t i = 0; i < n; ++i) p[i] = ok[static_cast<size_t>(i)] ? yv[i] : kNaN;
    return series_like(out, index);
  }

  auto design = new_f64_matrix(n, width, 0.0);
  {
    py::gil_scoped_release unlocked;
    double* x = design.mutable_data();
    std::copy(cols.values.begin(), cols.values.end(), x);
    if (k > 0) rk::dummy_columns(codes.data(), n, keep, x + cols.p * n);
  }
  py::object pd = global("pd");
  py::object columns =
      pd.attr("Index")(labels, py::arg("dtype") = "object", py::arg("tupleize_cols") = false);
  py::object exog = make_frame(design, index, columns);

  py::dict kwargs;
  if (how.no_constant) kwargs["hasconst"] = false;
  kwargs["missing"] = "drop";
  py::object model = global("st").attr("OLS")(endog, exog, **kwargs);
  py::object resid = model.attr("fit")().attr("resid");
  return resid.attr("reindex")(index);
}

}  // namespace

PYBIND11_MODULE(neutralize, m) {
  const corvel::interop::ModuleBody body(m, docs::kModule);

  corvel::interop::import_modules(m,
                                  {{"pd", "pandas"}, {"np", "numpy"}, {"st", "statsmodels.api"}});

  m.def("neutralize", &neutralize, py::arg("series"), py::arg("method"),
        py::arg("industry_tag") = py::none(), py::arg("data") = py::none(), docs::kNeutralize);
  corvel::interop::present_module(m);
}
