// corvel.analysis.winsorize: clipping outlying factor values of a cross-section.
//
// The per-series functions compute their bounds natively (kernels/common/
// moments.hpp, kernels/analysis/series_stats.hpp) from the series' values read
// as float64; the standard deviation's bounds at any scale (a value of 1e160
// among ordinary ones is clipped, as the formula says, instead of leaving
// NaN bounds that clip nothing).  A pandas Series
// of float64 is then clipped natively into a new Series on the same index,
// with the same name, exactly as its clip(lower, upper) would (a missing bound
// clips nothing on its side; bounds in the wrong order are swapped); any other
// series of ints or floats goes through its own clip.  A series whose values
// are not plain numbers (or bounds' parameters that are not real numbers)
// goes through the equivalent pandas/numpy expressions instead, so their
// behaviour and errors stand for those inputs.  Every function returns a new
// object.  The batch form hands the whole frame to the MAD kernel of
// corvel.analysis._lib.
//
// Module globals read at call time (so that replacing them works):
// WINSORIZE_METHODS, InvalidArgument, _lib, pd, np.
#include "interop/interop.hpp"
#include "kernels/analysis/series_stats.hpp"
#include "kernels/common/moments.hpp"

#include "docs.hpp"

#include <optional>
#include <string>

namespace py = pybind11;
using namespace corvel::interop;
namespace ss = corvel::kernels::series_stats;
namespace docs = corvel::winsorize_docs;

namespace {

constexpr ModuleGlobals global{"corvel.analysis.winsorize"};

// True for ints, floats and numpy's real scalars (numbers.Real).
bool is_real(const py::handle& value) {
  return is_instance(value, py::module_::import("numbers").attr("Real"));
}

double as_double(const py::handle& value) {
  const double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// The values of a one-dimensional series of numbers as float64, read by
// interop's read_numbers (ints and floats of any width, nullable and
// Arrow-backed numbers, objects holding numbers; NaN for missing); `plain`
// when the series is a pandas Series holding numpy float64 values, which is
// clipped natively.
struct Values {
  F64Vector v;
  bool plain = false;
};

std::optional<Values> numeric_values(const py::handle& series) {
  if (!py::hasattr(series, "dtype") || !py::hasattr(series, "ndim")) return std::nullopt;
  if (!compare(series.attr("ndim"), py::int_(1), Py_EQ)) return std::nullopt;
  Numbers numbers = read_numbers(series, "series");
  if (!numbers.values) return std::nullopt;
  Values out;
  py::object dtype = series.attr("dtype");
  out.plain =
      Py_TYPE(series.ptr()) == reinterpret_cast<PyTypeObject*>(global("pd").attr("Series").ptr()) &&
      py::isinstance<py::dtype>(dtype) &&
      py::reinterpret_borrow<py::dtype>(dtype).equal(py::dtype::of<double>());
  // contiguous for the kernels below (a copy only for a strided series)
  out.v = as_f64_vector(numbers.values->owner);
  return out;
}

// The series clipped to [lower, upper], always a new object (with both bounds
// missing, pandas' clip hands back the series itself).
py::object clip(const py::handle& series, const Values& values, double lower, double upper) {
  if (values.plain) {
    py::array_t<double> out = new_f64(values.v.size);
    {
      py::gil_scoped_release unlocked;
      ss::clip(values.v.data, values.v.size, 1, lower, upper, out.mutable_data());
    }
    py::object result =
        global("pd").attr("Series")(out, py::arg("index") = series.attr("index"),
                                    py::arg("name") = series.attr("name"), py::arg("copy") = false);
    return result.attr("__finalize__")(series);
  }
  py::object out = series.attr("clip")(py::float_(lower), py::float_(upper));
  if (out.is(series)) out = series.attr("copy")();
  return out;
}

py::object clip(const py::handle& series, const py::object& lower, const py::object& upper) {
  py::object out = series.attr("clip")(lower, upper);
  if (out.is(series)) out = series.attr("copy")();
  return out;
}

py::object winsorize_std(py::object series, py::object n) {
  if (is_real(n)) {
    if (auto v = numeric_values(series)) {
      const double k = as_double(n);
      corvel::kernels::Moments m;
      {
        py::gil_scoped_release unlocked;
        m = corvel::kernels::moments(v->v.data, v->v.size, 1);
      }
      // mean -+ k sd, taken in the units of the moments' sums (values of
      // any scale; a bound beyond the doubles is infinite, and clips nothing)
      const double sd = m.scaled_std();
      return clip(series, *v, m.unscaled(m.scaled_mean - sd * k),
                  m.unscaled(m.scaled_mean + sd * k));
    }
  }
  py::object mean = series.attr("mean")();
  py::object std = series.attr("std")();
  return clip(series, mean - std * n, mean + std * n);
}

py::object winsorize_percentile(py::object series, py::object left, py::object right) {
  if (is_real(left) && is_real(right)) {
    if (auto v = numeric_values(series)) {
      // The percentages are formed as left * 100 and right * 100 and turned
      // back into fractions, as a percentile routine given them would.
      const double q[2] = {(as_double(left) * 100.0) / 100.0, (as_double(right) * 100.0) / 100.0};
      for (double f : q) {
        if (!(f >= 0.0 && f <= 1.0)) {
          raise(PyExc_ValueError, py::str("Percentiles must be in the range [0, 100]"));
        }
      }
      if (ss::count(v->v.data, v->v.size) == 0) {
        warn(py::str("All-NaN slice encountered"), PyExc_RuntimeWarning, 1);
      }
      double bounds[2];
      {
        py::gil_scoped_release unlocked;
        std::vector<double> scratch;
        ss::percentiles(v->v.data, v->v.size, 1, q, 2, bounds, scratch);
      }
      return clip(series, *v, bounds[0], bounds[1]);
    }
  }
  py::object np = global("np");
  py::list qs;
  qs.append(left * py::int_(100));
  qs.append(right * py::int_(100));
  py::object pv = np.attr("nanpercentile")(series, qs);
  return clip(series, pv[py::int_(0)], pv[py::int_(1)]);
}

py::object winsorize_mad(py::object series, py::object n) {
  if (is_real(n)) {
    if (auto v = numeric_values(series)) {
      const double k = as_double(n);
      double median, mad;
      {
        py::gil_scoped_release unlocked;
        std::vector<double> scratch;
        median = ss::median(v->v.data, v->v.size, 1, scratch);
        mad = ss::mad(v->v.data, v->v.size, 1, median, scratch);
      }
      return clip(series, *v, median - mad * k, median + mad * k);
    }
  }
  py::object median = series.attr("median")();
  py::object mad = (series - median).attr("abs")().attr("median")();
  return clip(series, median - mad * n, median + mad * n);
}

py::object batch_winsorize_mad(py::object df, py::object n) {
  // float32 and float64 values go to the kernel as they are, other floats
  // (and nullable, Arrow-backed or object values holding numbers) as float64;
  // integers are refused, and so is a frame of anything else, by dtype
  py::object values = df.attr("values");
  const std::optional<ElementType> e = element_type(values);
  const char kind = e ? e->kind : 0;
  if (kind == 'i' || kind == 'u' || kind == 'b') {
    raise(PyExc_TypeError,
          format("batch_winsorize_mad: df must hold floats, got dtype {}", values.attr("dtype")));
  }
  if (kind != 'f' || (e->itemsize != 8 && e->itemsize != 4)) {
    values = require_numbers(df, "batch_winsorize_mad: df").owner;
  }
  py::object result = global("_lib").attr("winsorize_mad")(values, py::arg("n") = n);
  return global("pd").attr("DataFrame")(result, py::arg("index") = df.attr("index"),
                                        py::arg("columns") = df.attr("columns"),
                                        py::arg("copy") = false);
}

py::object winsorize(py::object series, py::object how) {
  py::object table = global("WINSORIZE_METHODS");
  if (contains(table, how)) return table[how](series);
  py::list valid = as_list(table.attr("keys")());
  raise(global("InvalidArgument"),
        format("invalid winsorize method: {}. valid methods: {}", how, valid));
}

}  // namespace

PYBIND11_MODULE(winsorize, m) {
  const corvel::interop::ModuleBody body(m, docs::kModule);

  corvel::interop::import_modules(m, {{"pd", "pandas"}, {"np", "numpy"}});
  corvel::interop::from_import(m, "corvel.exception", {"InvalidArgument"});
  m.attr("_lib") = py::module_::import("corvel.analysis._lib");

  m.def("winsorize_std", &winsorize_std, py::arg("series"), py::arg("n") = 3, docs::kWinsorizeStd);
  m.def("winsorize_percentile", &winsorize_percentile, py::arg("series"), py::arg("left") = 0.025,
        py::arg("right") = 0.975, docs::kWinsorizePercentile);
  m.def("winsorize_mad", &winsorize_mad, py::arg("series"), py::arg("n") = 4.449,
        docs::kWinsorizeMad);
  m.def("batch_winsorize_mad", &batch_winsorize_mad, py::arg("df"), py::arg("n") = 4.449,
        docs::kBatchWinsorizeMad);
  m.def("winsorize", &winsorize, py::arg("series"), py::arg("how"), docs::kWinsorize);

  // The method tables hold the module's functions as the module presents them.
  corvel::interop::present_module(m);
  py::cpp_function identity([](py::object s) { return s; }, py::name("<lambda>"), py::arg("s"),
                            docs::kIdentity);

  py::dict methods;
  methods["std"] = m.attr("winsorize_std");
  methods["percentile"] = m.attr("winsorize_percentile");
  methods["mad"] = m.attr("winsorize_mad");
  methods["none"] = identity;
  m.attr("WINSORIZE_METHODS") = methods;

  py::dict batch;
  batch["mad"] = m.attr("batch_winsorize_mad");
  m.attr("BATCH_WINSORIZE_METHODS") = batch;
  corvel::interop::present_module(m);
}
