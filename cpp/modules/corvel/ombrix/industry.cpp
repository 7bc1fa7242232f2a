// Industry operators: industry_neutralize and fillna, over the group means of
// kernels/cross_section/row_scaling.hpp.
#include "kernels/cross_section/row_scaling.hpp"
#include "ombrix.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace corvel::ombrix {

using namespace corvel::interop;

namespace {

const char* const kIndustrySources[] = {"sws", "citics", "citics_2019", "jy"};

bool known_source(const py::object& source) {
  for (const char* s : kIndustrySources) {
    if (equals(source, s)) return true;
  }
  return false;
}

// `assert source in the four codes`, with a message naming them (skipped,
// like any assertion, when the interpreter runs with -O).
void check_source(const py::object& source) {
  if (known_source(source) || !assertions_enabled()) return;
  raise(PyExc_AssertionError,
        format("source={!r} is not an industry classification: expect one of 'sws', 'citics', "
               "'citics_2019', 'jy'",
               source));
}

// Set while a node evaluates the bundled industry_neutralize: an industry
// without a value on a date then gives NaN there without numpy's warning
// about the mean of an empty slice, which the frame function called by
// itself gives as numpy would.
thread_local bool quiet_empty_groups = false;

// The client's industry (first_industry_name) of each of `ids` on `date`,
// reindexed to `ids` (missing where the answer lists none), or None when it
// answers nothing.
py::object industries_on(const py::module_& client, const py::object& ids,
                         const py::object& reindex_to, const py::object& source,
                         const py::object& date) {
  py::object answer = client.attr("get_instrument_industry")(ids, py::arg("source") = source,
                                                             py::arg("date") = date);
  if (answer.is_none()) return answer;
  return client_by_id(answer, "get_instrument_industry", "first_industry_name")
      .attr("reindex")(reindex_to);
}

// The columns without an industry on the frame's last date that hold a
// value before it (stocks delisted by then, which the client no longer
// lists) take the client's industry on the last date on which they hold a
// value: one more request for each such date.  Returns the codes of every
// column's industry then, or nothing when no column has such a date.
std::optional<LabelCodes> classify_by_last_values(const py::module_& client, const py::object& df,
                                                  const FrameView& fv, const py::object& source,
                                                  const LabelCodes& groups,
                                                  const py::object& industries) {
  std::vector<int64_t> unlisted;
  for (int64_t j = 0; j < fv.ncols; ++j) {
    if (groups.codes[static_cast<size_t>(j)] < 0) unlisted.push_back(j);
  }
  if (unlisted.empty()) return std::nullopt;
  std::vector<int64_t> last(unlisted.size());
  {
    py::gil_scoped_release release;
    kc::last_finite_rows(fv.view(), unlisted.data(), static_cast<int64_t>(unlisted.size()),
                         last.data());
  }
  // Last row -> the columns ending there, in column order; a column ending on
  // the last date was asked about already, and one without a value has no date.
  std::map<int64_t, std::vector<int64_t>> by_row;
  for (size_t i = 0; i < unlisted.size(); ++i) {
    if (last[i] >= 0 && last[i] < fv.nrows - 1) by_row[last[i]].push_back(unlisted[i]);
  }
  if (by_row.empty()) return std::nullopt;
  py::list values = industries.attr("tolist")();
  py::list labels = builtin("list")(df.attr("columns"));
  py::object index = df.attr("index");
  for (const auto& [row, cols] : by_row) {
    py::list ids;
    for (int64_t j : cols) ids.append(labels[static_cast<size_t>(j)]);
    py::object found = industries_on(client, ids, ids, source, index[py::int_(row)]);
    if (found.is_none()) continue;
    py::list got = found.attr("tolist")();
    for (size_t i = 0; i < cols.size(); ++i) values[static_cast<size_t>(cols[i])] = got[i];
  }
  return encode_labels(pandas().attr("Series")(values, py::arg("dtype") = "object"));
}

// The industry of every column on the frame's last date (one client call),
// columns the client does not list taking their industry on their last date
// with a value; columns still without one share one group of their own.
py::object industry_by_group(py::object df, py::object source, bool fill) {
  // Taken at once: a frame function called from within (by the client) warns again.
  const bool quiet = std::exchange(quiet_empty_groups, false);
  py::module_ client = py::module_::import("brisol");
  py::object index = df.attr("index");
  py::object latest = index[py::int_(-1)];
  py::object columns = df.attr("columns");
  py::object industries = industries_on(client, builtin("list")(columns), columns, source, latest);
  // No answer at all (no column is known to the client): every column lacks an
  // industry, so all of them form the one no-industry group.
  if (industries.is_none()) {
    industries = pandas().attr("Series")(py::arg("index") = columns, py::arg("dtype") = "object");
  }
  LabelCodes groups = encode_labels(industries);

  // Any numeric column is read as float64 (float32 included).
  auto fv = native_frame(df);
  if (!fv) {
    raise_type_error(py::str(
        "ufunc 'isinf' not supported for the input types, and the inputs could not be safely "
        "coerced to any supported types according to the casting rule ''safe''"));
  }
  if (static_cast<int64_t>(groups.codes.size()) != fv->ncols) {
    raise_value_error("industry labels: expected {} columns, got {}", fv->ncols,
                      groups.codes.size());
  }
  if (auto again = classify_by_last_values(client, df, *fv, source, groups, industries)) {
    groups = std::move(*again);
  }
  std::vector<int64_t> codes(groups.codes);
  for (auto& c : codes) {
    if (c < 0 || c >= groups.n_unique) c = groups.n_unique;
  }
  const int64_t ngroups = groups.n_unique + 1;
  // Neutralising reports, like numpy's NaN-ignoring mean, one "Mean of empty
  // slice" warning for each group that has no value on some date.
  std::unique_ptr<std::atomic<unsigned char>[]> empty(
      fill ? nullptr : new std::atomic<unsigned char>[static_cast<size_t>(ngroups)]());
  kc::GroupMeanRow row;
  row.codes = codes.data();
  row.ngroups = ngroups;
  row.fill = fill;
  row.empty_groups = empty.get();
  py::object result = apply_rows(df, *fv, [&]() { return row; });
  if (empty && !quiet) {
    for (int64_t g = 0; g < ngroups; ++g) {
      if (empty[g].load()) warn(py::str("Mean of empty slice"), PyExc_RuntimeWarning);
    }
  }
  return result;
}

}  // namespace

py::object industry_neutralize_frame(py::object df, py::object source) {
  return industry_by_group(df, source, false);
}

py::object fillna_frame(py::object df, py::object source) {
  return industry_by_group(df, source, true);
}

py::object industry_neutralize_factor(py::object factor, py::object source) {
  // The system's own progress line, "nuetralize" spelled as it always has been.
  print_line(format(">>> industry nuetralize with source = {}", source));
  check_source(source);
  return unary_node("industry_neutralize", factor, py::make_tuple(source), py::dict());
}

py::object fillna_factor(py::object factor, py::object source) {
  check_source(source);
  return unary_node("fillna", factor, py::make_tuple(source), py::dict());
}

QuietEmptyGroups::QuietEmptyGroups(const py::handle& func) : was_(quiet_empty_groups) {
  quiet_empty_groups = func.is(global("industry_neutralize"));
}

QuietEmptyGroups::~QuietEmptyGroups() { quiet_empty_groups = was_; }

}  // namespace corvel::ombrix
