// factor_analysis: arguments, the rebalancing grid, the forward returns and
// the instrument table; then the walk over the dates (cross_sections.cpp) and
// the result built from what it collected (result.cpp).
#include "analysis.hpp"
#include "docs.hpp"
#include "kernels/analysis/forward_returns.hpp"
#include "kernels/common/calendar.hpp"
#include "kernels/cross_section/rows.hpp"

#include <string>

namespace corvel::tellurin {

using interop::compare;
using interop::format;
using interop::i64_values;
using interop::log_info;
using interop::truthy;

// Wraps a vector of doubles into a pandas Series on the given index and name.
py::object series(const std::vector<double>& v, const py::object& index, const py::object& name) {
  return interop::make_series(interop::array_of(v), index, name);
}

// Returns the earlier of start_date, parsed by pandas.to_datetime, and first. With no start_date
// it returns first.
py::object loader_start(const py::object& start_date, const py::object& first) {
  if (start_date.is_none()) return first;
  py::object start = pandas().attr("to_datetime")(start_date);
  return compare(start, first, Py_LT) ? start : first;
}

namespace {

constexpr const char* kBeginMessage =
    "Begin factor analysis: \nfactor: {full_factor_value}\ninterval: {interval}\n"
    "frequency={frequency}\npool: {universe}\nstart_date: {start_date}, \nend_data: {end_date}\n"
    "rank_ic: {rank_ic}\nquantile: {quantile}, \nascending: {ascending}\n"
    "winzorization: {winzorization}, \nnormalization: {normalization}\n"
    "neutralization: {neutralization}, \ninclude_st: {include_st}\ninclude_new: {include_new}";

py::object slice(py::object start, py::object stop) {
  return interop::builtin("slice")(start, stop);
}

// Returns before building anything when the root logger is not enabled for INFO. The template is
// filled by str.format with keyword arguments, one per placeholder name.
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
  // A null result means format raised. Throwing error_already_set lets that Python exception
  // propagate.
  if (text == nullptr) throw py::error_already_set();
  log_info(py::reinterpret_steal<py::object>(text));
}

[[noreturn]] void not_enough_days(const Arguments& a, const py::object& end_date) {
  raise_user_exception(
      format("Not enough trading days from {} to {} for period {} @ {} frequency. ",
             date2str(a.start_date), date2str(end_date), a.interval, a.frequency));
}

// The first usable factor date is row shift. For W or M frequency the grid starts at the start of
// that date's period. The data source's trading dates, running up to the trading day before today,
// are cut to the grid by adjust_index_by_frequency. more_index reaches one grid date past the last
// factor date, so the last value date has a next date for its forward return.
Dates make_dates(const Arguments& a, int64_t shift) {
  py::object pd = pandas();
  py::object factor_index = a.factor.attr("index");
  // There must be more than shift rows; with shift 1, at least 2.
  if (static_cast<int64_t>(py::len(factor_index)) <= shift) not_enough_days(a, a.end_date);
  py::object first = factor_index[py::int_(shift)];
  py::object last = factor_index[py::int_(-1)];

  py::object date_start = first;
  if (!compare(a.frequency, py::str("D"), Py_EQ)) {
    date_start = pd.attr("Period")(first, py::arg("freq") = a.frequency).attr("start_time");
  }
  py::object today = global("datetime").attr("date").attr("today")();
  py::object date_end = interop::client_date(
      global("brisol").attr("get_previous_trading_date")(today), "get_previous_trading_date");
  Dates d;
  d.ori_index =
      pd.attr("DatetimeIndex")(a.data_source.attr("get_trading_dates")(date_start, date_end));

  py::object grid = adjust_index_by_frequency(d.ori_index, a.interval, a.frequency);
  if (grid.is_none()) {
    raise_user_exception(
        format("No valid dates for factor analysis from {} to {} with interval {} @ {} frequency",
               a.start_date, a.end_date, a.interval, a.frequency));
  }
  // A leading grid date earlier than the first usable factor date is dropped.
  if (py::len(grid) > 0 && compare(grid[py::int_(0)], first, Py_LT)) {
    grid = grid[slice(py::int_(1), py::none())];
  }
  const int64_t n = static_cast<int64_t>(py::len(grid));
  if (n == 0) not_enough_days(a, a.end_date);
  // Example: for a 5-date grid whose third date is the last factor date, searchsorted gives 3, so
  // more_index is grid[:4] and value_index is grid[:3]. If the last factor date is at or past the
  // grid's end, 5 becomes 4, and more_index is the whole grid.
  int64_t more_end = grid.attr("searchsorted")(last, py::arg("side") = "right").cast<int64_t>();
  if (more_end == n) more_end -= 1;
  d.more_index = grid[slice(py::none(), py::int_(more_end + 1))];
  d.value_index = grid[slice(py::none(), py::int_(more_end))];

  py::object more_last = d.more_index[py::int_(-1)];
  // The longer more_index serves for returns unless an end_date is given and its last date lies
  // beyond it.
  const bool use_more =
      a.end_date.is_none() || compare(more_last, pd.attr("Timestamp")(py::str(a.end_date)), Py_LE);
  if (use_more) {
    log_info(py::str("using more-index as returns index"));
    d.returns_index = d.more_index;
  } else {
    log_info(py::str("using value-index as returns index"));
    d.returns_index = d.value_index;
  }
  // end_date is more_index's last date whichever index the returns use.
  d.end_date = more_last;
  if (py::len(d.value_index) == 0) not_enough_days(a, d.end_date);
  return d;
}

// The stocks of the client's all_instruments('CS'): listing dates read in
// whatever form the client answers them (texts, Timestamps of any zone,
// yyyymmdd integers; '2999-12-31' or none: not listed yet), delisting dates
// as yyyymmdd integers (0: '0000-00-00' or none, still listed).
InstrumentTable instrument_table(const py::object& client) {
  constexpr const char* kCall = "all_instruments";
  constexpr int64_t kNotYetListed = 29991231;
  py::object df = interop::client_table(client.attr("all_instruments")("CS"), kCall,
                                        {"order_book_id", "listed_date", "de_listed_date"});
  InstrumentTable t;
  // (from a list: iterating the column itself makes each label the slow way)
  py::list ids = df[py::str("order_book_id")].attr("tolist")();
  // known holds every id the client answered. The other columns hold only the ids with a usable
  // listing date.
  t.known = py::set(ids);
  const std::vector<int64_t> listed =
      interop::client_day_ints(df[py::str("listed_date")], kCall, "listed_date");
  const std::vector<int64_t> delisted =
      interop::client_day_ints(df[py::str("de_listed_date")], kCall, "de_listed_date");
  for (size_t i = 0; i < listed.size(); ++i) {
    // Ids with no listing date or the not-yet-listed marker are left out of the table.
    if (listed[i] == interop::kNoDay || listed[i] == kNotYetListed) continue;
    int64_t day = 0;
    // A value that is not a valid yyyymmdd day raises ValueError naming the raw value and its id.
    if (!corvel::kernels::yyyymmdd_days(listed[i], day)) {
      interop::raise_value_error(
          "the data client's all_instruments answered the listing date {!r} of {!r}, which is "
          "not a day",
          df[py::str("listed_date")].attr("iloc")[py::int_(i)], ids[i]);
    }
    t.ids.append(ids[i]);
    t.listed_day.push_back(day);
    // A missing delisting date becomes 0, which also marks the row as living.
    const int64_t gone = delisted[i] == interop::kNoDay ? 0 : delisted[i];
    t.living.push_back(gone == 0);
    t.delisted_int.push_back(gone);
  }
  const size_t n = t.listed_day.size();
  // id_rank gives each row's position in a stable sort of the ids. For example, ids [B, A, C] give
  // argsort [1, 0, 2] and id_rank [1, 0, 2].
  py::object order = numpy().attr("argsort")(
      numpy().attr("array")(t.ids, py::arg("dtype") = "object"), py::arg("kind") = "stable");
  std::vector<int64_t> sorted_rows = i64_values(order);
  t.id_rank.resize(n);
  for (size_t pos = 0; pos < n; ++pos) t.id_rank[sorted_rows[pos]] = static_cast<int64_t>(pos);
  // row_of maps each kept id to its row in ids.
  for (size_t i = 0; i < n; ++i) t.row_of[t.ids[i]] = py::int_(i);
  return t;
}

// factor_row is the grid date's row in the factor minus shift, or -1 when the date is not in the
// factor's index or lies within its first shift rows. Example with shift 1: a date at factor row 3
// reads row 2, and a date at row 0 reads -1.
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

// Each grid date's change to the next one (the grid's returns shifted back
// a date, the last dropped), column-major on the closes' columns.  float64
// closes are divided in one pass over their values; closes of any other
// type go through pandas' pct_change, which computes in their own type.
interop::F64Matrix forward_changes(const py::object& closes, const interop::F64Matrix& prices) {
  // The one-pass path needs at least one row and every column float64.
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
    // Other types go through grid_returns with -1. Its last row is dropped, as the one-pass path
    // also yields nrows-1 rows.
    py::object returns = grid_returns(closes, py::int_(-1));
    return interop::frame_values(returns.attr("iloc")[slice(py::none(), py::int_(-1))]);
  }
  // The output is column-major: column c's n changes start at c*n. For example, 3 closes rows and
  // 2 columns give 2 rows and 4 values.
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
  // m.data points into out's buffer, and owner keeps that buffer alive after out is moved.
  m.owner = std::move(out);
  return m;
}

// The walk reads the factor and the returns one date at a time, and the IC
// decay the rows of returns and closes of a window of dates: row-major
// copies of the rows they read.
void copy_by_date(Walk& w) {
  // factor_by_date has one row per grid date and one column per factor column.
  const int64_t dates = static_cast<int64_t>(w.grid.factor_row.size());
  w.factor_by_date.resize(static_cast<size_t>(dates * w.factor.ncols));
  w.returns_by_date.resize(static_cast<size_t>(w.returns.nrows * w.returns.ncols));
  w.prices_by_date.resize(static_cast<size_t>(w.prices.nrows * w.prices.ncols));
  // the returns are column-major: each column nrows long
  const corvel::kernels::View2D<double> returns{w.returns.data, w.returns.nrows, w.returns.ncols, 1,
                                                w.returns.nrows};
  // Everything below works on raw C++ buffers only, so the GIL can be released.
  py::gil_scoped_release release;
  // The factor's rows in blocks of dates on the threads (a plain copy: the
  // same whatever the number of threads).
  constexpr int64_t kDates = 16;
  // Dates are copied in chunks of 16. The worker count is derived from the number of chunks and
  // the total number of values.
  kc::parallel_chunks(
      dates, kDates, kc::worker_count((dates + kDates - 1) / kDates, dates * w.factor.ncols),
      [] { return 0; },
      [&](int64_t from, int64_t to, int&) {
        ka::rows_by_date(w.factor.data, w.factor.nrows, w.factor.ncols,
                         w.grid.factor_row.data() + from, to - from,
                         w.factor_by_date.data() + from * w.factor.ncols);
      });
  // gather_rows turns the column-major returns into row-major rows, one per date.
  corvel::kernels::gather_rows(returns, 0, w.returns.nrows, w.returns_by_date.data());
  // the closes as frame_values read them, whatever their strides
  corvel::kernels::gather_rows(w.prices.view(), 0, w.prices.nrows, w.prices_by_date.data());
}

// Arguments are validated first, then the date grid is built. The instrument table, the closes and
// the returns they give are loaded next, followed by the settings and the per-date kernel state.
// walk_dates then runs, and the result is built from what it collected. A UserException is raised
// when no date was analysed.
py::object factor_analysis(const Arguments& a) {
  CollectorPause paused;
  log_begin(a);
  const bool freq_ok = compare(a.frequency, py::str("D"), Py_EQ) ||
                       compare(a.frequency, py::str("W"), Py_EQ) ||
                       compare(a.frequency, py::str("M"), Py_EQ);
  // The frequency must equal "D", "W" or "M" exactly.
  if (!freq_ok) raise_invalid_argument(py::str("frequency only support D/W/M"));
  const int64_t shift = integer_at_least(a.shift, 0, "expect shift >= 0, got {!r}.");
  const int64_t quantile =
      integer_at_least(a.quantile, 1, "expect quantile to be an integer >= 1, got {!r}.");
  check_flags(a);

  check_data_source(a.data_source);
  check_date_range(a.start_date, a.end_date);
  check_factor_frame(a.factor);

  Walk w;
  // A truthy update_class serves as the progress object; otherwise a new ProgressBar from the
  // module's globals is used.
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
  // random.random() lies in [0, 1), so the first move is between 0.01 and 0.04. The per-date step
  // spreads the rest, minus 0.02, over the value dates. For example, current 0.03, end 1.0 and 95
  // dates give steps of 0.01.
  w.progress.attr("more")(py::float_(0.01) + py::float_(0.03) * u);
  w.progress_step = (w.progress.attr("end") - w.progress.attr("current") - py::float_(0.02)) /
                    py::int_(py::len(d.value_index));

  Settings& s = w.settings;
  py::tuple neutralization = parse_neutralization(a.neutralization);
  s.data_source = a.data_source;
  s.neutralization = neutralization[0];
  check_neutralization(s.neutralization);
  s.style_factors = neutralization[1];
  // A universe of "all" is treated like None.
  s.universe = compare(a.universe, py::str("all"), Py_EQ) ? py::none() : a.universe;
  s.winzorization = a.winzorization;
  s.normalization = truthy(a.normalization);
  s.include_st = truthy(a.include_st);
  s.include_new = truthy(a.include_new);
  s.ascending = truthy(a.ascending);
  s.rank_ic = truthy(a.rank_ic);
  s.quantile = quantile;

  w.factor_columns_name = a.factor.attr("columns").attr("name");
  // The factor's ids are kept only when a universe is set.
  if (!s.universe.is_none()) {
    w.factor_ids = order_book_ids;
    w.factor_id_set = py::set(order_book_ids);
  }
  // For each table id, these give its column in the factor and in the closes, or -1 when absent.
  w.factor_col = i64_values(a.factor.attr("columns").attr("get_indexer")(w.table.ids));
  w.returns_col = i64_values(closes.attr("columns").attr("get_indexer")(w.table.ids));
  copy_by_date(w);

  ka::StepConfig cfg;
  // rank_ic selects Spearman, otherwise Pearson. The sign is -1 only when both rank_ic and
  // ascending are set.
  cfg.kind = s.rank_ic ? kc::CorrelationKind::kSpearman : kc::CorrelationKind::kPearson;
  cfg.sign = (s.rank_ic && s.ascending) ? -1.0 : 1.0;
  cfg.ascending = s.ascending;
  cfg.groups = quantile;
  cfg.decay_window = kDecayWindow;
  cfg.dates = static_cast<int64_t>(py::len(w.grid.dates));
  w.step = std::make_unique<ka::DateStep>(cfg, w.table.size());

  walk_dates(w);
  // When no date was processed, no universe member was ever seen and some pool was missing, the
  // universe itself is reported as the cause. Any other empty walk raises with the reason from
  // no_date_reason.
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

// Exposes factor_analysis with its keyword defaults, packing the arguments into Arguments in
// declaration order.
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
