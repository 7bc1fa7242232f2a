// factor_analysis: the result built from what the walk over the dates
// collected, or why no date could be analysed.
#include "analysis.hpp"
#include "modules/corvel/analysis/frame_checks.hpp"

#include <cmath>

namespace corvel::tellurin {

using interop::compare;
using interop::format;
using interop::i64_values;
using interop::truthy;

namespace {

// The window of the rolling IC mean: 12 consecutive entries of acc.ic, one per processed date.
constexpr int64_t kRollingIc = 12;

// Entry k+1 holds the mean of decay horizon k, and the mean of the plain IC goes last with label
// 0. For three horizons the index reads [1, 2, 3, 0].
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

// This builds a q × nd matrix, with row k for quantile k. Column 0 is set to 0.0 so that each
// compounded row starts from its base. The group means of processed date j go into column
// processed[j]+1, and a mean that would fall past the last value date is dropped. With nd=4 and
// processed=[0, 2], columns 1 and 3 are filled and column 2 stays NaN before compound_skipping
// compounds each row. The resulting frame has rows q0… and columns at the value dates.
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

// A quantile is kept only if some date gives it a non-NaN turnover. In a kept row, NaN cells
// become 0.0, and the columns are the value dates at the positions in acc.turnover_at.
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
  // An object-dtype Index keeps the row labels as strings, even when no row is kept.
  return interop::make_frame(out, pandas().attr("Index")(rows, py::arg("dtype") = "object"),
                             columns);
}

// The IC of each industry's observations pooled over the dates, the
// industries shared among the threads.
py::object industry_ic(Walk& w) {
  const int64_t n = static_cast<int64_t>(py::len(w.acc.industry_names));
  int64_t pooled = 0;
  // The total number of pooled observations, used together with the industry count to size the
  // worker pool.
  for (const auto& f : w.step->pooled_f) pooled += static_cast<int64_t>(f.size());
  std::vector<double> values;
  {
    // pooled_ics runs with the GIL released, so nothing inside it may touch Python objects.
    py::gil_scoped_release release;
    values = w.step->pooled_ics(n, kc::worker_count(n, pooled));
  }
  return series(values, pandas().attr("Index")(w.acc.industry_names));
}

py::object benchmark_series(const py::object& closes, const Arguments& a, const Dates& d) {
  if (closes.is_none()) return py::none();
  // With shift 0 the returns stay on their own dates: each one is the change from the previous
  // close on the test calendar.
  py::object frame = grid_returns(closes, py::int_(0));
  auto r = interop::as_f64_vector(frame[a.benchmark].attr("to_numpy")(py::arg("dtype") = "float64"),
                                  "benchmark returns");
  std::vector<double> growth(static_cast<size_t>(r.size));
  double g = 1.0;
  for (int64_t i = 0; i < r.size; ++i) {
    // Growth compounds over the returns, and a NaN return leaves it flat. For returns NaN, 0.1,
    // 0.1 the growth is 1.0, 1.1, 1.21.
    if (!std::isnan(r.data[i])) g *= 1.0 + r.data[i];
    growth[i] = g;
  }
  // Positions of the value dates in ori_index; get_indexer gives -1 for a date that is not found.
  std::vector<int64_t> pos = i64_values(d.ori_index.attr("get_indexer")(d.value_index));
  std::vector<double> values(pos.size(), kc::kNaN);
  // Compounded from the first value date, like the quantile returns.
  const double base = pos[0] >= 0 ? growth[pos[0]] : kc::kNaN;
  for (size_t j = 0; j < pos.size(); ++j) {
    if (pos[j] < 0 || std::isnan(r.data[pos[j]])) continue;
    // With value dates at positions 0 and 2 and the growth above, the values are 0 and 0.21. A
    // date not found, or one whose own return is NaN, stays NaN.
    values[j] = growth[pos[j]] / base - 1.0;
  }
  // The first value date is the base, so it reports 0 whatever the lookup gave.
  values[0] = 0.0;
  return series(values, d.value_index, a.benchmark);
}

// This is the sample standard deviation of the total return series, scaled by sqrt(252 / period).
// The period is `interval` for D, 5 for W and 22 for M; for W the factor is sqrt(50.4) ≈ 7.1. A
// series of at most one value gives 0.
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

// What each reason for skipping a date lacked, and what would mend it when
// it kept every date out.
struct SkipText {
  // A phrase naming what a date lacked, placed before "on N rebalancing dates".
  const char* lacking;
  // The advice appended after "; " when this reason explains the empty result.
  const char* mend;
};
// Entry r describes skip reason r, so the order must follow the numbering that w.skipped and Skip
// use.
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

}  // namespace

// The benchmark's closes on the calendar of the test, or None without a
// benchmark; a benchmark without any close in the data source is left out
// with a warning (the closes ending early is the missing-return error).
py::object benchmark_closes(const Arguments& a, const Dates& d) {
  if (a.benchmark.is_none()) return py::none();
  // The closes are loaded from loader_start, not from the first calendar date. They must reach
  // d.end_date, or check_data_end raises the missing-return error.
  py::object start = loader_start(a.start_date, d.ori_index[py::int_(0)]);
  py::object close =
      a.data_source.attr("get_close_price")(interop::list_of(a.benchmark), start, d.end_date);
  // The benchmark counts as present only if the frame exists, has its column, and that column
  // holds at least one non-NaN close.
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
  // Reindexing puts the closes on the test calendar, with NaN where the source has no row.
  return close.attr("reindex")(d.ori_index);
}

// This assembles the keyword arguments of FactorMerovin from the accumulators of the walk. acc.ic,
// acc.p_value, acc.long_short and acc.group_mean each have one entry per processed date, in the
// order of acc.processed.
py::object build_result(Walk& w, const Arguments& a, const Dates& d, const py::object& bench) {
  const Accumulators& acc = w.acc;
  const int64_t q = w.settings.quantile;
  py::list tags;
  for (int64_t k = 0; k < q; ++k) tags.append(format("q{}", k));
  // The IC series is indexed only by the value dates that were processed; skipped dates are
  // absent, not NaN.
  py::object ic_index = d.value_index.attr("take")(interop::array_of(acc.processed));

  std::vector<double> rolling(acc.ic.size());
  ka::rolling_mean(acc.ic.data(), static_cast<int64_t>(acc.ic.size()), kRollingIc, rolling.data());

  const int64_t nv = static_cast<int64_t>(py::len(d.value_index));
  std::vector<double> by_date(static_cast<size_t>(nv), kc::kNaN);
  // Value dates that were not processed keep NaN in by_date.
  for (size_t j = 0; j < acc.processed.size(); ++j) by_date[acc.processed[j]] = acc.long_short[j];
  // A period's long-short return is reported at its end.
  std::vector<double> total(py::len(d.returns_index), kc::kNaN);
  total[0] = 0.0;
  // Entry j of total is by_date[j-1], which assumes returns_index has at most one entry more than
  // value_index. For processed=[0, 1] with long-short 0.02 and -0.01, total reads 0, 0.02, -0.01.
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

  // The progress bar is set to its end before the result object is built.
  w.progress.attr("update_state")(w.progress.attr("end"));
  // FactorMerovin is called with keyword arguments only: an empty tuple, and the dict as kwargs.
  PyObject* r = PyObject_Call(global("FactorMerovin").ptr(), py::tuple().ptr(), result.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// Why no date could be analysed: the one reason that kept every date out
// and what would mend it, or how many dates each reason kept out.
py::str no_date_reason(const Walk& w) {
  // An index none of whose members is a column of the factor: no filter
  // or data source setting can mend that.
  if (!w.member_in_factor && py::len(w.members_met) > 0) {
    return format(
        "the members of universe={} are not among the factor's columns: none of its {} members "
        "on the rebalancing dates ({}) is one of the factor's {} columns ({}); give the factor "
        "values of the universe's members, or choose a universe whose members are among the "
        "columns",
        w.settings.universe, py::len(w.members_met), analysis_frames::some_labels(w.members_met),
        py::len(w.factor_ids), analysis_frames::some_labels(w.factor_ids));
  }
  // This counts the dates skipped and the distinct reasons; `only` keeps the last reason seen,
  // which is the sole one when reasons is 1.
  int64_t total = 0;
  size_t only = 0;
  size_t reasons = 0;
  for (size_t r = 0; r < kSkipReasons; ++r) {
    if (w.skipped[r] == 0) continue;
    total += w.skipped[r];
    only = r;
    ++reasons;
  }
  // No reason recorded a skip, yet no date was analysed, so only the generic text remains.
  if (reasons == 0) return py::str("every rebalancing date lacks data");
  if (reasons == 1) {
    const SkipText& t = kSkipTexts[only];
    // For example, the factor lacking values on 3 dates and nothing else gives "the factor has no
    // value on all 3 rebalancing dates; give the factor values…".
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
  // Each mend follows the parenthesised counts, separated by "; ", in the order of the reasons.
  for (py::handle mend : mends) out = format("{}; {}", out, mend);
  return out;
}

}  // namespace corvel::tellurin
