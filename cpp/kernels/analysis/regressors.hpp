// Building the regressors of a cross-section regression: the logarithm of a
// positive quantity, the screening of values a least-squares fit cannot use,
// and 0/1 membership (dummy) columns from integer group codes.
//
// Pure C++ (no Python).  Arrays are contiguous and hold n rows (instruments);
// a column-major matrix of n rows and k columns holds column j at
// data + j * n.  Nothing is written outside the output buffers.
//
//   log_or_missing(x, n, out)      out[i] = log(x[i]) when that is finite,
//                                  NaN otherwise (a zero, negative, infinite
//                                  or missing x[i]): a row whose regressor
//                                  cannot enter the fit is marked missing.
//   finite_or_missing(x, n, out)   out[i] = x[i] when finite or NaN, NaN for
//                                  +/-inf; returns whether any was replaced.
//   usable_rows(y, n, cols, ok)    ok[i] = 1 when y[i] and cols[c][i] for
//                                  every column c are finite, else 0.
//   groups_in_fit(codes, n, g, ok) codes[i] in [0, g) is row i's group (any
//                                  other code: no group); keep[c] = 1 when
//                                  group c has at least one row with ok[i].
//   dummy_columns(codes, n, keep, out)
//                                  out (n x number of kept groups, column-
//                                  major) gets 1 where row i belongs to the
//                                  kept group of that column (kept groups in
//                                  code order), 0 elsewhere; a row without a
//                                  group has 0 in every column.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace corvel::kernels::regressors {

inline void log_or_missing(const double* x, int64_t n, double* out) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int64_t i = 0; i < n; ++i) {
    const double v = x[i];
    const double l = (v > 0.0) ? std::log(v) : nan;
    out[i] = std::isfinite(l) ? l : nan;
  }
}

inline bool finite_or_missing(const double* x, int64_t n, double* out) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  bool replaced = false;
  for (int64_t i = 0; i < n; ++i) {
    const double v = x[i];
    if (std::isfinite(v) || std::isnan(v)) {
      out[i] = v;
    } else {
      out[i] = nan;
      replaced = true;
    }
  }
  return replaced;
}

inline void usable_rows(const double* y, int64_t n, const std::vector<const double*>& cols,
                        std::vector<char>& ok) {
  ok.assign(static_cast<size_t>(n), 0);
  for (int64_t i = 0; i < n; ++i) {
    bool good = std::isfinite(y[i]);
    for (const double* c : cols) {
      if (!good) break;
      good = std::isfinite(c[i]);
    }
    ok[static_cast<size_t>(i)] = good ? 1 : 0;
  }
}

// Groups (codes 0 .. n_groups - 1) that have at least one usable row.
inline std::vector<char> groups_in_fit(const int64_t* codes, int64_t n, int64_t n_groups,
                                       const std::vector<char>& ok) {
  std::vector<char> keep(static_cast<size_t>(n_groups > 0 ? n_groups : 0), 0);
  for (int64_t i = 0; i < n; ++i) {
    const int64_t c = codes[i];
    if (c >= 0 && c < n_groups && ok[static_cast<size_t>(i)]) keep[static_cast<size_t>(c)] = 1;
  }
  return keep;
}

// Fills out (n x kept columns, column-major) with the memberships of the kept
// groups, in group order.  `out` must hold n * (number of kept groups) values.
template <typename T>
void dummy_columns(const int64_t* codes, int64_t n, const std::vector<char>& keep, T* out) {
  const int64_t g = static_cast<int64_t>(keep.size());
  std::vector<int64_t> column_of(static_cast<size_t>(g), -1);
  int64_t k = 0;
  for (int64_t c = 0; c < g; ++c) {
    if (keep[static_cast<size_t>(c)]) column_of[static_cast<size_t>(c)] = k++;
  }
  for (int64_t j = 0; j < n * k; ++j) out[j] = T(0);
  for (int64_t i = 0; i < n; ++i) {
    const int64_t c = codes[i];
    if (c < 0 || c >= g) continue;
    const int64_t col = column_of[static_cast<size_t>(c)];
    if (col >= 0) out[col * n + i] = T(1);
  }
}

}  // namespace corvel::kernels::regressors
