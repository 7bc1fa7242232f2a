// The pipeline engine FactorSorvane, the two step base classes and the frame
// checks the engine applies to its inputs.
#include "docs.hpp"
#include "modules/corvel/analysis/frame_checks.hpp"
#include "sorvane.hpp"

#include <algorithm>

namespace corvel::sorvane {

using namespace corvel::interop;

// ---------------------------------------------------------------------------
// frame helpers

void validate_data_frame(const py::handle& df, const py::handle& name) {
  py::module_ pd = pandas();
  if (!is_instance(df, pd.attr("DataFrame"))) {
    raise_value_error("{}: expect pd.DataFrame, got {}", name, py::type::of(df));
  }
  py::object index = df.attr("index");
  if (!is_instance(index, pd.attr("DatetimeIndex"))) {
    raise_value_error("{}: expect index type=pd.DatetimeIndex, got {}", name, py::type::of(index));
  }
  if (truthy(df.attr("empty"))) raise(PyExc_ValueError, py::str("Empty factor data source!"));
}

namespace {

py::list get_return_fields(py::object columns) {
  py::list out;
  for (py::handle label : columns) {
    if (truthy(label.attr("startswith")("P_"))) out.append(label);
  }
  return out;
}

}  // namespace

void define_frame_helpers(py::module_& m) {
  m.def("_get_return_fields", &get_return_fields, py::arg("columns"), docs::kGetReturnFields);
  m.def(
      "_validate_data_frame", [](py::object df, py::object name) { validate_data_frame(df, name); },
      py::arg("df"), py::arg("name"), docs::kValidateDataFrame);
}

// ---------------------------------------------------------------------------
// step base classes

void define_analyser_base(py::module_& m) {
  ClassBuilder(m, "FactorAnalyser", builtin_object())
      .attr("step_name", py::str("FactorAnalysisStep"))
      .def(
          "analysis",
          [](py::object, py::object, py::object, py::object, py::object, py::object) -> py::object {
            raise(PyExc_NotImplementedError, py::str("Need implement FactorAnalyser.analysis"));
          },
          py::arg("self"), py::arg("factor_data"), py::arg("returns"), py::arg("periods"),
          py::arg("ascending") = true, py::arg("market") = "cn", docs::kAnalyserAnalysis)
      .finish();
}

// FactorPreprocessor is defined with the preprocessing steps (preprocess.cpp).

// ---------------------------------------------------------------------------
// FactorSorvane

namespace {

void sorvane_init(py::object self) {
  self.attr("preprocess_pipelines") = py::list();
  self.attr("analysis_pipelines") = global("defaultdict")(global("FactorAnalyser"));
  self.attr("_FactorSorvane__exists_step_names") = py::list();
}

void sorvane_append(py::object self, py::object step) {
  if (!PyTuple_CheckExact(step.ptr())) {
    raise_type_error(format("Argument 'step' has incorrect type (expected tuple, got {})",
                            py::type::of(step).attr("__name__")));
  }
  py::tuple t = py::reinterpret_borrow<py::tuple>(step);
  if (t.size() > 2) raise(PyExc_ValueError, py::str("too many values to unpack (expected 2)"));
  if (t.size() < 2) {
    raise_value_error("not enough values to unpack (expected 2, got {})", t.size());
  }
  py::object name = t[0], processor = t[1];
  py::list names = self.attr("_FactorSorvane__exists_step_names");
  if (contains(names, name)) {
    raise(PyExc_RuntimeError,
          format("pipeline step name={} already exists, please use another name.", name));
  }
  if (is_instance(processor, global("FactorPreprocessor"))) {
    names.append(name);
    self.attr("preprocess_pipelines").attr("append")(step);
  } else if (is_instance(processor, global("FactorAnalyser"))) {
    names.append(name);
    processor.attr("step_name") = name;
    self.attr("analysis_pipelines")[name] = processor;
  } else {
    raise_value_error("Invalid step={}, unknown processor={}", name, processor);
  }
}

void check_axes(const py::object& df, const char* name, bool midnight) {
  py::object problem = analysis_frames::axis_problem(df, name, midnight);
  if (!problem.is_none()) raise(PyExc_ValueError, problem);
}

// What the engine asks of a factor frame beyond _validate_data_frame: sound
// axes (dates at midnight when the daily prices give the returns), and a
// warning when no date has two instruments with a value to compare.
void check_factor_frame(const py::object& factor_data, bool daily) {
  check_axes(factor_data, "factor_data", daily);
  py::object counts = factor_data.attr("notna")().attr("sum")(py::arg("axis") = 1);
  if (!truthy(counts.attr("__ge__")(2).attr("any")())) {
    warn(
        py::str("factor_data: no date has two or more instruments with a factor value: too few "
                "stocks for ICs and quantile groups"));
  }
}

// The closes behind the daily returns the engine loads travel with the
// returns frame as a plain instance attribute (not a column, not in `attrs`),
// so only that very frame carries them: a copy or any frame derived from it
// does not.  The IC step uses them for exact forward returns after checking
// that the returns are still these closes' daily changes.
constexpr const char* kDailyCloses = "_sorvane_daily_closes";

void remember_daily_closes(const py::object& returns, const py::object& closes) {
  builtin_object().attr("__setattr__")(returns, kDailyCloses, closes);
}

}  // namespace

py::object daily_closes(const py::handle& returns) {
  py::object own = py::getattr(returns, "__dict__", py::none());
  if (!PyDict_Check(own.ptr())) return py::none();
  PyObject* closes = PyDict_GetItemString(own.ptr(), kDailyCloses);
  return closes == nullptr ? py::none() : py::reinterpret_borrow<py::object>(closes);
}

namespace {

bool is_list_or_tuple(const py::handle& v) {
  return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr());
}

// Daily returns from the client's post-adjusted closes, on the factor's
// columns, from the trading day after the one before the first factor date to
// max(periods) trading days after the last.
py::object load_daily_returns(const py::object& factor_data, const py::object& periods,
                              const py::object& market) {
  py::object p_max = is_list_or_tuple(periods) ? builtin("max")(periods) : periods;
  py::object client = brisol();
  py::object index = factor_data.attr("index");
  const py::ssize_t n = py::len(index);
  py::object end = client_date(client.attr("get_next_trading_date")(index[py::int_(n - 1)], p_max,
                                                                    py::arg("market") = market),
                               "get_next_trading_date");
  py::object start = client_date(
      client.attr("get_previous_trading_date")(index[py::int_(0)], py::arg("market") = market),
      "get_previous_trading_date");
  py::object columns = factor_data.attr("columns");
  py::object close = client_frame(
      client.attr("get_price")(py::arg("order_book_ids") = as_list(columns),
                               py::arg("start_date") = start, py::arg("end_date") = end,
                               py::arg("fields") = "close", py::arg("adjust_type") = "post",
                               py::arg("expect_df") = true, py::arg("market") = market),
      "get_price", py::str("close"));
  if (close.is_none()) {
    raise_value_error(
        "returns='daily': no close prices for any of the factor's instruments ({}) from {} to {}",
        analysis_frames::some_labels(columns), start, end);
  }
  py::object wide = close[py::str("close")].attr("unstack")(py::arg("level") = 0);
  // No filling of missing closes (pandas 3's default; pandas 2 would pad).
  py::object pct = wide.attr("pct_change")(py::arg("fill_method") = py::none());
  py::object slice = builtin("slice")(1, py::none());
  pct = pct.attr("iloc")[slice];
  py::object returns = pct.attr("reindex")(py::arg("columns") = columns);
  remember_daily_closes(returns, wide.attr("reindex")(py::arg("columns") = columns));
  return returns;
}

// Whether the client answers `ask` (a missing trading day is an error).
template <typename Ask>
bool answers(Ask&& ask) {
  try {
    ask();
    return true;
  } catch (py::error_already_set& err) {
    if (!err.matches(PyExc_Exception)) throw;
    return false;
  }
}

// Why the client found no trading day where the daily returns need one, when
// the calendar is the reason: it ends fewer than max(periods) trading days
// after the last factor dates, or begins on the first one (the daily returns
// start from the close of the trading day before it).  A message naming the
// factor dates to drop, or None when the calendar covers both ends (or does
// not overlap the factor dates at all): the client's error then stands.
py::object calendar_shortfall(const py::object& factor_data, const py::object& periods,
                              const py::object& market) {
  py::object client = brisol();
  py::object pd = pandas();
  py::object index = factor_data.attr("index");
  const int64_t n = static_cast<int64_t>(py::len(index));
  py::object first = index[py::int_(0)], last = index[py::int_(n - 1)];
  py::object p_max = is_list_or_tuple(periods) ? builtin("max")(periods) : periods;
  const std::vector<int64_t> ps = checked_periods(periods);
  const int64_t p = *std::max_element(ps.begin(), ps.end());
  auto next_day = [&](const py::object& k) {
    return client.attr("get_next_trading_date")(last, k, py::arg("market") = market);
  };
  const bool end_ok = answers([&] { next_day(p_max); });
  const bool start_ok =
      answers([&] { client.attr("get_previous_trading_date")(first, py::arg("market") = market); });
  if (end_ok && start_ok) return py::none();
  py::object days =
      client_calendar(client.attr("get_trading_dates")(first, last, py::arg("market") = market),
                      "get_trading_dates");
  const int64_t n_days = static_cast<int64_t>(py::len(days));
  if (n_days == 0) return py::none();

  py::object text = py::cpp_function([](py::object d) { return analysis_frames::date_text(d); });
  py::list clauses;
  int64_t head = 0, tail = 0;
  if (!start_ok) {
    // the factor dates on or before the calendar's first day
    py::object begins = days[py::int_(0)];
    head = index.attr("searchsorted")(begins, py::arg("side") = "right").cast<int64_t>();
    clauses.append(format(
        "the calendar starts on {}, so the first {} factor date(s) have no trading day before "
        "them to take a daily return from ({})",
        analysis_frames::date_text(begins), head,
        analysis_frames::some_labels(index[builtin("slice")(py::none(), head)], text)));
  }
  if (!end_ok) {
    // the trading days after the last factor date: the most, below p, that the client finds
    int64_t lo = 0, hi = p - 1;
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo + 1) / 2;
      if (answers([&] { next_day(py::int_(mid)); })) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    py::object ends = lo > 0 ? pd.attr("Timestamp")(next_day(py::int_(lo)))
                             : py::object(days[py::int_(n_days - 1)]);
    // trading days after each factor date: the calendar's up to the last factor date, then lo
    py::object after =
        py::int_(n_days + lo) - days.attr("searchsorted")(index, py::arg("side") = "right");
    tail = py::int_(after.attr("__lt__")(p).attr("sum")()).cast<int64_t>();
    clauses.append(format(
        "the calendar ends on {}, so the last {} factor date(s) have no forward return over {} "
        "trading day(s) ({})",
        analysis_frames::date_text(ends), tail, p,
        analysis_frames::some_labels(index[builtin("slice")(n - tail, py::none())], text)));
  }
  py::str message = format("returns='daily': {}", py::str("; ").attr("join")(clauses));
  if (head + tail >= n) {
    return format("{}: no factor date is left to analyse; extend the calendar", message);
  }
  return format("{}; drop them, e.g. factor_data.iloc[{}:{}], or extend the calendar", message,
                head > 0 ? py::str(py::int_(head)) : py::str(""),
                tail > 0 ? py::str(py::int_(-tail)) : py::str(""));
}

// The daily returns, with the calendar named when it is too short for the
// factor dates (the client's own error then becomes the cause).
py::object daily_returns(const py::object& factor_data, const py::object& periods,
                         const py::object& market) {
  try {
    return load_daily_returns(factor_data, periods, market);
  } catch (py::error_already_set& err) {
    if (!err.matches(PyExc_Exception)) throw;
    py::object message = py::none();
    try {
      message = calendar_shortfall(factor_data, periods, market);
    } catch (py::error_already_set& again) {
      if (!again.matches(PyExc_Exception)) throw;
    }
    if (message.is_none()) throw;
    py::raise_from(err, PyExc_ValueError, std::string(py::str(message)).c_str());
    throw py::error_already_set();
  }
}

py::object sorvane_analysis(py::object self, py::object factor_data, py::object returns,
                            py::object ascending, py::object periods,
                            py::object keep_preprocess_result, py::object market) {
  py::list preprocess = self.attr("preprocess_pipelines");
  py::object analysers = self.attr("analysis_pipelines");
  if (py::len(preprocess) == 0 && py::len(analysers) == 0) {
    warn(py::str("no pipelines to execute."));
    return py::none();
  }
  if (!(is_list_or_tuple(periods) || PyLong_Check(periods.ptr()))) {
    if (assertions_enabled()) {
      raise(PyExc_AssertionError,
            format("periods must be tuple/list/int, but got {}", py::type::of(periods)));
    }
  }
  checked_periods(periods);
  // 'False' would be taken as true, flipping every IC
  as_flag(ascending, "ascending");
  validate_data_frame(factor_data, py::str("factor_data"));
  if (PyUnicode_Check(returns.ptr())) {
    if (!compare(returns, py::str("daily"), Py_EQ)) {
      raise_value_error("returns: expect pd.DataFrame or \"daily\", got {}", returns);
    }
    check_factor_frame(factor_data, true);
    returns = daily_returns(factor_data, periods, market);
  } else {
    check_factor_frame(factor_data, false);
    validate_data_frame(returns, py::str("returns"));
    check_axes(returns, "returns", false);
  }
  if (!is_list_or_tuple(periods)) {
    py::list one;
    one.append(periods);
    periods = one;
  }
  for (py::handle frame : {factor_data, returns}) {
    frame.attr("index").attr("name") = "datetime";
    frame.attr("columns").attr("name") = "order_book_id";
  }
  py::dict result;
  for (py::handle item : preprocess) {
    py::object step = py::reinterpret_borrow<py::object>(item);
    py::object name = step[py::int_(0)], processor = step[py::int_(1)];
    factor_data = processor.attr("process")(factor_data, py::arg("market") = market);
    if (truthy(keep_preprocess_result)) result[name] = factor_data.attr("copy")();
  }
  py::list items = as_list(analysers.attr("items")());
  for (py::handle item : items) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object name = pair[0], analyser = pair[1];
    result[name] =
        analyser.attr("analysis")(factor_data, returns, periods, py::arg("ascending") = ascending,
                                  py::arg("market") = market);
  }
  return std::move(result);
}

}  // namespace

void define_engine(py::module_& m) {
  ClassBuilder(m, "FactorSorvane", builtin_object(), docs::kFactorSorvane)
      .def("__init__", &sorvane_init, py::arg("self"))
      .def("append", &sorvane_append, py::arg("self"), py::arg("step"), docs::kAppend)
      .def("analysis", &sorvane_analysis, py::arg("self"), py::arg("factor_data"),
           py::arg("returns"), py::arg("ascending") = false, py::arg("periods") = 1,
           py::arg("keep_preprocess_result") = false, py::arg("market") = "cn", docs::kAnalysis)
      .finish();
}

}  // namespace corvel::sorvane
