// Per-date regression residuals of a factor on a design cube (neutralisation).
//
// Calling convention
//   y:    dates x instruments factor values (strided view of T);
//   X:    dates x instruments x regressors design cube (strided view of T);
//   out:  dates x instruments, row-major, of T; every cell is written.
//   neutralise_dates(y, X, out, nthreads) handles every date of the views;
//   callers that build the cube in blocks of dates pass views that start at
//   the block's first date.
//
// Formula, for each date
//   The usable instruments are those whose factor value and every regressor
//   are present (not NaN).  Regressors that are 0 on every usable instrument
//   (an industry without a member that day) are left out.  With x the usable
//   instruments by kept regressors and y their factor values, the residual is
//   y - x c with c a least-squares solution of x c = y: c solves the normal
//   equations x'x c = x'y (formed after scaling every column of x to unit
//   length, which leaves the residual unchanged).  When x'x is singular to
//   rounding (a Cholesky pivot at the rounding level), c is taken from the
//   pseudo-inverse of x'x instead (eigenvalues at the rounding level count as
//   zero); the residual is then still the projection of y off the space that
//   x spans.
//
// Degenerate inputs
//   - no usable instrument: the date's row is NaN;
//   - no regressor left: the residual is y itself;
//   - an infinite factor value or regressor among the usable cells makes
//     the whole date's usable cells NaN;
//   - cells that are not usable are NaN.
//
// Building cubes
//   MutableCube is a writable strided cube; the writers fill a range of
//   dates: write_plane copies a dates x instruments matrix into one
//   regressor plane, write_dummy_planes writes
//   industry dummies (1 where an integer code equals the plane's number, 0
//   elsewhere),
//   write_constant_plane writes one value everywhere, and nan_mask sets
//   mask[i * ni + j] = 1 where any regressor of (i, j) is NaN.
//   fill_design_cube(cube, planes) writes every plane of a CubePlanes (the
//   leading planes, the industry dummies, the trailing planes, the constant,
//   in that order) into the cube's regressors 0, 1, ..., blocks of dates
//   spread over threads; row i of the cube reads row i of every source.  The
//   caller sizes the cube's regressors by planes.count().
//
// Industry codes
//   integer_codes(x, n, out) reads float codes: out[i] = x[i] for a whole
//   number within the 64-bit range, -1 for NaN; it returns the position of
//   the first other value (a fraction, an infinity, a number out of range),
//   or -1 when every value was read.
//   compact_codes(codes, n) renumbers the codes that occur, in place: the
//   distinct non-negative codes become 0 .. k - 1 in ascending order and
//   every negative code becomes -1 (no industry); it returns k.  The dummy
//   planes then number the industries present, however large their codes
//   (a sentinel such as 999999 costs one plane, not a million).
#pragma once

#include "kernels/cross_section/linalg.hpp"
#include "kernels/cross_section/rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace corvel::kernels::analysis {

template <typename T>
struct Cube {
  const T* data = nullptr;
  int64_t nd = 0, ni = 0, nk = 0;
  int64_t s0 = 0, s1 = 0, s2 = 0;  // strides in elements
  T at(int64_t i, int64_t j, int64_t r) const { return data[i * s0 + j * s1 + r * s2]; }
};

template <typename T>
struct YView {
  const T* data = nullptr;
  int64_t rs = 0, cs = 0;
  T at(int64_t i, int64_t j) const { return data[i * rs + j * cs]; }
};

template <typename T>
struct MutableCube {
  T* data = nullptr;
  int64_t nd = 0, ni = 0, nk = 0;
  int64_t s0 = 0, s1 = 0, s2 = 0;
  T& at(int64_t i, int64_t j, int64_t r) const { return data[i * s0 + j * s1 + r * s2]; }
  Cube<T> view() const { return Cube<T>{data, nd, ni, nk, s0, s1, s2}; }
};

// The writers fill the rows (dates) [i0, i1) of the cube, date by date, so
// that several threads can fill disjoint row ranges.

// src: strided double values of the dates x instruments plane, row i of the
// cube reading row i of src.
template <typename T>
void write_plane(const MutableCube<T>& cube, int64_t r, const double* src, int64_t rs, int64_t cs,
                 int64_t i0, int64_t i1) {
  for (int64_t i = i0; i < i1; ++i) {
    for (int64_t j = 0; j < cube.ni; ++j) cube.at(i, j, r) = static_cast<T>(src[i * rs + j * cs]);
  }
}

// Planes r0 .. r0 + n - 1: 1 where the code equals the plane's number, else 0.
template <typename T, typename C>
void write_dummy_planes(const MutableCube<T>& cube, int64_t r0, int64_t n, const C* codes,
                        int64_t rs, int64_t cs, int64_t i0, int64_t i1) {
  for (int64_t i = i0; i < i1; ++i) {
    for (int64_t j = 0; j < cube.ni; ++j) {
      const int64_t code = static_cast<int64_t>(codes[i * rs + j * cs]);
      for (int64_t c = 0; c < n; ++c) cube.at(i, j, r0 + c) = (c == code) ? T(1) : T(0);
    }
  }
}

inline int64_t integer_codes(const double* x, int64_t n, int64_t* out) {
  // [-2^63, 2^63): every double in it converts to int64_t exactly
  const double lo = -9223372036854775808.0, hi = 9223372036854775808.0;
  for (int64_t i = 0; i < n; ++i) {
    const double v = x[i];
    if (std::isnan(v)) {
      out[i] = -1;
    } else if (v >= lo && v < hi && std::trunc(v) == v) {
      out[i] = static_cast<int64_t>(v);
    } else {
      return i;
    }
  }
  return -1;
}

inline int64_t compact_codes(int64_t* codes, int64_t n) {
  int64_t top = -1;
  for (int64_t i = 0; i < n; ++i) {
    if (codes[i] < 0) codes[i] = -1;
    top = std::max(top, codes[i]);
  }
  if (top < 0) return 0;
  // A table by code when the codes are small; otherwise the sorted distinct codes.
  if (top < std::max<int64_t>(n, int64_t{1} << 16)) {
    std::vector<int64_t> number(static_cast<size_t>(top) + 1, -1);
    for (int64_t i = 0; i < n; ++i) {
      if (codes[i] >= 0) number[static_cast<size_t>(codes[i])] = 0;
    }
    int64_t k = 0;
    for (auto& v : number) {
      if (v == 0) v = k++;
    }
    for (int64_t i = 0; i < n; ++i) {
      if (codes[i] >= 0) codes[i] = number[static_cast<size_t>(codes[i])];
    }
    return k;
  }
  std::vector<int64_t> distinct;
  for (int64_t i = 0; i < n; ++i) {
    if (codes[i] >= 0) distinct.push_back(codes[i]);
  }
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  for (int64_t i = 0; i < n; ++i) {
    if (codes[i] < 0) continue;
    codes[i] = std::lower_bound(distinct.begin(), distinct.end(), codes[i]) - distinct.begin();
  }
  return static_cast<int64_t>(distinct.size());
}

template <typename T>
void write_constant_plane(const MutableCube<T>& cube, int64_t r, T value, int64_t i0, int64_t i1) {
  for (int64_t i = i0; i < i1; ++i) {
    for (int64_t j = 0; j < cube.ni; ++j) cube.at(i, j, r) = value;
  }
}

// What a design cube is built from: strided double planes (dates x
// instruments) before and after the industry dummies, the industry codes
// (row-major, code_rs elements a row; n_industries dummy planes, none when
// codes is null) and whether a constant plane ends the cube.
struct CubePlanes {
  struct Plane {
    const double* data;
    int64_t rs, cs;  // strides in elements
  };
  std::vector<Plane> leading, trailing;
  const int64_t* codes = nullptr;
  int64_t code_rs = 0;
  int64_t n_industries = 0;
  bool constant = false;

  int64_t count() const {
    return static_cast<int64_t>(leading.size() + trailing.size()) +
           (codes != nullptr ? n_industries : 0) + (constant ? 1 : 0);
  }
};

// Every plane into the cube (of planes.count() regressors).
template <typename T>
void fill_design_cube(const MutableCube<T>& cube, const CubePlanes& planes) {
  const int64_t nd = cube.nd;
  const int64_t block = 4;
  const int64_t nblocks = (nd + block - 1) / block;
  const int64_t nthreads =
      corvel::kernels::worker_count(nblocks, nd * cube.ni * std::max<int64_t>(cube.nk, 1));
  corvel::kernels::parallel_blocks(
      nblocks, nthreads, []() { return 0; },
      [&](int64_t b, int&) {
        const int64_t a0 = b * block, a1 = std::min(nd, a0 + block);
        int64_t r = 0;
        for (const auto& p : planes.leading) write_plane(cube, r++, p.data, p.rs, p.cs, a0, a1);
        if (planes.codes != nullptr) {
          write_dummy_planes(cube, r, planes.n_industries, planes.codes, planes.code_rs, int64_t{1},
                             a0, a1);
          r += planes.n_industries;
        }
        for (const auto& p : planes.trailing) write_plane(cube, r++, p.data, p.rs, p.cs, a0, a1);
        if (planes.constant) write_constant_plane(cube, r++, T(1), a0, a1);
      });
}

template <typename T>
void nan_mask(const Cube<T>& cube, uint8_t* mask) {
  for (int64_t i = 0; i < cube.nd; ++i) {
    for (int64_t j = 0; j < cube.ni; ++j) {
      uint8_t any = 0;
      for (int64_t r = 0; r < cube.nk && !any; ++r) {
        any = std::isnan(static_cast<double>(cube.at(i, j, r))) ? 1 : 0;
      }
      mask[i * cube.ni + j] = any;
    }
  }
}

struct NeutraliseScratch {
  std::vector<int64_t> sel;   // usable instruments
  std::vector<int64_t> kept;  // kept regressors
  std::vector<double> x;      // n x kk row-major, scaled
  std::vector<double> y;
  std::vector<double> scale;
  std::vector<int32_t> nz;  // per row: kept-column positions that are non-zero
  std::vector<int64_t> nz_start;
  std::vector<double> gram, rhs, chol, coef, values, vectors, work;
};

// Solves g c = b (k x k, symmetric positive semi-definite, unit-ish diagonal).
inline void solve_normal(int64_t k, int64_t n, NeutraliseScratch& s) {
  const auto& g = s.gram;
  s.coef.assign(static_cast<size_t>(k), 0.0);
  if (k == 0) return;
  // Cholesky g = L L'
  s.chol.assign(static_cast<size_t>(k * k), 0.0);
  double dmax = 0.0;
  for (int64_t i = 0; i < k; ++i) dmax = std::max(dmax, g[i * k + i]);
  const double tol = dmax * 64.0 * static_cast<double>(k) * std::numeric_limits<double>::epsilon();
  bool ok = dmax > 0.0 && std::isfinite(dmax);
  for (int64_t j = 0; ok && j < k; ++j) {
    double d = g[j * k + j];
    for (int64_t p = 0; p < j; ++p) d -= s.chol[j * k + p] * s.chol[j * k + p];
    if (!(d > tol)) {
      ok = false;
      break;
    }
    const double ljj = std::sqrt(d);
    s.chol[j * k + j] = ljj;
    for (int64_t i = j + 1; i < k; ++i) {
      double v = g[i * k + j];
      for (int64_t p = 0; p < j; ++p) v -= s.chol[i * k + p] * s.chol[j * k + p];
      s.chol[i * k + j] = v / ljj;
    }
  }
  if (ok) {
    s.work.assign(static_cast<size_t>(k), 0.0);
    for (int64_t i = 0; i < k; ++i) {
      double v = s.rhs[i];
      for (int64_t p = 0; p < i; ++p) v -= s.chol[i * k + p] * s.work[p];
      s.work[i] = v / s.chol[i * k + i];
    }
    for (int64_t i = k - 1; i >= 0; --i) {
      double v = s.work[i];
      for (int64_t p = i + 1; p < k; ++p) v -= s.chol[p * k + i] * s.coef[p];
      s.coef[i] = v / s.chol[i * k + i];
    }
    return;
  }
  // pseudo-inverse through the eigen-decomposition
  std::vector<double> a(g.begin(), g.begin() + k * k);
  if (!corvel::kernels::symmetric_eigen(a, k, s.values, s.vectors)) {
    s.coef.assign(static_cast<size_t>(k), std::numeric_limits<double>::quiet_NaN());
    return;
  }
  double largest = 0.0;
  for (double v : s.values) largest = std::max(largest, v);
  const double cut = corvel::kernels::eigen_cutoff(largest, n, k);
  for (int64_t e = 0; e < k; ++e) {
    if (!(s.values[e] > cut)) continue;
    double proj = 0.0;
    for (int64_t a2 = 0; a2 < k; ++a2) proj += s.vectors[a2 * k + e] * s.rhs[a2];
    proj /= s.values[e];
    for (int64_t a2 = 0; a2 < k; ++a2) s.coef[a2] += s.vectors[a2 * k + e] * proj;
  }
}

template <typename T>
void neutralise_date(const YView<T>& y, const Cube<T>& X, int64_t i, T* out_row,
                     NeutraliseScratch& s) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int64_t ni = X.ni, nk = X.nk;
  for (int64_t j = 0; j < ni; ++j) out_row[j] = static_cast<T>(nan);
  s.sel.clear();
  for (int64_t j = 0; j < ni; ++j) {
    if (std::isnan(static_cast<double>(y.at(i, j)))) continue;
    bool ok = true;
    for (int64_t r = 0; r < nk && ok; ++r) ok = !std::isnan(static_cast<double>(X.at(i, j, r)));
    if (ok) s.sel.push_back(j);
  }
  const int64_t n = static_cast<int64_t>(s.sel.size());
  if (n == 0) return;
  s.kept.clear();
  for (int64_t r = 0; r < nk; ++r) {
    for (int64_t j : s.sel) {
      if (static_cast<double>(X.at(i, j, r)) != 0.0) {
        s.kept.push_back(r);
        break;
      }
    }
  }
  const int64_t k = static_cast<int64_t>(s.kept.size());
  s.y.resize(static_cast<size_t>(n));
  bool finite = true;
  for (int64_t a = 0; a < n; ++a) {
    s.y[a] = static_cast<double>(y.at(i, s.sel[a]));
    finite = finite && std::isfinite(s.y[a]);
  }
  s.x.resize(static_cast<size_t>(n * k));
  s.scale.assign(static_cast<size_t>(k), 0.0);
  for (int64_t a = 0; a < n; ++a) {
    double* row = s.x.data() + a * k;
    for (int64_t c = 0; c < k; ++c) {
      const double v = static_cast<double>(X.at(i, s.sel[a], s.kept[c]));
      row[c] = v;
      s.scale[c] += v * v;
      finite = finite && std::isfinite(v);
    }
  }
  if (!finite) {
    for (int64_t a = 0; a < n; ++a) out_row[s.sel[a]] = static_cast<T>(nan);
    return;
  }
  for (int64_t c = 0; c < k; ++c) {
    if (corvel::kernels::ordinary_squares(s.scale[c])) {
      s.scale[c] = 1.0 / std::sqrt(s.scale[c]);
    } else {
      // squares that overflowed or underflowed: measured against the largest value
      const double factor = corvel::kernels::unit_length_factor(s.x.data() + c, n, k);
      s.scale[c] = factor > 0.0 ? factor : 1.0;
    }
  }
  // scaled rows and their non-zero positions
  s.nz.clear();
  s.nz_start.assign(static_cast<size_t>(n + 1), 0);
  for (int64_t a = 0; a < n; ++a) {
    double* row = s.x.data() + a * k;
    s.nz_start[a] = static_cast<int64_t>(s.nz.size());
    for (int64_t c = 0; c < k; ++c) {
      row[c] *= s.scale[c];
      if (row[c] != 0.0) s.nz.push_back(static_cast<int32_t>(c));
    }
  }
  s.nz_start[n] = static_cast<int64_t>(s.nz.size());
  s.gram.assign(static_cast<size_t>(k * k), 0.0);
  s.rhs.assign(static_cast<size_t>(k), 0.0);
  for (int64_t a = 0; a < n; ++a) {
    const double* row = s.x.data() + a * k;
    const int64_t b0 = s.nz_start[a], b1 = s.nz_start[a + 1];
    for (int64_t p = b0; p < b1; ++p) {
      const int32_t cp = s.nz[p];
      const double vp = row[cp];
      s.rhs[cp] += vp * s.y[a];
      for (int64_t q = p; q < b1; ++q) {
        const int32_t cq = s.nz[q];
        s.gram[cp * k + cq] += vp * row[cq];
      }
    }
  }
  for (int64_t p = 0; p < k; ++p) {
    for (int64_t q = 0; q < p; ++q) {
      // entries were accumulated with the smaller position first
      s.gram[p * k + q] = s.gram[q * k + p];
    }
  }
  solve_normal(k, n, s);
  for (int64_t a = 0; a < n; ++a) {
    const double* row = s.x.data() + a * k;
    double fit = 0.0;
    for (int64_t p = s.nz_start[a]; p < s.nz_start[a + 1]; ++p)
      fit += row[s.nz[p]] * s.coef[s.nz[p]];
    out_row[s.sel[a]] = static_cast<T>(s.y[a] - fit);
  }
}

// Every date of the views; out is row-major X.nd x X.ni.  A cube whose
// dates are not laid out one after the other (each date's instruments x
// regressors block contiguous) is read a few dates at a time into a small
// row-major buffer per thread, so the regressions read each date's block
// contiguously without a copy of the whole cube.
template <typename T>
void neutralise_dates(const YView<T>& y, const Cube<T>& X, T* out, int64_t max_threads) {
  const int64_t nd = X.nd, ni = X.ni, nk = X.nk;
  if (nd <= 0) return;
  const bool date_major = (X.s2 == 1 || nk <= 1) && (X.s1 == nk || ni <= 1);
  int64_t block = 1;
  if (!date_major) {
    const int64_t per_date = std::max<int64_t>(ni * nk * static_cast<int64_t>(sizeof(T)), 1);
    block = std::max<int64_t>(1, std::min<int64_t>(16, (int64_t{4} << 20) / per_date));
  }
  const int64_t nblocks = (nd + block - 1) / block;
  int64_t nthreads = corvel::kernels::worker_count(nblocks, nd * ni * std::max<int64_t>(nk, 1));
  if (max_threads > 0) nthreads = std::min(nthreads, max_threads);
  struct State {
    NeutraliseScratch scratch;
    std::vector<T> dates;  // row-major copy of a block of dates
  };
  corvel::kernels::parallel_blocks(
      nblocks, nthreads, []() { return State(); },
      [&](int64_t b, State& st) {
        const int64_t i0 = b * block, i1 = std::min(nd, i0 + block);
        if (date_major) {
          for (int64_t i = i0; i < i1; ++i) neutralise_date(y, X, i, out + i * ni, st.scratch);
          return;
        }
        const int64_t nb = i1 - i0;
        st.dates.resize(static_cast<size_t>(nb * ni * nk));
        // dates vary fastest in the source: read them innermost
        for (int64_t r = 0; r < nk; ++r) {
          for (int64_t j = 0; j < ni; ++j) {
            for (int64_t a = 0; a < nb; ++a) st.dates[(a * ni + j) * nk + r] = X.at(i0 + a, j, r);
          }
        }
        const Cube<T> local{st.dates.data(), nb, ni, nk, ni * nk, nk, 1};
        const YView<T> ly{y.data + i0 * y.rs, y.rs, y.cs};
        for (int64_t a = 0; a < nb; ++a) {
          neutralise_date(ly, local, a, out + (i0 + a) * ni, st.scratch);
        }
      });
}

}  // namespace corvel::kernels::analysis
