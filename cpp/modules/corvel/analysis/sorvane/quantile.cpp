// The quantile return step: groups by the previous date's factor rank, their
// returns for every horizon with staggered rebalancing, their turnover,
// index-weighted returns, the spread of the first group over the last and the
// annualised returns.  The per-date loops run in the _lib kernels; the ranks
// and the summaries run in this module's kernels.
#include "docs.hpp"
#include "kernels/analysis/group_ranks.hpp"
#include "kernels/analysis/group_returns.hpp"
#include "sorvane.hpp"

namespace corvel::sorvane {

using namespace corvel::interop;
namespace ka = corvel::kernels::analysis;

namespace {

// The quantile is validated but stored as the caller's object. A benchmark is kept only when the
// client's instruments lookup answers an object whose type equals "INDX". Otherwise a warning is
// given and benchmark stays None, and the later steps then skip every benchmark result.
// index_weight is stored unchecked; analysis validates it.
void qr_init(py::object self, py::object quantile, py::object benchmark, py::object index_weight) {
  checked_quantile(quantile);
  self.attr("quantile") = quantile;
  self.attr("benchmark") = py::none();
  if (!benchmark.is_none()) {
    py::object info = brisol().attr("instruments")(benchmark);
    if (info.is_none() || !compare(info.attr("type"), py::str("INDX"), Py_EQ)) {
      warn(format("Invalid benchmark: {} is not INDX order_book_id.", benchmark));
    } else {
      self.attr("benchmark") = benchmark;
    }
  }
  self.attr("index_weight") = index_weight;
}

// Returns None when there is no benchmark. Otherwise it fetches the benchmark's "last" prices for
// tick data or "close" prices for any other frequency, covering the days of the first and last
// index entries. It then turns them into per-step returns aligned on index. Example: closes 10,
// missing, 11 become 10, 10, 11 after the forward fill, then NaN, 0, 0.1 after pct_change, and
// finally 0, 0, 0.1.
py::object load_benchmark_series(py::object self, py::object index, py::object market) {
  py::object benchmark = self.attr("benchmark");
  if (benchmark.is_none()) return py::none();
  py::str freq = global("_get_datetime_freq")(index);
  const char* field = compare(freq, py::str("tick"), Py_EQ) ? "last" : "close";
  const py::ssize_t n = py::len(index);
  // .date() makes the request span whole days, even when the index holds intraday times.
  py::object start = index[py::int_(0)].attr("date")();
  py::object end = index[py::int_(n - 1)].attr("date")();
  py::list fields;
  fields.append(field);
  py::object price =
      client_frame(brisol().attr("get_price")(
                       benchmark, py::arg("start_date") = start, py::arg("end_date") = end,
                       py::arg("frequency") = freq, py::arg("fields") = fields,
                       py::arg("expect_df") = true, py::arg("market") = market),
                   "get_price", fields, MissingColumns::kRefused,
                   // intraday bars keep their times of day
                   compare(freq, py::str("1d"), Py_EQ) ? Stamps::kDays : Stamps::kTimes);
  // A None frame becomes a warning and a None series, so the result simply has no benchmark part.
  if (price.is_none()) {
    // format fills only the benchmark. The two %s are filled afterwards by Python's % operator
    // with start and end.
    py::object text = format("No price data for benchmark [{}] from %s to %s", benchmark);
    warn(text.attr("__mod__")(py::make_tuple(start, end)));
    return py::none();
  }
  // Dropping the order_book_id level leaves a series keyed by time alone, so it can be reindexed
  // onto index.
  py::object series = price[py::str(field)].attr("droplevel")("order_book_id");
  // Filled forward here; pct_change then fills nothing (pandas 3's default;
  // pandas 2 would pad, and warn that it will not).
  py::object returns = series.attr("reindex")(index)
                           .attr("ffill")()
                           .attr("pct_change")(py::arg("fill_method") = py::none())
                           .attr("fillna")(0);
  returns.attr("name") = benchmark;
  return returns;
}

// A 1-D kernel output of q * n values of T, owned.
template <typename T>
py::array_t<T> flat(const py::object& arr, int64_t len, const char* what) {
  // The kernel's output is copied into a new array because the steps that follow change these
  // arrays in place (zero_nan). The copy confines those changes to it.
  Vector<T> a;
  try {
    a = read_vector<T>(arr, Read{what});
  } catch (py::error_already_set&) {
    // A failed read is given size -1 so that it reaches the same length check and raises the same
    // ValueError as an output of the wrong length.
    a.size = -1;  // not an array of T: told below
  }
  if (a.size != len)
    raise_value_error("{}: expected {} values from the kernel", py::str(what), len);
  py::array_t<T> out(static_cast<py::ssize_t>(len));  // a copy we may change
  std::copy(a.data, a.data + len, out.mutable_data());
  return out;
}

// For each period, _lib gives one flat array of q*n values each for the group returns, the
// turnovers and, when weights exist, the weighted returns. The MultiIndex built below places group
// g's n dates at g*n..g*n+n-1. The daily returns are zero-filled, and the spread and the excess
// returns are computed from them. The same arrays are then replaced by their compounded values,
// from which the annualised returns are taken.
template <typename T>
py::object qr_finish(py::object self, py::object factor, py::object cum_returns,
                     py::object tags_value, py::object weight, const py::list& periods, int64_t q,
                     py::object market) {
  py::module_ pd = pandas();
  py::module_ np = numpy();
  py::object lib = global("_lib");
  py::object quantile = self.attr("quantile");
  py::object dates = cum_returns.attr("index");
  // cum_returns was reindexed onto the shifted factor's index, so dates is the factor's index and
  // n is its row count.
  const int64_t n = static_cast<int64_t>(py::len(dates));
  const int64_t len = q * n;
  py::object cum_value = cum_returns.attr("to_numpy")();

  py::dict returns_cols, turnover_cols, weighted_cols;
  // Each period becomes one column named by period_field, for example "P_5". The three dicts
  // receive their keys in the same order, so every frame shares cols.
  for (py::handle p : periods) {
    py::str col = period_field(p);
    if (!weight.is_none()) {
      weighted_cols[col] = flat<T>(
          lib.attr("calc_quantile_weighted_returns")(tags_value, cum_value, weight, quantile, p),
          len, "calc_quantile_weighted_returns");
    }
    returns_cols[col] =
        flat<T>(lib.attr("calc_quantile_returns")(tags_value, cum_value, quantile, p), len,
                "calc_quantile_returns");
    // Turnovers depend only on the tags and the period, not on the returns.
    turnover_cols[col] = flat<T>(lib.attr("calc_quantile_turnovers")(tags_value, quantile, p), len,
                                 "calc_quantile_turnovers");
  }
  py::list cols = as_list(returns_cols);
  const int64_t nc = static_cast<int64_t>(cols.size());

  // daily group returns, missing days 0
  for (auto item : returns_cols) {
    auto a = py::reinterpret_borrow<py::array_t<T>>(item.second);
    // A group with no return on a date counts as 0. This changes only the copy made by flat.
    ka::zero_nan(a.mutable_data(), len);
  }
  // Weighted returns are zero-filled and then replaced by their compounded values. Assigning to an
  // existing key keeps the dict's order.
  for (auto item : weighted_cols) {
    auto a = py::reinterpret_borrow<py::array_t<T>>(item.second);
    ka::zero_nan(a.mutable_data(), len);
    py::array_t<T> out(static_cast<py::ssize_t>(len));
    ka::compound_groups(a.data(), q, n, out.mutable_data());
    weighted_cols[item.first] = out;
  }

  // first group minus last, compounded
  py::dict spread_cols;
  // The spread must be taken here, while returns_cols still holds daily returns. The loop further
  // down replaces them with compounded values.
  for (auto item : returns_cols) {
    auto a = py::reinterpret_borrow<py::array_t<T>>(item.second);
    py::array_t<T> out(static_cast<py::ssize_t>(n));
    // With no dates the kernel is skipped and out stays an empty array.
    if (n > 0) ka::first_minus_last(a.data(), q, n, out.mutable_data());
    spread_cols[item.first] = out;
  }
  // The spread's index is named "datetime", the same as the inner level of the group frames.
  py::object spread_index = dates.attr("rename")("datetime");
  py::object long_short =
      pd.attr("DataFrame")(spread_cols, py::arg("index") = spread_index, py::arg("columns") = cols);

  // The benchmark is loaded through the attribute on self, so an override on a subclass or an
  // instance takes effect. It uses the factor's index, which equals dates.
  py::object bench_daily = self.attr("_load_benchmark_series")(factor.attr("index"), market);
  py::object excess = py::none();
  py::list tag_numbers;
  for (int64_t g = 0; g < q; ++g) tag_numbers.append(g);
  if (!bench_daily.is_none()) {
    const F64Vector b = as_f64_vector(pandas_values(bench_daily, "float64"), "benchmark returns");
    auto values = new_matrix<double>(q, nc);
    std::vector<double> col(static_cast<size_t>(q));
    int64_t c = 0;
    for (auto item : returns_cols) {
      auto a = py::reinterpret_borrow<py::array_t<T>>(item.second);
      // Excess returns are computed only when the benchmark has exactly one value per date.
      // Otherwise every group gets NaN for that period rather than a misaligned result.
      if (n > 0 && b.size == n) {
        ka::excess_annualized(a.data(), b.data, q, n, col.data());
      } else {
        std::fill(col.begin(), col.end(), std::numeric_limits<double>::quiet_NaN());
      }
      // values is row-major q by nc, so group g and period column c sit at g*nc + c.
      for (int64_t g = 0; g < q; ++g) values.mutable_data()[g * nc + c] = col[g];
      ++c;
    }
    // The excess frame is indexed by the integer tags 0..q-1 named "tag", unlike the annualised
    // frame's "q1".. labels.
    py::object tag_index = pd.attr("Index")(tag_numbers, py::arg("name") = "tag");
    excess = make_frame(values, tag_index, cols);
  }

  // cumulative group returns and their annualised value
  py::list tags_level;
  // Group g is labelled "q{g+1}". For example, with q=5 the labels are q1..q5.
  for (int64_t g = 0; g < q; ++g) tags_level.append(format("q{}", g + 1));
  auto annual = new_matrix<T>(q, nc);
  {
    int64_t c = 0;
    std::vector<T> col(static_cast<size_t>(q));
    for (auto item : returns_cols) {
      auto a = py::reinterpret_borrow<py::array_t<T>>(item.second);
      // Each period's daily returns are replaced in returns_cols by compound_groups' output.
      // quantile_returns therefore holds compounded values.
      auto out = new_vector<T>(len);
      ka::compound_groups(a.data(), q, n, out.mutable_data());
      // With no dates there is nothing to annualise, so every group gets NaN.
      if (n > 0) {
        ka::annualized(out.data(), q, n, col.data());
      } else {
        std::fill(col.begin(), col.end(), static_cast<T>(std::numeric_limits<double>::quiet_NaN()));
      }
      for (int64_t g = 0; g < q; ++g) annual.mutable_data()[g * nc + c] = col[g];
      returns_cols[item.first] = out;
      ++c;
    }
  }
  py::object annualized = make_frame(annual, tags_level, cols);

  // The detail is the kernel's tags plus 1, laid out on the factor's own dates and instruments.
  py::object detail = make_frame(py::array(tags_value).attr("__add__")(1), factor.attr("index"),
                                 factor.attr("columns"));
  py::object benchmark_returns = py::none();
  if (!bench_daily.is_none()) {
    // Daily benchmark returns are compounded as (1+r).cumprod()-1. For example, 0.1 and 0.1 become
    // 0.1 and 0.21.
    benchmark_returns = bench_daily.attr("__add__")(1).attr("cumprod")().attr("__sub__")(1);
  }

  py::list levels;
  levels.append(tags_level);
  levels.append(dates);
  py::list names;
  names.append("tag");
  names.append("datetime");
  // Tags form the outer level and dates the inner one, so row g*n + t is group g on date t. This
  // matches the flat layout of the kernel arrays.
  py::object index = pd.attr("MultiIndex").attr("from_product")(levels, py::arg("names") = names);
  auto frame_of = [&](const py::dict& columns) {
    return pd.attr("DataFrame")(columns, py::arg("index") = index, py::arg("columns") = cols);
  };
  py::object quantile_returns = frame_of(returns_cols);
  py::object quantile_turnover = frame_of(turnover_cols);
  // A weighted frame exists only when weights were given or loaded.
  py::object quantile_weighted = weight.is_none() ? py::none() : frame_of(weighted_cols);
  return global("QuantileReturnMerovin")(py::arg("quantile_turnover") = quantile_turnover,
                                         py::arg("quantile_returns") = quantile_returns,
                                         py::arg("quantile_weighted_returns") = quantile_weighted,
                                         py::arg("quantile_detail") = detail,
                                         py::arg("benchmark_return") = benchmark_returns,
                                         py::arg("top_minus_bottom_returns") = long_short,
                                         py::arg("quantile_annualized_returns") = annualized,
                                         py::arg("quantile_excess_annulized_returns") = excess,
                                         py::arg("name") = self.attr("step_name"));
}

// Periods are validated and a scalar is wrapped into a list. Periods not shorter than the factor's
// row count are dropped with a warning. Index weights are resolved and lagged one date. The factor
// is shifted one date so that each date's groups come from the date before, and returns are
// compounded into levels. Ordinal ranks are binned by _lib into q groups, and the frame's float
// type chooses the qr_finish instantiation.
py::object qr_analysis(py::object self, py::object factor_data, py::object returns,
                       py::object periods, py::object ascending, py::object market) {
  checked_periods(periods);
  // A single period such as 5 becomes [5].
  if (!PyList_Check(periods.ptr()) && !PyTuple_Check(periods.ptr())) {
    py::list one;
    one.append(periods);
    periods = one;
  }
  const int64_t q = checked_quantile(self.attr("quantile"));
  py::module_ pd = pandas();
  py::module_ np = numpy();
  factor_data = numeric_frame(factor_data, "factor_data");
  // float32 is used only when every column is float32. The returns are cast to the same type so
  // the kernels see one type throughout.
  const py::dtype dtype = float_dtype(factor_data);
  returns = returns.attr("astype")(dtype);

  const int64_t nrows = static_cast<int64_t>(py::len(factor_data));
  py::list kept, dropped;
  for (py::handle p : periods) {
    // Example: with 10 factor rows and periods [1, 5, 10], period 10 is dropped with a warning and
    // [1, 5] is kept.
    if (compare(p, py::int_(nrows), Py_GE)) {
      dropped.append(p);
    } else {
      kept.append(p);
    }
  }
  if (py::len(dropped) > 0) {
    py::list remaining;
    for (py::handle p : periods) {
      if (!contains(dropped, p)) remaining.append(p);
    }
    // Both errors are reached only when every period was dropped. With fewer than 2 rows, the
    // message says the frame itself is too short.
    if (py::len(remaining) == 0 && nrows < 2) {
      // no period can be shorter: say what is wrong with the frame
      raise_value_error(
          "Invalid periods, must be less than {}: the factor frame has only {} date(s), too few "
          "dates for the periods {} (each date's groups come from the date before)",
          nrows, nrows, periods);
    }
    if (py::len(remaining) == 0) raise_value_error("Invalid periods, must be less than {}", nrows);
    warn(format("Invalid periods found: {}, will ignore.", dropped));
    kept = remaining;
  }

  py::object weight = py::none();
  py::object index_weight = self.attr("index_weight");
  if (!index_weight.is_none()) {
    const bool ok = PyUnicode_Check(index_weight.ptr()) ||
                    is_instance(index_weight, pd.attr("DataFrame")) ||
                    is_instance(index_weight, np.attr("ndarray"));
    // Like assert statements, the type and shape checks raise only when Python assertions are
    // enabled. Without them, the weights go on to the later calls unchecked.
    if (!ok && assertions_enabled()) {
      raise(PyExc_AssertionError,
            format("Invalid index_weight: must be str/DataFrame/ndarray, but got: {}",
                   py::type::of(index_weight)));
    }
    py::object index = factor_data.attr("index");
    // A string is taken as an index id. Its weights are fetched over the factor's first to last
    // date, and the weight column is unstacked into dates by instruments.
    if (PyUnicode_Check(index_weight.ptr())) {
      py::object w = client_frame(
          brisol().attr("index_weights")(index_weight, py::arg("start_date") = index[py::int_(0)],
                                         py::arg("end_date") = index[py::int_(nrows - 1)],
                                         py::arg("market") = market),
          "index_weights", py::str("weight"));
      // A None answer from the client raises ValueError naming the index.
      if (w.is_none()) raise_value_error("invalid index: {}", index_weight);
      weight = w[py::str("weight")].attr("unstack")("order_book_id");
    } else {
      weight = index_weight;
    }
    if (is_instance(weight, pd.attr("DataFrame"))) {
      // Frame weights are aligned to the factor's dates and instruments. They are then lagged one
      // date to match the factor's shift, with missing weights set to 0.
      weight = weight.attr("reindex")(py::arg("index") = index,
                                      py::arg("columns") = factor_data.attr("columns"));
      weight = weight.attr("shift")(1).attr("fillna")(0).attr("to_numpy")();
    } else {
      py::object shape = weight.attr("shape");
      py::object fshape = factor_data.attr("shape");
      if (!compare(shape, fshape, Py_EQ) && assertions_enabled()) {
        raise(PyExc_AssertionError, format("shape mismatch! ({} != {})", shape, fshape));
      }
      // Array weights get the same one-date lag: np.roll moves the last row to the top and that
      // row is then zeroed. NaNs elsewhere are left as they are.
      weight = np.attr("roll")(weight, 1, py::arg("axis") = 0);
      weight[py::int_(0)] = 0;
    }
    weight = weight.attr("astype")(dtype);
  }

  // Row t now holds the factor of date t-1, and the first row is all NaN.
  py::object factor = factor_data.attr("shift")(1);
  // Cumulative levels of 1+return, reindexed onto the factor's axes. Dates or instruments missing
  // from the returns become NaN.
  py::object cum_returns = returns.attr("__add__")(1).attr("cumprod")();
  cum_returns = cum_returns.attr("reindex")(py::arg("index") = factor.attr("index"),
                                            py::arg("columns") = factor.attr("columns"));

  FloatMatrix fv = frame_floats(factor, true, "factor values");
  auto ranked = new_matrix<double>(fv.nrows, fv.ncols);
  {
    double* dst = ranked.mutable_data();
    // For descending order the ranks are taken on negated values.
    const bool negate = !truthy(ascending);
    fv.visit_released([&](const auto& v) { ka::ordinal_ranks(v, negate, dst); });
  }
  py::object lib = global("_lib");
  py::object quantile = self.attr("quantile");
  // The ranks are cast to the frame's float type before _lib bins them into the tags.
  py::object tags_value = lib.attr("bin_ranked_2d")(ranked.attr("astype")(dtype), quantile);
  if (!weight.is_none()) weight = lib.attr("bin_weight")(weight, tags_value, quantile);

  // T must match the type the kernels answered in, since flat<T> rejects arrays of any other type.
  const bool is32 = dtype.equal(py::dtype::of<float>());
  if (is32) return qr_finish<float>(self, factor, cum_returns, tags_value, weight, kept, q, market);
  return qr_finish<double>(self, factor, cum_returns, tags_value, weight, kept, q, market);
}

}  // namespace

// The class derives from the module's FactorAnalyser. _load_benchmark_series is registered as a
// method so qr_finish can reach it through self.
void define_quantile_return(py::module_& m) {
  ClassBuilder(m, "QuantileReturnAnalysis", m.attr("FactorAnalyser"))
      .def("__init__", &qr_init, py::arg("self"), py::arg("quantile") = 5,
           py::arg("benchmark") = py::none(), py::arg("index_weight") = py::none(),
           docs::kQuantileReturnInit)
      .def("analysis", &qr_analysis, py::arg("self"), py::arg("factor_data"), py::arg("returns"),
           py::arg("periods"), py::arg("ascending") = true, py::arg("market") = "cn",
           docs::kQuantileReturnAnalysis)
      .def("_load_benchmark_series", &load_benchmark_series, py::arg("self"), py::arg("index"),
           py::arg("market") = "cn")
      .finish();
}

}  // namespace corvel::sorvane
