// Industry operators: industry_neutralize and fillna, over the group means of
// kernels/cross_section/row_scaling.hpp.
#include "kernels/cross_section/row_scaling.hpp"
#include "ombrix.hpp"

#include <atomic>
#include <memory>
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

// One client call: the industry of every column on the frame's last date.
// Columns the client does not list share one group of their own.
py::object industry_by_group(py::object df, py::object source, bool fill) {
  // Taken at once: a frame function called from within (by the client) warns again.
  const bool quiet = std::exchange(quiet_empty_groups, false);
  py::module_ client = py::module_::import("brisol");
  py::object index = df.attr("index");
  py::object latest = index[py::int_(-1)];
  py::object columns = df.attr("columns");
  py::object answer = client.attr("get_instrument_industry")(
      builtin("list")(columns), py::arg("source") = source, py::arg("date") = latest);
  // No answer at all (no column is known to the client): every column lacks an
  // industry, so all of them form the one no-industry group.
  py::object industries =
      answer.is_none()
          ? pandas().attr("Series")(py::arg("index") = columns, py::arg("dtype") = "object")
          : answer[py::str("first_industry_name")].attr("reindex")(columns);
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
