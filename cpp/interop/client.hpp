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
// datetime.date, a Timestamp of any unit or zone, a stamp at the close, a
// yyyymmdd integer, ...) are read as their calendar days through client_date,
// client_dates and client_calendar wherever corvel takes a date from an
// answer; the frames it answers on (order_book_id, date) through
// client_frame, by date through client_by_date, by id through client_by_id;
// its instrument table through client_table and client_day_ints.  The rest
// of corvel thus compares, keys and formats plain days only (Timestamps at
// midnight, without a zone), reads the columns it asked for only, and never
// meets a row that repeats another.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include <pybind11/pybind11.h>

namespace corvel::interop {

namespace py = pybind11;

// The extra `name` of `client` (a callable attribute), or None when the
// client does not offer it or, for a use standing in for the documented calls
// `stands_in_for`, when one of them is not the client's own function any more.
py::object client_extra(const py::object& client, const char* name,
                        std::initializer_list<const char*> stands_in_for = {});

// The client's extra hold_store() (a context manager whose block reads one
// store: the client switches stores only once no block holds it) entered for
// the object's lifetime, so that a computation reads from one store in every
// thread it uses; nothing when the client lacks it or `take` is false (a
// computation on a worker of another one, whose caller holds the store: a
// block of its own could wait for a switch that waits for that caller).
// Leaving the block is tried again when it was interrupted (leaving twice
// leaves once); a KeyboardInterrupt met there is raised again at the next
// check of the main thread, any other error goes to sys.unraisablehook.
class StoreHold {
 public:
  StoreHold(const py::object& client, bool take);
  ~StoreHold();
  StoreHold(const StoreHold&) = delete;
  StoreHold& operator=(const StoreHold&) = delete;

 private:
  py::object block_;  // the entered block (null: none)
};

// The extra `name` of an answer of the client: the answer's method of that
// name when its class defines one (looked up on the class, so that an object
// answering every attribute, such as a mock, offers none), or None.
py::object answer_extra(const py::object& answer, const char* name);

// A date the client's call `call` answered, as its calendar day: a pandas
// Timestamp at midnight, without a zone, in nanoseconds (the unit of the
// frames' dates, so that a day answered as text, as a date, as a Timestamp of
// any unit or as a yyyymmdd integer gives the same labels); a day that a
// nanosecond Timestamp cannot hold keeps the unit pandas reads it in.  A
// zoned stamp gives its day in its own zone (2024-01-03 00:00 in Shanghai is
// 2024-01-03, whatever the machine's zone), a time of day is dropped (a
// close stamped 15:00 is its day).  An integer (Python's or numpy's) is read
// as yyyymmdd (20240102), never as a count of nanoseconds.  None stays None
// (no date).  ValueError naming the call for an answer pandas cannot read as
// a date, an integer that is no yyyymmdd day, or another number (a float).
py::object client_date(const py::object& answer, const char* call);

// Dates the client's call `call` answered (a list, an array, an Index or a
// Series of dates, integers as yyyymmdd) as a DatetimeIndex of calendar days
// as client_date reads them, in the answer's order.  Each element is read by
// its own type: integers among Timestamps are yyyymmdd days too, stamps of
// several zones each give their own day.  ValueError naming the call for an
// answer that is not a collection of dates.
py::object client_dates(const py::object& answer, const char* call);

// A calendar the client's call `call` answered, read as client_dates reads
// it, in calendar order with each day once: a calendar is a set of days, so
// one answered newest first, or naming a day twice (at midnight and at the
// close), is the same calendar.
py::object client_calendar(const py::object& answer, const char* call);

// What a date of a frame's date level stands for.
enum class Stamps {
  kDays,   // its calendar day (daily bars: a zoned stamp's day in its own zone,
           // a time of day dropped)
  kTimes,  // its time in its own zone (intraday bars: a zoned stamp's wall time)
};

// How client_frame treats a column asked for that the answer lacks.
enum class MissingColumns {
  kRefused,  // ValueError naming the call and the column
  kLeftOut,  // the frame has the others (get_factor leaves out names it does not know)
};

// A frame the client's call `call` answered on the row index (order_book_id,
// date), as corvel reads it (levels so named in the other order are put in
// this one): its date level read as client_dates reads dates
// (text, datetime.date, Timestamps of any unit or zone, stamps with a time
// of day, yyyymmdd integers), and only the columns asked for (`columns`: a
// name, a list of names, or None for every column), in the order asked.  The
// answer itself, without a copy, when its date level is already plain days
// (nanoseconds, no zone, midnights) and its columns are those asked for in
// that order (brisol's answers); a new frame otherwise (the client's frame
// is never changed).  None stays None (no data).  ValueError naming the call
// and the form expected for anything else than a DataFrame with those two
// index levels, naming the column for a column asked for that is missing
// (MissingColumns::kRefused) or held twice, naming the value for a date level
// that holds no dates, and naming the first row that repeats the (id, day)
// of an earlier one (which of two values holds is not for corvel to guess).
// With Stamps::kTimes (intraday bars) its stamps keep their times of day.
py::object client_frame(const py::object& answer, const char* call, const py::object& columns,
                        MissingColumns missing = MissingColumns::kRefused,
                        Stamps stamps = Stamps::kDays);

// A frame or Series the client's call `call` answered with dates as its row
// index (get_price's frame of dates x ids), its index read as client_dates
// reads dates, in calendar order: the answer itself when that is already
// plain days in order, a new frame otherwise.  None stays None.  ValueError
// naming the call and the day of a row that repeats an earlier one's day.
py::object client_by_date(const py::object& answer, const char* call);

// The column `column` of a frame the client's call `call` answered by id
// (get_instrument_industry's), as a Series by id: the frame's column
// order_book_id is its index when it has one (a flat frame), its row index
// otherwise.  None stays None.  ValueError naming the call and the form
// expected for anything but a DataFrame whose ids are found so (a row index
// of numbers holds none), naming the column when it is missing, and naming
// an id that two rows hold.
py::object client_by_id(const py::object& answer, const char* call, const char* column);

// The answer of the client's call `call` when it is a DataFrame with the
// columns `columns` (all_instruments'); ValueError naming the call and that
// form otherwise.
py::object client_table(const py::object& answer, const char* call,
                        std::initializer_list<const char*> columns);

// The days of a column of dates the client's call `call` answered (the
// listing dates of all_instruments) as yyyymmdd integers: texts
// 'YYYY-MM-DD' by their digits ('0000-00-00' is 0), yyyymmdd integers (0
// too) as they are, dates, datetimes and Timestamps as their day in their
// own zone, other texts as pandas reads them; kNoDay for a missing value
// (None, NaN, NaT).  ValueError naming the call, the column and the value
// for anything else.
constexpr int64_t kNoDay = -1;
std::vector<int64_t> client_day_ints(const py::object& values, const char* call,
                                     const char* column);

}  // namespace corvel::interop
