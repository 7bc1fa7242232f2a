// corvel.analysis.merovin: the four result classes.
//
//   ICMerovin              IC per date and period, its summary and charts
//   QuantileReturnMerovin  group returns, turnovers and the long-short line
//   FactorReturnMerovin    the factor portfolio's cumulative returns
//   QuantileStyleMerovin   group style exposures (nothing to draw)
//
// A result keeps references to the frames it is given and never changes
// them; every _figs() call builds new figures.
#include "kernels/analysis/charts.hpp"
#include "kernels/analysis/summary_stats.hpp"
#include "modules/corvel/analysis/charts/look.hpp"
#include "modules/corvel/analysis/charts/sources.hpp"
#include "modules/corvel/analysis/merovin/docs.hpp"
#include "modules/corvel/analysis/merovin/merovin.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

namespace corvel::merovin {

using namespace corvel::interop;
namespace ka = corvel::kernels::analysis;

namespace {

// One line per column of a date-indexed frame (index named "datetime"), in
// the colours of one ColorGenerator, with a hover listing every column. The
// source holds the dates as "datetime" and each column under its series key
// (charts/sources.hpp): a column's own name shows only as text, in the legend
// and the tooltip's row label.
py::object period_lines(const py::object& self, const py::object& frame, const char* title) {
  // Looked up on the instance, so BaseResult's static new_figure, or a subclass's own, builds the
  // figure with this title.
  py::object fig = self.attr("new_figure")(py::arg("title") = title);
  // A fresh ColorGenerator per chart, so each chart's first line takes the palette's first colour.
  py::object cg = global("ColorGenerator")();
  py::list periods = as_list(frame.attr("columns"));
  for (py::handle period : periods) {
    // Every column label must be a str: a period column labelled 5 rather than "5" raises
    // TypeError before anything is drawn.
    if (!PyUnicode_Check(period.ptr())) {
      raise(PyExc_TypeError, format("period column {!r} is not text", period));
    }
  }
  charts::SeriesColumns columns("datetime", frame.attr("index"), global("np"));
  columns.add_frame(frame);
  // The callback gets a column position i and looks it up in periods, drawing the next colour at
  // each call, so colours follow the order in which the lines are made.
  charts::date_lines(global, fig, columns, "datetime", [&](size_t i) {
    py::object period = periods[i];
    return charts::LineLabels{period, cg.attr("nxt_color")(), period};
  });
  charts::legend_top_left(fig);
  return fig;
}

// ---------------------------------------------------------------------------
// ICMerovin

void ic_init(py::object self, py::object ic, py::object ic_p_value, py::object ic_decay,
             py::object ic_industry_distribute, py::object name) {
  self.attr("ic") = ic;
  self.attr("ic_decay") = ic_decay;
  self.attr("ic_industry_distribute") = ic_industry_distribute;
  // Empty cache for summary(), filled on its first call.
  self.attr("_ic_summary") = py::none();
  self.attr("_ic_p_value") = ic_p_value;
  // Called through the instance, so fig_name becomes "<name>.html" with path separators replaced.
  self.attr("_set_fig_name")(name);
}

py::object ic_rolling(py::object self, py::object window) {
  // Mean of each period's IC over the last window dates; pandas leaves the first window - 1 rows
  // NaN, e.g. rows 0 to 10 with the default window of 12.
  return self.attr("ic").attr("rolling")(py::arg("window") = window).attr("mean")();
}

// The summary of each period's ICs (kernels/analysis/summary_stats.hpp): the
// dates with a missing IC in any period are left out of every period's
// statistics but the share of significant p-values, which counts every date.
py::object ic_summary(py::object self) {
  // The first summary is kept and returned as is by later calls; replacing ic or _ic_p_value
  // afterwards does not refresh it.
  py::object cached = self.attr("_ic_summary");
  if (!cached.is_none()) return cached;

  py::object ic = self.attr("ic");
  py::object p_value = self.attr("_ic_p_value");
  py::object index = ic.attr("index"), columns = ic.attr("columns");
  // Aligns the p-values to ic's labels so that row i, column j of both matrices is the same date
  // and period: with ic on d1, d2, d3 and p-values on d1, d3 only, d2's p-values become NaN.
  if (!truthy(index.attr("equals")(p_value.attr("index"))) ||
      !truthy(columns.attr("equals")(p_value.attr("columns")))) {
    p_value = p_value.attr("reindex")(py::arg("index") = index, py::arg("columns") = columns);
  }
  const F64Matrix icv = require_numbers(ic, "ic");
  const F64Matrix pv = require_numbers(p_value, "ic_p_value");
  const int64_t n = icv.nrows, k = icv.ncols;
  // A date is skipped in every period when any period's IC on it is NaN: with three periods and a
  // NaN only in the second, all three lose that date.
  std::vector<uint8_t> skip(static_cast<size_t>(n), 0);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < k; ++j) skip[i] |= std::isnan(icv.at(i, j)) ? 1 : 0;
  }
  // One output row per name of IcSummary::kNames, in that order, and one column per period.
  const auto& rows = ka::IcSummary::kNames;
  const auto count = static_cast<int64_t>(rows.size());
  // Filled at dst[r * k + j], row by row: statistic r of period j.
  auto out = new_matrix<double>(count, k);
  double* dst = out.mutable_data();
  std::vector<double> ic_col(static_cast<size_t>(n)), p_col(static_cast<size_t>(n));
  // Each period's ICs and p-values are gathered into contiguous buffers because the kernel takes
  // plain pointers over n values.
  for (int64_t j = 0; j < k; ++j) {
    for (int64_t i = 0; i < n; ++i) {
      ic_col[i] = icv.at(i, j);
      p_col[i] = pv.at(i, j);
    }
    const auto values =
        ka::summarize_ic(ic_col.data(), p_col.data(), n, ka::MissingIc::kDrop, skip.data())
            .values();
    for (int64_t r = 0; r < count; ++r) dst[r * k + j] = values[r];
  }
  py::list names;
  for (const char* name : rows) names.append(py::str(name));
  // Rows are labelled by the statistic names, columns by ic's own period labels.
  py::object frame = make_frame(out, pandas().attr("Index")(names), columns);
  self.attr("_ic_summary") = frame;
  return frame;
}

py::object ic_figs(py::object self, py::object rolling) {
  py::list figs;
  py::object ic = self.attr("ic");
  py::object industry = self.attr("ic_industry_distribute");
  py::object decay = self.attr("ic_decay");
  // object.__setattr__ puts the attribute straight on the instance rather than going through the
  // Series' own __setattr__.
  py::object set_attr = builtin("object").attr("__setattr__");
  // For each period in ic's column order: the IC chart, then the industry chart and the decay
  // chart when their frames are given, so the figures of one period stay together.
  for (py::handle column : ic.attr("columns")) {
    py::object period = py::reinterpret_borrow<py::object>(column);
    figs.append(global("ic_series")(ic[period], py::arg("title") = format("IC 变化图 - {}", period),
                                    py::arg("rolling") = rolling));
    // The industry frame is indexed by each period of ic, so it needs a column for every one of
    // them.
    if (!industry.is_none()) {
      // The column keeps the classification its frame was grouped by, so the
      // chart names it; set on a shallow copy of its own (pandas 2 hands out
      // the frame's cached column, which would keep the attribute).
      py::object values = industry[period].attr("copy")(py::arg("deep") = false);
      if (py::hasattr(industry, "industry")) {
        set_attr(values, "industry", industry.attr("industry"));
      }
      figs.append(global("ic_industry_distribute")(
          values, py::arg("title") = format("IC行业分布 - {}", period)));
    }
    if (!decay.is_none()) {
      // Averages the period's decay column over the other index levels, one value per lag of the
      // level named decay, which that frame must have.
      py::object mean = decay[period].attr("groupby")(py::arg("level") = "decay").attr("mean")();
      figs.append(global("ic_decay")(mean, py::arg("title") = format("IC衰减率 - {}", period)));
    }
  }
  return figs;
}

// ---------------------------------------------------------------------------
// QuantileReturnMerovin

void quantile_return_init(py::object self, py::object quantile_turnover,
                          py::object quantile_returns, py::object quantile_weighted_returns,
                          py::object quantile_detail, py::object benchmark_return,
                          py::object top_minus_bottom_returns,
                          py::object quantile_annualized_returns,
                          py::object quantile_excess_annulized_returns, py::object name) {
  self.attr("quantile_turnover") = quantile_turnover;
  self.attr("quantile_returns") = quantile_returns;
  self.attr("quantile_weighted_returns") = quantile_weighted_returns;
  self.attr("quantile_detail") = quantile_detail;
  self.attr("benchmark_return") = benchmark_return;
  self.attr("top_minus_bottom_returns") = top_minus_bottom_returns;
  self.attr("quantile_annualized_returns") = quantile_annualized_returns;
  self.attr("quantile_excess_annualized_returns") = quantile_excess_annulized_returns;
  self.attr("_set_fig_name")(name);
}

// Registered as _fig_top_minus_bottom_returns and called through the instance by _figs, where it
// always gives the first figure.
py::object top_minus_bottom_figure(py::object self) {
  return period_lines(self, self.attr("top_minus_bottom_returns"), "分组多空收益率");
}

py::object quantile_return_figs(py::object self) {
  py::list figs;
  figs.append(self.attr("_fig_top_minus_bottom_returns")());

  py::object turnover = self.attr("quantile_turnover");
  py::object returns = self.attr("quantile_returns");
  py::object benchmark = self.attr("benchmark_return");

  // Groups in the order of their numbers (q2 before q10).
  py::object tags = turnover.attr("index").attr("get_level_values")("tag").attr("unique")();
  py::object int_type = builtin("int");
  // Group number: the tag without its first character, as an int, so "q10" gives 10 and sorts
  // after "q2", while text order would put it first; a tag whose rest is not an integer raises
  // ValueError.
  py::cpp_function group_number([int_type](py::object tag) {
    return int_type(tag[py::slice(py::int_(1), py::none(), py::none())]);
  });
  py::object ordered = builtin("sorted")(tags, py::arg("key") = group_number);
  // The ordered tags, named "tag" like the level they came from; tags taken from turnover order
  // both tables below.
  py::object tag_index = global("pd").attr("Index")(ordered, py::arg("name") = "tag");

  // One pair of charts per period column of quantile_returns; turnover is indexed by the same
  // periods, so it must hold each of them.
  for (py::handle column : returns.attr("columns")) {
    py::object period = py::reinterpret_borrow<py::object>(column);
    // Unstacking datetime leaves one row per group and one column per date; reindexing puts the
    // rows in group-number order, and a tag absent from this period's table becomes a row of NaN.
    py::object turnover_table =
        turnover[period].attr("unstack")(py::arg("level") = "datetime").attr("reindex")(tag_index);
    figs.append(global("quantile_turnover")(turnover_table,
                                            py::arg("title") = format("分组换手率 - {}", period)));
    py::object returns_table =
        returns[period].attr("unstack")(py::arg("level") = "datetime").attr("reindex")(tag_index);
    figs.append(global("quantile_factor_returns")(
        returns_table, py::arg("benchmark") = benchmark,
        py::arg("title") = format("分组累积收益分析 - {}", period)));
  }
  return figs;
}

// ---------------------------------------------------------------------------
// FactorReturnMerovin

void factor_return_init(py::object self, py::object factor_returns, py::object name) {
  self.attr("factor_returns") = factor_returns;
  self.attr("_mdd") = py::none();
  self.attr("_set_fig_name")(name);
}

// The stored frame holds cumulative returns (1 + x is the wealth curve).
py::object max_drawdown(py::object self) {
  // Kept after the first call as summary() is; later changes to factor_returns do not refresh it.
  py::object cached = self.attr("_mdd");
  if (!cached.is_none()) return cached;
  py::object frame = self.attr("factor_returns");
  F64Matrix values = frame_values(frame);
  // Allocated while the interpreter lock is held, before the loop that runs without it.
  py::array_t<double> out = new_f64(values.ncols);
  double* o = out.mutable_data();
  {
    // The loop touches only C++ buffers, so the lock is released for it and taken back when the
    // block ends.
    py::gil_scoped_release release;
    for (int64_t j = 0; j < values.ncols; ++j) {
      o[j] = ka::wealth_max_drawdown(values.column(j), values.nrows, 1);
    }
  }
  py::object result = global("pd").attr("Series")(out, py::arg("index") = frame.attr("columns"));
  self.attr("_mdd") = result;
  return result;
}

// Spread of the per-period returns that the cumulative returns imply.
py::object std_dev(py::object self, py::object ddof) {
  // Not cached: each call converts the frame again and passes ddof on to pandas' std.
  py::object frame = self.attr("factor_returns");
  F64Matrix values = frame_values(frame);
  // Column j's implied returns are written as one block of nrows values starting at o + j * nrows.
  auto out = new_f64_matrix(values.nrows, values.ncols, 0.0);
  double* o = out.mutable_data();
  {
    py::gil_scoped_release release;
    for (int64_t j = 0; j < values.ncols; ++j) {
      ka::implied_period_returns(values.column(j), values.nrows, 1, o + j * values.nrows);
    }
  }
  // Same dates and periods as factor_returns, so std() gives one value per period column, labelled
  // alike.
  py::object returns = make_frame(out, frame.attr("index"), frame.attr("columns"));
  return returns.attr("std")(py::arg("ddof") = ddof);
}

py::object factor_return_figs(py::object self) {
  py::list figs;
  // A single chart: one line per period of the cumulative returns.
  figs.append(period_lines(self, self.attr("factor_returns"), "因子收益率"));
  return figs;
}

}  // namespace

void add_result_classes(py::module_& m, const py::object& base) {
  // All four classes derive from BaseResult and so share fig_name, new_figure and show().
  ClassBuilder(m, "ICMerovin", base, docs::kIC)
      .def("__init__", &ic_init, py::arg("self"), py::arg("ic"), py::arg("ic_p_value"),
           py::arg("ic_decay"), py::arg("ic_industry_distribute"), py::arg("name"), docs::kICInit)
      .def("rolling", &ic_rolling, py::arg("self"), py::arg("window") = 12, docs::kICRolling)
      .def("summary", &ic_summary, py::arg("self"), docs::kICSummary)
      .def("_figs", &ic_figs, py::arg("self"), py::arg("rolling") = py::none(), docs::kICFigs)
      .finish();

  // Every constructor keyword defaults to None and is stored as given.
  ClassBuilder(m, "QuantileReturnMerovin", base, docs::kQuantileReturn)
      .def("__init__", &quantile_return_init, py::arg("self"),
           py::arg("quantile_turnover") = py::none(), py::arg("quantile_returns") = py::none(),
           py::arg("quantile_weighted_returns") = py::none(),
           py::arg("quantile_detail") = py::none(), py::arg("benchmark_return") = py::none(),
           py::arg("top_minus_bottom_returns") = py::none(),
           py::arg("quantile_annualized_returns") = py::none(),
           py::arg("quantile_excess_annulized_returns") = py::none(), py::arg("name") = py::none(),
           docs::kQuantileReturnInit)
      .def("_fig_top_minus_bottom_returns", &top_minus_bottom_figure, py::arg("self"),
           docs::kTopMinusBottom)
      .def("_figs", &quantile_return_figs, py::arg("self"), docs::kQuantileReturnFigs)
      .finish();

  ClassBuilder(m, "FactorReturnMerovin", base, docs::kFactorReturn)
      .def("__init__", &factor_return_init, py::arg("self"), py::arg("factor_returns") = py::none(),
           py::arg("name") = py::none(), docs::kFactorReturnInit)
      .def("max_drawdown", &max_drawdown, py::arg("self"), docs::kMaxDrawdown)
      .def("std", &std_dev, py::arg("self"), py::arg("ddof") = 1, docs::kStd)
      .def("_figs", &factor_return_figs, py::arg("self"), docs::kFactorReturnFigs)
      .finish();

  // Its _figs returns an empty list, not None, so show() still outputs a column with no charts.
  ClassBuilder(m, "QuantileStyleMerovin", base, docs::kQuantileStyle)
      .def(
          "__init__",
          [](py::object self, py::object quantile_exposure, py::object name) {
            self.attr("quantile_exposure") = quantile_exposure;
            self.attr("_set_fig_name")(name);
          },
          py::arg("self"), py::arg("quantile_exposure") = py::none(), py::arg("name") = py::none(),
          docs::kQuantileStyleInit)
      .def(
          "_figs", [](py::object) { return py::list(); }, py::arg("self"), docs::kQuantileStyleFigs)
      .finish();
}

}  // namespace corvel::merovin
