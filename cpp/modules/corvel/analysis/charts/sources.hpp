// Chart data sources: the columns of a chart's source and the tooltip fields
// that read them, built alike by corvel.analysis.plot and
// corvel.analysis.merovin.
//
// Labels in tooltips. A hover row is a pair (label, field). BokehJS writes
// the label as text, but the field is a template: "@name{0.0000}" is replaced
// by the value of column `name` (escaped), and everything else in the field
// becomes markup of the page. A field built from a user's label therefore
// runs whatever markup the label holds (`q1<img src=x onerror=...>`), and a
// label with spaces or punctuation ("top 20%") is read as a shorter column
// name followed by stray text. So fields only ever name columns by keys the
// chart chooses: a series goes into its source under its own label when that
// label is a plain ASCII word (letters, digits, underscore: "q1", "P_5") not
// used yet, and under a generated key ("series_<position>") otherwise. The
// label itself goes only where bokeh writes text: row labels of tooltips,
// legends and titles.
#pragma once

#include <pybind11/pybind11.h>

#include <set>
#include <string>
#include <vector>

namespace corvel::charts {

namespace py = pybind11;

// True for a non-empty text of ASCII letters, digits and underscores only:
// a name that a tooltip field reads whole and that carries no markup.
inline bool plain_word(const py::handle& label) {
  if (!PyUnicode_Check(label.ptr())) return false;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(label.ptr(), &size);
  if (text == nullptr) {
    PyErr_Clear();  // a label that is not valid text is not a plain word
    return false;
  }
  if (size == 0) return false;
  for (Py_ssize_t i = 0; i < size; ++i) {
    const char c = text[i];
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The columns of one chart's data source: a date column and one column per
// series, each under the key that the chart's glyphs and tooltips use.
class SeriesColumns {
 public:
  SeriesColumns(const char* date_key, const py::object& dates, const py::object& np) : np_(np) {
    data_[py::str(date_key)] = np_.attr("array")(dates);
    used_.insert(date_key);
  }

  // Adds a series labelled `label` (the `position`-th one, from 0) and
  // returns its key.
  py::str add(const py::handle& label, size_t position, const py::handle& values) {
    py::str key = key_for(label, position);
    data_[key] = np_.attr("array")(values);
    keys_.push_back(key);
    return key;
  }

  // Every column of `frame`, in order.
  void add_frame(const py::object& frame) {
    size_t position = keys_.size();
    for (py::handle item : frame.attr("items")()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      add(pair[0], position++, pair[1]);
    }
  }

  const py::dict& data() const { return data_; }
  const std::vector<py::str>& keys() const { return keys_; }

 private:
  py::str key_for(const py::handle& label, size_t position) {
    if (plain_word(label)) {
      std::string own = py::str(label).cast<std::string>();
      if (used_.insert(own).second) return py::str(own);
    }
    std::string base = "series_" + std::to_string(position);
    std::string key = base;
    for (int n = 1; !used_.insert(key).second; ++n) key = base + "_" + std::to_string(n);
    return py::str(key);
  }

  py::object np_;
  py::dict data_;
  std::set<std::string> used_;
  std::vector<py::str> keys_;
};

// The hover field of a series key, its value with four decimals:
// "@" + key + "{0.0000}".
inline py::str four_decimals_field(const py::str& key) {
  return py::str("@" + key.cast<std::string>() + "{0.0000}");
}

}  // namespace corvel::charts
