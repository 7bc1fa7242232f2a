// The IC analysis step: per-date correlations between the factor and the
// forward returns of each horizon, with p-values, and optionally their decay
// over lags and their breakdown by industry.
#include "kernels/analysis/ic.hpp"
#include "docs.hpp"
#include "kernels/analysis/forward_returns.hpp"
#include "kernels/cross_section/rows.hpp"
#include "sorvane.hpp"

#include <algorithm>
#include <limits>

namespace corvel::sorvane {

using namespace corvel::interop;
namespace ka = corvel::kernels::analysis;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void ic_init(py::object self, py::object rank_ic, py::object industry_classification,
             py::object max_decay) {
  py::module_ pd = pandas();
  py::object ic = industry_classification;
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
  self.attr("ic_func") = global("_get_ic_func")(rank_ic);
  self.attr("industry") = ic;
  self.attr("max_decay") = max_decay;
}

// ---------------------------------------------------------------------------
// per-date IC

py::array calc_ic(py::object self, py::object factor, py::object ret_table, py::object ret_fields) {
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
    if (r.ncols != f.ncols) {
      raise_value_error("{}: the returns have {} columns, the factor {}", field, r.ncols, f.ncols);
    }
    rets.push_back(std::move(r));
  }
  py::array_t<double> result(
      {static_cast<py::ssize_t>(f.nrows), static_cast<py::ssize_t>(nf), py::ssize_t{2}});
  double* out = result.mutable_data();
  std::fill(out, out + f.nrows * nf * 2, 0.0);
  auto fv = f.view<double>();
  std::vector<ka::Strided<double>> rv;
  for (auto& r : rets) rv.push_back(r.view<double>());
  {
    py::gil_scoped_release release;
    const int64_t block = 16;
    const int64_t nblocks = (f.nrows + block - 1) / block;
    const int64_t nthreads =
        corvel::kernels::worker_count(nblocks, f.nrows * f.ncols * std::max<int64_t>(nf, 1));
    corvel::kernels::parallel_blocks(
        nblocks, nthreads, []() { return ka::CorrScratch(); },
        [&](int64_t b, ka::CorrScratch& s) {
          for (int64_t i = 0; i < nf; ++i) {
            const auto& r = rv[i];
            const int64_t rows = std::min(f.nrows, r.nrows);
            const int64_t j1 = std::min(rows, (b + 1) * block);
            for (int64_t j = b * block; j < j1; ++j) {
              ka::Corr c = ka::row_corr(fv.data + j * fv.rs, fv.cs, r.data + j * r.rs, r.cs,
                                        fv.ncols, rank, s);
              out[(j * nf + i) * 2] = c.r;
              out[(j * nf + i) * 2 + 1] = c.p;
            }
          }
        });
  }
  return result;
}

// ---------------------------------------------------------------------------
// the stacked frame: dates x instruments matrices of its columns

struct Stacked {
  py::object dates;  // sorted distinct dates
  int64_t nd = 0, ni = 0;
  std::vector<int64_t> date_code, id_code;  // per row
  py::object id_level;                      // the instruments, in code order
};

// The codes of one level of a MultiIndex, renumbered so that code order is
// the order of the level's distinct values; `values` gets those values.
std::vector<int64_t> level_codes(const py::object& mindex, const char* name, bool sort,
                                 py::object& values) {
  py::object names = mindex.attr("names");
  const int64_t pos = as_index(names.attr("index")(name), "level");
  py::object levels = mindex.attr("levels")[py::int_(pos)];
  auto codes = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(
      mindex.attr("codes")[py::int_(pos)]);
  const int64_t nlev = static_cast<int64_t>(py::len(levels));
  std::vector<int64_t> remap(static_cast<size_t>(nlev));
  if (sort) {
    auto order = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(
        levels.attr("argsort")(py::arg("kind") = "stable"));
    for (int64_t k = 0; k < nlev; ++k) remap[order.data()[k]] = k;
    values = levels.attr("take")(order);
  } else {
    for (int64_t k = 0; k < nlev; ++k) remap[k] = k;
    values = levels;
  }
  std::vector<int64_t> out(static_cast<size_t>(codes.size()));
  for (size_t r = 0; r < out.size(); ++r) {
    const int64_t c = codes.data()[r];
    out[r] = (c >= 0 && c < nlev) ? remap[c] : -1;
  }
  return out;
}

Stacked stacked_layout(const py::object& frame) {
  // only the dates that occur count (lags step over the frame's own dates)
  py::object index = frame.attr("index").attr("remove_unused_levels")();
  Stacked s;
  s.date_code = level_codes(index, "datetime", true, s.dates);
  s.id_code = level_codes(index, "order_book_id", false, s.id_level);
  s.nd = static_cast<int64_t>(py::len(s.dates));
  s.ni = static_cast<int64_t>(py::len(s.id_level));
  return s;
}

std::vector<double> dense_column(const py::object& frame, const py::handle& column,
                                 const Stacked& s) {
  auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
      frame[column].attr("to_numpy")(py::arg("dtype") = numpy().attr("float64")));
  std::vector<double> out(static_cast<size_t>(s.nd * s.ni), kNaN);
  const double* v = values.data();
  const int64_t nrows = static_cast<int64_t>(s.date_code.size());
  for (int64_t r = 0; r < nrows; ++r) {
    const int64_t dc = s.date_code[r], ic = s.id_code[r];
    if (dc < 0 || ic < 0) continue;
    out[dc * s.ni + ic] = v[r];
  }
  return out;
}

// ---------------------------------------------------------------------------
// IC decay

// The frame of the correlations by (date, lag): one row per kept (date
// position, lag) pair, `kept` holding the row's nf values after each other,
// indexed by ("datetime", "decay") and with the return fields as columns.
py::object decay_frame(const Stacked& s, const py::list& fields,
                       const std::vector<int64_t>& date_rows, const std::vector<int64_t>& lags,
                       const std::vector<double>& kept) {
  const auto nrows = static_cast<py::ssize_t>(date_rows.size());
  const auto nf = static_cast<py::ssize_t>(py::len(fields));
  py::array_t<double> arr({nrows, nf});
  std::copy(kept.begin(), kept.end(), arr.mutable_data());
  py::array_t<int64_t> dpos(nrows);
  std::copy(date_rows.begin(), date_rows.end(), dpos.mutable_data());
  py::array_t<int64_t> lagv(nrows);
  std::copy(lags.begin(), lags.end(), lagv.mutable_data());
  py::list arrays;
  arrays.append(s.dates.attr("take")(dpos));
  arrays.append(lagv);
  py::list names;
  names.append("datetime");
  names.append("decay");
  py::object index =
      pandas().attr("MultiIndex").attr("from_arrays")(arrays, py::arg("names") = names);
  return new_frame(arr, index, fields);
}

py::object decay_frame_native(const py::object& factor_data, const py::list& fields, bool rank,
                              int64_t max_decay) {
  Stacked s = stacked_layout(factor_data);
  std::vector<double> F = dense_column(factor_data, py::str("factor"), s);
  std::vector<std::vector<double>> R;
  for (py::handle f : fields) R.push_back(dense_column(factor_data, f, s));
  std::vector<const double*> rp;
  for (auto& r : R) rp.push_back(r.data());
  const int64_t nf = static_cast<int64_t>(fields.size());
  const int64_t nlags = std::max<int64_t>(max_decay - 1, 0);
  std::vector<double> values(static_cast<size_t>(nlags * s.nd * nf));
  std::vector<uint8_t> has(static_cast<size_t>(nlags * s.nd));
  {
    py::gil_scoped_release release;
    // tasks: blocks of dates of one lag
    const int64_t block = 16;
    const int64_t per_lag = (s.nd + block - 1) / block;
    const int64_t ntasks = nlags * per_lag;
    const int64_t nthreads =
        corvel::kernels::worker_count(ntasks, nlags * s.nd * s.ni * std::max<int64_t>(nf, 1));
    struct Scratch {
      ka::CorrScratch corr;
      std::vector<int64_t> obs;
    };
    corvel::kernels::parallel_blocks(
        ntasks, nthreads, []() { return Scratch(); },
        [&](int64_t task, Scratch& sc) {
          const int64_t b = task / per_lag;
          const int64_t t0 = (task % per_lag) * block;
          const int64_t t1 = std::min(s.nd, t0 + block);
          for (int64_t t = t0; t < t1; ++t) {
            const bool any =
                ka::lagged_ic_date(F.data(), rp, s.nd, s.ni, t, b + 1, rank,
                                   values.data() + (b * s.nd + t) * nf, sc.corr, sc.obs);
            has[b * s.nd + t] = any ? 1 : 0;
          }
        });
  }
  // rows (date, lag) of the dates that have observations
  std::vector<int64_t> date_rows, lags;
  std::vector<double> kept;
  for (int64_t b = 0; b < nlags; ++b) {
    for (int64_t t = 0; t < s.nd; ++t) {
      if (!has[b * s.nd + t]) continue;
      date_rows.push_back(t);
      lags.push_back(b + 1);
      const double* v = values.data() + (b * s.nd + t) * nf;
      kept.insert(kept.end(), v, v + nf);
    }
  }
  return decay_frame(s, fields, date_rows, lags, kept);
}

// The same, calling a correlation function of the caller's per date.
py::object decay_frame_python(const py::object& factor_data, const py::list& fields,
                              const py::object& ic_func, int64_t max_decay) {
  Stacked s = stacked_layout(factor_data);
  std::vector<double> F = dense_column(factor_data, py::str("factor"), s);
  std::vector<std::vector<double>> R;
  for (py::handle f : fields) R.push_back(dense_column(factor_data, f, s));
  const int64_t nf = static_cast<int64_t>(fields.size());
  std::vector<int64_t> date_rows, lags;
  std::vector<double> kept;
  std::vector<int64_t> obs;
  for (int64_t lag = 1; lag < max_decay; ++lag) {
    for (int64_t t = 0; t + lag < s.nd; ++t) {
      obs.clear();
      for (int64_t j = 0; j < s.ni; ++j) {
        bool ok = !std::isnan(F[t * s.ni + j]);
        for (int64_t f = 0; f < nf && ok; ++f) ok = !std::isnan(R[f][(t + lag) * s.ni + j]);
        if (ok) obs.push_back(j);
      }
      if (obs.empty()) continue;
      const auto n = static_cast<py::ssize_t>(obs.size());
      py::array_t<double> fa(n);
      for (py::ssize_t a = 0; a < n; ++a) fa.mutable_data()[a] = F[t * s.ni + obs[a]];
      date_rows.push_back(t);
      lags.push_back(lag);
      for (int64_t f = 0; f < nf; ++f) {
        py::array_t<double> xa(n);
        for (py::ssize_t a = 0; a < n; ++a) xa.mutable_data()[a] = R[f][(t + lag) * s.ni + obs[a]];
        py::object res = ic_func(xa, fa);
        kept.push_back(py::float_(res[py::int_(0)]).cast<double>());
      }
    }
  }
  return decay_frame(s, fields, date_rows, lags, kept);
}

py::object calc_ic_decay(py::object self, py::object factor_data, py::object ic) {
  py::object max_decay = self.attr("max_decay");
  if (!truthy(max_decay)) return py::none();
  const int64_t n = as_index(max_decay, "max_decay");
  py::object ic_func = self.attr("ic_func");
  py::list fields = global("_get_return_fields")(factor_data.attr("columns"));
  py::object lag0 = ic.attr("copy")();
  lag0[py::str("decay")] = 0;
  lag0 = lag0.attr("set_index")("decay", py::arg("append") = true);
  py::list parts;
  parts.append(lag0);
  if (n > 1) {
    bool rank = false;
    if (is_own_ic_func(ic_func, rank)) {
      parts.append(decay_frame_native(factor_data, fields, rank, n));
    } else {
      parts.append(decay_frame_python(factor_data, fields, ic_func, n));
    }
  }
  return pandas().attr("concat")(parts).attr("sort_index")();
}

// ---------------------------------------------------------------------------
// industry breakdown

py::object get_industry_data(py::object self, py::object factor_data, py::object market) {
  py::object industry = self.attr("industry");
  py::module_ pd = pandas();
  py::object index = factor_data.attr("index");
  if (PyUnicode_Check(industry.ptr())) {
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
  py::object ids;
  std::vector<int64_t> codes = level_codes(index, "order_book_id", false, ids);
  py::object per_id = series.attr("reindex")(ids).attr("fillna")("Unknown").attr("to_numpy")();
  // a missing id (code -1) reads the extra "Unknown" at the end
  py::list extra;
  extra.append("Unknown");
  per_id =
      numpy().attr("append")(per_id, numpy().attr("array")(extra, py::arg("dtype") = "object"));
  const int64_t unknown = static_cast<int64_t>(py::len(per_id)) - 1;
  py::array_t<int64_t> take(static_cast<py::ssize_t>(codes.size()));
  for (size_t r = 0; r < codes.size(); ++r)
    take.mutable_data()[r] = codes[r] < 0 ? unknown : codes[r];
  py::object values = per_id.attr("take")(take);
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
    const bool two_levels = is_instance(idx, pd.attr("MultiIndex")) &&
                            py::len(idx.attr("names")) == 2 &&
                            contains(idx.attr("names"), py::str("datetime")) &&
                            contains(idx.attr("names"), py::str("order_book_id"));
    if (two_levels) {
      // match by (date, instrument) through the codes of both levels
      Stacked s = stacked_layout(factor_data);
      py::tuple ind = pd.attr("factorize")(industry_data, py::arg("sort") = true);
      auto ind_codes =
          py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(ind[0]);
      auto dpos = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(
          pd.attr("Index")(s.dates).attr("get_indexer")(idx.attr("get_level_values")("datetime")));
      auto ipos = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(
          pd.attr("Index")(s.id_level)
              .attr("get_indexer")(idx.attr("get_level_values")("order_book_id")));
      std::vector<int64_t> dense(static_cast<size_t>(s.nd * s.ni), -1);
      const int64_t n = static_cast<int64_t>(ind_codes.size());
      for (int64_t r = 0; r < n; ++r) {
        const int64_t d = dpos.data()[r], i = ipos.data()[r];
        if (d >= 0 && i >= 0) dense[d * s.ni + i] = ind_codes.data()[r];
      }
      RowGroups g;
      g.code.resize(s.date_code.size());
      for (size_t r = 0; r < s.date_code.size(); ++r) {
        const int64_t d = s.date_code[r], i = s.id_code[r];
        g.code[r] = (d >= 0 && i >= 0) ? dense[d * s.ni + i] : -1;
      }
      g.names = ind[1];
      g.name = industry_data.attr("name");
      return g;
    }
    aligned = industry_data.attr("reindex")(index).attr("to_numpy")();
  }
  py::tuple ind = pd.attr("factorize")(aligned, py::arg("sort") = true);
  auto codes = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(ind[0]);
  RowGroups g;
  g.code.assign(codes.data(), codes.data() + codes.size());
  g.names = ind[1];
  g.name = industry_data.attr("name");
  return g;
}

py::object calc_ic_industry_distribute(py::object self, py::object factor_data, py::object market) {
  if (self.attr("industry").is_none()) return py::none();
  py::object industry_data = self.attr("_get_industry_data")(factor_data, market);
  py::object ic_func = self.attr("ic_func");
  py::list fields = global("_get_return_fields")(factor_data.attr("columns"));
  RowGroups g = row_groups(factor_data, industry_data);
  const int64_t ng = static_cast<int64_t>(py::len(g.names));
  const int64_t nf = static_cast<int64_t>(fields.size());
  const int64_t nobs = static_cast<int64_t>(g.code.size());
  auto column = [&](const py::handle& name) {
    return py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        factor_data[name].attr("to_numpy")(py::arg("dtype") = numpy().attr("float64")));
  };
  auto f = column(py::str("factor"));
  py::array_t<double> out({static_cast<py::ssize_t>(ng), static_cast<py::ssize_t>(nf)});
  double* dst = out.mutable_data();
  bool rank = false;
  const bool native = is_own_ic_func(ic_func, rank);
  std::vector<double> col(static_cast<size_t>(ng));
  for (int64_t c = 0; c < nf; ++c) {
    auto r = column(fields[c]);
    if (native) {
      py::gil_scoped_release release;
      ka::grouped_corr(g.code.data(), nobs, ng, f.data(), r.data(), rank, col.data());
    } else {
      // the caller's function on each group's rows
      std::vector<std::vector<int64_t>> rows(static_cast<size_t>(ng));
      for (int64_t k = 0; k < nobs; ++k) {
        if (g.code[k] >= 0 && g.code[k] < ng) rows[g.code[k]].push_back(k);
      }
      for (int64_t gi = 0; gi < ng; ++gi) {
        const auto n = static_cast<py::ssize_t>(rows[gi].size());
        py::array_t<double> xa(n), fa(n);
        for (py::ssize_t a = 0; a < n; ++a) {
          xa.mutable_data()[a] = r.data()[rows[gi][a]];
          fa.mutable_data()[a] = f.data()[rows[gi][a]];
        }
        col[gi] = py::float_(ic_func(xa, fa)[py::int_(0)]).cast<double>();
      }
    }
    for (int64_t gi = 0; gi < ng; ++gi) dst[gi * nf + c] = col[gi];
  }
  py::object index = pandas().attr("Index")(g.names, py::arg("name") = g.name);
  return new_frame(out, index, fields);
}

// ---------------------------------------------------------------------------
// analysis

py::object ic_analysis(py::object self, py::object factor_data, py::object returns,
                       py::object periods, py::object ascending, py::object market) {
  std::vector<int64_t> ps = checked_periods(periods);
  py::module_ pd = pandas();
  py::module_ np = numpy();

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
  py::object index_ =
      factor_data.attr("index").attr("intersection")(returns_index, py::arg("sort") = false);
  index_ = index_.attr("rename")("datetime");
  auto rows = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(
      returns_index.attr("get_indexer")(index_));
  const int64_t nd = static_cast<int64_t>(rows.size());

  py::dict ret_table;
  for (size_t k = 0; k < ps.size(); ++k) {
    py::object p = PyList_Check(periods.ptr()) || PyTuple_Check(periods.ptr())
                       ? py::object(periods[py::int_(k)])
                       : periods;
    py::str key = period_field(p);
    auto arr = new_f64_2d(nd, m);
    double* dst = arr.mutable_data();
    const auto pv = use_prices ? prices.view<double>() : ka::Strided<double>{};
    {
      py::gil_scoped_release release;
      if (use_prices) {
        ka::forward_price_returns(growth.data(), pv, n, m, rows.data(), nd, ps[k], dst);
      } else {
        ka::forward_returns(growth.data(), n, m, rows.data(), nd, ps[k], dst);
      }
    }
    ret_table[key] = arr;
  }
  growth.clear();
  growth.shrink_to_fit();

  py::object columns = returns.attr("columns");
  py::object factor =
      factor_data.attr("reindex")(py::arg("index") = index_, py::arg("columns") = columns);
  py::array fvalues =
      np.attr("ascontiguousarray")(factor.attr("to_numpy")(py::arg("dtype") = np.attr("float64")));
  if (truthy(self.attr("rank_ic")) && truthy(ascending)) {
    fvalues = np.attr("negative")(fvalues);
  }
  py::list ret_fields = as_list(ret_table);
  py::array result = self.attr("_calc_ic")(fvalues, ret_table, ret_fields);
  py::tuple s0 = py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                py::slice(py::none(), py::none(), py::none()), 0);
  py::tuple s1 = py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                py::slice(py::none(), py::none(), py::none()), 1);
  py::object ic = new_frame(result[s0], index_, ret_fields);
  py::object ic_p_value = new_frame(result[s1], index_, ret_fields);

  py::object ic_decay = py::none(), ic_industry = py::none();
  if (!(self.attr("max_decay").is_none() && self.attr("industry").is_none())) {
    py::dict data;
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
