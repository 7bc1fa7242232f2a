// Which figure keywords the installed bokeh takes, for plot's figure factory
// (chosen once at import) and merovin's new_figure (asked at every call).
//
// bokeh 3.0 renamed the figure size keywords plot_width/plot_height to
// width/height. The version string is read as a version: its leading release
// numbers ("3.10.1" -> 3, 10, 1; "3.0.0rc1" -> 3, 0, 0; "2.4.3.dev2" -> 2, 4, 3)
// compared number by number, so 10.0 is newer than 3.0 (as text it would sort
// before it). A string without leading numbers is taken for a current bokeh.
#pragma once

#include <pybind11/pybind11.h>

#include <cctype>
#include <string>
#include <vector>

namespace corvel::charts {

namespace py = pybind11;

inline std::vector<long> release_numbers(const std::string& version) {
  std::vector<long> parts;
  size_t i = 0;
  const size_t n = version.size();
  while (i < n && std::isdigit(static_cast<unsigned char>(version[i]))) {
    long value = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(version[i]))) {
      if (value < 100000000L) value = value * 10 + (version[i] - '0');
      ++i;
    }
    parts.push_back(value);
    if (i + 1 < n && version[i] == '.' &&
        std::isdigit(static_cast<unsigned char>(version[i + 1]))) {
      ++i;
    } else {
      break;
    }
  }
  return parts;
}

// True when `version` is 3.0.0 or later (bokeh's width/height keywords).
inline bool bokeh_sizes_renamed(const std::string& version) {
  const std::vector<long> parts = release_numbers(version);
  if (parts.empty()) return true;
  const long want[3] = {3, 0, 0};
  for (size_t k = 0; k < 3; ++k) {
    const long have = k < parts.size() ? parts[k] : 0;
    if (have != want[k]) return have > want[k];
  }
  return true;
}

// The version string of a bokeh module (its __version__ as text).
inline std::string bokeh_version(const py::handle& bokeh) {
  return py::str(bokeh.attr("__version__")).cast<std::string>();
}

// The names of the figure size keywords that `version` takes: width/height
// from 3.0 on, plot_width/plot_height before.
struct SizeKeywords {
  const char* width;
  const char* height;
};

inline SizeKeywords size_keywords(const std::string& version) {
  if (bokeh_sizes_renamed(version)) return {"width", "height"};
  return {"plot_width", "plot_height"};
}

}  // namespace corvel::charts
