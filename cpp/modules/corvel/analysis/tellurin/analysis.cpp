// factor_analysis: arguments, the rebalancing grid, the forward returns and
// the instrument table; then the walk over the dates (cross_sections.cpp) and
// the result built from what it collected.
#include "analysis.hpp"
#include "docs.hpp"
#include "kernels/analysis/forward_returns.hpp"
#include "kernels/cross_section/rows.hpp"
#include "modules/corvel/analysis/frame_checks.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace corvel::tellurin {

using interop::compare;
using interop::format;
using interop::i64_values;
using interop::log_info;
using interop::truthy;

namespace {

constexpr const char* kBeginMessage =
    "Begin factor analysis: \nfactor: {full_factor_value}\ninterval: {interval}\n"
    "frequency={frequency}\npool: {universe}\nstart_date: {start_date}, \nend_data: {end_date}\n"
    "rank_ic: {rank_ic}\nquantile: {quantile}, \nascending: {ascending}\n"
    "winzorization: {winzorization}, \nnormalization: {normalization}\n"
    "neutralization: {neutralization}, \ninclude_st: {include_st}\ninclude_new: {include_new}";

constexpr int64_t kRollingIc = 12;

py::object slice(py::object start, py::object stop) {
  return interop::builtin("slice")(start, stop);
}

// An integer argument (bools refused) of at least `min`; one beyond 64 bits
// is read as the largest 64-bit integer (the caller bounds it further).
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

py::object series(const std::vector<double>& v, const py::object& index,
                  const py::object& name = py::none()) {
  return interop::make_series(interop::array_of(v), index, name);
}

// The returns are loaded from the first date the test needs, or from the
// caller's start date when that is earlier.
py::object loader_start(const py::object& start_date, const py::object& first) {
  if (start_date.is_none()) return first;
  py::object start = pandas().attr("to_datetime")(start_date);
  return compare(start, first, Py_LT) ? start : first;
}

struct Arguments {
  py::object factor, data_source, interval, frequency, universe, shift, start_date, end_date,
      rank_ic, quantile, ascending, winzorization, normalization, neutralization, include_st,
      include_new, update_class, benchmark;
};

void log_begin(const Arguments& a) {
  py::object root = py::module_::import("logging").attr("getLogger")();
  if (!truthy(root.attr("isEnabledFor")(py::module_::import("logging").attr("INFO")))) return;
  py::dict kw;
  kw["full_factor_value"] = a.factor;
  kw["interval"] = a.interval;
  kw["frequency"] = a.frequency;
  kw["universe"] = a.universe;
  kw["start_date"] = a.start_date;
  kw["end_date"] = a.end_date;
  kw["rank_ic"] = a.rank_ic;
  kw["quantile"] = a.quantile;
  kw["ascending"] = a.ascending;
  kw["winzorization"] = a.winzorization;
  kw["normalization"] = a.normalization;
  kw["neutralization"] = a.neutralization;
  kw["include_st"] = a.include_st;
  kw["include_new"] = a.include_new;
  PyObject* text =
      PyObject_Call(py::str(kBeginMessage).attr("format").ptr(), py::tuple().ptr(), kw.ptr());
  if (text == nullptr) throw py::error_already_set();
  log_info(py::reinterpret_steal<py::object>(text));
}

[[noreturn]] void not_enough_days(const Arguments& a, const py::object& end_date) {
  raise_user_exception(
      format("Not enough trading days from {} to {} for period {} @ {} frequency. ",
             date2str(a.start_date), date2str(end_date), a.interval, a.frequency));
}

// ---------------------------------------------------------------------------
// Argument checks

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

// The dates of the test.
struct Dates {
  py::object ori_index, value_index, more_index, returns_index, end_date;
};

Dates make_dates(const Arguments& a, int64_t shift) {
  py::object pd = pandas();
  py::object factor_index = a.factor.attr("index");
  if (static_cast<int64_t>(py::len(factor_index)) <= shift) not_enough_days(a, a.end_date);
  py::object first = factor_index[py::int_(shift)];
  py::object last = factor_index[py::int_(-1)];

  py::object date_start = first;
  if (!compare(a.frequency, py::str("D"), Py_EQ)) {
    date_start = pd.attr("Period")(first, py::arg("freq") = a.frequency).attr("start_time");
  }
  py::object today = global("datetime").attr("date").attr("today")();
  py::object date_end = global("brisol").attr("get_previous_trading_date")(today);
  Dates d;
  d.ori_index =
      pd.attr("DatetimeIndex")(a.data_source.attr("get_trading_dates")(date_start, date_end));

  py::object grid = adjust_index_by_frequency(d.ori_index, a.interval, a.frequency);
  if (grid.is_none()) {
    raise_user_exception(
        format("No valid dates for factor analysis from {} to {} with interval {} @ {} frequency",
               a.start_date, a.end_date, a.interval, a.frequency));
  }
  if (py::len(grid) > 0 && compare(grid[py::int_(0)], first, Py_LT)) {
    grid = grid[slice(py::int_(1), py::none())];
  }
  const int64_t n = static_cast<int64_t>(py::len(grid));
  if (n == 0) not_enough_days(a, a.end_date);
  int64_t more_end = grid.attr("searchsorted")(last, py::arg("side") = "right").cast<int64_t>();
  if (more_end == n) more_end -= 1;
  d.more_index = grid[slice(py::none(), py::int_(more_end + 1))];
  d.value_index = grid[slice(py::none(), py::int_(more_end))];

  py::object more_last = d.more_index[py::int_(-1)];
  const bool use_more =
      a.end_date.is_none() || compare(more_last, pd.attr("Timestamp")(py::str(a.end_date)), Py_LE);
  if (use_more) {
    log_info(py::str("using more-index as returns index"));
    d.returns_index = d.more_index;
  } else {
    log_info(py::str("using value-index as returns index"));
    d.returns_index = d.value_index;
  }
  d.end_date = more_last;
  if (py::len(d.value_index) == 0) not_enough_days(a, d.end_date);
  return d;
}

InstrumentTable instrument_table(const py::object& client) {
  py::object pd = pandas();
  py::object df = client.attr("all_instruments")("CS");
  InstrumentTable t;
  // (from a list: iterating the column itself makes each label the slow way)
  t.known = py::set(df[py::str("order_book_id")].attr("tolist")());
  py::object listed_text = df[py::str("listed_date")];
  df = df[listed_text.attr("__ne__")("2999-12-31")];
  t.ids = py::list(df[py::str("order_book_id")].attr("tolist")());
  t.listed_day =
      day_numbers(pd.attr("DatetimeIndex")(pd.attr("to_datetime")(df[py::str("listed_date")])));
  py::list delisted = df[py::str("de_listed_date")].attr("tolist")();
  const size_t n = t.listed_day.size();
  t.delisted_int.resize(n);
  t.living.resize(n);
  for (size_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(delisted.ptr(), static_cast<Py_ssize_t>(i));
    int64_t ymd = 0;
    if (interop::text_date_int(item, ymd)) {
      t.living[i] = ymd == 0;
      t.delisted_int[i] = ymd;
      continue;
    }
    std::string text = py::str(item);
    t.living[i] = text == "0000-00-00";
    std::string digits;
    for (char c : text) {
      if (c != '-') digits.push_back(c);
    }
    t.delisted_int[i] = py::int_(py::str(digits)).cast<int64_t>();
  }
  py::object order = numpy().attr("argsort")(
      numpy().attr("array")(t.ids, py::arg("dtype") = "object"), py::arg("kind") = "stable");
  std::vector<int64_t> sorted_rows = i64_values(order);
  t.id_rank.resize(n);
  for (size_t pos = 0; pos < n; ++pos) t.id_rank[sorted_rows[pos]] = static_cast<int64_t>(pos);
  for (size_t i = 0; i < n; ++i) t.row_of[t.ids[i]] = py::int_(i);
  return t;
}

DateGrid date_grid(const py::object& value_index, const py::object& factor_index, int64_t shift) {
  DateGrid g;
  g.value_index = value_index;
  g.dates = value_index.attr("tolist")();
  g.day = day_numbers(value_index);
  g.date_int = interop::date_ints(value_index);
  std::vector<int64_t> at = i64_values(factor_index.attr("get_indexer")(value_index));
  g.factor_row.resize(at.size());
  for (size_t i = 0; i < at.size(); ++i) g.factor_row[i] = at[i] >= shift ? at[i] - shift : -1;
  return g;
}

// ---------------------------------------------------------------------------
// The result

py::object ic_decay_series(const Accumulators& acc) {
  std::vector<double> values;
  py::list horizons;
  for (size_t k = 0; k < acc.decay.size(); ++k) {
    values.push_back(
        ka::complete_mean(acc.decay[k].data(), static_cast<int64_t>(acc.decay[k].size())));
    horizons.append(k + 1);
  }
  values.push_back(ka::complete_mean(acc.ic.data(), static_cast<int64_t>(acc.ic.size())));
  horizons.append(0);
  return series(values, pandas().attr("Index")(horizons));
}

py::object quantile_returns_frame(const Accumulators& acc, const py::object& value_index,
                                  const py::list& tags, int64_t q) {
  const int64_t nd = static_cast<int64_t>(py::len(value_index));
  // Each period's mean return is reported at the next value date.
  std::vector<double> shifted(static_cast<size_t>(q * nd), kc::kNaN);
  for (int64_t k = 0; k < q; ++k) shifted[k * nd] = 0.0;
  for (size_t j = 0; j < acc.processed.size(); ++j) {
    const int64_t d = acc.processed[j] + 1;
    if (d >= nd) continue;
    for (int64_t k = 0; k < q; ++k) shifted[k * nd + d] = acc.group_mean[j][k];
  }
  py::array_t<double> out({static_cast<py::ssize_t>(q), static_cast<py::ssize_t>(nd)});
  double* dst = out.mutable_data();
  for (int64_t k = 0; k < q; ++k) ka::compound_skipping(&shifted[k * nd], nd, dst + k * nd);
  return interop::make_frame(out, tags, value_index);
}

py::object turnover_frame(const Accumulators& acc, const py::object& value_index,
                          const py::list& tags, int64_t q) {
  const size_t nd = acc.turnover_at.size();
  py::list rows;
  std::vector<int64_t> kept;
  for (int64_t k = 0; k < q; ++k) {
    for (size_t j = 0; j < nd; ++j) {
      if (!std::isnan(acc.turnover[j][k])) {
        kept.push_back(k);
        rows.append(tags[k]);
        break;
      }
    }
  }
  py::array_t<double> out({static_cast<py::ssize_t>(kept.size()), static_cast<py::ssize_t>(nd)});
  double* dst = out.mutable_data();
  for (size_t r = 0; r < kept.size(); ++r) {
    for (size_t j = 0; j < nd; ++j) {
      const double v = acc.turnover[j][kept[r]];
      dst[r * nd + j] = std::isnan(v) ? 0.0 : v;
    }
  }
  py::object columns = value_index.attr("take")(interop::array_of(acc.turnover_at));
  return interop::make_frame(out, pandas().attr("Index")(rows, py::arg("dtype") = "object"),
                             columns);
}

// The IC of each industry's observations pooled over the dates, the
// industries shared among the threads.
py::object industry_ic(Walk& w) {
  const int64_t n = static_cast<int64_t>(py::len(w.acc.industry_names));
  int64_t pooled = 0;
  for (const auto& f : w.step->pooled_f) pooled += static_cast<int64_t>(f.size());
  std::vector<double> values;
  {
    py::gil_scoped_release release;
    values = w.step->pooled_ics(n, kc::worker_count(n, pooled));
  }
  return series(values, pandas().attr("Index")(w.acc.industry_names));
}

// The benchmark's closes on the calendar of the test, or None without a
// benchmark; a benchmark without any close in the data source is left out
// with a warning (the closes ending early is the missing-return error).
py::object benchmark_closes(const Arguments& a, const Dates& d) {
  if (a.benchmark.is_none()) return py::none();
  py::object start = loader_start(a.start_date, d.ori_index[py::int_(0)]);
  py::object close =
      a.data_source.attr("get_close_price")(interop::list_of(a.benchmark), start, d.end_date);
  const bool any = !close.is_none() && interop::contains(close.attr("columns"), a.benchmark) &&
                   truthy(close[a.benchmark].attr("notna")().attr("any")());
  if (!any) {
    interop::warn(format(
        "benchmark {} has no close prices from {} to {} in the data source (an unknown id?): the "
        "result has no benchmark",
        a.benchmark, date2str(start), date2str(d.end_date)));
    return py::none();
  }
  check_data_end(close, d.end_date);
  return close.attr("reindex")(d.ori_index);
}

py::object benchmark_series(const py::object& closes, const Arguments& a, const Dates& d) {
  if (closes.is_none()) return py::none();
  py::object frame = grid_returns(closes, py::int_(0));
  auto r = interop::as_f64_vector(frame[a.benchmark].attr("to_numpy")(py::arg("dtype") = "float64"),
                                  "benchmark returns");
  std::vector<double> growth(static_cast<size_t>(r.size));
  double g = 1.0;
  for (int64_t i = 0; i < r.size; ++i) {
    if (!std::isnan(r.data[i])) g *= 1.0 + r.data[i];
    growth[i] = g;
  }
  std::vector<int64_t> pos = i64_values(d.ori_index.attr("get_indexer")(d.value_index));
  std::vector<double> values(pos.size(), kc::kNaN);
  // Compounded from the first value date, like the quantile returns.
  const double base = pos[0] >= 0 ? growth[pos[0]] : kc::kNaN;
  for (size_t j = 0; j < pos.size(); ++j) {
    if (pos[j] < 0 || std::isnan(r.data[pos[j]])) continue;
    values[j] = growth[pos[j]] / base - 1.0;
  }
  values[0] = 0.0;
  return series(values, d.value_index, a.benchmark);
}

double annualised_volatility(const std::vector<double>& total, const Arguments& a) {
  if (total.size() <= 1) return 0.0;
  double period = 0.0;
  if (compare(a.frequency, py::str("D"), Py_EQ)) {
    period = a.interval.cast<double>();
  } else {
    period = compare(a.frequency, py::str("W"), Py_EQ) ? 5.0 : 22.0;
  }
  kc::MomentsRule rule;
  rule.refine = false;
  const kc::Moments m = kc::moments(total.data(), static_cast<int64_t>(total.size()), 1, rule);
  return m.sample_std() * std::pow(252.0 / period, 0.5);
}

py::object build_result(Walk& w, const Arguments& a, const Dates& d, const py::object& bench) {
  const Accumulators& acc = w.acc;
  const int64_t q = w.settings.quantile;
  py::list tags;
  for (int64_t k = 0; k < q; ++k) tags.append(format("q{}", k));
  py::object ic_index = d.value_index.attr("take")(interop::array_of(acc.processed));

  std::vector<double> rolling(acc.ic.size());
  ka::rolling_mean(acc.ic.data(), static_cast<int64_t>(acc.ic.size()), kRollingIc, rolling.data());

  const int64_t nv = static_cast<int64_t>(py::len(d.value_index));
  std::vector<double> by_date(static_cast<size_t>(nv), kc::kNaN);
  for (size_t j = 0; j < acc.processed.size(); ++j) by_date[acc.processed[j]] = acc.long_short[j];
  // A period's long-short return is reported at its end.
  std::vector<double> total(py::len(d.returns_index), kc::kNaN);
  total[0] = 0.0;
  for (size_t j = 1; j < total.size(); ++j) total[j] = by_date[j - 1];

  py::dict result;
  result["ic"] = series(acc.ic, ic_index);
  result["ic_rolling"] = series(rolling, ic_index);
  result["ic_summary"] = ic_summary(interop::array_of(acc.ic), interop::array_of(acc.p_value));
  result["ic_decay"] = ic_decay_series(acc);
  result["quantile_factor_returns"] = quantile_returns_frame(acc, d.value_index, tags, q);
  result["quantile_turnover"] = turnover_frame(acc, d.value_index, tags, q);
  result["ic_industry_distribute"] = industry_ic(w);
  result["benchmark_return"] = benchmark_series(bench, a, d);
  result["total_return"] = series(total, d.returns_index);
  result["max_drawdown"] =
      py::float_(ka::max_drawdown(total.data(), static_cast<int64_t>(total.size())));
  result["volatility"] = py::float_(annualised_volatility(total, a));

  w.progress.attr("update_state")(w.progress.attr("end"));
  PyObject* r = PyObject_Call(global("FactorMerovin").ptr(), py::tuple().ptr(), result.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// Each grid date's change to the next one (the grid's returns shifted back
// a date, the last dropped), column-major on the closes' columns.  float64
// closes are divided in one pass over their values; closes of any other
// type go through pandas' pct_change, which computes in their own type.
interop::F64Matrix forward_changes(const py::object& closes, const interop::F64Matrix& prices) {
  bool f64 = prices.nrows >= 1;
  if (f64) {
    py::object want = numpy().attr("dtype")("float64");
    for (py::handle dtype : closes.attr("dtypes").attr("tolist")()) {
      if (!dtype.equal(want)) {
        f64 = false;
        break;
      }
    }
  }
  if (!f64) {
    py::object returns = grid_returns(closes, py::int_(-1));
    return interop::frame_values(returns.attr("iloc")[slice(py::none(), py::int_(-1))]);
  }
  const int64_t n = prices.nrows - 1;
  py::array_t<double> out(static_cast<py::ssize_t>(n * prices.ncols));
  interop::F64Matrix m;
  m.data = out.data();
  m.nrows = n;
  m.ncols = prices.ncols;
  m.row_stride = 1;
  m.col_stride = n;
  {
    double* dst = out.mutable_data();
    py::gil_scoped_release release;
    ka::next_changes(prices.view(), dst);
  }
  m.owner = std::move(out);
  return m;
}

// The walk reads the factor and the returns one date at a time, and the IC
// decay the rows of returns and closes of a window of dates: row-major
// copies of the rows they read.
void copy_by_date(Walk& w) {
  const int64_t dates = static_cast<int64_t>(w.grid.factor_row.size());
  w.factor_by_date.resize(static_cast<size_t>(dates * w.factor.ncols));
  w.returns_by_date.resize(static_cast<size_t>(w.returns.nrows * w.returns.ncols));
  w.prices_by_date.resize(static_cast<size_t>(w.prices.nrows * w.prices.ncols));
  // the returns are column-major: each column nrows long
  const corvel::kernels::View2D<double> returns{w.returns.data, w.returns.nrows, w.returns.ncols, 1,
                                                w.returns.nrows};
  py::gil_scoped_release release;
  // The factor's rows in blocks of dates on the threads (a plain copy: the
  // same whatever the number of threads).
  constexpr int64_t kDates = 16;
  kc::parallel_chunks(
      dates, kDates, kc::worker_count((dates + kDates - 1) / kDates, dates * w.factor.ncols),
      [] { return 0; },
      [&](int64_t from, int64_t to, int&) {
        ka::rows_by_date(w.factor.data, w.factor.nrows, w.factor.ncols,
                         w.grid.factor_row.data() + from, to - from,
                         w.factor_by_date.data() + from * w.factor.ncols);
      });
  corvel::kernels::gather_rows(returns, 0, w.returns.nrows, w.returns_by_date.data());
  // the closes as frame_values read them, whatever their strides
  corvel::kernels::gather_rows(w.prices.view(), 0, w.prices.nrows, w.prices_by_date.data());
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

// What each reason for skipping a date lacked, and what would mend it when
// it kept every date out.
struct SkipText {
  const char* lacking;
  const char* mend;
};
constexpr SkipText kSkipTexts[kSkipReasons] = {
    {"the factor has no value",
     "give the factor values on the rebalancing dates (each date reads the factor's row `shift` "
     "rows before it)"},
    {"the index has no members",
     "check universe= (the id of an index such as 000300.XSHG) and the index members of the "
     "data source (index_components)"},
    {"no stock is left after the filters (delisted, listed for fewer than 180 days, ST, "
     "suspended)",
     "check the instruments of the data source, or pass include_new=True or include_st=True"},
    {"industry classification missing",
     "the data source's get_industry_tag gave no industry for any stock: load the industry "
     "classification into it (with brisol, the store's industries table: "
     "help(brisol.importer))"},
    {"style factor exposures missing",
     "the data source's get_style_factor gave none: load the style exposures, or choose a "
     "neutralization without styles"},
    {"market caps missing",
     "the data source's get_market_cap gave none: load market caps, or choose a neutralization "
     "without 'market'"},
    {"no stock has both a factor value and a forward return",
     "the close prices of the data source must cover the rebalancing dates and the date after "
     "the last"},
};

// Why no date could be analysed: the one reason that kept every date out
// and what would mend it, or how many dates each reason kept out.
py::str no_date_reason(const Walk& w) {
  int64_t total = 0;
  size_t only = 0;
  size_t reasons = 0;
  for (size_t r = 0; r < kSkipReasons; ++r) {
    if (w.skipped[r] == 0) continue;
    total += w.skipped[r];
    only = r;
    ++reasons;
  }
  if (reasons == 0) return py::str("every rebalancing date lacks data");
  if (reasons == 1) {
    const SkipText& t = kSkipTexts[only];
    if (total == 1) return format("{} on the one rebalancing date; {}", t.lacking, t.mend);
    return format("{} on all {} rebalancing dates; {}", t.lacking, total, t.mend);
  }
  // Several reasons: how many dates each kept out, then what would mend
  // each but the factor's own gaps (a factor often starts late).
  py::list parts, mends;
  for (size_t r = 0; r < kSkipReasons; ++r) {
    if (w.skipped[r] == 0) continue;
    parts.append(format("{} on {}", kSkipTexts[r].lacking, w.skipped[r]));
    if (r != static_cast<size_t>(Skip::kFactor)) mends.append(py::str(kSkipTexts[r].mend));
  }
  py::str out = format("every rebalancing date lacks data ({})", py::str(", ").attr("join")(parts));
  for (py::handle mend : mends) out = format("{}; {}", out, mend);
  return out;
}

py::object factor_analysis(const Arguments& a) {
  CollectorPause paused;
  log_begin(a);
  const bool freq_ok = compare(a.frequency, py::str("D"), Py_EQ) ||
                       compare(a.frequency, py::str("W"), Py_EQ) ||
                       compare(a.frequency, py::str("M"), Py_EQ);
  if (!freq_ok) raise_invalid_argument(py::str("frequency only support D/W/M"));
  const int64_t shift = integer_at_least(a.shift, 0, "expect shift >= 0, got {}.");
  const int64_t quantile =
      integer_at_least(a.quantile, 1, "expect quantile to be an integer >= 1, got {}.");

  check_data_source(a.data_source);
  check_factor_frame(a.factor);

  Walk w;
  w.progress = truthy(a.update_class) ? a.update_class : global("ProgressBar")();
  py::list order_book_ids = a.factor.attr("columns").attr("tolist")();
  filter_inf_inplace(a.factor);

  Dates d = make_dates(a, shift);
  w.grid = date_grid(d.value_index, a.factor.attr("index"), shift);
  w.factor = interop::frame_values(a.factor);
  check_quantile(a.quantile, quantile, w.factor, w.grid);
  w.table = instrument_table(global("brisol"));
  check_known_ids(order_book_ids, w.table.known);
  log_info(format("load_returns from {} to {} with interval={}, frequency={}", a.start_date,
                  d.end_date, a.interval, a.frequency));
  // The closes stay with the returns: the IC decay compounds returns as price ratios.
  py::object closes =
      grid_closes(order_book_ids, loader_start(a.start_date, d.more_index[py::int_(0)]), d.end_date,
                  d.more_index, a.data_source);
  w.prices = interop::frame_values(closes);
  w.returns = forward_changes(closes, w.prices);
  py::object bench = benchmark_closes(a, d);

  // Progress: a small random start, then one equal step per date.
  py::object u = global("random").attr("random")();
  w.progress.attr("more")(py::float_(0.01) + py::float_(0.03) * u);
  w.progress_step = (w.progress.attr("end") - w.progress.attr("current") - py::float_(0.02)) /
                    py::int_(py::len(d.value_index));

  Settings& s = w.settings;
  py::tuple neutralization = parse_neutralization(a.neutralization);
  s.data_source = a.data_source;
  s.neutralization = neutralization[0];
  check_neutralization(s.neutralization);
  s.style_factors = neutralization[1];
  s.universe = compare(a.universe, py::str("all"), Py_EQ) ? py::none() : a.universe;
  s.winzorization = a.winzorization;
  s.normalization = truthy(a.normalization);
  s.include_st = truthy(a.include_st);
  s.include_new = truthy(a.include_new);
  s.ascending = truthy(a.ascending);
  s.rank_ic = truthy(a.rank_ic);
  s.quantile = quantile;

  w.factor_columns_name = a.factor.attr("columns").attr("name");
  w.factor_col = i64_values(a.factor.attr("columns").attr("get_indexer")(w.table.ids));
  w.returns_col = i64_values(closes.attr("columns").attr("get_indexer")(w.table.ids));
  copy_by_date(w);

  ka::StepConfig cfg;
  cfg.kind = s.rank_ic ? kc::CorrelationKind::kSpearman : kc::CorrelationKind::kPearson;
  cfg.sign = (s.rank_ic && s.ascending) ? -1.0 : 1.0;
  cfg.ascending = s.ascending;
  cfg.groups = quantile;
  cfg.decay_window = kDecayWindow;
  cfg.dates = static_cast<int64_t>(py::len(w.grid.dates));
  w.step = std::make_unique<ka::DateStep>(cfg, w.table.size());

  walk_dates(w);
  if (w.acc.processed.empty() && !w.members_seen && w.pools_missing > 0) {
    raise_user_exception(
        format("universe={} has no members on any rebalancing date from {} to {}: expect the id "
               "of an index (such as 000300.XSHG), None or 'all'",
               s.universe, date2str(d.value_index[py::int_(0)]), date2str(d.end_date)));
  }
  if (w.acc.processed.empty()) {
    raise_user_exception(format("No date could be analysed from {} to {}: {}",
                                date2str(d.value_index[py::int_(0)]), date2str(d.end_date),
                                no_date_reason(w)));
  }
  return build_result(w, a, d, bench);
}

}  // namespace

void define_analysis(py::module_& m) {
  m.def(
      "factor_analysis",
      [](py::object full_factor_value, py::object data_source, py::object interval,
         py::object frequency, py::object universe, py::object shift, py::object start_date,
         py::object end_date, py::object rank_ic, py::object quantile, py::object ascending,
         py::object winzorization, py::object normalization, py::object neutralization,
         py::object include_st, py::object include_new, py::object update_class,
         py::object benchmark) {
        Arguments a{
            full_factor_value, data_source,    interval,   frequency,   universe,     shift,
            start_date,        end_date,       rank_ic,    quantile,    ascending,    winzorization,
            normalization,     neutralization, include_st, include_new, update_class, benchmark};
        return factor_analysis(a);
      },
      py::arg("full_factor_value"), py::arg("data_source"), py::arg("interval"),
      py::arg("frequency") = "D", py::arg("universe") = py::none(), py::arg("shift") = 1,
      py::arg("start_date") = py::none(), py::arg("end_date") = py::none(),
      py::arg("rank_ic") = true, py::arg("quantile") = 5, py::arg("ascending") = true,
      py::arg("winzorization") = "mad", py::arg("normalization") = true,
      py::arg("neutralization") = "none", py::arg("include_st") = false,
      py::arg("include_new") = false, py::arg("update_class") = py::none(),
      py::arg("benchmark") = py::none(), docs::kFactorAnalysis);
}

}  // namespace corvel::tellurin
