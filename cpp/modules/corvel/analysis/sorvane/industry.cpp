// Industry classification data: the client's whole history tables, their
// integer codes per change date, and the industry of instruments on dates.
#include "docs.hpp"
#include "sorvane.hpp"

#include <string>

namespace corvel::sorvane {

using namespace corvel::interop;

namespace {

bool equals(const py::handle& a, const char* b) { return compare(a, py::str(b), Py_EQ); }

py::object read_table(const char* table) {
  py::object client = brisol().attr("client").attr("get_client")();
  return client.attr("execute")(py::str(table));
}

// The rows of `table` as a frame of `columns`, their start dates as the
// client's dates read (Timestamps).
py::object table_frame(const char* table, std::initializer_list<const char*> columns) {
  py::list cols;
  for (const char* c : columns) cols.append(c);
  py::object df = pandas().attr("DataFrame")(read_table(table), py::arg("columns") = cols);
  py::dict dates;
  dates["start_date"] = client_dates(df[py::str("start_date")], table);
  return df.attr("assign")(**dates);
}

py::object renamed(const py::object& df, const char* from) {
  py::dict mapping;
  mapping[py::str(from)] = "industry";
  return df.attr("rename")(py::arg("columns") = mapping);
}

py::object get_all_industry_data(py::object source, py::object market) {
  const bool hk = equals(market, "hk");
  py::object df;
  if (equals(source, "citics_2019")) {
    df = table_frame(hk ? "__internal__hk_zx2019_industry" : "__internal__zx2019_industry",
                     {"first_industry_name", "order_book_id", "start_date"});
    df = renamed(df, "first_industry_name");
  } else if (equals(source, "sws")) {
    if (hk) {
      df = table_frame("__internal__hk_shenwan_industry",
                       {"first_industry_name", "order_book_id", "start_date"});
      df = renamed(df, "first_industry_name");
    } else {
      df = table_frame("__internal__shenwan_industry",
                       {"index_name", "order_book_id", "start_date", "version"});
      py::object pd = pandas();
      py::object start = df[py::str("start_date")];
      // The edition in force at each start date: 1, 2 after 2014-01-01, 3
      // after 2021-07-31 (a series apart from the frame: pandas 2 takes an
      // item set from here for a chained assignment, and warns).
      auto after = [&](const char* day) {
        return start.attr("__gt__")(pd.attr("Timestamp")(day)).attr("astype")("int64");
      };
      py::object select =
          after("2014-01-01").attr("__add__")(after("2021-07-31")).attr("__add__")(1);
      py::object keep = df[py::str("version")].attr("__eq__")(select);
      df = df[keep];
      py::list cols;
      for (const char* c : {"index_name", "order_book_id", "start_date"}) cols.append(c);
      df = df[cols];
      df = renamed(df, "index_name");
    }
  } else if (equals(source, "hsi")) {
    if (!hk) raise(PyExc_ValueError, py::str("hsi: only market \"hk\" allowed!"));
    df = table_frame("__internal__hk_hsi_industry",
                     {"second_industry_name", "order_book_id", "start_date"});
    df = renamed(df, "second_industry_name");
  } else {
    raise_value_error("source: invalid source={}, expect one of [sws, citics_2019, hsi]", source);
  }
  py::list by;
  by.append("order_book_id");
  by.append("start_date");
  return df.attr("sort_values")(by, py::arg("kind") = "stable");
}

py::object get_all_industry_category(py::object source, py::object market) {
  py::object df = global("get_all_industry_data")(source, market);
  py::object pd = pandas();
  // A new frame with the codes (pandas 2 takes an item set from here, with no
  // Python variable holding the frame, for a chained assignment, and warns).
  df = df.attr("assign")(py::arg("industry") =
                             pd.attr("Categorical")(df[py::str("industry")]).attr("codes"));
  py::object wide =
      df.attr("pivot")(py::arg("index") = "start_date", py::arg("columns") = "order_book_id",
                       py::arg("values") = "industry");
  wide = wide.attr("ffill")().attr("bfill")();
  return wide.attr("astype")(builtin("int"));
}

// frame.ffill().bfill() of a frame of names. pandas 2 would also turn a
// column left all missing into floats, and warns that it will stop doing so:
// that coming behaviour, pandas 3's only one, is asked of pandas 2 here.
py::object filled_both_ways(const py::object& frame) {
  py::object pd = pandas();
  const int major = std::stoi(py::str(pd.attr("__version__")).cast<std::string>());
  if (major >= 3) return frame.attr("ffill")().attr("bfill")();
  py::object options = pd.attr("option_context")("future.no_silent_downcasting", true);
  options.attr("__enter__")();
  py::object filled;
  try {
    filled = frame.attr("ffill")().attr("bfill")();
  } catch (...) {
    options.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  options.attr("__exit__")(py::none(), py::none(), py::none());
  return filled;
}

py::object axis_name(const py::handle& labels) {
  if (py::hasattr(labels, "name")) return labels.attr("name");
  return py::none();
}

py::object load_industry_data(py::object order_book_ids, py::object dates, py::object source,
                              py::object market) {
  py::object table = global("get_all_industry_data")(source, market);
  py::object wide =
      table.attr("pivot")(py::arg("index") = "start_date", py::arg("columns") = "order_book_id",
                          py::arg("values") = "industry");
  py::object index = wide.attr("index");
  const py::ssize_t n = py::len(index);
  py::object first = index[py::int_(0)];
  py::object last = index[py::int_(n - 1)];
  py::object trading =
      client_calendar(brisol().attr("get_trading_dates")(first, last, market), "get_trading_dates");
  wide = filled_both_ways(wide.attr("reindex")(trading));
  wide = wide.attr("reindex")(py::arg("index") = dates, py::arg("columns") = order_book_ids);
  py::object stacked = wide.attr("stack")().attr("dropna")();
  py::list names;
  names.append(axis_name(dates));
  names.append(axis_name(order_book_ids));
  stacked.attr("index") = stacked.attr("index").attr("set_names")(names);
  return stacked;
}

}  // namespace

void define_industry(py::module_& m) {
  py::object ttl = m.attr("ttl_cache")(10800);
  py::cpp_function data(&get_all_industry_data, py::name("get_all_industry_data"), py::scope(m),
                        py::arg("source") = "citics_2019", py::arg("market") = "cn",
                        docs::kGetAllIndustryData);
  m.attr("get_all_industry_data") = ttl(data);
  py::cpp_function category(&get_all_industry_category, py::name("get_all_industry_category"),
                            py::scope(m), py::arg("source") = "citics_2019",
                            py::arg("market") = "cn", docs::kGetAllIndustryCategory);
  m.attr("get_all_industry_category") = ttl(category);
  m.def("_load_industry_data", &load_industry_data, py::arg("order_book_ids"), py::arg("dates"),
        py::arg("source") = "citics_2019", py::arg("market") = "cn", docs::kLoadIndustryData);
}

}  // namespace corvel::sorvane
