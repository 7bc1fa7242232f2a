// The correlation function of the IC breakdowns and the index-frequency
// helpers.
#include "docs.hpp"
#include "sorvane.hpp"

namespace corvel::sorvane {

using namespace corvel::interop;

namespace {

// wrapper(fs, rs) of _get_ic_func, with the correlation fixed by `rank`.
py::object ic_wrapper(bool rank, py::object fs, py::object rs) {
  py::module_ np = numpy();
  // The mask is true only where both fs and rs are non-NaN, so pairs with a gap on either side are
  // dropped together.
  py::object mask = np.attr("isnan")(fs).attr("__or__")(np.attr("isnan")(rs)).attr("__invert__")();
  const int64_t count = np.attr("count_nonzero")(mask).cast<int64_t>();
  // A correlation needs at least two pairs; with zero or one, (0, 0) is returned without calling
  // the statistics function.
  if (count > 1) {
    py::object stats = global("stats");
    py::object fn = rank ? stats.attr("spearmanr") : stats.attr("pearsonr");
    return fn(fs[mask], rs[mask]);
  }
  return py::make_tuple(0, 0);
}

py::object get_ic_func(py::object rank_ic) {
  py::object partial = py::module_::import("functools").attr("partial");
  // Binding the rank flag as the first positional argument leaves a callable f(fs, rs).
  // Normalising it to a bool gives is_own_ic_func exactly one positional argument to read back.
  return partial(global("_ic_wrapper"), py::bool_(truthy(rank_ic)));
}

py::str get_datetime_freq(py::object index) {
  auto any_nonzero = [&](const char* field) {
    py::object values = numpy().attr("asarray")(index.attr(field));
    return truthy(values.attr("any")());
  };
  // Seconds are tested before minutes. Stamps 09:31:00 and 09:32:00 give "1m", midnight-only
  // stamps give "1d", and whole hours with zero minutes raise an error.
  if (any_nonzero("second")) return py::str("tick");
  if (any_nonzero("minute")) return py::str("1m");
  if (!any_nonzero("hour") && !any_nonzero("microsecond")) return py::str("1d");
  raise_value_error("Unknown datetime index: {}", index);
}

bool is_date_frequency_index(py::object index) {
  // The frequency is looked up through the module global, so a replaced _get_datetime_freq is the
  // one used.
  return compare(global("_get_datetime_freq")(index), py::str("1d"), Py_EQ);
}

}  // namespace

// Recognises only the partial made by _get_ic_func: the wrapped function is _ic_wrapper, it has
// exactly one positional argument and no keywords. On false, rank is left untouched.
bool is_own_ic_func(const py::handle& f, bool& rank) {
  py::object partial = py::module_::import("functools").attr("partial");
  if (!is_instance(f, partial)) return false;
  if (!py::object(f.attr("func")).is(global("_ic_wrapper"))) return false;
  py::tuple args = f.attr("args");
  py::dict kwargs = f.attr("keywords");
  if (args.size() != 1 || kwargs.size() != 0) return false;
  rank = truthy(args[0]);
  return true;
}

void define_helpers(py::module_& m) {
  // Registered under the name that get_ic_func and is_own_ic_func both fetch through global.
  m.def("_ic_wrapper", &ic_wrapper, py::arg("rank"), py::arg("fs"), py::arg("rs"));
  m.def("_get_ic_func", &get_ic_func, py::arg("rank_ic") = false, docs::kGetIcFunc);
  m.def("_get_datetime_freq", &get_datetime_freq, py::arg("index"), docs::kGetDatetimeFreq);
  m.def("_is_date_frequency_index", &is_date_frequency_index, py::arg("index"),
        docs::kIsDateFrequencyIndex);
}

}  // namespace corvel::sorvane
