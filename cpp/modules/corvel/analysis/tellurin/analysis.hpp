// factor_analysis, in four parts: analysis.cpp sets the test up (date grid,
// returns, instrument table) after checks.cpp has checked its arguments;
// cross_sections.cpp walks the rebalancing dates; result.cpp builds the
// result from the accumulators, or says why no date could be analysed.
#pragma once

#include "kernels/analysis/rebalance_date.hpp"
#include "tellurin.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvel::tellurin {

namespace ka = corvel::kernels::analysis;
namespace kc = corvel::kernels;

// Horizons of the IC decay: the compounded returns over 2 .. kDecayWindow periods.
inline constexpr int64_t kDecayWindow = 20;
// Stocks listed for fewer days are new.
inline constexpr int64_t kNewStockDays = 180;

struct Settings {
  py::object data_source;
  py::object universe;  // None for all stocks
  py::object winzorization;
  py::object neutralization;  // the method
  py::object style_factors;
  bool normalization = true;
  bool include_st = false;
  bool include_new = false;
  bool ascending = true;
  bool rank_ic = true;
  int64_t quantile = 5;
};

// The client's stock table, one row per stock ever listed.
struct InstrumentTable {
  py::set known;  // every stock id of the client, listed or not
  py::list ids;
  std::vector<int64_t> listed_day;    // day number of the listing date
  std::vector<int64_t> delisted_int;  // YYYYMMDD, 0 while listed
  std::vector<char> living;
  std::vector<int64_t> id_rank;  // position of the id in ascending id order
  py::dict row_of;               // id -> row
  int64_t size() const { return static_cast<int64_t>(listed_day.size()); }
};

// The rebalancing dates and where their data sit.
struct DateGrid {
  py::object value_index;
  py::list dates;                   // Timestamps of value_index
  std::vector<int64_t> day;         // day numbers
  std::vector<int64_t> date_int;    // YYYYMMDD
  std::vector<int64_t> factor_row;  // row of the unshifted factor frame, -1 if none
};

// What the walk over the dates collects.
struct Accumulators {
  std::vector<int64_t> processed;  // positions in value_index
  std::vector<double> ic, p_value, long_short;
  std::vector<std::vector<double>> group_mean;  // per processed date
  std::vector<int64_t> turnover_at;             // positions in value_index
  std::vector<std::vector<double>> turnover;    // per entry of turnover_at
  std::vector<std::vector<double>> decay;       // decay[k - 1]: ICs at horizon k
  py::list industry_names;                      // in order of first appearance
  py::dict industry_code;                       // name -> code
};

// The industry codes of tag objects by their address: a small open-addressing
// table of at most kHeld objects, each held (so that its address stays its
// own while the table lives); objects beyond are not remembered.
class TagCodes {
 public:
  // The code of `tag`, -1 when it was not remembered.
  int64_t find(PyObject* tag) const {
    for (size_t at = slot(tag);; at = (at + 1) & (kSlots - 1)) {
      if (tags_[at] == tag) return codes_[at];
      if (tags_[at] == nullptr) return -1;
    }
  }
  void add(PyObject* tag, int64_t code) {
    if (held_.size() >= kHeld) return;
    size_t at = slot(tag);
    while (tags_[at] != nullptr) {
      if (tags_[at] == tag) return;
      at = (at + 1) & (kSlots - 1);
    }
    held_.push_back(py::reinterpret_borrow<py::object>(tag));
    tags_[at] = tag;
    codes_[at] = code;
  }

 private:
  static constexpr size_t kSlots = 256, kHeld = 128;  // at most half full
  static size_t slot(PyObject* tag) {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(tag) >> 4) * 0x9E3779B97F4A7C15ULL >>
                               56) &
           (kSlots - 1);
  }
  std::vector<py::object> held_;
  PyObject* tags_[kSlots] = {};
  int64_t codes_[kSlots] = {};
};

// Why a rebalancing date was skipped.
enum class Skip {
  kFactor,     // no factor value on the date
  kPool,       // the index had no members
  kNoStocks,   // no stock left after the universe's filters
  kIndustry,   // no industry tag
  kStyle,      // no style exposures
  kMarketCap,  // no market cap
  kReturns,    // no stock with both a factor value and a forward return
};
inline constexpr size_t kSkipReasons = 7;

struct Walk {
  Settings settings;
  InstrumentTable table;
  DateGrid grid;
  py::object factor_columns_name;
  py::object ids_index = py::none();  // every stock of the table, built on first use
  std::vector<int64_t> place_of_row;  // by table row, the stock's place on the date, -1
  TagCodes tag_codes;                 // of the tag objects met
  interop::F64Matrix factor;          // unshifted factor values, column-major
  std::vector<int64_t> factor_col;    // by table row, -1 if the factor has no column
  interop::F64Matrix returns;         // forward returns on value_index, column-major
  interop::F64Matrix prices;          // the closes behind them on more_index, same columns
  // Row-major copies read date by date: the factor's row of each date of
  // the grid (NaN without one), the forward returns and the closes.
  std::vector<double> factor_by_date, returns_by_date, prices_by_date;
  std::vector<int64_t> returns_col;  // by table row
  py::object progress;
  py::object progress_step;
  std::unique_ptr<ka::DateStep> step;
  std::vector<ka::PendingDate> pending;  // the kept dates' cross-sections, for their ICs
  Accumulators acc;
  // Index members: until a date has some, the dates without any are held
  // back (a universe that is no index then gives one error, not a warning
  // per date); from the first date with members on they are logged.
  bool members_seen = false;
  int64_t pools_missing = 0;
  py::list held_warnings;
  // Whether some member of the index, on some date, is a column of the
  // factor; until one is, the distinct members met in their order (no date
  // can then be analysed, and the error names them).
  py::list factor_ids;  // the factor's columns
  py::set factor_id_set;
  bool member_in_factor = false;
  py::list members_met;
  py::set members_met_set;
  std::array<int64_t, kSkipReasons> skipped{};  // dates skipped, by reason
};

// The cyclic collector paused while a test runs: each date makes thousands
// of short-lived containers (frames, indexes, lists of ids) without cycles,
// and each collection they trigger would scan the heap for nothing.  The
// collector's state before the test comes back at its end, whatever happens.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

// Visit every rebalancing date (cross_sections.cpp).
void walk_dates(Walk& w);

// ---------------------------------------------------------------------------
// Shared by the setup (analysis.cpp), the checks (checks.cpp) and the result
// (result.cpp).

// factor_analysis's arguments, as the caller gave them.
struct Arguments {
  py::object factor, data_source, interval, frequency, universe, shift, start_date, end_date,
      rank_ic, quantile, ascending, winzorization, normalization, neutralization, include_st,
      include_new, update_class, benchmark;
};

// The dates of the test.
struct Dates {
  py::object ori_index, value_index, more_index, returns_index, end_date;
};

py::object series(const std::vector<double>& v, const py::object& index,
                  const py::object& name = py::none());
// The returns are loaded from the first date the test needs, or from the
// caller's start date when that is earlier.
py::object loader_start(const py::object& start_date, const py::object& first);

// Argument checks (checks.cpp).
// An integer argument (bools refused) of at least `min`; one beyond 64 bits
// is read as the largest 64-bit integer (the caller bounds it further).
int64_t integer_at_least(const py::object& value, int64_t min, const char* message);
// The flags rank_ic, ascending, normalization, include_st and include_new:
// True or False only ('False' would be taken as true).
void check_flags(const Arguments& a);
// More groups than any rebalancing date has stocks with a factor value.
void check_quantile(const py::object& value, int64_t quantile, const interop::F64Matrix& factor,
                    const DateGrid& grid);
void check_factor_frame(const py::object& factor);
void check_data_source(const py::object& data_source);
void check_date_range(const py::object& start_date, const py::object& end_date);
void check_known_ids(const py::list& ids, const py::set& known);
void check_neutralization(const py::object& method);

// The result (result.cpp): the FactorMerovin of what the walk collected,
// the benchmark's closes (None without a benchmark), and why no date could
// be analysed.
py::object benchmark_closes(const Arguments& a, const Dates& d);
py::object build_result(Walk& w, const Arguments& a, const Dates& d, const py::object& bench);
py::str no_date_reason(const Walk& w);

}  // namespace corvel::tellurin
