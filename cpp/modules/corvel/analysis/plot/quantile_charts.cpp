// corvel.analysis.plot: charts of a quantile (group) test over time.
//
//   quantile_factor_returns    one cumulative-return line per group (+ benchmark)
//   top_bottom_spread_returns  first minus last group as bars, compounded as a line
//   quantile_turnover          one turnover line per group
#include "modules/corvel/analysis/plot/plot.hpp"

#include <utility>

namespace corvel::plot {

using namespace corvel::interop;

namespace {

// The frame's row labels become their text forms, on the frame itself.
void text_row_labels(const py::object& frame) {
  frame.attr("index") = frame.attr("index").attr("map")(builtin("str"));
}

// The benchmark's short name: the client's symbol for its id, or the id with
// its dots replaced when the client has none.
py::object benchmark_display_name(const py::object& benchmark) {
  py::object id = benchmark.attr("name");
  py::object inst = global("brisol").attr("instruments")(id);
  if (py::hasattr(inst, "symbol")) return inst.attr("symbol");
  return py::str(id).attr("replace")(".", "_");
}

bool is_group_tag(const py::handle& label) { return truthy(label.attr("startswith")("q")); }

// "分组<n>": the legend of the group drawn n-th.
py::object group_legend(size_t position) { return format("分组{}", position + 1); }

// One line per row of `frame` over its dates, in the colours of
// Category20_20 (starting over after twenty), styled as every group chart;
// `labels(i)` gives the legend and the tooltip label of the i-th row.
template <typename Labels>
void group_lines(const py::object& fig, const py::object& frame, Labels&& labels) {
  charts::SeriesColumns columns = row_series(frame);
  py::object palette = global("Category20_20");
  const size_t ncolors = py::len(palette);
  charts::date_lines(global, fig, columns, "index", [&](size_t i) {
    std::pair<py::object, py::object> legend_tip = labels(i);
    return charts::LineLabels{legend_tip.first, palette[py::int_(i % ncolors)], legend_tip.second};
  });
  charts::chart_style(fig, true, true);
}

}  // namespace

py::object quantile_factor_returns(py::object cumulative_returns, py::object benchmark,
                                   py::object title) {
  py::object fig = date_figure(title, tools());
  text_row_labels(cumulative_returns);
  py::object frame = cumulative_returns;
  py::object bench_name = py::none();
  if (!benchmark.is_none()) {
    bench_name = benchmark_display_name(benchmark);
    py::object pd = global("pd");
    py::dict column;
    column["benchmark"] = benchmark;
    py::object row = pd.attr("DataFrame")(column).attr("T");
    py::list parts;
    parts.append(cumulative_returns);
    parts.append(row);
    frame = pd.attr("concat")(parts);
  }
  py::list labels = as_list(frame.attr("index"));
  if (bench_name.is_none()) {
    for (py::handle label : labels) {
      if (!is_group_tag(label)) {
        raise_value_error(
            "quantile_factor_returns: row {!r} is not a group tag (q1, q2, ...); without a "
            "benchmark every row must be a group",
            label);
      }
    }
  }

  group_lines(fig, frame, [&](size_t i) -> std::pair<py::object, py::object> {
    if (is_group_tag(labels[i])) {
      py::object legend = group_legend(i);
      return {legend, legend};
    }
    return {format("基准（{}）", bench_name), py::str("基准")};
  });
  return fig;
}

py::object top_bottom_spread_returns(py::object returns) {
  py::object fig =
      date_figure(py::str("高低分组收益分析"), tools(), py::arg("toolbar_location") = "above");

  py::object iloc = returns.attr("iloc");
  py::object diff = py::object(iloc[py::int_(0)]) - py::object(iloc[py::int_(-1)]);
  py::object cumulative = py::object((diff + py::int_(1)).attr("cumprod")()) - py::int_(1);

  // Axis bounds: 1.1 x the extremes, always including 0; a missing extreme
  // gives 0.
  auto lower = [](double m) {
    const double v = 1.1 * m;
    return v < 0.0 ? v : 0.0;
  };
  auto upper = [](double m) {
    const double v = 1.1 * m;
    return v > 0.0 ? v : 0.0;
  };
  const double diff_min = diff.attr("min")().cast<double>();
  const double diff_max = diff.attr("max")().cast<double>();
  const double cum_min = cumulative.attr("min")().cast<double>();
  const double cum_max = cumulative.attr("max")().cast<double>();

  py::object dates = diff.attr("index");
  py::dict data;
  data["date"] = dates;
  data["diff"] = diff.attr("to_numpy")();
  data["cumulative"] = cumulative.attr("to_numpy")();
  py::object source = global("ColumnDataSource")(py::arg("data") = data);

  const double width = date_bar_width(dates, 0.7);
  py::object spectral = global("Spectral6");
  fig.attr("vbar")(py::arg("x") = "date", py::arg("top") = "diff", py::arg("width") = width,
                   py::arg("bottom") = 0,
                   py::arg("color") = spectral[py::int_(py::len(spectral) - 1)],
                   py::arg("alpha") = 0.7, py::arg("legend_label") = "高低分组收益差值",
                   py::arg("source") = source);

  py::object range1d = global("Range1d");
  fig.attr("y_range") = range1d(lower(diff_min), upper(diff_max));
  py::dict extra;
  extra["Cumulative Returns"] = range1d(lower(cum_min), upper(cum_max));
  fig.attr("extra_y_ranges") = extra;
  fig.attr("add_layout")(global("LinearAxis")(py::arg("y_range_name") = "Cumulative Returns"),
                         "right");
  fig.attr("line")(py::arg("x") = "date", py::arg("y") = "cumulative",
                   py::arg("y_range_name") = "Cumulative Returns",
                   py::arg("legend_label") = "高低分组累积收益", py::arg("color") = "navy",
                   py::arg("line_width") = 2, py::arg("source") = source);

  charts::dated_hover(
      global, fig, "@date",
      charts::tooltip_rows({charts::date_row("date"),
                            {py::str("高低分组收益差值"), py::str("@diff{0.0000}")},
                            {py::str("高低分组累积收益"), py::str("@cumulative{0.0000}")}}));
  charts::chart_style(fig, true, true);
  return fig;
}

py::object quantile_turnover(py::object turnover, py::object title) {
  py::object fig = date_figure(title, tools());
  text_row_labels(turnover);
  group_lines(fig, turnover, [](size_t i) -> std::pair<py::object, py::object> {
    py::object legend = group_legend(i);
    return {legend, legend};
  });
  return fig;
}

}  // namespace corvel::plot
