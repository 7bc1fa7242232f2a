// Plain references of the statistics the kernels' tests check and no other
// test holds a reference for: slow, obvious loops in long double, written
// from the definitions and shared by every test of the same statistic.
//
//   least_squares_residual(y, columns)
//       y minus its orthogonal projection on the span of the columns (each a
//       vector of y's length): Gram-Schmidt, twice over, a column that adds
//       nothing to the span of the earlier ones (its remainder below 1e-12 of
//       its length) left out.
//   counted_ranks(x, method, ascending)
//       the ranks of a row's non-NaN values under each tie method, by counting
//       in a sorted copy (NaN cells NaN).
//   inverse_sqrt(m, k)
//       M^(-1/2) of a symmetric positive definite k x k matrix (row-major):
//       the Denman-Beavers iteration Y <- (Y + Z^-1) / 2, Z <- (Z + Y^-1) / 2
//       from Y = M, Z = I, whose Z tends to M^(-1/2).
#pragma once

#include "kernels/cross_section/rank.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>
#include <vector>

namespace corvel_test {

using LVector = std::vector<long double>;

inline long double dot(const LVector& a, const LVector& b) {
  long double s = 0.0L;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

inline LVector least_squares_residual(const std::vector<double>& y,
                                      const std::vector<std::vector<double>>& columns) {
  std::vector<LVector> basis;
  auto project_off = [&basis](LVector& v) {
    for (int pass = 0; pass < 2; ++pass) {
      for (const LVector& q : basis) {
        const long double c = dot(q, v);
        for (size_t i = 0; i < v.size(); ++i) v[i] -= c * q[i];
      }
    }
  };
  for (const std::vector<double>& col : columns) {
    LVector v(col.begin(), col.end());
    const long double length = std::sqrt(dot(v, v));
    if (length == 0.0L) continue;
    project_off(v);
    const long double rest = std::sqrt(dot(v, v));
    if (rest <= 1e-12L * length) continue;
    for (long double& e : v) e /= rest;
    basis.push_back(std::move(v));
  }
  LVector r(y.begin(), y.end());
  project_off(r);
  return r;
}

// The inverse of a k x k matrix by Gauss-Jordan elimination with partial
// pivoting.
inline LVector inverse(LVector a, int64_t k) {
  LVector inv(static_cast<size_t>(k * k), 0.0L);
  for (int64_t i = 0; i < k; ++i) inv[i * k + i] = 1.0L;
  for (int64_t c = 0; c < k; ++c) {
    int64_t p = c;
    for (int64_t i = c + 1; i < k; ++i) {
      if (std::fabs(a[i * k + c]) > std::fabs(a[p * k + c])) p = i;
    }
    for (int64_t j = 0; j < k; ++j) {
      std::swap(a[c * k + j], a[p * k + j]);
      std::swap(inv[c * k + j], inv[p * k + j]);
    }
    const long double d = a[c * k + c];
    for (int64_t j = 0; j < k; ++j) {
      a[c * k + j] /= d;
      inv[c * k + j] /= d;
    }
    for (int64_t i = 0; i < k; ++i) {
      if (i == c) continue;
      const long double f = a[i * k + c];
      for (int64_t j = 0; j < k; ++j) {
        a[i * k + j] -= f * a[c * k + j];
        inv[i * k + j] -= f * inv[c * k + j];
      }
    }
  }
  return inv;
}

inline LVector inverse_sqrt(const std::vector<double>& m, int64_t k) {
  LVector y(m.begin(), m.end()), z(static_cast<size_t>(k * k), 0.0L);
  for (int64_t i = 0; i < k; ++i) z[i * k + i] = 1.0L;
  for (int step = 0; step < 100; ++step) {
    const LVector yi = inverse(y, k), zi = inverse(z, k);
    long double change = 0.0L, size = 0.0L;
    for (size_t i = 0; i < y.size(); ++i) {
      const long double ny = (y[i] + zi[i]) / 2.0L, nz = (z[i] + yi[i]) / 2.0L;
      change += std::fabs(nz - z[i]);
      size += std::fabs(nz);
      y[i] = ny;
      z[i] = nz;
    }
    if (change <= 1e-18L * size) break;
  }
  return z;
}

// The tie methods' ranks of the non-NaN values of a row (descending: larger
// values first; NaN cells NaN), by counting in a sorted copy: a value's rank
// follows from the number of values before it, of its ties, of its ties in
// earlier columns and of distinct values before it.
inline std::vector<double> counted_ranks(const std::vector<double>& x,
                                         corvel::kernels::TieMethod method, bool ascending) {
  std::vector<double> sorted;
  for (double v : x) {
    if (!std::isnan(v)) sorted.push_back(ascending ? v : -v);
  }
  std::sort(sorted.begin(), sorted.end());
  // distinct[p]: the number of distinct values among sorted[0..p)
  std::vector<int64_t> distinct(sorted.size() + 1, 0);
  for (size_t p = 0; p < sorted.size(); ++p) {
    distinct[p + 1] = distinct[p] + ((p == 0 || sorted[p] != sorted[p - 1]) ? 1 : 0);
  }
  std::map<double, int64_t> seen;  // ties met so far, in column order (-0.0 is 0.0)
  std::vector<double> r(x.size(), std::numeric_limits<double>::quiet_NaN());
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::isnan(x[i])) continue;
    const double v = ascending ? x[i] : -x[i];
    const auto lo = std::lower_bound(sorted.begin(), sorted.end(), v);
    const auto hi = std::upper_bound(sorted.begin(), sorted.end(), v);
    const int64_t before = lo - sorted.begin(), ties = hi - lo;
    const int64_t ties_before = seen[v]++;
    switch (method) {
      case corvel::kernels::TieMethod::kAverage:
        r[i] = static_cast<double>(2 * before + ties + 1) / 2.0;
        break;
      case corvel::kernels::TieMethod::kMin: r[i] = static_cast<double>(before + 1); break;
      case corvel::kernels::TieMethod::kMax: r[i] = static_cast<double>(before + ties); break;
      case corvel::kernels::TieMethod::kFirst:
        r[i] = static_cast<double>(before + ties_before + 1);
        break;
      default: r[i] = static_cast<double>(distinct[before] + 1);
    }
  }
  return r;
}

}  // namespace corvel_test
