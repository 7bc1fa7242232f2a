// The IC analysis step: per-date correlations between the factor and the
// forward returns of each horizon, with p-values, and optionally their decay
// over lags and their breakdown by industry.
#include "kernels/analysis/ic.hpp"
#include "docs.hpp"
#include "kernels/analysis/forward_returns.hpp"
#include "kernels/common/unstack.hpp"
#include "sorvane.hpp"

#include <algorithm>
#include <limits>

namespace corvel::sorvane {

using namespace corvel::interop;
namespace ka = corvel::kernels::analysis;
namespace kc = corvel::kernels;

namespace {

void ic_init(py::object self, py::object rank_ic, py::object industry_classification,
             py::object max_decay) {
  py::module_ pd = pandas();
  py::object ic = industry_classification;
  // PyDict_Check also accepts dict subclasses; a string passes the type check and is then checked
  // against VALID_INDUSTRY_SOURCE.
  const bool ok_type = ic.is_none() || PyUnicode_Check(ic.ptr()) ||
                       is_instance(ic, pd.attr("Series")) || PyDict_Check(ic.ptr());
  if (!ok_type) {
    raise_value_error(
        "Unsupported industry_classification type, expect one of None/str/pd.Series/dict, got "
        "type={}",
        py::type::of(ic));
  }
  py::object valid = global("VALID_INDUSTRY_SOURCE");
  if (PyUnicode_Check(ic.ptr()) && !contains(valid, ic)) {
    raise_value_error("industry_classification: expect one of {}, got {}", valid, ic);
  }
  self.attr("rank_ic") = rank_ic;
  // The ic_func is built once here. breakdown later tests whether it is still this module's own
  // partial, to decide between the native kernel and Python calls.
  self.attr("ic_func") = global("_get_ic_func")(rank_ic);
  self.attr("industry") = ic;
  self.attr("max_decay") = max_decay;
}

// ---------------------------------------------------------------------------
// per-date IC

py::array calc_ic(py::object self, py::object factor, py::object ret_table, py::object ret_fields) {
  // Only an exact dict is accepted; a dict subclass is rejected.
  if (!PyDict_CheckExact(ret_table.ptr())) {
    raise_type_error(format("Argument 'ret_table' has incorrect type (expected dict, got {})",
                            py::type::of(ret_table).attr("__name__")));
  }
  const bool rank = truthy(self.attr("rank_ic"));
  FloatMatrix f = float_matrix(factor, false, "factor");
  py::list fields = as_list(ret_fields);
  const int64_t nf = static_cast<int64_t>(fields.size());
  std::vector<FloatMatrix> rets;
  for (py::handle field : fields) {
    py::object arr = ret_table[field];
    FloatMatrix r = float_matrix(arr, false, "returns");
    // Only the column count is checked against the factor.
    if (r.ncols != f.ncols) {
      raise_value_error("{}: the returns have {} columns, the factor {}", field, r.ncols, f.ncols);
    }
    rets.push_back(std::move(r));
  }
  // The result has shape dates x fields x 2. Slot 0 holds the correlation and slot 1 the p-value,
  // which is how ic_analysis splits it.
  py::array_t<double> result(
      {static_cast<py::ssize_t>(f.nrows), static_cast<py::ssize_t>(nf), py::ssize_t{2}});
  double* out = result.mutable_data();
  // Zero-filled first, so any cell the kernel does not write reads 0.
  std::fill(out, out + f.nrows * nf * 2, 0.0);
  auto fv = f.view<double>();
  std::vector<kc::View2D<double>> rv;
  for (auto& r : rets) rv.push_back(r.view<double>());
  {
    py::gil_scoped_release release;
    ka::ic_by_date(fv, rv, rank, out);
  }
  return result;
}

// ---------------------------------------------------------------------------
// the stacked frame: dates x instruments matrices of its columns

// The position of a level of a MultiIndex.
int64_t level_position(const py::object& mindex, const char* name) {
  // This is list.index on the level names, so a missing level name raises a Python ValueError.
  return as_index(mindex.attr("names").attr("index")(name), "level");
}

// The rows of a stacked frame on its dates x instruments grid (row-major):
// the dates in ascending order, the instruments in level order, placed by
// the index's codes (kernels/common/unstack.hpp).
struct Stacked {
  py::object dates;     // sorted distinct dates
  py::object id_level;  // the instruments, in position order
  int64_t nd = 0, ni = 0;
  // Each of date_codes and id_codes holds one entry per frame row. date_order maps sorted rank to
  // level position.
  Vector<int64_t> date_codes, id_codes, date_order;  // per row; the dates' sort order
  kc::Unstack grid;

  // The returned struct only borrows the code arrays, so it is valid only while this Stacked
  // lives.
  kc::CodedRows<int64_t> rows() const {
    kc::CodedRows<int64_t> r;
    r.row = date_codes.data;
    r.col = id_codes.data;
    r.n = date_codes.size;
    return r;
  }

  // The frame's columns, each as a dense nd x ni matrix (NaN where no row
  // gives a cell; of two rows on one cell the later counts).
  std::vector<std::vector<double>> dense(const py::object& frame,
                                         const std::vector<py::object>& columns) const {
    // Each column is converted to float64 and must have one value per frame row. It is then
    // scattered in one pass onto its own nd x ni buffer.
    std::vector<std::vector<double>> out(columns.size());
    std::vector<F64Vector> values;
    std::vector<kc::CodedRows<int64_t>> chunk{rows()};
    std::vector<double*> outs;
    for (size_t c = 0; c < columns.size(); ++c) {
      values.push_back(as_f64_vector(
          frame[columns[c]].attr("to_numpy")(py::arg("dtype") = numpy().attr("float64")),
          "values"));
      if (values.back().size != chunk[0].n) {
        raise_value_error("{}: {} values for {} rows", columns[c], values.back().size, chunk[0].n);
      }
      chunk[0].values.push_back(values.back().data);
      out[c].resize(static_cast<size_t>(nd * ni));
      outs.push_back(out[c].data());
    }
    // The GIL is dropped only after all Python conversions; the values vector keeps the column
    // buffers alive during the scatter.
    py::gil_scoped_release release;
    grid.scatter(chunk, outs, kc::kNaN, 1, kc::Repeats::kLastWins);
    return out;
  }
};

Stacked stacked_layout(const py::object& frame) {
  // only the dates that occur count (lags step over the frame's own dates)
  py::object index = frame.attr("index").attr("remove_unused_levels")();
  const int64_t dpos = level_position(index, "datetime");
  const int64_t ipos = level_position(index, "order_book_id");
  py::object date_level = index.attr("levels")[py::int_(dpos)];
  Stacked s;
  // The stable argsort of the date level orders the grid's rows. A level [d3, d1, d2] gives the
  // order [1, 2, 0] and the dates [d1, d2, d3].
  s.date_order = as_i64_vector(date_level.attr("argsort")(py::arg("kind") = "stable"), "order");
  s.date_codes = as_i64_vector(index.attr("codes")[py::int_(dpos)], "level codes");
  s.id_codes = as_i64_vector(index.attr("codes")[py::int_(ipos)], "level codes");
  s.dates = date_level.attr("take")(s.date_order.owner);
  s.id_level = index.attr("levels")[py::int_(ipos)];
  // every value of the levels in use is a position; a row with a missing
  // label (code -1) gives no cell
  s.grid.rows = kc::UnstackAxis::range(0, s.date_order.size - 1);
  s.grid.rows.order = s.date_order.data;
  s.grid.cols = kc::UnstackAxis::range(0, static_cast<int64_t>(py::len(s.id_level)) - 1);
  for (kc::UnstackAxis* axis : {&s.grid.rows, &s.grid.cols}) {
    axis->skip_missing = true;
    axis->keep_unused = true;
  }
  s.grid.row_major = true;
  // Code arrays of unequal length, or a failed plan, are both reported as inconsistent codes.
  if (s.date_codes.size != s.id_codes.size ||
      !s.grid.plan(std::vector<kc::CodedRows<int64_t>>{s.rows()}, 1)) {
    raise_value_error("the index of the factor data has inconsistent level codes");
  }
  s.nd = s.grid.nrows();
  s.ni = s.grid.ncols();
  return s;
}

// ---------------------------------------------------------------------------
// the correlation of the breakdowns

// out[s * nf + f] (and has[s]) for every set of a breakdown and every field:
// the module's own correlation (ic_func of _get_ic_func) runs natively
// (kernels/analysis/ic.hpp); any other ic_func is called as
// ic_func(returns, factor) on each set's arrays, its first item the
// correlation.
template <typename Sets>
void breakdown(const py::object& ic_func, const Sets& sets, const double* F,
               const std::vector<const double*>& R, double* out, uint8_t* has) {
  bool rank = false;
  // With the module's own correlation, every set is computed natively without the GIL, and Python
  // is never called.
  if (is_own_ic_func(ic_func, rank)) {
    py::gil_scoped_release release;
    ka::breakdown_ics(sets, F, R, rank, out, has);
    return;
  }
  const int64_t nf = static_cast<int64_t>(R.size());
  std::vector<int64_t> obs;
  // Otherwise each set's factor and return values are copied into fresh numpy arrays, and
  // ic_func(returns, factor) is called per field; its first item is taken as a float.
  for (int64_t s = 0; s < sets.count(); ++s) {
    const ka::ObservationSet set = sets.get(s, obs);
    has[s] = set.n > 0 ? 1 : 0;
    // Empty sets are skipped, leaving their out cells as they were, unless the set type asks for
    // empty sets to be reported. In that case ic_func receives empty arrays.
    if (set.n == 0 && !Sets::kReportEmpty) continue;
    const auto n = static_cast<py::ssize_t>(set.n);
    auto fa = new_vector<double>(n);
    for (py::ssize_t a = 0; a < n; ++a) fa.mutable_data()[a] = F[set.f_base + set.at[a]];
    for (int64_t f = 0; f < nf; ++f) {
      auto xa = new_vector<double>(n);
      for (py::ssize_t a = 0; a < n; ++a) xa.mutable_data()[a] = R[f][set.r_base + set.at[a]];
      // Flat layout: with nf = 2, set 3 and field 1 go to out[7].
      out[s * nf + f] = py::float_(ic_func(xa, fa)[py::int_(0)]).cast<double>();
    }
  }
}

// ---------------------------------------------------------------------------
// IC decay

// The frame of the correlations by (date, lag) for lags 1 .. max_decay - 1:
// one row per (date, lag) whose date has observations, indexed by
// ("datetime", "decay"), with the return fields as columns.
py::object decay_frame(const py::object& factor_data, const py::list& fields,
                       const py::object& ic_func, int64_t max_decay) {
  Stacked s = stacked_layout(factor_data);
  std::vector<py::object> columns{py::str("factor")};
  for (py::handle f : fields) columns.push_back(py::reinterpret_borrow<py::object>(f));
  // Column 0 is the factor and the rest follow fields, so R[f] lines up with fields[f].
  std::vector<std::vector<double>> dense = s.dense(factor_data, columns);
  std::vector<const double*> R;
  for (size_t c = 1; c < dense.size(); ++c) R.push_back(dense[c].data());
  const int64_t nf = static_cast<int64_t>(R.size());
  ka::LaggedSets sets;
  sets.F = dense[0].data();
  sets.R = &R;
  sets.nd = s.nd;
  sets.ni = s.ni;
  // Lags run from 1 to max_decay - 1, clamped at zero: max_decay 5 gives lags 1 to 4.
  sets.nlags = std::max<int64_t>(max_decay - 1, 0);
  std::vector<double> values(static_cast<size_t>(sets.count() * nf));
  std::vector<uint8_t> has(static_cast<size_t>(sets.count()));
  breakdown(ic_func, sets, sets.F, R, values.data(), has.data());
  // rows (date, lag) of the dates that have observations
  std::vector<int64_t> date_rows, lags;
  std::vector<double> kept;
  // Sets are numbered lag-major, k = (lag - 1) * nd + date row. With nd = 10, k = 23 is date row 3
  // at lag 3. Sets without observations are dropped.
  for (int64_t k = 0; k < sets.count(); ++k) {
    if (!has[k]) continue;
    date_rows.push_back(k % s.nd);
    lags.push_back(k / s.nd + 1);
    kept.insert(kept.end(), values.begin() + k * nf, values.begin() + (k + 1) * nf);
  }
  const auto nrows = static_cast<py::ssize_t>(date_rows.size());
  auto arr = new_matrix<double>(nrows, static_cast<int64_t>(nf));
  std::copy(kept.begin(), kept.end(), arr.mutable_data());
  py::array_t<int64_t> dpos = array_of(date_rows);
  py::array_t<int64_t> lagv = array_of(lags);
  py::list arrays;
  // The date positions are grid rows, which index the sorted dates, so take turns them back into
  // date labels.
  arrays.append(s.dates.attr("take")(dpos));
  arrays.append(lagv);
  py::list names;
  names.append("datetime");
  names.append("decay");
  py::object index =
      pandas().attr("MultiIndex").attr("from_arrays")(arrays, py::arg("names") = names);
  return make_frame(arr, index, fields);
}

py::object calc_ic_decay(py::object self, py::object factor_data, py::object ic) {
  py::object max_decay = self.attr("max_decay");
  // A falsy max_decay, such as None or 0, means no decay table.
  if (!truthy(max_decay)) return py::none();
  const int64_t n = as_index(max_decay, "max_decay");
  py::object ic_func = self.attr("ic_func");
  py::list fields = global("_get_return_fields")(factor_data.attr("columns"));
  // The per-date IC becomes lag 0 by appending a "decay" level of 0. It is then concatenated with
  // lags of 1 and up and sorted, so each date's lags sit together.
  py::object lag0 = ic.attr("copy")();
  lag0[py::str("decay")] = 0;
  lag0 = lag0.attr("set_index")("decay", py::arg("append") = true);
  py::list parts;
  parts.append(lag0);
  // With max_decay 1, only the lag-0 rows are returned.
  if (n > 1) parts.append(decay_frame(factor_data, fields, ic_func, n));
  return pandas().attr("concat")(parts).attr("sort_index")();
}

// ---------------------------------------------------------------------------
// industry breakdown

py::object get_industry_data(py::object self, py::object factor_data, py::object market) {
  py::object industry = self.attr("industry");
  py::module_ pd = pandas();
  py::object index = factor_data.attr("index");
  if (PyUnicode_Check(industry.ptr())) {
    // A string names a source, loaded for the frame's distinct instruments and dates.
    return global("_load_industry_data")(
        py::arg("order_book_ids") =
            index.attr("get_level_values")("order_book_id").attr("unique")(),
        py::arg("dates") = index.attr("get_level_values")("datetime").attr("unique")(),
        py::arg("source") = industry, py::arg("market") = market);
  }
  py::object series;
  if (PyDict_Check(industry.ptr())) {
    series = pd.attr("Series")(industry);
  } else if (is_instance(industry, pd.attr("Series"))) {
    series = industry.attr("copy")();
  } else {
    raise(PyExc_RuntimeError, format("Invalid industry type, expect str/dict/pd.Series, go {} ",
                                     py::type::of(industry)));
  }
  // one lookup per distinct instrument, spread to the rows by their codes
  const int64_t pos = level_position(index, "order_book_id");
  py::object ids = index.attr("levels")[py::int_(pos)];
  // One lookup per instrument in the level: instruments absent from the series become "Unknown".
  py::object per_id = series.attr("reindex")(ids).attr("fillna")("Unknown").attr("to_numpy")();
  // a missing id (code -1) reads the extra "Unknown" at the end
  py::list extra;
  extra.append("Unknown");
  // numpy take treats index -1 as the last element, so a row whose instrument code is -1 reads
  // this appended "Unknown".
  per_id =
      numpy().attr("append")(per_id, numpy().attr("array")(extra, py::arg("dtype") = "object"));
  py::object values = per_id.attr("take")(index.attr("codes")[py::int_(pos)]);
  // The result has one label per factor_data row, on the same index.
  return pd.attr("Series")(values, py::arg("index") = index);
}

// Industry codes (sorted names) for every row of the stacked frame.
struct RowGroups {
  std::vector<int64_t> code;
  py::object names;  // sorted industry names
  py::object name;   // the series' name
};

RowGroups row_groups(const py::object& factor_data, const py::object& industry_data) {
  py::module_ pd = pandas();
  py::module_ np = numpy();
  py::object index = factor_data.attr("index");
  py::object aligned;
  if (truthy(industry_data.attr("index").attr("equals")(index))) {
    aligned = industry_data.attr("to_numpy")();
  } else {
    py::object idx = industry_data.attr("index");
    // An index with exactly the levels datetime and order_book_id is matched cell by cell. Any
    // other index falls through to a plain reindex.
    const bool two_levels = is_instance(idx, pd.attr("MultiIndex")) &&
                            py::len(idx.attr("names")) == 2 &&
                            contains(idx.attr("names"), py::str("datetime")) &&
                            contains(idx.attr("names"), py::str("order_book_id"));
    if (two_levels) {
      // match by (date, instrument): the industry rows' codes on the factor
      // rows' grid, read back at each factor row
      Stacked s = stacked_layout(factor_data);
      // factorize with sort gives codes into the sorted distinct names; a missing label gets -1.
      py::tuple ind = pd.attr("factorize")(industry_data, py::arg("sort") = true);
      const Vector<int64_t> ind_codes = as_i64_vector(ind[0], "industry codes");
      // get_indexer gives -1 for a date or instrument that the factor frame lacks; skip_missing
      // then drops that industry row.
      const Vector<int64_t> dpos = as_i64_vector(
          pd.attr("Index")(s.dates).attr("get_indexer")(idx.attr("get_level_values")("datetime")),
          "date positions");
      const Vector<int64_t> ipos =
          as_i64_vector(pd.attr("Index")(s.id_level)
                            .attr("get_indexer")(idx.attr("get_level_values")("order_book_id")),
                        "instrument positions");
      if (dpos.size != ind_codes.size || ipos.size != ind_codes.size) {
        raise_value_error("industry data: {} labels for {} dates and {} instruments",
                          ind_codes.size, dpos.size, ipos.size);
      }
      kc::Unstack on_grid;
      // This grid has the same nd x ni shape as s.grid. Its rows are already sorted-date
      // positions, so no order is set.
      on_grid.rows = kc::UnstackAxis::range(0, s.nd - 1);
      on_grid.cols = kc::UnstackAxis::range(0, s.ni - 1);
      for (kc::UnstackAxis* axis : {&on_grid.rows, &on_grid.cols}) {
        axis->skip_missing = true;
        axis->keep_unused = true;
      }
      on_grid.row_major = true;
      std::vector<kc::CodedRows<int64_t, int64_t>> chunk(1);
      chunk[0].row = dpos.data;
      chunk[0].col = ipos.data;
      chunk[0].n = ind_codes.size;
      chunk[0].values.push_back(ind_codes.data);
      RowGroups g;
      g.code.resize(static_cast<size_t>(s.date_codes.size));
      if (!on_grid.plan(chunk, 1)) {
        raise_value_error("industry data: an index label outside the factor data's axes");
      }
      {
        py::gil_scoped_release release;
        std::vector<int64_t> dense(static_cast<size_t>(s.nd * s.ni));
        std::vector<int64_t*> outs{dense.data()};
        // Industry codes land on the grid, with -1 where no industry row falls and the later row
        // winning on a repeated cell.
        on_grid.scatter(chunk, outs, int64_t{-1}, 1, kc::Repeats::kLastWins);
        // Each factor row reads back its own cell through s.grid's codes, so a factor row with no
        // matching industry gets -1.
        s.grid.take(s.date_codes.data, s.id_codes.data, static_cast<int64_t>(g.code.size()),
                    dense.data(), int64_t{-1}, g.code.data());
      }
      g.names = ind[1];
      g.name = industry_data.attr("name");
      return g;
    }
    // The fallback aligns by the whole index, leaving NaN where the factor has no row; factorize
    // then codes that NaN as -1.
    aligned = industry_data.attr("reindex")(index).attr("to_numpy")();
  }
  py::tuple ind = pd.attr("factorize")(aligned, py::arg("sort") = true);
  RowGroups g;
  g.code = i64_values(ind[0], "industry codes");
  g.names = ind[1];
  g.name = industry_data.attr("name");
  return g;
}

py::object calc_ic_industry_distribute(py::object self, py::object factor_data, py::object market) {
  if (self.attr("industry").is_none()) return py::none();
  // Called through self, so a subclass's _get_industry_data is used.
  py::object industry_data = self.attr("_get_industry_data")(factor_data, market);
  py::object ic_func = self.attr("ic_func");
  py::list fields = global("_get_return_fields")(factor_data.attr("columns"));
  RowGroups g = row_groups(factor_data, industry_data);
  const int64_t ng = static_cast<int64_t>(py::len(g.names));
  const int64_t nf = static_cast<int64_t>(fields.size());
  // Every column must have one value per factor_data row, the same count as the industry codes.
  const int64_t nobs = static_cast<int64_t>(g.code.size());
  auto column = [&](const py::handle& name) {
    F64Vector values = as_f64_vector(
        factor_data[name].attr("to_numpy")(py::arg("dtype") = numpy().attr("float64")), "values");
    if (values.size != nobs) {
      raise_value_error("{}: {} values for {} rows", name, values.size, nobs);
    }
    return values;
  };
  F64Vector f = column(py::str("factor"));
  std::vector<F64Vector> rets;
  std::vector<const double*> R;
  for (int64_t c = 0; c < nf; ++c) {
    rets.push_back(column(fields[c]));
    R.push_back(rets.back().data);
  }
  // There is one observation set per industry code, giving an ng x nf output indexed by the sorted
  // industry names.
  ka::GroupSets sets(g.code.data(), nobs, ng, nf);
  auto out = new_matrix<double>(ng, static_cast<int64_t>(nf));
  std::vector<uint8_t> has(static_cast<size_t>(ng));
  breakdown(ic_func, sets, f.data, R, out.mutable_data(), has.data());
  py::object index = pandas().attr("Index")(g.names, py::arg("name") = g.name);
  return make_frame(out, index, fields);
}

// ---------------------------------------------------------------------------
// analysis

py::object ic_analysis(py::object self, py::object factor_data, py::object returns,
                       py::object periods, py::object ascending, py::object market) {
  std::vector<int64_t> ps = checked_periods(periods);
  py::module_ pd = pandas();
  py::module_ np = numpy();
  factor_data = numeric_frame(factor_data, "factor_data");

  FloatMatrix ret = frame_floats(returns, false, "returns");
  const int64_t n = ret.nrows, m = ret.ncols;
  std::vector<double> growth(static_cast<size_t>(n * m));
  // With the closes behind the returns, forward returns are price ratios.
  py::object closes = daily_closes(returns);
  FloatMatrix prices;
  bool use_prices = false;
  if (!closes.is_none()) {
    prices = frame_floats(closes, false, "closes");
    auto pv = prices.view<double>();
    auto rv = ret.view<double>();
    py::gil_scoped_release release;
    use_prices = ka::prices_match_returns(pv, rv);
  }
  {
    auto rv = ret.view<double>();
    py::gil_scoped_release release;
    ka::growth_index(rv, growth.data());
  }
  py::object returns_index = returns.attr("index");
  // The kept dates are those shared by the factor and the returns, in the factor's order. rows
  // holds their positions in the returns.
  py::object index_ =
      factor_data.attr("index").attr("intersection")(returns_index, py::arg("sort") = false);
  index_ = index_.attr("rename")("datetime");
  const std::vector<int64_t> rows = i64_values(returns_index.attr("get_indexer")(index_), "rows");
  const int64_t nd = static_cast<int64_t>(rows.size());

  py::dict ret_table;
  for (size_t k = 0; k < ps.size(); ++k) {
    // The original period object is used for the field name, so its key matches the period at
    // ps[k].
    py::object p = PyList_Check(periods.ptr()) || PyTuple_Check(periods.ptr())
                       ? py::object(periods[py::int_(k)])
                       : periods;
    py::str key = period_field(p);
    auto arr = new_matrix<double>(nd, m);
    double* dst = arr.mutable_data();
    const auto pv = use_prices ? prices.view<double>() : kc::View2D<double>{};
    {
      py::gil_scoped_release release;
      if (use_prices) {
        // Fills an nd x m matrix of horizon-ps[k] forward returns, one row per kept date taken
        // from rows.
        ka::forward_price_returns(growth.data(), pv, n, m, rows.data(), nd, ps[k], dst);
      } else {
        ka::forward_returns(growth.data(), n, m, rows.data(), nd, ps[k], dst);
      }
    }
    ret_table[key] = arr;
  }
  // The growth buffer holds n x m doubles and is not needed past this point, so it is released.
  growth.clear();
  growth.shrink_to_fit();

  py::object columns = returns.attr("columns");
  // Reindexing puts the factor on the same dates x instruments grid as the forward returns, with
  // NaN where it lacks a value.
  py::object factor =
      factor_data.attr("reindex")(py::arg("index") = index_, py::arg("columns") = columns);
  py::array fvalues = frame_values(factor, "factor values", Layout::kContiguous).owner;
  // The sign is flipped only for rank IC with ascending; Pearson IC keeps the factor's sign.
  if (truthy(self.attr("rank_ic")) && truthy(ascending)) {
    fvalues = np.attr("negative")(fvalues);
  }
  // The list holds the dict's keys in insertion order, which is the period order.
  py::list ret_fields = as_list(ret_table);
  py::array result = self.attr("_calc_ic")(fvalues, ret_table, ret_fields);
  // These are result[:, :, 0] and result[:, :, 1], the correlation and p-value planes.
  py::tuple s0 = py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                py::slice(py::none(), py::none(), py::none()), 0);
  py::tuple s1 = py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                py::slice(py::none(), py::none(), py::none()), 1);
  py::object ic = make_frame(result[s0], index_, ret_fields);
  py::object ic_p_value = make_frame(result[s1], index_, ret_fields);

  py::object ic_decay = py::none(), ic_industry = py::none();
  // The stacked frame is built only when decay or the industry breakdown is requested.
  if (!(self.attr("max_decay").is_none() && self.attr("industry").is_none())) {
    py::dict data;
    // A C-order ravel lists date-major, which matches from_product's order of dates outer and
    // instruments inner. Row i * m + j is date i, instrument j.
    data["factor"] = np.attr("ravel")(fvalues, py::arg("order") = "C");
    for (auto item : ret_table) {
      data[item.first] = np.attr("ravel")(item.second, py::arg("order") = "C");
    }
    py::list levels;
    levels.append(index_);
    levels.append(columns);
    py::list names;
    names.append("datetime");
    names.append("order_book_id");
    py::object product =
        pd.attr("MultiIndex").attr("from_product")(levels, py::arg("names") = names);
    py::object df = pd.attr("DataFrame")(data, py::arg("index") = product);
    ic_decay = self.attr("_calc_ic_decay")(df, ic);
    ic_industry = self.attr("_calc_ic_industry_distribute")(df, market);
    if (!ic_industry.is_none()) {
      // a plain instance attribute: a frame's own attribute setter would
      // warn about creating a column
      py::object setattr = builtin_object().attr("__setattr__");
      setattr(ic_industry, "industry", self.attr("industry"));
    }
  }
  return global("ICMerovin")(
      py::arg("ic") = ic, py::arg("ic_p_value") = ic_p_value, py::arg("ic_decay") = ic_decay,
      py::arg("ic_industry_distribute") = ic_industry, py::arg("name") = self.attr("step_name"));
}

}  // namespace

void define_ic(py::module_& m) {
  // The defaults are rank IC on, with no industry breakdown and no decay.
  ClassBuilder(m, "ICAnalysis", m.attr("FactorAnalyser"))
      .def("__init__", &ic_init, py::arg("self"), py::arg("rank_ic") = true,
           py::arg("industry_classification") = py::none(), py::arg("max_decay") = py::none(),
           docs::kICAnalysisInit)
      .def("analysis", &ic_analysis, py::arg("self"), py::arg("factor_data"), py::arg("returns"),
           py::arg("periods"), py::arg("ascending") = true, py::arg("market") = "cn",
           docs::kICAnalysisAnalysis)
      .def("_calc_ic", &calc_ic, py::arg("self"), py::arg("factor"), py::arg("ret_table"),
           py::arg("ret_fields"))
      .def("_calc_ic_decay", &calc_ic_decay, py::arg("self"), py::arg("factor_data"), py::arg("ic"))
      .def("_calc_ic_industry_distribute", &calc_ic_industry_distribute, py::arg("self"),
           py::arg("factor_data"), py::arg("market"))
      .def("_get_industry_data", &get_industry_data, py::arg("self"), py::arg("factor_data"),
           py::arg("market"))
      .finish();
}

}  // namespace corvel::sorvane
