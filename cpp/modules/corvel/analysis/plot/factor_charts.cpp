// corvel.analysis.plot: how one factor's values are distributed.
//
//   factor_distribute             box plot per date (quartiles, fences, outliers)
//   factor_correlation            autocorrelation bars by lag
//   factor_industry_distribute    mean factor value per industry
//   factor_market_cap_distribute  one line per market-cap bucket
#include "kernels/analysis/charts.hpp"
#include "modules/corvel/analysis/plot/plot.hpp"

#include <algorithm>
#include <vector>

namespace corvel::plot {

using namespace corvel::interop;
namespace ka = corvel::kernels::analysis;

// Rotation in radians for the industry axis labels: pi/2 turns each label to stand vertically
// under its bar.
constexpr double kHalfPi = 3.14159265358979323846 / 2.0;

// `factors` has one row per date and one column per instrument, so axis=1 gives each date its own
// quartiles. The fences lie 1.5 IQR beyond the box. For example, q1=0.2 and q3=0.6 give IQR 0.4,
// an upper fence of 1.2 and a lower fence of -0.4.
py::object factor_distribute(py::object factors) {
  py::object q1 = factors.attr("quantile")(0.25, py::arg("axis") = 1);
  py::object q2 = factors.attr("quantile")(0.5, py::arg("axis") = 1);
  py::object q3 = factors.attr("quantile")(0.75, py::arg("axis") = 1);
  py::object iqr = q3 - q1;
  py::object upper = q3 + iqr * py::float_(1.5);
  py::object lower = q1 - iqr * py::float_(1.5);

  // Outliers: each date's cells beyond that date's fences, dates in row
  // order and, within a date, instruments in column order.
  F64Matrix values = frame_values(factors);
  F64Vector lo = as_f64_vector(lower, "lower fences");
  F64Vector hi = as_f64_vector(upper, "upper fences");
  // The kernel reads one lower and one upper fence per row, so a length mismatch raises ValueError
  // before any raw pointer is read.
  if (lo.size != values.nrows || hi.size != values.nrows) {
    raise_value_error("factor_distribute: {} fences for {} dates", lo.size, values.nrows);
  }
  std::vector<int64_t> out_rows;
  std::vector<double> out_vals;
  {
    // The GIL is released only around the kernel, which works on the raw buffers and the two
    // std::vectors. No Python object may be touched inside this block.
    py::gil_scoped_release release;
    ka::box_outliers(values.data, values.nrows, values.ncols, lo.data, hi.data, out_rows, out_vals);
  }
  py::object index = factors.attr("index");
  // The outlier row positions are copied into an int64 array so that index.take can map each one
  // to its date. A date with several outliers therefore appears once per outlier in out_x.
  py::array_t<int64_t> rows(static_cast<py::ssize_t>(out_rows.size()));
  std::copy(out_rows.begin(), out_rows.end(), rows.mutable_data());
  py::list out_x = index.attr("take")(rows).attr("tolist")();
  py::list out_y;
  for (double v : out_vals) out_y.append(v);

  // The box is 70% of the mean spacing between dates, in milliseconds, because the x axis is
  // datetime. For 11 dates over 10 days: 864000 s x 1000 / 11 x 0.7 is about 54,981,818 ms. A
  // single date gives a span of 0 and so a width of 0.
  const double box_width = date_bar_width(index, 0.7);
  const double cap_width = 0.5 * box_width;

  // One source row per date feeds the whiskers, the two half boxes and the caps. The fence and
  // quartile columns therefore stay aligned with `index`.
  py::dict data;
  data["index"] = as_list(index);
  data["upper"] = upper.attr("to_numpy")();
  data["lower"] = lower.attr("to_numpy")();
  data["q1"] = q1.attr("to_numpy")();
  data["q2"] = q2.attr("to_numpy")();
  data["q3"] = q3.attr("to_numpy")();
  py::object source = global("ColumnDataSource")(py::arg("data") = data);

  py::object fig = date_figure(py::str("因子分布箱形图"));

  // The whiskers run from each fence to the nearer quartile, so their length is always the full
  // 1.5 IQR, not the distance to the most extreme inlier.
  fig.attr("segment")(py::arg("x0") = "index", py::arg("y0") = "upper", py::arg("x1") = "index",
                      py::arg("y1") = "q3", py::arg("line_color") = "black",
                      py::arg("source") = source);
  fig.attr("segment")(py::arg("x0") = "index", py::arg("y0") = "lower", py::arg("x1") = "index",
                      py::arg("y1") = "q1", py::arg("line_color") = "black",
                      py::arg("source") = source);
  // The box is drawn as two bars split at the median: q2 to q3 in one colour and q1 to q2 in
  // another. The colour boundary marks the median.
  fig.attr("vbar")(py::arg("x") = "index", py::arg("width") = box_width, py::arg("top") = "q3",
                   py::arg("bottom") = "q2", py::arg("fill_color") = "#E08E79",
                   py::arg("line_color") = "black", py::arg("source") = source);
  fig.attr("vbar")(py::arg("x") = "index", py::arg("width") = box_width, py::arg("top") = "q2",
                   py::arg("bottom") = "q1", py::arg("fill_color") = "#3B8686",
                   py::arg("line_color") = "black", py::arg("source") = source);
  // The caps are rects 0.01 high in data units, so their visible thickness depends on the y scale
  // of the values.
  fig.attr("rect")(py::arg("x") = "index", py::arg("y") = "lower", py::arg("width") = cap_width,
                   py::arg("height") = 0.01, py::arg("line_color") = "black",
                   py::arg("source") = source);
  fig.attr("rect")(py::arg("x") = "index", py::arg("y") = "upper", py::arg("width") = cap_width,
                   py::arg("height") = 0.01, py::arg("line_color") = "black",
                   py::arg("source") = source);
  // Round markers of size 6 (bokeh's scatter glyph; circle() no longer
  // takes a screen size).
  fig.attr("scatter")(out_x, out_y, py::arg("marker") = "circle", py::arg("size") = 6,
                      py::arg("color") = "#F38630", py::arg("fill_alpha") = 0.6);

  charts::chart_style(fig, false, false);
  fig.attr("grid").attr("grid_line_width") = 2;
  return fig;
}

// The y range is fixed at 0 to 1.1 whatever the values in `corr`. Autocorrelations below 0 or
// above 1.1 fall outside the initial view.
py::object factor_correlation(py::object corr) {
  py::object fig = sized_figure(py::arg("y_range") = py::make_tuple(0, 1.1),
                                py::arg("title") = "因子自相关性", tools());
  py::object np = global("np");
  py::dict data;
  // The x values are the positions 0..len(corr)-1, not corr's own labels. The first bar is
  // therefore shown as lag 0 in the hover.
  data["index"] = as_list(builtin("range")(py::len(corr)));
  data["correlation"] = np.attr("array")(corr);
  py::object source = global("ColumnDataSource")(py::arg("data") = data);
  fig.attr("vbar")(py::arg("x") = "index", py::arg("top") = "correlation",
                   py::arg("color") = "#3B8686", py::arg("width") = 0.5, py::arg("alpha") = 0.7,
                   py::arg("source") = source);
  // hover_tool returns the figure's hover tool. Its tooltips are replaced here with the lag and
  // coefficient rows.
  charts::hover_tool(global, fig).attr("tooltips") = charts::tooltip_rows(
      {{py::str("滞后期数"), py::str("@index")}, {py::str("自相关系数"), py::str("@correlation")}});
  charts::chart_style(fig, false, false);
  return fig;
}

namespace {

// Bars of one value per industry on a categorical axis named by the
// industries, in the given order; shared by the factor and IC industry charts.
py::object industry_bars(const py::object& values, const py::object& title, const py::object& label,
                         const char* value_label, bool x_grid) {
  // The same index list serves as the bar column and as the categorical x_range. Bar order
  // therefore follows the order of `values`.
  py::list names = as_list(values.attr("index"));
  py::dict data;
  data["industry"] = names;
  data["value"] = values.attr("to_numpy")();
  py::object source = global("ColumnDataSource")(py::arg("data") = data);
  py::object fig = sized_figure(py::arg("title") = title, py::arg("x_range") = names, tools());
  fig.attr("vbar")(py::arg("x") = "industry", py::arg("top") = "value",
                   py::arg("color") = "firebrick", py::arg("width") = 0.4, py::arg("alpha") = 0.7,
                   py::arg("source") = source);
  fig.attr("xaxis").attr("major_label_orientation") = kHalfPi;
  charts::hover_tool(global, fig).attr("tooltips") = charts::tooltip_rows(
      {{label, py::str("@industry")}, {py::str(value_label), py::str("@value{0.0000}")}});
  charts::chart_style(fig, x_grid, false);
  return fig;
}

}  // namespace

// `distribute` has industries as rows and dates as columns. The mean across axis=1 gives one value
// per industry, with pandas skipping NaN. The axis label comes from the frame's `industry`
// attribute via industry_label.
py::object factor_industry_distribute(py::object distribute, py::object title) {
  py::object means = distribute.attr("mean")(py::arg("axis") = 1);
  return industry_bars(means, title, industry_label(distribute), "因子值", false);
}

// Unlike the factor chart, `distribute` is plotted as given, so it must already hold one IC per
// industry. The x grid is switched on.
py::object ic_industry_distribute(py::object distribute, py::object title) {
  return industry_bars(distribute, title, industry_label(distribute), "IC", true);
}

// `distribute` has one row per market-cap bucket and dates as columns. row_series transposes it so
// that each bucket becomes one line over the dates.
py::object factor_market_cap_distribute(py::object distribute, py::object title) {
  py::object fig = date_figure(title, tools());
  charts::SeriesColumns columns = row_series(distribute);
  py::object labels = global("MARKET_CAP_LABELS");
  py::object palette = global("Set1_5");
  py::list buckets = as_list(distribute.attr("index"));
  // Row i gets its legend from MARKET_CAP_LABELS, looked up by the bucket key, so a key absent
  // there raises KeyError. Its colour is the i-th entry of Set1_5, chosen by row position.
  charts::date_lines(global, fig, columns, "index", [&](size_t i) {
    py::object legend = labels[buckets[i]];
    return charts::LineLabels{legend, palette[py::int_(i)], legend};
  });
  charts::chart_style(fig, true, true);
  return fig;
}

}  // namespace corvel::plot
