// The data client's extras.
//
// corvel speaks to its market-data client (the module `brisol`, or any module
// a user installs under that name) through the documented calls, in their
// forms (corvel.data_client.DataClient).  A client may offer more (wide reads,
// the data generation, the unknown ids, ...: corvel.data_client lists them):
// corvel finds each by name on the client at call time, never by importing
// one of the client's own modules, and makes the documented calls when it is
// not there.
//
// An extra that answers for documented calls says which in its attribute
// `stands_in_for`, a mapping {call name: the client's own function}.  A use of
// such an extra names the calls it stands in for; the extra serves it only
// when it names each of them and the client's attribute of that name is still
// that function.  A call patched or replaced on the client (a test's
// recorder, a user's wrapper) is thus made as documented, and sees every
// request.
//
// Dates the client answers (corvel.data_client.DateLike: 'YYYY-MM-DD', a
// datetime.date, a Timestamp, ...) are read through client_date and
// client_dates wherever corvel takes a date from an answer, so that the rest of
// corvel compares, keys and formats Timestamps only.
#pragma once

#include <initializer_list>

#include <pybind11/pybind11.h>

namespace corvel::interop {

namespace py = pybind11;

// The extra `name` of `client` (a callable attribute), or None when the
// client does not offer it or, for a use standing in for the documented calls
// `stands_in_for`, when one of them is not the client's own function any more.
py::object client_extra(const py::object& client, const char* name,
                        std::initializer_list<const char*> stands_in_for = {});

// The extra `name` of an answer of the client: the answer's method of that
// name when its class defines one (looked up on the class, so that an object
// answering every attribute, such as a mock, offers none), or None.
py::object answer_extra(const py::object& answer, const char* name);

// A date the client's call `call` answered, as a pandas Timestamp in
// nanoseconds (the unit of the frames' dates, so that a day answered as text,
// as a date or as a Timestamp of any unit gives the same labels); a day that a
// nanosecond Timestamp cannot hold keeps the unit pandas reads it in.  None
// stays None (no date).  ValueError naming the call for an answer pandas
// cannot read as a date.
py::object client_date(const py::object& answer, const char* call);

// Dates the client's call `call` answered (a list, an array, an Index or a
// Series of dates as client_date reads them) as a DatetimeIndex in
// nanoseconds, in the answer's order.  ValueError naming the call for an
// answer that is not a collection of dates.
py::object client_dates(const py::object& answer, const char* call);

}  // namespace corvel::interop
