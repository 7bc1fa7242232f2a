// corvel.analysis.plot: information-coefficient charts of one return period.
//
//   ic_series     IC per date as bars, optionally with its rolling mean
//   ic_heatmap    month-by-year heat map of the monthly mean IC
//   ic_histogram  IC histogram with the normal density of its mean and spread
//   ic_decay      mean IC by lag as bars
// (ic_industry_distribute shares the industry bars of factor_charts.cpp.)
#include "kernels/analysis/charts.hpp"
#include "modules/corvel/analysis/plot/plot.hpp"

#include <set>
#include <string>

namespace corvel::plot {

using namespace corvel::interop;
namespace ka = corvel::kernels::analysis;

// Each IC is drawn as a bar whose width is 80% of the mean spacing between dates. A truthy
// `rolling` adds its rolling mean as a line; 0 or None draws bars only.
py::object ic_series(py::object series, py::object title, py::object rolling) {
  py::object fig = date_figure(title, tools());
  py::list tooltips =
      charts::tooltip_rows({charts::date_row("date"), {py::str("IC"), py::str("@value{0.0000}")}});

  py::object index = series.attr("index");
  py::dict data;
  data["date"] = index;
  data["value"] = series.attr("to_numpy")();
  py::object source = global("ColumnDataSource")(py::arg("data") = data);

  const double width = date_bar_width(index, 0.8);
  fig.attr("vbar")(py::arg("x") = "date", py::arg("top") = "value", py::arg("bottom") = 0,
                   py::arg("width") = width, py::arg("legend_label") = "IC",
                   py::arg("source") = source);

  if (truthy(rolling)) {
    // pandas' rolling mean needs a full window, so with rolling=12 the first 11 dates have NaN and
    // the line starts at the 12th date.
    py::object mean = series.attr("rolling")(rolling).attr("mean")();
    // The rolling column is added to the same source as the bars, so the line shares their x
    // values and the hover can read both columns.
    source.attr("data")["rolling"] = mean.attr("to_numpy")();
    fig.attr("line")(py::arg("x") = "date", py::arg("y") = "rolling",
                     py::arg("legend_label") = format("滚动IC(n={})", rolling),
                     py::arg("color") = "firebrick", py::arg("line_width") = 2,
                     py::arg("source") = source);
    // The rolling tooltip row is added only when the line exists, so the hover never points at a
    // missing column.
    tooltips.append(py::make_tuple(py::str("滚动IC"), py::str("@rolling{0.0000}")));
  }
  charts::dated_hover(global, fig, "@date", tooltips);
  charts::chart_style(fig, true, true);
  return fig;
}

py::object ic_heatmap(py::object series) {
  py::object pd = global("pd");
  // Monthly means, keyed by the first day of each date's month.
  py::object index = series.attr("index");
  // Subtracting day-1 days moves each date to the first of its month, for example 2021-03-17 minus
  // 16 days gives 2021-03-01. The groupby then averages the IC per calendar month.
  py::object days_in = py::object(index.attr("day")) - py::int_(1);
  py::object month_start = index - pd.attr("to_timedelta")(days_in, py::arg("unit") = "D");
  py::object monthly = series.attr("groupby")(month_start).attr("mean")();
  py::object starts = monthly.attr("index");

  py::list years;
  py::list months;
  std::set<long> month_numbers;
  std::set<std::string> year_texts;
  // The year and month columns are passed as strings because the axes are categorical. The sets
  // collect each distinct value once, to build the axis factors.
  for (py::handle y : as_list(starts.attr("year"))) {
    py::str text = py::str(y);
    years.append(text);
    year_texts.insert(text.cast<std::string>());
  }
  for (py::handle mo : as_list(starts.attr("month"))) {
    months.append(py::str(mo));
    month_numbers.insert(py::int_(py::reinterpret_borrow<py::object>(mo)).cast<long>());
  }
  py::dict data;
  data["year"] = years;
  data["month"] = months;
  data["ic"] = monthly.attr("to_numpy")();
  py::object source = global("ColumnDataSource")(py::arg("data") = data);

  py::object colors = global("HEATMAP_COLORS");
  // No low or high is given, so bokeh's colour mapper takes its range from the "ic" values it
  // colours.
  py::object mapper = global("LinearColorMapper")(py::arg("palette") = colors);

  // Month factors come from a numeric set, so the axis reads 1, 2, ..., 12 rather than the string
  // order 1, 10, 11, 12, 2. Only months present in the data appear. The four-digit year strings
  // sort the same as numbers.
  py::list month_factors;
  for (long mo : month_numbers) month_factors.append(py::str(std::to_string(mo)));
  py::list year_factors;
  for (const std::string& y : year_texts) year_factors.append(py::str(y));

  // The title's year span comes from the first and last month starts, which the groupby returns in
  // sorted order. An empty series raises IndexError here.
  py::object first = starts.attr("__getitem__")(0);
  py::object last = starts.attr("__getitem__")(-1);
  py::object title = format("IC 热度图 ({}-{})", first.attr("year"), last.attr("year"));
  py::object fig =
      sized_figure(py::arg("title") = title, py::arg("x_range") = month_factors,
                   py::arg("y_range") = year_factors, tools(),
                   py::arg("toolbar_location") = "above", py::arg("x_axis_location") = "below");

  py::dict fill;
  fill["field"] = "ic";
  fill["transform"] = mapper;
  // Each month is one rect cell of width and height 1 on the categorical axes. Its fill goes
  // through the mapper using the "ic" field.
  fig.attr("rect")(py::arg("x") = "month", py::arg("y") = "year", py::arg("width") = 1,
                   py::arg("height") = 1, py::arg("source") = source, py::arg("fill_color") = fill,
                   py::arg("line_color") = "white");

  // The bar's labels read the values they colour as percentages (0.05 is
  // 5.00%).
  py::object percent =
      py::module_::import("bokeh.models").attr("NumeralTickFormatter")(py::arg("format") = "0.00%");
  // The number of ticks requested equals the number of palette colours, 11 with HEATMAP_COLORS.
  // BasicTicker treats this as a target, not an exact count.
  py::object ticker = global("BasicTicker")(py::arg("desired_num_ticks") = py::len(colors));
  py::object bar = global("ColorBar")(
      py::arg("color_mapper") = mapper, py::arg("ticker") = ticker, py::arg("formatter") = percent,
      py::arg("label_standoff") = 6, py::arg("major_label_text_font_size") = "5pt",
      py::arg("border_line_color") = py::none(), py::arg("location") = py::make_tuple(0, 0));
  fig.attr("add_layout")(bar, "right");

  charts::hover_tool(global, fig).attr("tooltips") = charts::tooltip_rows(
      {{py::str("日期"), py::str("@year年@month月")}, {py::str("IC值"), py::str("@ic{0.00}")}});
  fig.attr("xaxis").attr("major_label_text_font_size") = "10pt";
  fig.attr("yaxis").attr("major_label_text_font_size") = "10pt";
  return fig;
}

py::object ic_histogram(py::object series) {
  py::object np = global("np");
  // pandas' mean and std skip NaN, and std is the sample deviation (ddof=1). Both values set the
  // curve, the title and the mean line.
  py::object mu_obj = series.attr("mean")();
  py::object sigma_obj = series.attr("std")();
  const double mu = mu_obj.cast<double>();
  const double sigma = sigma_obj.cast<double>();

  // NaN values are dropped because numpy cannot bin them. density=True scales the bar heights so
  // that their total area is 1, which puts them on the same scale as the density curve.
  py::tuple counted = np.attr("histogram")(series.attr("dropna")(), py::arg("bins") = "auto",
                                           py::arg("density") = true);
  py::object hist = counted[0];
  py::object edges = counted[1];

  // The curve extends 0.05 beyond the data on each side, using 1000 points. For example, a minimum
  // of -0.1 and a maximum of 0.2 give a curve from -0.15 to 0.25.
  py::object left = py::object(series.attr("min")()) - py::float_(0.05);
  py::object right = py::object(series.attr("max")()) + py::float_(0.05);
  py::object x = np.attr("linspace")(left, right, 1000);
  F64Vector xs = as_f64_vector(x, "curve points");
  py::array_t<double> pdf = new_f64(xs.size);
  // normal_pdf fills `pdf` with a value for every x, using the series' mu and sigma.
  ka::normal_pdf(xs.data, xs.size, mu, sigma, pdf.mutable_data());

  F64Vector e = as_f64_vector(edges, "histogram edges");
  // n edges bound n-1 bins. The guard keeps `bins` at 0 when numpy returns no edges.
  const int64_t bins = e.size > 0 ? e.size - 1 : 0;
  py::list interval;
  // Each bin's bounds are rounded to 3 decimals for the "(@interval)" hover row.
  for (int64_t i = 0; i < bins; ++i) {
    interval.append(py::make_tuple(builtin("round")(py::float_(e.data[i]), 3),
                                   builtin("round")(py::float_(e.data[i + 1]), 3)));
  }
  py::object pdf_first = pdf.attr("__getitem__")(0);
  py::object pdf_last = pdf.attr("__getitem__")(-1);
  py::dict hist_data;
  hist_data["interval"] = interval;
  // The "point" column holds `bins` evenly spaced values from the curve's first density to its
  // last. These values are not the density at each bin.
  hist_data["point"] = np.attr("linspace")(pdf_first, pdf_last, bins);
  hist_data["hist"] = hist;
  hist_data["bottom"] = np.attr("zeros")(bins);
  // With edges [0, 0.1, 0.2], left is [0, 0.1] and right is [0.1, 0.2], so bar i spans edges[i] to
  // edges[i+1].
  hist_data["left"] = edges.attr("__getitem__")(py::slice(py::none(), py::int_(-1), py::none()));
  hist_data["right"] = edges.attr("__getitem__")(py::slice(py::int_(1), py::none(), py::none()));
  py::object hist_source = global("ColumnDataSource")(py::arg("data") = hist_data);
  py::dict curve_data;
  curve_data["x"] = x;
  curve_data["pdf"] = pdf;
  py::object curve_source = global("ColumnDataSource")(py::arg("data") = curve_data);

  py::object title = format("IC频率分布图(mu={:.2f}, sigma={:.2f})", mu_obj, sigma_obj);
  py::object fig = sized_figure(py::arg("title") = title);
  py::object spectral = global("Spectral6");
  // The fill is the second-to-last Spectral6 colour, computed from the palette's length rather
  // than a fixed index.
  fig.attr("quad")(py::arg("top") = "hist", py::arg("bottom") = "bottom", py::arg("left") = "left",
                   py::arg("right") = "right", py::arg("source") = hist_source,
                   py::arg("fill_color") = spectral[py::int_(py::len(spectral) - 2)],
                   py::arg("line_color") = "firebrick", py::arg("alpha") = 0.7);
  fig.attr("line")(py::arg("x") = "x", py::arg("y") = "pdf", py::arg("source") = curve_source,
                   py::arg("line_color") = "purple", py::arg("line_width") = 2,
                   py::arg("alpha") = 0.7);
  // mu == mu is false only when mu is NaN, for example when the series is empty or all NaN. The
  // mean line is drawn only when there is a mean.
  if (mu == mu) {
    fig.attr("add_layout")(
        global("Span")(py::arg("location") = mu_obj, py::arg("dimension") = "height",
                       py::arg("line_color") = "white", py::arg("line_dash") = "dashed",
                       py::arg("line_width") = 3));
  }
  // This HoverTool is added as a new tool carrying the interval, density and height rows of the
  // histogram source.
  py::object hover = global("HoverTool")(
      py::arg("tooltips") = charts::tooltip_rows({{py::str("IC"), py::str("(@interval)")},
                                                  {py::str("PDF"), py::str("@point{0.000}")},
                                                  {py::str("频率"), py::str("@hist")}}));
  fig.attr("add_tools")(hover);
  charts::chart_style(fig, false, false);
  return fig;
}

py::object ic_decay(py::object decay, py::object title) {
  py::object fig = sized_figure(py::arg("title") = title, tools());
  py::dict data;
  // The lag index is shifted by one, so an index of [0, 1, 2] is shown as periods [1, 2, 3]. This
  // needs a numeric index.
  data["period"] = (py::object(decay.attr("index")) + py::int_(1)).attr("to_numpy")();
  data["value"] = decay.attr("to_numpy")();
  py::object source = global("ColumnDataSource")(py::arg("data") = data);
  fig.attr("vbar")(py::arg("x") = "period", py::arg("top") = "value", py::arg("bottom") = 0,
                   py::arg("width") = 0.5, py::arg("color") = "purple", py::arg("source") = source);
  charts::hover_tool(global, fig).attr("tooltips") = charts::tooltip_rows(
      {{py::str("滞后期数"), py::str("@period")}, {py::str("衰减率"), py::str("@value{0.0000}")}});
  // The chart uses the common look with both flags off, like the other bar charts that are not
  // over dates.
  charts::chart_style(fig, false, false);
  return fig;
}

}  // namespace corvel::plot
