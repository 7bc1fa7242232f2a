// The quantile style step: per date, equal-width groups of the previous
// date's percentile rank, and each group's mean style exposure minus the
// date's mean exposure.
#include "docs.hpp"
#include "kernels/analysis/group_ranks.hpp"
#include "sorvane.hpp"

namespace corvel::sorvane {

using namespace corvel::interop;
namespace ka = corvel::kernels::analysis;

namespace {

// The quantile is validated (ValueError unless it is an int >= 1) and the caller's object is
// stored.
void qs_init(py::object self, py::object quantile) {
  checked_quantile(quantile);
  self.attr("quantile") = quantile;
}

// Gives each value's position in labels through pandas' get_indexer. Values absent from labels
// give -1.
std::vector<int64_t> positions(const py::object& labels, const py::object& values) {
  return i64_values(labels.attr("get_indexer")(values), "positions");
}

// The factor is shifted a date, and each date is ranked by percentile. Style exposures are fetched
// for the factor's instruments and dates, and each exposure row is mapped to a date and instrument
// of the factor. It is then assigned the group of its rank, and group_means averages the exposures
// per date and group. returns and periods are not read. Dates with no mean are dropped.
py::object qs_analysis(py::object self, py::object factor_data, py::object returns,
                       py::object periods, py::object ascending, py::object market) {
  const int64_t q = checked_quantile(self.attr("quantile"));
  py::module_ pd = pandas();
  py::module_ np = numpy();
  py::object factor = numeric_frame(factor_data, "factor_data").attr("shift")(1);
  py::object index = factor.attr("index");
  py::object columns = factor.attr("columns");
  const int64_t nd = static_cast<int64_t>(py::len(index));
  const int64_t ni = static_cast<int64_t>(py::len(columns));

  FloatMatrix fv = frame_floats(factor, true, "factor values");
  auto ranks = new_matrix<double>(fv.nrows, fv.ncols);
  {
    double* dst = ranks.mutable_data();
    const bool asc = truthy(ascending);
    fv.visit_released([&](const auto& v) { ka::pct_ranks(v, asc, dst); });
  }

  // Exposures are requested from the first to the last factor date, including the first date,
  // whose shifted factor has no values.
  py::object exposure = client_frame(
      brisol().attr("get_style_factor_exposure")(
          columns, index[py::int_(0)], index[py::int_(nd - 1)], py::arg("market") = market),
      "get_style_factor_exposure", py::none());
  // A None answer raises ValueError instead of building an empty result.
  if (exposure.is_none()) {
    raise_value_error(
        "QuantileStyleAnalysis: no style factor exposure for the factor's "
        "instruments from {} to {}",
        index[py::int_(0)], index[py::int_(nd - 1)]);
  }
  py::list order;
  order.append("date");
  order.append("order_book_id");
  // The levels are put in (date, order_book_id) order and sorted, whatever order the client
  // answered in.
  exposure = exposure.attr("reorder_levels")(order).attr("sort_index")();
  py::object eindex = exposure.attr("index");
  std::vector<int64_t> dpos = positions(index, eindex.attr("get_level_values")("date"));
  std::vector<int64_t> ipos = positions(columns, eindex.attr("get_level_values")("order_book_id"));
  const int64_t nobs = static_cast<int64_t>(dpos.size());

  // the group of every exposure row that has a rank (others take no part)
  std::vector<int64_t> date(static_cast<size_t>(nobs), -1), group(static_cast<size_t>(nobs), 0);
  const double* r = ranks.data();
  for (int64_t k = 0; k < nobs; ++k) {
    const int64_t d = dpos[k], j = ipos[k];
    // Rows whose date or instrument is not on the factor's axes, or whose rank is NaN, keep date
    // -1 and take no part in the means.
    if (d < 0 || j < 0 || d >= nd || j >= ni) continue;
    const double rank = r[d * ni + j];
    if (std::isnan(rank)) continue;
    date[k] = d;
    // pct_group places the rank into one of q equal-width groups.
    group[k] = ka::pct_group(rank, q);
  }
  // keep32 is false, so ev is always float64, which is what view<double> below requires.
  FloatMatrix ev = frame_floats(exposure, false, "style exposures");
  py::list style_columns = as_list(exposure.attr("columns"));
  const int64_t nc = static_cast<int64_t>(style_columns.size());
  // means is date-major: date d, group g and style column c sit at d*q*nc + g*nc + c. has[d] marks
  // the dates the kernel produced means for.
  std::vector<double> means(static_cast<size_t>(nd * q * nc));
  std::vector<uint8_t> has(static_cast<size_t>(nd));
  {
    auto view = ev.view<double>();
    py::gil_scoped_release release;
    ka::group_means(date.data(), group.data(), view, nd, q, means.data(), has.data());
  }

  std::vector<int64_t> kept_dates;
  for (int64_t d = 0; d < nd; ++d) {
    if (has[d]) kept_dates.push_back(d);
  }
  {
    // ascending dates, whatever the frame's row order
    py::array_t<int64_t> rows = array_of(kept_dates);
    // A stable argsort of the kept dates' labels makes the output dates ascend even when the
    // factor's index does not.
    const Vector<int64_t> sorter = as_i64_vector(
        index.attr("take")(rows).attr("argsort")(py::arg("kind") = "stable"), "order");
    std::vector<int64_t> sorted(kept_dates.size());
    for (size_t a = 0; a < sorted.size(); ++a) sorted[a] = kept_dates[sorter.data[a]];
    kept_dates.swap(sorted);
  }
  const auto nk = static_cast<py::ssize_t>(kept_dates.size());
  // Each kept date contributes a block of q rows, one per group.
  auto values = new_matrix<double>(nk * q, nc);
  double* dst = values.mutable_data();
  for (py::ssize_t a = 0; a < nk; ++a) {
    const double* src = means.data() + kept_dates[a] * q * nc;
    std::copy(src, src + q * nc, dst + a * q * nc);
  }
  py::array_t<int64_t> take = array_of(kept_dates);
  py::object dates = index.attr("take")(take).attr("rename")("date");
  py::list tags;
  for (int64_t g = 0; g < q; ++g) tags.append(format("q{}", g + 1));
  // The quantile level is an unordered categorical over the labels q1..qq.
  py::object dtype =
      pd.attr("CategoricalDtype")(py::arg("categories") = tags, py::arg("ordered") = false);
  py::object tag_index =
      pd.attr("CategoricalIndex")(tags, py::arg("dtype") = dtype, py::arg("name") = "quantile");
  py::list levels;
  levels.append(dates);
  levels.append(tag_index);
  py::list names;
  names.append("date");
  names.append("quantile");
  // Dates form the outer level and quantiles the inner one, matching the date blocks copied above.
  py::object mindex = pd.attr("MultiIndex").attr("from_product")(levels, py::arg("names") = names);
  py::object frame = make_frame(values, mindex, exposure.attr("columns"));
  return global("QuantileStyleMerovin")(py::arg("quantile_exposure") = frame,
                                        py::arg("name") = self.attr("step_name"));
}

}  // namespace

// The class is registered on the module's FactorAnalyser base, with a quantile default of 5.
void define_quantile_style(py::module_& m) {
  ClassBuilder(m, "QuantileStyleAnalysis", m.attr("FactorAnalyser"), docs::kQuantileStyle)
      .def("__init__", &qs_init, py::arg("self"), py::arg("quantile") = 5)
      .def("analysis", &qs_analysis, py::arg("self"), py::arg("factor_data"), py::arg("returns"),
           py::arg("periods"), py::arg("ascending") = true, py::arg("market") = "cn",
           docs::kQuantileStyleAnalysis)
      .finish();
}

}  // namespace corvel::sorvane
