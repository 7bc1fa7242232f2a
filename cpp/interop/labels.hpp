// Where the labels of a list sit in a pandas Index, remembered.
//
// The frames of an evaluation share a few Index objects of instrument ids (a
// context's own, a cached class's), and each of them is compared with the
// evaluation's list of ids again and again.  Under pandas' Arrow-backed
// strings every get_indexer or equals against a list of thousands of ids
// converts the list anew (about a millisecond each, on the thread that holds
// the GIL while the others wait).  An Index's labels never change, so the
// Index object and a copy of the list identify the answer: the last few
// answers of the process are kept (with a reference to their Index, so that
// its address is not reused) and found again by identity and list equality.
//
//   label_positions(index, labels) -> index.get_indexer(labels) as int64
//       (-1 where a label is absent); raises what get_indexer raises (a
//       non-unique index).
//   same_labels(index, labels) -> whether the index holds exactly the labels,
//       in order (index.equals(pandas.Index(labels))).
//
// Both need the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace corvel::interop {

namespace py = pybind11;

std::vector<int64_t> label_positions(const py::object& index, const py::list& labels);
bool same_labels(const py::object& index, const py::list& labels);

}  // namespace corvel::interop
