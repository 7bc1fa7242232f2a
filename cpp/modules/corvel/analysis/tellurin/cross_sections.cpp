// The walk of factor_analysis over its rebalancing dates: each date's stock
// universe, the preprocessing of its cross-section (winsorize, normalize,
// neutralize through the module globals) and the statistics of the date
// (kernels/analysis/rebalance_date.hpp). A date without data is
// skipped with a warning on the root logger and adds nothing anywhere.
#include "analysis.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace corvel::tellurin {

using interop::compare;
using interop::format;
using interop::log_warning;
using interop::truthy;

namespace {

py::str day_text(const py::object& date) { return date.attr("strftime")("%Y-%m-%d"); }

// A boolean answer of the data source, one flag per stock.
std::vector<char> flags(const py::object& answer, size_t n, const char* what) {
  py::array arr = numpy().attr("asarray")(answer, py::arg("dtype") = "bool");
  if (arr.ndim() != 1 || static_cast<size_t>(arr.size()) != n) {
    interop::raise_value_error("{} returned {} flags for {} stocks", py::str(what), arr.size(), n);
  }
  const interop::Vector<bool> v = interop::read_vector<bool>(arr, interop::Read{what});
  std::vector<char> out(n);
  for (size_t k = 0; k < n; ++k) out[k] = v.data[k];
  return out;
}

py::list id_list(const InstrumentTable& table, const std::vector<int64_t>& rows) {
  py::list out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    PyObject* id = PyList_GET_ITEM(table.ids.ptr(), rows[i]);
    Py_INCREF(id);
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), id);
  }
  return out;
}

// Whether `neutralize` is the bundled one and `method` its 'none': it then
// hands back the series on its own index, the same values (the industry tags,
// which the walk has already aligned to the stocks, go unused), so the walk
// reads them without the call.
bool keeps_series(const py::object& neutralize, const py::object& method) {
  if (!PyUnicode_CheckExact(method.ptr()) ||
      PyUnicode_CompareWithASCIIString(method.ptr(), "none") != 0) {
    return false;
  }
  PyObject* module = PyImport_GetModule(py::str("corvel.analysis.neutralize").ptr());
  if (module == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  py::object bundled =
      py::getattr(py::reinterpret_steal<py::object>(module), "neutralize", py::none());
  return neutralize.is(bundled);
}

bool all_missing(const py::object& values) {
  if (values.is_none()) return true;
  return truthy(pandas().attr("isna")(values).attr("all")());
}

class DateVisit {
 public:
  DateVisit(Walk& w, int64_t i) : w_(w), s_(w.settings), i_(i), date_(w.grid.dates[i]) {}

  // false when the date is skipped.
  bool run() {
    if (!factor_present()) return skip(Skip::kFactor, format("{}因子值缺失", day_text(date_)));
    if (!universe()) {
      return pool_missing(format("has None pool stocks at {} for universe={}", date_, s_.universe));
    }
    if (!w_.members_seen) {
      w_.members_seen = true;
      for (py::handle held : w_.held_warnings) log_warning(held);
      w_.held_warnings = py::list();
    }
    filter();
    if (rows_.empty()) return skip(Skip::kNoStocks, format("{} 股票池为空", day_text(date_)));
    stocks_ = id_list(w_.table, rows_);
    stocks_index_ = stocks_index();
    industry_tag_ = s_.data_source.attr("get_industry_tag")(stocks_, date_);
    py::list tags = date_tags();
    if (tags_missing(tags)) {
      return skip(Skip::kIndustry, py::str(day_text(date_)) + py::str("行业分类数据缺失"));
    }
    if (!preprocess()) return false;
    check_enough_stocks();
    if (!any_return_pair()) return skip(Skip::kReturns, format("{} 收益数据缺失", day_text(date_)));
    encode_industries(tags);
    evaluate();
    return true;
  }

 private:
  // The date is skipped for `reason`, with the warning `message`.
  bool skip(Skip reason, const py::object& message) {
    ++w_.skipped[static_cast<size_t>(reason)];
    log_warning(message);
    return false;
  }

  bool pool_missing(const py::object& message) {
    ++w_.pools_missing;
    if (w_.members_seen) return skip(Skip::kPool, message);
    ++w_.skipped[static_cast<size_t>(Skip::kPool)];
    w_.held_warnings.append(message);
    return false;
  }

  // The date's stocks as an object Index named as the factor's columns:
  // taken from the Index of every stock, built once.
  py::object stocks_index() {
    if (w_.ids_index.is_none()) {
      w_.ids_index = pandas().attr("Index")(w_.table.ids, py::arg("dtype") = "object",
                                            py::arg("name") = w_.factor_columns_name);
    }
    return w_.ids_index.attr("take")(interop::array_of(rows_));
  }

  // The industry tags of the date's stocks in their order (the answer
  // reindexed to them); an empty list without an answer.  A Series already
  // on the stocks in their order is read as it is.
  py::list date_tags() {
    if (industry_tag_.is_none()) return py::list();
    if (interop::is_instance(industry_tag_, pandas().attr("Series"))) {
      py::object index = industry_tag_.attr("index");
      py::list values =
          industry_tag_.attr("to_numpy")(py::arg("dtype") = "object").attr("tolist")();
      if (same_object_labels(index)) return values;
      py::list labels = index.attr("tolist")();
      if (same_labels(labels)) return values;
      py::object aligned = aligned_tags(labels, values);
      if (!aligned.is_none()) return aligned;
    }
    return industry_tag_.attr("reindex")(stocks_index_)
        .attr("to_numpy")(py::arg("dtype") = "object")
        .attr("tolist")();
  }

  // The reindex of the tags to the stocks when every label is a stock of the
  // table, each at most once: the label's table row gives its place (NaN
  // where a stock has no label).  None otherwise (pandas' reindex then
  // decides, duplicate labels raising as it raises them).
  py::object aligned_tags(const py::list& labels, const py::list& values) {
    const auto& table = w_.table;
    if (labels.size() != values.size()) return py::none();
    std::vector<int64_t>& place = w_.place_of_row;
    place.assign(static_cast<size_t>(table.size()), -1);
    for (size_t k = 0; k < rows_.size(); ++k) place[rows_[k]] = static_cast<int64_t>(k);
    std::vector<char> seen(static_cast<size_t>(table.size()), 0);
    py::float_ nan(kc::kNaN);
    py::list out(rows_.size());
    for (size_t k = 0; k < rows_.size(); ++k) {
      Py_INCREF(nan.ptr());
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), nan.ptr());
    }
    for (size_t j = 0; j < labels.size(); ++j) {
      PyObject* row = PyDict_GetItemWithError(table.row_of.ptr(), PyList_GET_ITEM(labels.ptr(), j));
      if (row == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
      }
      const int64_t r = PyLong_AsLongLong(row);
      if (seen[r]) return py::none();
      seen[r] = 1;
      const int64_t k = place[r];
      if (k < 0) continue;
      PyObject* v = PyList_GET_ITEM(values.ptr(), j);
      Py_INCREF(v);
      PyList_SetItem(out.ptr(), static_cast<Py_ssize_t>(k), v);  // drops the NaN
    }
    return std::move(out);
  }

  // Whether `index` holds the date's stocks in their order.
  bool on_stocks(const py::object& index) const {
    return index.is(stocks_index_) || same_labels(index.attr("tolist")()) ||
           truthy(index.attr("equals")(stocks_index_));
  }

  bool same_labels(const py::list& labels) const {
    return same_labels(PySequence_Fast_ITEMS(labels.ptr()), labels.size());
  }

  // same_labels for an Index holding its labels in a one-dimensional object
  // array, read in place (no list of them made); false for any other Index
  // (the caller then compares a list of its labels).
  bool same_object_labels(const py::object& index) const {
    if (!py::isinstance<py::array>(index.attr("values"))) return false;
    py::array values = index.attr("values");
    if (values.ndim() != 1 || values.dtype().kind() != 'O' ||
        !(values.flags() & py::array::c_style)) {
      return false;
    }
    return same_labels(static_cast<PyObject* const*>(values.data()),
                       static_cast<size_t>(values.size()));
  }

  bool same_labels(PyObject* const* labels, size_t n) const {
    if (n != stocks_.size()) return false;
    for (size_t k = 0; k < n; ++k) {
      PyObject* a = labels[k];
      PyObject* b = PyList_GET_ITEM(stocks_.ptr(), static_cast<Py_ssize_t>(k));
      if (a == b) continue;
      const int eq = PyObject_RichCompareBool(a, b, Py_EQ);
      if (eq < 0) throw py::error_already_set();
      if (eq == 0) return false;
    }
    return true;
  }

  // Whether a tag is missing as pandas sees it (None, NaN, NaT, NA).
  static bool tag_missing(PyObject* tag) {
    if (PyUnicode_Check(tag)) return false;
    if (tag == Py_None) return true;
    if (PyFloat_CheckExact(tag)) return std::isnan(PyFloat_AS_DOUBLE(tag));
    return truthy(pandas().attr("isna")(py::reinterpret_borrow<py::object>(tag)));
  }

  // No tag, or every tag missing.
  bool tags_missing(const py::list& tags) {
    missing_tag_.assign(tags.size(), 0);
    bool all = true;
    for (size_t k = 0; k < tags.size(); ++k) {
      missing_tag_[k] = tag_missing(PyList_GET_ITEM(tags.ptr(), static_cast<Py_ssize_t>(k)));
      all = all && missing_tag_[k];
    }
    return all;
  }

  const double* factor_of_date() const { return w_.factor_by_date.data() + i_ * w_.factor.ncols; }

  bool factor_present() {
    if (w_.grid.factor_row[i_] < 0) return false;
    const double* f = factor_of_date();
    for (int64_t c = 0; c < w_.factor.ncols; ++c) {
      if (!std::isnan(f[c])) return true;
    }
    return false;
  }

  // Candidate rows of the instrument table; false when the index has no members.
  bool universe() {
    const auto& table = w_.table;
    rows_.clear();
    if (s_.universe.is_none()) {
      rows_.resize(static_cast<size_t>(table.size()));
      std::iota(rows_.begin(), rows_.end(), int64_t{0});
      return true;
    }
    py::object members = s_.data_source.attr("index_components")(s_.universe, date_);
    if (members.is_none()) return false;
    std::vector<char> seen(static_cast<size_t>(table.size()), 0);
    for (py::handle id : members) {
      if (!w_.member_in_factor) note_member(id);
      // Ids the table does not know are neither listed nor living: they drop out.
      PyObject* row = PyDict_GetItemWithError(table.row_of.ptr(), id.ptr());
      if (row == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        continue;
      }
      const int64_t r = PyLong_AsLongLong(row);
      if (seen[r]) continue;
      seen[r] = 1;
      rows_.push_back(r);
    }
    return true;
  }

  void note_member(const py::handle& id) {
    if (w_.factor_id_set.contains(id)) {
      w_.member_in_factor = true;
      w_.members_met = py::list();
      w_.members_met_set = py::set();
    } else if (!w_.members_met_set.contains(id)) {
      w_.members_met_set.add(id);
      w_.members_met.append(id);
    }
  }

  void keep(const std::vector<char>& drop) {
    std::vector<int64_t> kept;
    kept.reserve(rows_.size());
    for (size_t k = 0; k < rows_.size(); ++k) {
      if (!drop[k]) kept.push_back(rows_[k]);
    }
    rows_.swap(kept);
  }

  void filter() {
    const auto& table = w_.table;
    const int64_t day = w_.grid.day[i_], date_int = w_.grid.date_int[i_];
    std::vector<int64_t> kept;
    kept.reserve(rows_.size());
    for (int64_t r : rows_) {
      if (!table.living[r] && !(table.delisted_int[r] > date_int)) continue;
      // A stock listed after the date is not in the market yet, new stocks kept or not.
      if (table.listed_day[r] > day) continue;
      if (!s_.include_new && !(day - table.listed_day[r] >= kNewStockDays)) continue;
      kept.push_back(r);
    }
    rows_.swap(kept);
    if (!s_.include_st && !rows_.empty()) {
      keep(flags(s_.data_source.attr("is_st_stock")(id_list(table, rows_), date_), rows_.size(),
                 "is_st_stock"));
    }
    if (!rows_.empty()) {
      keep(flags(s_.data_source.attr("is_suspended")(id_list(table, rows_), date_), rows_.size(),
                 "is_suspended"));
    }
    std::sort(rows_.begin(), rows_.end(),
              [&table](int64_t a, int64_t b) { return table.id_rank[a] < table.id_rank[b]; });
  }

  // winsorize -> normalize -> neutralize; false when the date lacks the
  // neutralisation data.
  bool preprocess() {
    const int64_t n = static_cast<int64_t>(rows_.size());
    const double* f = factor_of_date();
    py::array_t<double> values(static_cast<py::ssize_t>(n));
    double* v = values.mutable_data();
    raw_present_ = 0;
    for (int64_t k = 0; k < n; ++k) {
      const int64_t col = w_.factor_col[rows_[k]];
      v[k] = col < 0 ? kc::kNaN : f[col];
      raw_present_ += std::isnan(v[k]) ? 0 : 1;
    }
    py::object series =
        pandas().attr("Series")(values, py::arg("index") = stocks_index_, py::arg("name") = date_);
    py::object winsorized = global("winsorize")(series, s_.winzorization);
    const py::object& method = s_.neutralization;
    // Standardised and left as it is by the bundled neutralize: the
    // standardised values of a Series on the stocks are read as they are
    // computed, without their Series.
    if (s_.normalization && keeps_series(global("neutralize"), method) &&
        interop::is_instance(winsorized, pandas().attr("Series")) &&
        on_stocks(winsorized.attr("index"))) {
      f_ = interop::as_f64_vector(normalized_values(winsorized), "factor");
      return true;
    }
    py::object normalized = s_.normalization ? normalize(winsorized) : winsorized;
    py::object data = py::none();
    if (compare(method, py::str("style"), Py_EQ) ||
        compare(method, py::str("industry_style"), Py_EQ)) {
      data = s_.data_source.attr("get_style_factor")(stocks_, date_, s_.style_factors);
      if (data.is_none()) {
        return skip(Skip::kStyle, format("{} style factor 数据缺失", day_text(date_)));
      }
    } else if (compare(method, py::str("market"), Py_EQ) ||
               compare(method, py::str("industry_market"), Py_EQ)) {
      data = s_.data_source.attr("get_market_cap")(stocks_, date_);
      if (all_missing(data)) {
        return skip(Skip::kMarketCap, format("{} market_cap 数据缺失", day_text(date_)));
      }
    }
    py::object neutralize = global("neutralize");
    py::object fs = keeps_series(neutralize, method)
                        ? normalized
                        : neutralize(normalized, method, industry_tag_, data);
    // Only the values are read from here on: labels equal one by one to the
    // stocks need no reindex.
    if (!on_stocks(fs.attr("index"))) fs = fs.attr("reindex")(stocks_index_);
    f_ = interop::as_f64_vector(fs.attr("to_numpy")(py::arg("dtype") = "float64"), "factor");
    return true;
  }

  // The quantile cut of two or more groups needs two stocks with a factor
  // value: the cut's error, saying what is short.
  void check_enough_stocks() {
    if (s_.quantile < 2) return;
    int64_t present = 0;
    for (int64_t k = 0; k < f_.size && present < 2; ++k) present += std::isnan(f_.data[k]) ? 0 : 1;
    if (present >= 2) return;
    const int64_t raw = raw_present_;
    if (raw < 2) {
      raise_user_exception(
          format("can not cut factor value to {} quantiles: too few stocks on {} ({} with a factor "
                 "value, at least 2 needed)",
                 s_.quantile, day_text(date_), raw));
    }
    raise_user_exception(format(
        "can not cut factor value to {} quantiles: {} of the {} factor values on {} are left after "
        "winsorising, standardising and neutralising",
        s_.quantile, present, raw, day_text(date_)));
  }

  const double* returns_of_date() const {
    return w_.returns_by_date.data() + i_ * w_.returns.ncols;
  }

  bool any_return_pair() {
    const double* ret = returns_of_date();
    for (size_t k = 0; k < rows_.size(); ++k) {
      if (std::isnan(f_.data[k])) continue;
      const int64_t col = w_.returns_col[rows_[k]];
      if (col >= 0 && !std::isnan(ret[col])) return true;
    }
    return false;
  }

  // Industry codes of the stocks; names seen for the first time are added in
  // ascending order.
  void encode_industries(const py::list& tags) {
    auto& acc = w_.acc;
    const size_t n = std::min(rows_.size(), tags.size());
    industry_.assign(rows_.size(), -1);
    py::list fresh;
    py::set fresh_seen;
    bool any_fresh = false;
    TagCodes& seen = w_.tag_codes;
    for (size_t k = 0; k < n; ++k) {
      if (missing_tag_[k]) continue;
      PyObject* name = PyList_GET_ITEM(tags.ptr(), static_cast<Py_ssize_t>(k));
      // The tags of a date are mostly a few objects repeated: the code of
      // a str object met before, without a dict look-up.
      const int64_t known = seen.find(name);
      if (known >= 0) {
        industry_[k] = known;
        continue;
      }
      PyObject* code = PyDict_GetItemWithError(acc.industry_code.ptr(), name);
      if (code != nullptr) {
        industry_[k] = PyLong_AsLongLong(code);
        if (PyUnicode_CheckExact(name)) seen.add(name, industry_[k]);
        continue;
      }
      if (PyErr_Occurred()) throw py::error_already_set();
      any_fresh = true;
      py::handle h(name);
      if (fresh_seen.contains(h)) continue;
      fresh_seen.add(h);
      fresh.append(h);
    }
    if (!any_fresh) return;
    fresh.attr("sort")();
    for (py::handle name : fresh) {
      acc.industry_code[name] = py::int_(py::len(acc.industry_names));
      acc.industry_names.append(name);
    }
    for (size_t k = 0; k < n; ++k) {
      if (missing_tag_[k] || industry_[k] >= 0) continue;
      PyObject* code = PyDict_GetItemWithError(
          acc.industry_code.ptr(), PyList_GET_ITEM(tags.ptr(), static_cast<Py_ssize_t>(k)));
      if (code == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        continue;
      }
      industry_[k] = PyLong_AsLongLong(code);
    }
  }

  void evaluate() {
    const size_t n = rows_.size();
    std::vector<int64_t> ret_col(n);
    for (size_t k = 0; k < n; ++k) ret_col[k] = w_.returns_col[rows_[k]];
    ka::CrossSection cs;
    cs.f = f_.data;
    cs.ret_col = ret_col.data();
    cs.industry = industry_.data();
    cs.stock = rows_.data();
    cs.n = static_cast<int64_t>(n);
    ka::DateResult out;
    bool ok = false;
    {
      py::gil_scoped_release release;
      ok = w_.step->run(returns_of_date(), w_.returns.ncols, cs, out);
    }
    if (!ok) {
      raise_user_exception(format("can not cut factor value to {} quantiles", s_.quantile));
    }
    auto& acc = w_.acc;
    acc.processed.push_back(i_);
    acc.long_short.push_back(out.long_short);
    acc.group_mean.push_back(out.group_mean);
    if (out.has_turnover) {
      acc.turnover_at.push_back(i_);
      acc.turnover.push_back(out.turnover);
    }
    // The IC and its decay depend on this date alone: computed for all
    // dates at the end of the walk (correlate_walk).
    ka::PendingDate pending;
    pending.row = i_;
    pending.f.assign(f_.data, f_.data + n);
    pending.ret_col = std::move(ret_col);
    w_.pending.push_back(std::move(pending));
  }

  Walk& w_;
  const Settings& s_;
  int64_t i_;
  py::object date_;
  std::vector<int64_t> rows_;
  std::vector<int64_t> industry_;
  py::list stocks_;
  py::object stocks_index_;
  py::object industry_tag_;
  std::vector<char> missing_tag_;  // by stock, of the date's tags
  interop::F64Vector f_;
  int64_t raw_present_ = 0;  // stocks with a factor value before preprocessing
};

}  // namespace

namespace {

// The ICs and decays of the dates the walk keeps, in their order: each date
// is handed to the threads (kernels/common/parallel.hpp) as soon as it is
// kept, so that they run while the walk goes on; the walk's end waits for
// them (its thread joining in) and collects them.
class Correlations {
 public:
  explicit Correlations(Walk& w)
      : w_(w),
        returns_{w.returns_by_date.data(), w.returns.nrows, w.returns.ncols, w.returns.ncols, 1},
        prices_{w.prices_by_date.data(), w.prices.nrows, w.prices.ncols, w.prices.ncols, 1},
        stream_(
            threads(w), [] { return ka::CorrelationWork(); },
            [this](int64_t j, ka::CorrelationWork& work) {
              ka::correlate_pending(*w_.step, returns_, &prices_, w_.pending[j], work, results_[j]);
            }) {
    // Room for every date up front: the threads read entries the walk is
    // not writing any more, and no entry moves.
    const size_t n = py::len(w.grid.dates);
    w.pending.clear();
    w.pending.reserve(n);
    results_.resize(n);
  }

  // The walk kept another date (the last entry of w.pending).
  void kept() { stream_.publish(static_cast<int64_t>(w_.pending.size())); }

  void finish() {
    {
      py::gil_scoped_release release;
      stream_.finish();
    }
    auto& acc = w_.acc;
    for (size_t j = 0; j < w_.pending.size(); ++j) {
      const ka::DateCorrelations& c = results_[j];
      acc.ic.push_back(c.ic.empty() ? 0.0 : c.ic.r);
      acc.p_value.push_back(c.ic.empty() ? 0.0 : c.ic.p);
      if (acc.decay.size() < c.decay.size()) acc.decay.resize(c.decay.size());
      for (size_t k = 0; k < c.decay.size(); ++k) acc.decay[k].push_back(c.decay[k]);
    }
    w_.pending.clear();
  }

 private:
  static int64_t threads(const Walk& w) {
    const int64_t dates = static_cast<int64_t>(py::len(w.grid.dates));
    return kc::worker_count(dates, dates * w.table.size() * kDecayWindow);
  }

  Walk& w_;
  kc::View2D<double> returns_, prices_;  // the row-major copies
  std::vector<ka::DateCorrelations> results_;
  kc::BlockStream<ka::CorrelationWork> stream_;  // last: stopped before the rest goes
};

}  // namespace

void walk_dates(Walk& w) {
  const int64_t n = static_cast<int64_t>(py::len(w.grid.dates));
  Correlations correlations(w);
  for (int64_t i = 0; i < n; ++i) {
    DateVisit visit(w, i);
    if (!visit.run()) continue;
    correlations.kept();
    w.progress.attr("more")(w.progress_step);
  }
  correlations.finish();
}

}  // namespace corvel::tellurin
