// Small dense linear algebra for per-date cross-sectional fits: a symmetric
// eigen-decomposition (cyclic Jacobi), the regression residual through the
// pseudo-inverse of the normal matrix, and the symmetric (Loewdin)
// orthogonalisation of several factors.
//
// The matrices are k x k with k the number of factors (a handful), so Jacobi
// is cheap, always real, deterministic and accurate for symmetric input.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/common/compensated.hpp"
#include "kernels/common/moments.hpp"
#include "kernels/cross_section/rows.hpp"

namespace corvel::kernels {

// Eigen-decomposition of the symmetric k x k matrix `a` (row-major; it is
// overwritten).  On return `values[i]` is an eigenvalue and column i of
// `vectors` (row-major k x k) its unit eigenvector.  Returns false when the
// matrix holds a non-finite entry.
inline bool symmetric_eigen(std::vector<double>& a, int64_t k, std::vector<double>& values,
                            std::vector<double>& vectors) {
  values.assign(static_cast<size_t>(k), 0.0);
  vectors.assign(static_cast<size_t>(k * k), 0.0);
  for (int64_t i = 0; i < k * k; ++i) {
    if (!std::isfinite(a[i])) return false;
  }
  for (int64_t i = 0; i < k; ++i) vectors[i * k + i] = 1.0;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0, total = 0.0;
    for (int64_t i = 0; i < k; ++i) {
      for (int64_t j = 0; j < k; ++j) {
        const double x = a[i * k + j] * a[i * k + j];
        total += x;
        if (i != j) off += x;
      }
    }
    if (off == 0.0 || off <= total * 1e-32) break;
    for (int64_t p = 0; p < k; ++p) {
      for (int64_t q = p + 1; q < k; ++q) {
        const double apq = a[p * k + q];
        if (apq == 0.0) continue;
        const double theta = (a[q * k + q] - a[p * k + p]) / (2.0 * apq);
        double t;
        if (std::fabs(theta) > 1e150) {
          t = 0.5 / theta;
        } else {
          t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        }
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        for (int64_t r = 0; r < k; ++r) {
          const double arp = a[r * k + p], arq = a[r * k + q];
          a[r * k + p] = c * arp - s * arq;
          a[r * k + q] = s * arp + c * arq;
        }
        for (int64_t r = 0; r < k; ++r) {
          const double apr = a[p * k + r], aqr = a[q * k + r];
          a[p * k + r] = c * apr - s * aqr;
          a[q * k + r] = s * apr + c * aqr;
        }
        for (int64_t r = 0; r < k; ++r) {
          const double vrp = vectors[r * k + p], vrq = vectors[r * k + q];
          vectors[r * k + p] = c * vrp - s * vrq;
          vectors[r * k + q] = s * vrp + c * vrq;
        }
      }
    }
  }
  for (int64_t i = 0; i < k; ++i) values[i] = a[i * k + i];
  return true;
}

// Eigenvalues at or below this are treated as zero: the rounding level of a
// cross-product matrix summed over `n` observations, with a margin of ten for
// the rounding of its inputs and of the decomposition.
inline double eigen_cutoff(double largest, int64_t n, int64_t k) {
  return largest * 10.0 * static_cast<double>(std::max<int64_t>({n, k, 1})) *
         std::numeric_limits<double>::epsilon();
}

// The factor that scales the n values x[i * stride] to unit length, for
// values whose plain sum of squares left the range where it is accurate (it
// overflowed, or is so small that squares underflowed): the values are
// measured against the largest of them first.  0 when every value is 0 or
// one is not finite.
inline double unit_length_factor(const double* x, int64_t n, int64_t stride) {
  double top = 0.0;
  for (int64_t i = 0; i < n; ++i) top = std::max(top, std::fabs(x[i * stride]));
  if (!(top > 0.0) || !std::isfinite(top)) return 0.0;
  const double inv = 1.0 / top;
  if (!std::isfinite(inv)) return 0.0;
  CompensatedSum s;
  for (int64_t i = 0; i < n; ++i) {
    const double v = x[i * stride] * inv;
    s.add(v * v);
  }
  return inv / std::sqrt(s.value());
}

// Residual of the least-squares fit of in[0] (y) on in[1..nx] (the X rows),
// with a constant term when `add_const`.  Cells where y or any X is not
// finite are missing and take no part in the fit.  The coefficients are
// pinv(X'X) X'y; with a constant the X columns are first centred (which spans
// the same space and so gives the same residual), and every column is scaled
// to unit length before X'X is formed, for accuracy.  Scale: the means are
// moments.hpp's (finite also where a total would overflow) and the unit
// lengths are found past overflow and underflow (unit_length_factor), so y
// and the columns may lie anywhere from about 1e-300 to 1e307; beyond that
// a product y X' may overflow.
struct RegressionRow {
  int64_t nx = 0;
  bool add_const = true;
  std::vector<int64_t> idx;
  std::vector<double> design;  // nx columns of n values, column after column
  std::vector<double> y;
  std::vector<double> gram, values, vectors, rhs, coef;

  void operator()(int64_t, const double* const* in, int64_t ncols, double* out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int64_t j = 0; j < ncols; ++j) out[j] = nan;
    const int64_t n = gather(in, ncols);
    if (n == 0) return;
    if (add_const) centre(n);
    scale_columns(n);
    normal_equations(n);
    solve(n);
    for (int64_t i = 0; i < n; ++i) {
      double fit = 0.0;
      for (int64_t c = 0; c < nx; ++c) fit += design[c * n + i] * coef[c];
      out[idx[i]] = y[i] - fit;
    }
  }

 private:
  // The cells where y and every X are finite: y and the design columns.
  int64_t gather(const double* const* in, int64_t ncols) {
    idx.clear();
    for (int64_t j = 0; j < ncols; ++j) {
      bool ok = std::isfinite(in[0][j]);
      for (int64_t c = 1; ok && c <= nx; ++c) ok = std::isfinite(in[c][j]);
      if (ok) idx.push_back(j);
    }
    const int64_t n = static_cast<int64_t>(idx.size());
    y.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) y[i] = in[0][idx[i]];
    design.resize(static_cast<size_t>(n * nx));
    for (int64_t c = 0; c < nx; ++c) {
      double* col = design.data() + c * n;
      for (int64_t i = 0; i < n; ++i) col[i] = in[c + 1][idx[i]];
    }
    return n;
  }

  // y and every column minus its mean (the constant term's part of the fit).
  void centre(int64_t n) {
    const MomentsRule rule = MomentsRule::mean_only(true, Counted::kEvery);  // finite cells
    const double my = moments(y.data(), n, 1, rule).mean;
    for (int64_t i = 0; i < n; ++i) y[i] -= my;
    for (int64_t c = 0; c < nx; ++c) {
      double* col = design.data() + c * n;
      const double mc = moments(col, n, 1, rule).mean;
      for (int64_t i = 0; i < n; ++i) col[i] -= mc;
    }
  }

  // Every column to unit length (a zero column stays as it is), also where
  // the squares of its values overflow or underflow.
  void scale_columns(int64_t n) {
    for (int64_t c = 0; c < nx; ++c) {
      double* col = design.data() + c * n;
      CompensatedSum s;
      for (int64_t i = 0; i < n; ++i) s.add(col[i] * col[i]);
      if (ordinary_squares(s.value())) {
        const double norm = std::sqrt(s.value());
        for (int64_t i = 0; i < n; ++i) col[i] /= norm;
        continue;
      }
      const double factor = unit_length_factor(col, n, 1);
      if (factor > 0.0) {
        for (int64_t i = 0; i < n; ++i) col[i] *= factor;
      }
    }
  }

  // gram = X'X and rhs = X'y.
  void normal_equations(int64_t n) {
    gram.assign(static_cast<size_t>(nx * nx), 0.0);
    rhs.assign(static_cast<size_t>(nx), 0.0);
    for (int64_t a = 0; a < nx; ++a) {
      const double* ca = design.data() + a * n;
      for (int64_t b = a; b < nx; ++b) {
        const double* cb = design.data() + b * n;
        CompensatedSum s;
        for (int64_t i = 0; i < n; ++i) s.add(ca[i] * cb[i]);
        gram[a * nx + b] = gram[b * nx + a] = s.value();
      }
      CompensatedSum s;
      for (int64_t i = 0; i < n; ++i) s.add(ca[i] * y[i]);
      rhs[a] = s.value();
    }
  }

  // coef = pinv(gram) rhs, eigenvalues at the rounding level taken as zero.
  void solve(int64_t n) {
    coef.assign(static_cast<size_t>(nx), 0.0);
    if (nx == 0 || !symmetric_eigen(gram, nx, values, vectors)) return;
    double largest = 0.0;
    for (double v : values) largest = std::max(largest, v);
    const double cut = eigen_cutoff(largest, n, nx);
    for (int64_t e = 0; e < nx; ++e) {
      if (!(values[e] > cut)) continue;
      double proj = 0.0;
      for (int64_t a = 0; a < nx; ++a) proj += vectors[a * nx + e] * rhs[a];
      proj /= values[e];
      for (int64_t a = 0; a < nx; ++a) coef[a] += vectors[a * nx + e] * proj;
    }
  }
};

// Symmetric orthogonalisation of k factor rows (already standardised), summed
// with equal weights.  The cells where every factor has a value (NaN is
// missing; an infinite value is not) are the date's observations F (n x k).
// M = sum over observations of (f - mean)(f - mean)', S = M^(-1/2) and each
// observation's value is the row sum of F S.  A date whose M is not finite or
// is singular to rounding (for example 1 <= n <= k) is left missing and
// reported through `bad[row]`; a date without any observation is left
// missing without a report (there is nothing to fit).
struct SymmetricOrthRow {
  int64_t k = 0;
  char* bad = nullptr;  // one flag per row, may be null
  std::vector<int64_t> idx;
  std::vector<double> means, m, values, vectors, weights;

  void operator()(int64_t row, const double* const* in, int64_t ncols, double* out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int64_t j = 0; j < ncols; ++j) out[j] = nan;
    idx.clear();
    for (int64_t j = 0; j < ncols; ++j) {
      bool ok = true;
      for (int64_t c = 0; ok && c < k; ++c) ok = !std::isnan(in[c][j]);
      if (ok) idx.push_back(j);
    }
    const int64_t n = static_cast<int64_t>(idx.size());
    if (n == 0) return;
    if (!solve(in, n)) {
      if (bad != nullptr) bad[row] = 1;
      return;
    }
    for (int64_t i = 0; i < n; ++i) {
      double v = 0.0;
      for (int64_t c = 0; c < k; ++c) v += in[c][idx[i]] * weights[c];
      out[idx[i]] = v;
    }
  }

  // Fills `weights` = S 1; false when M is not usable.
  bool solve(const double* const* in, int64_t n) {
    if (n < 2 || k < 1) return false;
    means.assign(static_cast<size_t>(k), 0.0);
    for (int64_t c = 0; c < k; ++c) {
      CompensatedSum s;
      for (int64_t i = 0; i < n; ++i) s.add(in[c][idx[i]]);
      means[c] = s.value() / static_cast<double>(n);
      if (!std::isfinite(means[c])) return false;
    }
    m.assign(static_cast<size_t>(k * k), 0.0);
    for (int64_t a = 0; a < k; ++a) {
      for (int64_t b = a; b < k; ++b) {
        CompensatedSum s;
        for (int64_t i = 0; i < n; ++i) {
          s.add((in[a][idx[i]] - means[a]) * (in[b][idx[i]] - means[b]));
        }
        m[a * k + b] = m[b * k + a] = s.value();
      }
    }
    if (!symmetric_eigen(m, k, values, vectors)) return false;
    double largest = 0.0, smallest = std::numeric_limits<double>::infinity();
    for (double v : values) {
      largest = std::max(largest, v);
      smallest = std::min(smallest, v);
    }
    if (!(largest > 0.0) || !(smallest > eigen_cutoff(largest, n, k))) return false;
    weights.assign(static_cast<size_t>(k), 0.0);
    for (int64_t e = 0; e < k; ++e) {
      double colsum = 0.0;
      for (int64_t c = 0; c < k; ++c) colsum += vectors[c * k + e];
      const double scale = colsum / std::sqrt(values[e]);
      for (int64_t c = 0; c < k; ++c) weights[c] += vectors[c * k + e] * scale;
    }
    return true;
  }
};

}  // namespace corvel::kernels
