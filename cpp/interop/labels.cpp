#include "interop/labels.hpp"

#include "interop/arrays.hpp"
#include "interop/pyobjects.hpp"

#include <algorithm>
#include <optional>

namespace corvel::interop {

namespace {

struct Answer {
  py::object index;  // held: its address stays its own while remembered
  py::list labels;   // a copy of the list asked about
  std::optional<std::vector<int64_t>> positions;
  std::optional<bool> same;
};

// Answers kept, the most recently used first (each holds its Index and a
// list of ids: a few hundred kilobytes at most for a whole market).
constexpr size_t kKept = 8;

// Never destroyed: its Python references must not be released after the
// interpreter has finalized.
std::vector<Answer>& answers() {
  static auto* kept = new std::vector<Answer>();
  return *kept;
}

// Whether an answer for (index, labels) is kept; it is moved to the front.
// Comparing the lists may run Python code (a label's __eq__), during which
// another thread may change what is kept: the candidates are taken out first
// and found again after, by their own list (each answer holds a copy of its
// own, so a list names one answer, whichever Index another answer holds).
bool find_answer(const py::object& index, const py::list& labels) {
  std::vector<py::list> candidates;
  for (const Answer& a : answers()) {
    if (a.index.is(index) && py::len(a.labels) == py::len(labels)) candidates.push_back(a.labels);
  }
  for (const py::list& c : candidates) {
    if (!compare(c, labels, Py_EQ)) continue;
    std::vector<Answer>& kept = answers();
    for (size_t i = 0; i < kept.size(); ++i) {
      if (!kept[i].labels.is(c) || !kept[i].index.is(index)) continue;
      std::rotate(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(i),
                  kept.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return true;
    }
  }
  return false;
}

// The front answer for (index, labels), a new one when none is kept.
Answer& answer_for(const py::object& index, const py::list& labels) {
  std::vector<Answer>& kept = answers();
  if (find_answer(index, labels)) return kept.front();
  if (kept.size() == kKept) kept.pop_back();
  Answer a;
  a.index = index;
  // A copy: the caller may change its list afterwards.
  a.labels = as_list(labels);
  kept.insert(kept.begin(), std::move(a));
  return kept.front();
}

}  // namespace

std::vector<int64_t> label_positions(const py::object& index, const py::list& labels) {
  if (find_answer(index, labels) && answers().front().positions) {
    return *answers().front().positions;
  }
  std::vector<int64_t> positions =
      i64_values(index.attr("get_indexer")(labels), "column positions");
  answer_for(index, labels).positions = positions;
  return positions;
}

bool same_labels(const py::object& index, const py::list& labels) {
  if (find_answer(index, labels) && answers().front().same) return *answers().front().same;
  const bool same = truthy(index.attr("equals")(pandas().attr("Index")(labels)));
  answer_for(index, labels).same = same;
  return same;
}

}  // namespace corvel::interop
