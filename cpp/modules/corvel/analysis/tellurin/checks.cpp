// factor_analysis: the checks of its arguments, made before anything is
// loaded from the data source.
#include "analysis.hpp"
#include "modules/corvel/analysis/frame_checks.hpp"

#include <algorithm>

namespace corvel::tellurin {

using interop::compare;
using interop::format;

int64_t integer_at_least(const py::object& value, int64_t min, const char* message) {
  if (!interop::is_truth_value(value) && PyIndex_Check(value.ptr())) {
    py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!idx) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return INT64_MAX;
    if (overflow == 0 && v >= min) return v;
  }
  raise_invalid_argument(format(message, value));
}

void check_flags(const Arguments& a) {
  py::object invalid = py::module_::import("corvel.exception").attr("InvalidArgument");
  const std::pair<const char*, const py::object&> flags[] = {{"rank_ic", a.rank_ic},
                                                             {"ascending", a.ascending},
                                                             {"normalization", a.normalization},
                                                             {"include_st", a.include_st},
                                                             {"include_new", a.include_new}};
  for (const auto& [name, value] : flags) interop::as_flag(value, name, invalid);
}

// Group counts this small are taken whatever the stocks: they cost nothing,
// and the cut of a date's stocks into more groups than it has leaves the
// groups beyond them empty.
constexpr int64_t kFewGroups = 100;

// More groups than any rebalancing date has stocks with a factor value can
// only add groups that are empty on every date (and each group costs memory
// and time on every date): refused before anything is loaded, unless they
// are few.
void check_quantile(const py::object& value, int64_t quantile, const interop::F64Matrix& factor,
                    const DateGrid& grid) {
  if (quantile <= kFewGroups) return;
  int64_t at = -1;
  const int64_t most =
      ka::most_values_in_rows(factor.data, factor.nrows, factor.ncols, grid.factor_row.data(),
                              static_cast<int64_t>(grid.factor_row.size()), at);
  // With no factor value at all every date is skipped, and the walk says why.
  if (most == 0 || quantile <= most) return;
  raise_invalid_argument(
      format("quantile={} is more than the {} stocks with a factor value on any rebalancing "
             "date (the most, on {}): the groups beyond them would be empty on every date; "
             "expect a quantile of at most {}",
             value, most, date2str(grid.dates[py::int_(at)]), std::max(most, kFewGroups)));
}

// The factor frame: a DataFrame on a DatetimeIndex of distinct trading days
// in ascending order (no time zone, no time of day) with distinct ids.
void check_factor_frame(const py::object& factor) {
  py::object pd = pandas();
  if (!interop::is_instance(factor, pd.attr("DataFrame"))) {
    raise_invalid_argument(format(
        "full_factor_value: expect a pd.DataFrame of factor values (dates x stock ids), got {}",
        py::type::of(factor)));
  }
  py::object index = factor.attr("index");
  if (!interop::is_instance(index, pd.attr("DatetimeIndex"))) {
    raise_invalid_argument(
        format("full_factor_value: expect a pd.DatetimeIndex of dates as the index, got {} of {}",
               py::type::of(index), index.attr("dtype")));
  }
  py::object problem = analysis_frames::axis_problem(factor, "full_factor_value", true);
  if (!problem.is_none()) raise_invalid_argument(problem);
}

// The data source: an object, not a class (its methods would miss `self`).
void check_data_source(const py::object& data_source) {
  if (data_source.is_none()) {
    raise_invalid_argument(
        py::str("data_source: expect a data source instance such as Pelvorn(), got None"));
  }
  if (PyType_Check(data_source.ptr())) {
    raise_invalid_argument(format(
        "data_source: expect a data source instance such as Pelvorn(), got the class {} itself",
        data_source.attr("__name__")));
  }
}

// The caller's start_date and end_date (either may be None): the start day
// not after the end day.  Each is read as the end date is in the setup.
void check_date_range(const py::object& start_date, const py::object& end_date) {
  if (start_date.is_none() || end_date.is_none()) return;
  auto day = [](const py::object& date) {
    return interop::date_int(pandas().attr("Timestamp")(py::str(date))).cast<int64_t>();
  };
  py::object problem = interop::date_order_problem(day(start_date), day(end_date));
  if (!problem.is_none()) raise_invalid_argument(problem);
}

// Factor columns that the client's stock table lacks are never analysed:
// a warning naming them, an error when that is every column.
void check_known_ids(const py::list& ids, const py::set& known) {
  py::list unknown;
  for (py::handle id : ids) {
    if (!known.contains(id)) unknown.append(id);
  }
  const py::ssize_t n = py::len(ids), k = py::len(unknown);
  if (k == 0) return;
  if (k == n) {
    raise_user_exception(
        format("none of the factor's {} columns is a stock id known to the client: {}", n,
               analysis_frames::some_labels(unknown)));
  }
  interop::warn(
      format("{} of the factor's {} columns are not stock ids known to the client and are "
             "left out: {}",
             k, n, analysis_frames::some_labels(unknown, py::none(), 10)));
}

// The neutralization methods of `neutralize`; any other value means no
// regression, which a misspelt name would give in silence: a warning names it.
constexpr const char* kNeutralizations[] = {"none",  "market",        "industry", "industry_market",
                                            "style", "industry_style"};

void check_neutralization(const py::object& method) {
  if (method.is_none()) return;  // no regression, as asked
  py::list known;
  for (const char* name : kNeutralizations) {
    if (compare(method, py::str(name), Py_EQ)) return;
    known.append(py::repr(py::str(name)));
  }
  interop::warn(
      format("neutralization={!r} is not a neutralization method, so the factor is not "
             "neutralised: expect one of {}",
             method, py::str(", ").attr("join")(known)));
}

}  // namespace corvel::tellurin
