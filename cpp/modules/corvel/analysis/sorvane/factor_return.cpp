// The factor return step: a dollar-neutral portfolio weighted by the
// demeaned factor, held for each horizon by staggered copies.
#include "docs.hpp"
#include "kernels/analysis/factor_returns.hpp"
#include "sorvane.hpp"

namespace corvel::sorvane {

using namespace corvel::interop;
namespace ka = corvel::kernels::analysis;

namespace {

py::object fr_analysis(py::object self, py::object factor_data, py::object returns,
                       py::object periods, py::object ascending, py::object market) {
  std::vector<int64_t> ps = checked_periods(periods);
  py::module_ np = numpy();
  // Shifting by one row makes each date's weights come from the previous row's factor values, so
  // the first row of factor is all NaN.
  py::object factor = numeric_frame(factor_data, "factor_data").attr("shift")(1);
  py::object index = factor.attr("index");
  py::object columns = factor.attr("columns");
  // Cumulative growth of one unit: daily returns 0.01 then 0.02 give 1.01 then 1.0302. It is
  // reindexed onto the factor's dates and columns so that both matrices share the n x m shape the
  // kernels index.
  py::object cum = returns.attr("__add__")(1).attr("cumprod")();
  cum = cum.attr("reindex")(py::arg("index") = index, py::arg("columns") = columns);

  // Row-major: the kernels walk dates.
  const F64Matrix f = frame_values(factor, "factor values", Layout::kContiguous);
  const F64Matrix c = frame_values(cum, "cumulative returns", Layout::kContiguous);
  const int64_t n = static_cast<int64_t>(py::len(index));
  const int64_t m = static_cast<int64_t>(py::len(columns));
  // A truthy ascending is handed to the weighting kernel as its negate flag.
  const bool negate = truthy(ascending);
  std::vector<double> weights(static_cast<size_t>(n * m));
  // One column per requested period, filled column by column in the loop below.
  auto out = new_matrix<double>(n, static_cast<int64_t>(ps.size()));
  double* dst = out.mutable_data();
  {
    // Only raw buffers are used inside this block, so no Python object is touched without the GIL.
    py::gil_scoped_release release;
    ka::neutral_weights(f.data, n, m, negate, weights.data());
    // The daily and cumulative buffers are reused for every period.
    std::vector<double> daily(static_cast<size_t>(n)), cumulative(static_cast<size_t>(n));
    const int64_t np_ = static_cast<int64_t>(ps.size());
    for (int64_t k = 0; k < np_; ++k) {
      ka::staggered_returns(weights.data(), c.data, n, m, ps[k], daily.data(), 0);
      ka::compound(daily.data(), n, cumulative.data());
      // The output is row-major n x np_: with three periods, date 2 and period 1 land at 2 * 3 + 1
      // = 7.
      for (int64_t d = 0; d < n; ++d) dst[d * np_ + k] = cumulative[d];
    }
  }
  py::list fields;
  // A scalar period is wrapped in a one-item tuple so that it still yields exactly one field name
  // for the single output column.
  for (py::handle p : (PyList_Check(periods.ptr()) || PyTuple_Check(periods.ptr()))
                          ? py::reinterpret_borrow<py::object>(periods)
                          : py::object(py::make_tuple(periods))) {
    fields.append(period_field(p));
  }
  // The output index is the factor's own dates, renamed to "datetime".
  py::object frame = make_frame(out, index.attr("rename")("datetime"), fields);
  return global("FactorReturnMerovin")(py::arg("factor_returns") = frame,
                                       py::arg("name") = self.attr("step_name"));
}

}  // namespace

void define_factor_return(py::module_& m) {
  // The method's defaults are ascending true and market "cn".
  ClassBuilder(m, "FactorReturnAnalysis", m.attr("FactorAnalyser"), docs::kFactorReturn)
      .def("analysis", &fr_analysis, py::arg("self"), py::arg("factor_data"), py::arg("returns"),
           py::arg("periods"), py::arg("ascending") = true, py::arg("market") = "cn",
           docs::kFactorReturnAnalysis)
      .finish();
}

}  // namespace corvel::sorvane
