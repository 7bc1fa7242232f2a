// normalize, ic_summary, get_ic_func, ProgressBar and _parse_neutralization:
// the per-cross-section tools of the one-call test. The numbers come from
// kernels/analysis/summary_stats.hpp and kernels/common/correlation.hpp.
#include "docs.hpp"
#include "kernels/analysis/summary_stats.hpp"
#include "kernels/common/correlation.hpp"
#include "tellurin.hpp"

#include <vector>

namespace corvel::tellurin {

namespace ka = corvel::kernels::analysis;
namespace kc = corvel::kernels;
using interop::as_f64_vector;
using interop::compare;
using interop::format;
using interop::is_instance;

namespace {

bool is_series(const py::handle& obj) { return is_instance(obj, pandas().attr("Series")); }

// `other` put on the index of `base` when both are Series with different
// indexes (element-wise pandas operations would align them the same way).
py::object aligned_to(const py::object& base, const py::object& other) {
  // `other` comes back unchanged unless both are Series with unequal indexes. Reindexing then
  // gives NaN for the labels of base that other lacks.
  if (!is_series(base) || !is_series(other)) return other;
  py::object index = base.attr("index");
  if (interop::truthy(index.attr("equals")(other.attr("index")))) return other;
  return other.attr("reindex")(index);
}

py::object series_values(const py::object& data) { return interop::pandas_values(data, "float64"); }

// The values of `base` and of `other` put on its index, as float64 vectors of
// one length; a ValueError naming both otherwise.
struct PairedValues {
  interop::F64Vector base, other;
};
// Both sides are read as float64 after alignment, so a plain list or array must already match base
// in length, or the ValueError names both arguments.
PairedValues paired_values(const py::object& base, py::object other, const char* base_name,
                           const char* other_name) {
  other = aligned_to(base, other);
  PairedValues out{as_f64_vector(series_values(base), base_name),
                   as_f64_vector(series_values(other), other_name)};
  if (out.base.size != out.other.size) {
    interop::raise_value_error("{} and {} must have the same length, got {} and {}", base_name,
                               other_name, out.base.size, out.other.size);
  }
  return out;
}

}  // namespace

py::array_t<double> normalized_values(const py::object& data) {
  auto values = as_f64_vector(series_values(data), "data");
  // The output is allocated while the GIL is held, so that ka::normalize can fill the raw buffer
  // after the GIL is released.
  py::array_t<double> out = interop::new_f64(values.size);
  {
    double* dst = out.mutable_data();
    py::gil_scoped_release release;
    ka::normalize(values.data, values.size, dst);
  }
  return out;
}

py::object normalize(py::object data) {
  py::array_t<double> out = normalized_values(data);
  // A Series input gets a Series back, with its index and name; any other input gets the bare
  // array.
  if (!is_series(data)) return out;
  return interop::make_series(out, data.attr("index"), data.attr("name"));
}

py::dict ic_summary(py::object ic, py::object ic_p_value) {
  const PairedValues v = paired_values(ic, ic_p_value, "ic", "ic_p_value");
  const ka::IcSummary s = ka::summarize_ic(v.base.data, v.other.data, v.base.size);
  const auto values = s.values();
  py::dict d;
  for (size_t k = 0; k < values.size(); ++k) {
    // Each summary value is keyed by its name in kNames. Entries that is_count marks become Python
    // ints, and the rest become floats.
    d[ka::IcSummary::kNames[k]] = ka::IcSummary::is_count(k)
                                      ? py::object(py::int_(static_cast<int64_t>(values[k])))
                                      : py::object(py::float_(values[k]));
  }
  return d;
}

py::object get_ic_func(bool rank_ic, bool ascending) {
  // pairs with a missing value dropped, the mean not refined
  const kc::CorrelationRule rule = kc::CorrelationRule::of(rank_ic, true, false);
  // The sign is flipped only when both flags are true; rank_ic=False with ascending=True keeps it.
  const double op = (rank_ic && ascending) ? -1.0 : 1.0;
  // The returned wrapper aligns fs and rs, correlates them under `rule`, and gives (r·op, p). It
  // gives (0, 0) when the correlation is empty.
  auto wrapper = [rule, op](py::object fs, py::object rs) -> py::tuple {
    const PairedValues v = paired_values(fs, rs, "fs", "rs");
    kc::Correlation c;
    {
      py::gil_scoped_release release;
      // The scratch is local to each call, so separate calls share no workspace.
      kc::CorrelationScratch ws;
      c = kc::correlate(v.base.data, int64_t{1}, v.other.data, int64_t{1}, v.base.size, rule, ws);
    }
    if (c.empty()) return py::make_tuple(0, 0);
    return py::make_tuple(c.r * op, c.p);
  };
  return py::cpp_function(wrapper, py::name("wrapper"), py::arg("fs"), py::arg("rs"),
                          docs::kIcWrapper);
}

// A non-tuple `how` becomes (how, None). A tuple must hold exactly two items, and the messages
// mirror Python's unpacking errors. Arguments are allowed only with "style" or "industry_style",
// so ("industry", None) passes and ("industry", x) raises.
py::tuple parse_neutralization(py::object how) {
  py::object method = how, args = py::none();
  if (is_instance(how, interop::builtin("tuple"))) {
    const size_t n = py::len(how);
    if (n > 2) {
      interop::raise(PyExc_ValueError, py::str("too many values to unpack (expected 2)"));
    }
    if (n < 2) {
      interop::raise(PyExc_ValueError,
                     format("not enough values to unpack (expected 2, got {})", n));
    }
    method = how[py::int_(0)];
    args = how[py::int_(1)];
  }
  const bool style_method =
      compare(method, py::str("style"), Py_EQ) || compare(method, py::str("industry_style"), Py_EQ);
  if (!style_method && !args.is_none()) {
    interop::raise(PyExc_ValueError, py::str("invalid neutralization method"));
  }
  return py::make_tuple(method, args);
}

namespace {

void define_progress_bar(py::module_& m) {
  interop::ClassBuilder cls(m, "ProgressBar", interop::builtin("object"), docs::kProgressBar);
  // current starts at 0 and end at 1. update_state(self.end) marks completion, and progress reads
  // current.
  cls.def("__init__", [](py::object self) {
    self.attr("current") = py::int_(0);
    self.attr("end") = py::int_(1);
  });
  cls.def(
      "more",
      [](py::object self, py::object value) {
        // The addition uses Python's + on current, so any numeric type that Python can add is
        // accepted.
        PyObject* sum = PyNumber_Add(self.attr("current").ptr(), value.ptr());
        if (sum == nullptr) throw py::error_already_set();
        self.attr("current") = py::reinterpret_steal<py::object>(sum);
      },
      py::arg("self"), py::arg("value"), docs::kProgressMore);
  cls.def(
      "update_state", [](py::object self, py::object value) { self.attr("current") = value; },
      py::arg("self"), py::arg("value"), docs::kProgressUpdateState);
  cls.def_property(
      "progress", [](py::object self) { return self.attr("current"); }, docs::kProgressProgress);
  cls.finish();
}

}  // namespace

void define_summaries(py::module_& m) {
  m.def("normalize", &normalize, py::arg("data"), docs::kNormalize);
  m.def("ic_summary", &ic_summary, py::arg("ic"), py::arg("ic_p_value"), docs::kIcSummary);
}

void define_cross_section_tools(py::module_& m) {
  m.def(
      "get_ic_func",
      [](py::object rank_ic, py::object ascending) {
        // Both flags go through truthy, so any Python object with a truth value is accepted.
        return get_ic_func(interop::truthy(rank_ic), interop::truthy(ascending));
      },
      py::arg("rank_ic") = false, py::arg("ascending") = false, docs::kGetIcFunc);
  define_progress_bar(m);
  m.def("_parse_neutralization", &parse_neutralization, py::arg("how"), docs::kParseNeutralization);
}

}  // namespace corvel::tellurin
