// Whole-market reads straight into the contexts' frames.
//
// A client that offers wide reads (the extras `get_price_wide` and
// `get_factor_wide`, corvel.data_client) answers a request with each field as
// one dates x instruments float64 matrix, column-major, equal value for value
// to the frame its `get_price`/`get_factor` with expect_df=True gives once
// unstacked by instrument: the dates with at least one row (ascending), the
// instruments with at least one row (sorted).  The contexts wrap those
// matrices as frames without a copy, instead of receiving rows indexed by
// (instrument, date) and reshaping them.  A client without them (a test's
// fake, a user's own module), or whose get_price / get_factor is not its own
// any more (patched, replaced), is called in the row form, so both give the
// same frames.
#include "halvern.hpp"

namespace corvel::halvern {

using namespace corvel::interop;

namespace {

// The (dates, ids, {name: matrix}) answer of a wide read, checked for shape.
struct WideAnswer {
  py::object dates;
  py::object columns;
  py::dict values;
};

bool unpack(const py::object& answer, WideAnswer& out) {
  if (!PyTuple_Check(answer.ptr()) || PyTuple_GET_SIZE(answer.ptr()) != 3) return false;
  py::tuple t = answer;
  if (!PyDict_Check(py::object(t[2]).ptr())) return false;
  py::object pd = global("pd");
  out.dates = pd.attr("DatetimeIndex")(t[0], py::arg("name") = "date");
  out.columns =
      pd.attr("Index")(t[1], py::arg("dtype") = "object", py::arg("name") = "order_book_id");
  out.values = t[2];
  return true;
}

// Reads a wide answer into `out`; false when it is not one.
bool take(const py::object& answer, WideRead& out) {
  out.found = !answer.is_none();
  if (!out.found) return true;
  WideAnswer a;
  if (!unpack(answer, a)) return false;
  out.dates = a.dates;
  out.columns = a.columns;
  out.values = a.values;
  return true;
}

}  // namespace

bool read_prices_wide(const py::list& fields, const char* adjust_type,
                      const py::object& order_book_ids, const py::object& start_date,
                      const py::object& end_date, const py::object& market, WideRead& out) {
  py::object reader = client_extra(global("brisol"), "get_price_wide", {"get_price"});
  if (reader.is_none()) return false;
  return take(reader(order_book_ids, start_date, end_date, fields, adjust_type, market), out);
}

bool read_factors_wide(const py::object& order_book_ids, const py::object& factor,
                       const py::object& start_date, const py::object& end_date,
                       const py::object& universe, const py::object& market, WideRead& out) {
  py::object reader = client_extra(global("brisol"), "get_factor_wide", {"get_factor"});
  if (reader.is_none()) return false;
  return take(reader(order_book_ids, factor, start_date, end_date, universe, market), out);
}

py::object WideRead::frame(const py::handle& name, const py::object& index) const {
  py::object pd = global("pd");
  const bool aligned = !index.is_none() && truthy(dates.attr("equals")(index));
  py::object df = pd.attr("DataFrame")(values[name], py::arg("index") = aligned ? index : dates,
                                       py::arg("columns") = columns, py::arg("copy") = false);
  if (index.is_none() || aligned) return df;
  return df.attr("reindex")(index);
}

}  // namespace corvel::halvern
