// The cross-sectional fits against plain references: the eigen-decomposition
// of symmetric matrices by its definition (A v = lambda v, orthonormal
// vectors), the regression residual of a date against the residual of
// Gram-Schmidt in long double (with and without a constant, collinear and
// missing cells), the symmetric orthogonalisation against M^(-1/2) by the
// Denman-Beavers iteration, and the neutralisation of a design cube (industry
// dummies with a constant, empty industries, every layout and thread count,
// infinite and missing cells) with its cube writers and industry codes.
#include "check.hpp"
#include "kernels/analysis/neutralise.hpp"
#include "kernels/cross_section/linalg.hpp"
#include "reference.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using namespace corvel_test;
namespace k = corvel::kernels;
namespace a = corvel::kernels::analysis;

namespace {

// A random symmetric k x k matrix with the given eigenvalues: Q diag Q' with
// Q from Gram-Schmidt on random vectors.
std::vector<double> with_eigenvalues(Random& rng, const std::vector<double>& values) {
  const int64_t n = static_cast<int64_t>(values.size());
  std::vector<std::vector<double>> q;
  while (static_cast<int64_t>(q.size()) < n) {
    std::vector<double> v(static_cast<size_t>(n));
    for (double& e : v) e = rng.normal();
    for (const auto& b : q) {
      double c = 0.0;
      for (int64_t i = 0; i < n; ++i) c += b[i] * v[i];
      for (int64_t i = 0; i < n; ++i) v[i] -= c * b[i];
    }
    double len = 0.0;
    for (double e : v) len += e * e;
    len = std::sqrt(len);
    for (double& e : v) e /= len;
    q.push_back(v);
  }
  std::vector<double> m(static_cast<size_t>(n * n), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < n; ++j) {
      long double s = 0.0L;
      for (int64_t e = 0; e < n; ++e) s += static_cast<long double>(values[e]) * q[e][i] * q[e][j];
      m[i * n + j] = static_cast<double>(s);
    }
  }
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < i; ++j) m[i * n + j] = m[j * n + i];
  }
  return m;
}

// The largest |got - want| over the cells where want is a number, and
// whether got is NaN exactly where want is.
struct Gap {
  double worst = 0.0;
  bool nan_match = true;
};
Gap compare(const std::vector<double>& got, const std::vector<double>& want) {
  Gap g;
  for (size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i]) != std::isnan(got[i])) g.nan_match = false;
    if (!std::isnan(want[i])) g.worst = std::max(g.worst, std::fabs(got[i] - want[i]));
  }
  return g;
}

double largest(const std::vector<double>& x) {
  double m = 0.0;
  for (double v : x) {
    if (std::isfinite(v)) m = std::max(m, std::fabs(v));
  }
  return m;
}

}  // namespace

TEST(linalg_eigenvectors_satisfy_their_definition) {
  Random rng(1);
  const std::vector<std::vector<double>> spectra = {
      {2.5},
      {1.0, 1.0},
      {3.0, -1.0},
      {1e8, 1.0, 1e-8},
      {0.0, 0.0, 0.0},
      {5.0, 5.0, 5.0, 1.0},
      {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0},
      {1e-3, 0.0, -2.0, 7.0, 7.0, 1e3},
  };
  for (const auto& spectrum : spectra) {
    const int64_t n = static_cast<int64_t>(spectrum.size());
    const std::vector<double> m = with_eigenvalues(rng, spectrum);
    std::vector<double> work = m, values, vectors;
    CHECK(k::symmetric_eigen(work, n, values, vectors));
    double size = 0.0;
    for (double v : spectrum) size = std::max(size, std::fabs(v));
    std::vector<double> got = values, want = spectrum;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    for (int64_t e = 0; e < n; ++e) {
      CHECK_MSG(std::fabs(got[e] - want[e]) <= 1e-13 * size + 1e-300,
                "n=" << n << " eigenvalue " << show(got[e]) << ", want " << show(want[e]));
      // A v = lambda v, and the vectors orthonormal
      for (int64_t i = 0; i < n; ++i) {
        long double av = 0.0L;
        for (int64_t j = 0; j < n; ++j)
          av += static_cast<long double>(m[i * n + j]) * vectors[j * n + e];
        CHECK_MSG(
            std::fabs(static_cast<double>(av) - values[e] * vectors[i * n + e]) <= 1e-13 * size,
            "n=" << n << " vector " << e << " row " << i);
      }
      for (int64_t f = 0; f < n; ++f) {
        long double d = 0.0L;
        for (int64_t i = 0; i < n; ++i)
          d += static_cast<long double>(vectors[i * n + e]) * vectors[i * n + f];
        CHECK_MSG(
            std::fabs(static_cast<double>(d) - (e == f ? 1.0 : 0.0)) <= 1e-14,
            "n=" << n << " vectors " << e << ", " << f << ": " << show(static_cast<double>(d)));
      }
    }
  }
  // a matrix holding a non-finite entry is refused
  for (double bad : {kNaN, kInf}) {
    std::vector<double> m = {1.0, 0.5, 0.5, bad}, values, vectors;
    CHECK(!k::symmetric_eigen(m, 2, values, vectors));
  }
}

// The residual of a date's regression, on the cells where y and every X are
// finite, is y minus its projection on the X columns (and the constant):
// well- and ill-scaled columns, collinear ones, none at all.
TEST(regression_row_is_the_least_squares_residual) {
  Random rng(2);
  struct Case {
    const char* what;
    int64_t nx;
    bool add_const;
    int kind;  // 0 random, 1 scaled 1e9 and 1e-6, 2 x2 = 2 x1 + 3, 3 with missing cells
  };
  const Case cases[] = {
      {"one x with a constant", 1, true, 0},   {"three x, no constant", 3, false, 0},
      {"scaled columns", 2, true, 1},          {"collinear with the constant", 2, true, 2},
      {"collinear, no constant", 2, false, 2}, {"missing and infinite cells", 3, true, 3},
      {"no x, a constant", 0, true, 0},        {"no x, no constant", 0, false, 0},
  };
  const int64_t n = 300;
  for (const Case& c : cases) {
    std::vector<std::vector<double>> rows(static_cast<size_t>(c.nx + 1),
                                          std::vector<double>(static_cast<size_t>(n)));
    for (int64_t j = 0; j < n; ++j) {
      for (int64_t x = 1; x <= c.nx; ++x) {
        rows[x][j] = rng.normal() + (c.kind == 1 ? (x == 1 ? 1e9 : 0.0) : 0.5);
        if (c.kind == 1 && x == 2) rows[x][j] *= 1e-6;
      }
      if (c.kind == 2) rows[2][j] = 2.0 * rows[1][j] + 3.0;
      double y = rng.normal() + 4.0;
      for (int64_t x = 1; x <= c.nx; ++x) y += 0.7 * rows[x][j];
      rows[0][j] = y;
      if (c.kind == 3) {
        const int64_t pick = rng.below(12);
        if (pick == 0) rows[0][j] = kNaN;
        if (pick == 1) rows[1 + rng.below(c.nx)][j] = kNaN;
        if (pick == 2) rows[rng.below(c.nx + 1)][j] = rng.below(2) == 0 ? kInf : -kInf;
      }
    }
    // the reference over the finite cells
    std::vector<int64_t> cells;
    for (int64_t j = 0; j < n; ++j) {
      bool ok = true;
      for (const auto& row : rows) ok = ok && std::isfinite(row[j]);
      if (ok) cells.push_back(j);
    }
    std::vector<double> y;
    std::vector<std::vector<double>> cols(static_cast<size_t>(c.nx));
    for (int64_t j : cells) {
      y.push_back(rows[0][j]);
      for (int64_t x = 0; x < c.nx; ++x) cols[x].push_back(rows[x + 1][j]);
    }
    if (c.add_const) cols.push_back(std::vector<double>(cells.size(), 1.0));
    const corvel_test::LVector ref = corvel_test::least_squares_residual(y, cols);
    std::vector<double> want(static_cast<size_t>(n), kNaN);
    for (size_t i = 0; i < cells.size(); ++i) want[cells[i]] = static_cast<double>(ref[i]);

    k::RegressionRow row;
    row.nx = c.nx;
    row.add_const = c.add_const;
    std::vector<const double*> in;
    for (const auto& r : rows) in.push_back(r.data());
    std::vector<double> got(static_cast<size_t>(n), -1.0);
    row(0, in.data(), n, got.data());
    const Gap g = compare(got, want);
    CHECK_MSG(g.nan_match && g.worst <= 1e-11 * largest(y),
              c.what << ": worst " << show(g.worst) << " of " << show(largest(y)));
    if (c.nx == 0 && !c.add_const) {
      for (int64_t j = 0; j < n; ++j) CHECK(same(got[j], rows[0][j]));
    }
  }
  // no complete cell: every cell missing
  const double y[] = {kNaN, 1.0, 2.0}, x[] = {1.0, kInf, kNaN};
  const double* in[] = {y, x};
  k::RegressionRow row;
  row.nx = 1;
  double out[3] = {0.0, 0.0, 0.0};
  row(0, in, 3, out);
  CHECK(std::isnan(out[0]) && std::isnan(out[1]) && std::isnan(out[2]));
}

// Each observation's value is the row sum of F M^(-1/2), M the centred
// cross-products of the complete observations (NaN cells are not observed;
// infinite ones are and make M unusable); singular dates are reported.
TEST(symmetric_orthogonalisation_against_the_inverse_square_root) {
  Random rng(3);
  for (int64_t nf : {1, 2, 3, 5}) {
    for (int64_t n : {8, 40, 400}) {
      std::vector<std::vector<double>> f(static_cast<size_t>(nf),
                                         std::vector<double>(static_cast<size_t>(n)));
      for (int64_t j = 0; j < n; ++j) {
        const double common = rng.normal();
        for (int64_t c = 0; c < nf; ++c) {
          f[c][j] = rng.normal() + 0.6 * common + static_cast<double>(c);
          if (rng.below(15) == 0) f[c][j] = kNaN;
        }
      }
      std::vector<int64_t> cells;
      for (int64_t j = 0; j < n; ++j) {
        bool ok = true;
        for (const auto& row : f) ok = ok && !std::isnan(row[j]);
        if (ok) cells.push_back(j);
      }
      const int64_t m = static_cast<int64_t>(cells.size());
      std::vector<long double> mean(static_cast<size_t>(nf), 0.0L);
      for (int64_t c = 0; c < nf; ++c) {
        for (int64_t j : cells) mean[c] += f[c][j];
        mean[c] /= m;
      }
      std::vector<double> cross(static_cast<size_t>(nf * nf));
      for (int64_t p = 0; p < nf; ++p) {
        for (int64_t q = 0; q < nf; ++q) {
          long double s = 0.0L;
          for (int64_t j : cells) s += (f[p][j] - mean[p]) * (f[q][j] - mean[q]);
          cross[p * nf + q] = static_cast<double>(s);
        }
      }
      const corvel_test::LVector s = corvel_test::inverse_sqrt(cross, nf);
      std::vector<long double> weight(static_cast<size_t>(nf), 0.0L);
      for (int64_t p = 0; p < nf; ++p) {
        for (int64_t q = 0; q < nf; ++q) weight[p] += s[p * nf + q];
      }
      k::SymmetricOrthRow row;
      row.k = nf;
      char bad = 0;
      row.bad = &bad;
      std::vector<const double*> in;
      for (const auto& r : f) in.push_back(r.data());
      std::vector<double> got(static_cast<size_t>(n), -1.0);
      row(0, in.data(), n, got.data());
      const bool usable = m > nf;
      CHECK_MSG(bad == (usable ? 0 : 1), "k=" << nf << " n=" << n);
      for (int64_t j = 0; j < n; ++j) {
        const bool complete = std::find(cells.begin(), cells.end(), j) != cells.end();
        if (!usable || !complete) {
          CHECK_MSG(std::isnan(got[j]), "k=" << nf << " n=" << n << " cell " << j);
          continue;
        }
        long double want = 0.0L, size = 0.0L;
        for (int64_t c = 0; c < nf; ++c) {
          want += f[c][j] * weight[c];
          size += std::fabs(f[c][j] * weight[c]);
        }
        CHECK_MSG(
            std::fabs(got[j] - static_cast<double>(want)) <= 1e-12 * static_cast<double>(size),
            "k=" << nf << " n=" << n << " cell " << j << ": " << show(got[j]) << ", want "
                 << show(static_cast<double>(want)));
      }
    }
  }
}

TEST(symmetric_orthogonalisation_of_unusable_dates) {
  struct Case {
    const char* what;
    std::vector<double> f1, f2;
    bool reported;
  };
  const Case cases[] = {
      {"two observations of two factors", {1.0, 2.0, kNaN}, {3.0, 1.0, 5.0}, true},
      {"one observation", {1.0, kNaN, kNaN}, {3.0, 1.0, 5.0}, true},
      {"collinear factors", {1.0, 2.0, 4.0, 3.0}, {3.0, 5.0, 9.0, 7.0}, true},
      {"a constant factor", {1.0, 2.0, 4.0, 3.0}, {2.0, 2.0, 2.0, 2.0}, true},
      {"an infinite cell", {1.0, kInf, 4.0, 3.0}, {3.0, 1.0, 2.0, 7.0}, true},
      // no complete observation: the date is left missing without a report
      {"no observation", {kNaN, 1.0, kNaN}, {3.0, kNaN, kNaN}, false},
  };
  for (const Case& c : cases) {
    const int64_t n = static_cast<int64_t>(c.f1.size());
    const double* in[] = {c.f1.data(), c.f2.data()};
    k::SymmetricOrthRow row;
    row.k = 2;
    char bad = 0;
    row.bad = &bad;
    std::vector<double> out(static_cast<size_t>(n), 0.0);
    row(0, in, n, out.data());
    CHECK_MSG(bad == (c.reported ? 1 : 0), c.what);
    for (double v : out) CHECK_MSG(std::isnan(v), c.what);
  }
}

// ---- neutralisation ---------------------------------------------------------

namespace {

// A design of nd dates x ni instruments: regressor 0 a size (around 1e9),
// 1 a beta, then `nind` industry dummies and a constant (the dummies sum to
// the constant: x'x is singular), the factor a mix of all with noise.
struct Design {
  int64_t nd, ni, nk, nind;
  std::vector<double> y;     // nd x ni row-major
  std::vector<double> cube;  // nd x ni x nk, regressor fastest
  double& x(int64_t i, int64_t j, int64_t r) { return cube[(i * ni + j) * nk + r]; }
};

Design make_design(Random& rng, int64_t nd, int64_t ni, int64_t nind) {
  Design d{nd, ni, 2 + nind + 1, nind, {}, {}};
  d.y.resize(static_cast<size_t>(nd * ni));
  d.cube.assign(static_cast<size_t>(nd * ni * d.nk), 0.0);
  for (int64_t i = 0; i < nd; ++i) {
    for (int64_t j = 0; j < ni; ++j) {
      const double size = 1e9 * (1.0 + rng.uniform());
      const double beta = 1.0 + 0.3 * rng.normal();
      // industry 0 has no member on date 1
      const int64_t ind = i == 1 ? 1 + rng.below(nind - 1) : rng.below(nind);
      d.x(i, j, 0) = size;
      d.x(i, j, 1) = beta;
      d.x(i, j, 2 + ind) = 1.0;
      d.x(i, j, d.nk - 1) = 1.0;
      d.y[i * ni + j] = 2e-9 * size - beta + 0.1 * static_cast<double>(ind) + rng.normal();
    }
  }
  return d;
}

// The residuals by the reference: per date, over the instruments whose factor
// and regressors are all present.
std::vector<double> reference_residuals(const Design& d) {
  std::vector<double> out(static_cast<size_t>(d.nd * d.ni), kNaN);
  for (int64_t i = 0; i < d.nd; ++i) {
    std::vector<int64_t> cells;
    for (int64_t j = 0; j < d.ni; ++j) {
      bool ok = !std::isnan(d.y[i * d.ni + j]);
      for (int64_t r = 0; r < d.nk; ++r) ok = ok && !std::isnan(d.cube[(i * d.ni + j) * d.nk + r]);
      if (ok) cells.push_back(j);
    }
    std::vector<double> y;
    std::vector<std::vector<double>> cols(static_cast<size_t>(d.nk));
    for (int64_t j : cells) {
      y.push_back(d.y[i * d.ni + j]);
      for (int64_t r = 0; r < d.nk; ++r) cols[r].push_back(d.cube[(i * d.ni + j) * d.nk + r]);
    }
    const corvel_test::LVector ref = corvel_test::least_squares_residual(y, cols);
    for (size_t c = 0; c < cells.size(); ++c)
      out[i * d.ni + cells[c]] = static_cast<double>(ref[c]);
  }
  return out;
}

template <typename T>
std::vector<T> neutralise(const std::vector<T>& y, const std::vector<T>& cube, int64_t nd,
                          int64_t ni, int64_t nk, int layout, int64_t threads) {
  // layout 0: regressor fastest (dates one after the other); 1: dates
  // fastest; 2: instruments fastest, the dates in reverse
  std::vector<T> data(cube.size());
  int64_t s0 = ni * nk, s1 = nk, s2 = 1, offset = 0;
  if (layout == 1) s0 = 1, s1 = nd, s2 = nd * ni;
  if (layout == 2) s0 = -ni * nk, s1 = 1, s2 = ni, offset = (nd - 1) * ni * nk;
  for (int64_t i = 0; i < nd; ++i) {
    for (int64_t j = 0; j < ni; ++j) {
      for (int64_t r = 0; r < nk; ++r) {
        data[offset + i * s0 + j * s1 + r * s2] = cube[(i * ni + j) * nk + r];
      }
    }
  }
  const a::Cube<T> X{data.data() + offset, nd, ni, nk, s0, s1, s2};
  // the factor column-major
  std::vector<T> ycol(y.size());
  for (int64_t i = 0; i < nd; ++i) {
    for (int64_t j = 0; j < ni; ++j) ycol[j * nd + i] = y[i * ni + j];
  }
  const a::YView<T> Y{ycol.data(), 1, nd};
  std::vector<T> out(static_cast<size_t>(nd * ni), T(-1));
  a::neutralise_dates(Y, X, out.data(), threads);
  return out;
}

}  // namespace

// The residuals of every date are y minus its projection on the date's
// regressors, whatever the layout of the cube or the number of threads (to
// the bit): a singular design (industry dummies with a constant), an industry
// without members (a zero column), missing factor values and regressors.
TEST(neutralise_dates_leave_the_least_squares_residual) {
  Random rng(4);
  Design d = make_design(rng, 9, 120, 5);
  for (int64_t i = 0; i < d.nd; ++i) {
    for (int64_t j = 0; j < d.ni; ++j) {
      const int64_t pick = rng.below(20);
      if (pick == 0) d.y[i * d.ni + j] = kNaN;
      if (pick == 1) d.x(i, j, rng.below(d.nk)) = kNaN;
    }
  }
  const std::vector<double> want = reference_residuals(d);
  const std::vector<double> got = neutralise(d.y, d.cube, d.nd, d.ni, d.nk, 0, 1);
  const Gap g = compare(got, want);
  CHECK_MSG(g.nan_match && g.worst <= 1e-10 * largest(d.y), "worst " << show(g.worst));
  for (int layout : {0, 1, 2}) {
    for (int64_t threads : {1, 3}) {
      const std::vector<double> other = neutralise(d.y, d.cube, d.nd, d.ni, d.nk, layout, threads);
      bool equal = true;
      for (size_t c = 0; c < got.size(); ++c) equal = equal && same(got[c], other[c]);
      CHECK_MSG(equal, "layout " << layout << ", " << threads << " threads");
    }
  }
  // float values are regressed in double and each residual rounded once
  std::vector<float> yf(d.y.begin(), d.y.end()), cf(d.cube.begin(), d.cube.end());
  Design df = d;
  for (size_t c = 0; c < df.y.size(); ++c) df.y[c] = static_cast<double>(yf[c]);
  for (size_t c = 0; c < df.cube.size(); ++c) df.cube[c] = static_cast<double>(cf[c]);
  const std::vector<double> wantf = reference_residuals(df);
  const std::vector<float> gotf = neutralise(yf, cf, d.nd, d.ni, d.nk, 1, 1);
  const Gap gf = compare(std::vector<double>(gotf.begin(), gotf.end()), wantf);
  CHECK_MSG(gf.nan_match && gf.worst <= 1e-6 * largest(df.y), "float: worst " << show(gf.worst));
}

TEST(neutralise_degenerate_dates) {
  // 4 instruments, 2 regressors (an industry dummy and a size)
  struct Case {
    const char* what;
    std::vector<double> y;
    std::vector<double> x;  // instrument-major: x[j * 2 + r]
    std::vector<double> want;
  };
  const Case cases[] = {
      {"no usable instrument",
       {kNaN, 1.0, 2.0, kNaN},
       {1.0, 2.0, kNaN, 1.0, 0.0, kNaN, 1.0, 1.0},
       {kNaN, kNaN, kNaN, kNaN}},
      // every regressor 0 on the usable instruments: the residual is y itself
      {"no regressor left",
       {1.5, -2.25, 0.1, kNaN},
       {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 1.0},
       {1.5, -2.25, 0.1, kNaN}},
      // an infinity among the usable cells spoils them all
      {"an infinite factor value",
       {1.0, kInf, 2.0, 3.0},
       {1.0, 1.0, 1.0, 2.0, 1.0, 3.0, 1.0, 5.0},
       {kNaN, kNaN, kNaN, kNaN}},
      {"an infinite regressor",
       {1.0, 2.0, 2.0, kNaN},
       {1.0, 1.0, 1.0, -kInf, 1.0, 3.0, 1.0, 5.0},
       {kNaN, kNaN, kNaN, kNaN}},
      // y in the span of the regressors: residuals 0
      {"an exact fit",
       {3.0, 5.0, 7.0, 11.0},
       {1.0, 1.0, 1.0, 2.0, 1.0, 3.0, 1.0, 5.0},
       {0.0, 0.0, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    const a::Cube<double> X{c.x.data(), 1, 4, 2, 8, 2, 1};
    const a::YView<double> Y{c.y.data(), 4, 1};
    std::vector<double> out(4, -1.0);
    a::neutralise_dates(Y, X, out.data(), 1);
    for (size_t j = 0; j < 4; ++j) {
      const bool ok = std::isnan(c.want[j]) ? std::isnan(out[j])
                      : c.want[j] == 0.0    ? std::fabs(out[j]) <= 1e-14
                                            : same(out[j], c.want[j]);
      CHECK_MSG(ok, c.what << " instrument " << j << ": " << show(out[j]));
    }
  }
}

TEST(neutralise_industry_codes) {
  struct Codes {
    std::vector<double> x;
    int64_t stop;  // the first value that is no code, or -1
    std::vector<int64_t> codes;
  };
  const Codes read[] = {
      {{3.0, kNaN, -2.0, 0.0, -0.0, 9.007199254740993e15}, -1, {3, -1, -2, 0, 0, 9007199254740992}},
      {{1.0, 2.5, 3.0}, 1, {1}},
      {{kInf}, 0, {}},
      {{-9223372036854775808.0, 9223372036854775808.0}, 1, {INT64_MIN}},
  };
  for (const Codes& c : read) {
    std::vector<int64_t> out(c.x.size(), 77);
    CHECK(a::integer_codes(c.x.data(), static_cast<int64_t>(c.x.size()), out.data()) == c.stop);
    for (size_t i = 0; i < c.codes.size(); ++i) CHECK(out[i] == c.codes[i]);
  }
  struct Compact {
    std::vector<int64_t> codes, want;
    int64_t k;
  };
  const Compact compact[] = {
      {{5, 3, 5, -1, -7, 3, 10}, {1, 0, 1, -1, -1, 0, 2}, 3},
      {{-1, -3}, {-1, -1}, 0},
      {{}, {}, 0},
      // large codes: a sentinel costs one industry, not a table of a million
      {{999999, 2, int64_t{1} << 40, 2}, {1, 0, 2, 0}, 3},
  };
  for (const Compact& c : compact) {
    std::vector<int64_t> codes = c.codes;
    CHECK(a::compact_codes(codes.data(), static_cast<int64_t>(codes.size())) == c.k);
    CHECK(codes == c.want);
  }
}

// The cube writers: the leading planes, the industry dummies, the trailing
// planes and the constant, in that order, on every date (several threads),
// and the mask of the cells with a missing regressor.
TEST(neutralise_design_cube_is_filled_plane_by_plane) {
  Random rng(5);
  const int64_t nd = 37, ni = 23, nind = 4;
  std::vector<double> size(static_cast<size_t>(nd * ni)), beta(static_cast<size_t>(nd * ni));
  std::vector<int64_t> codes(static_cast<size_t>(nd * ni));
  for (int64_t c = 0; c < nd * ni; ++c) {
    size[c] = rng.below(30) == 0 ? kNaN : rng.normal();
    beta[c] = rng.normal();
    codes[c] = rng.below(nind + 1) - 1;  // -1: no industry
  }
  a::CubePlanes planes;
  planes.leading.push_back({size.data(), 1, nd});   // column-major
  planes.trailing.push_back({beta.data(), ni, 1});  // row-major
  planes.codes = codes.data();
  planes.code_rs = ni;
  planes.n_industries = nind;
  planes.constant = true;
  const int64_t nk = planes.count();
  CHECK(nk == 1 + nind + 1 + 1);
  std::vector<float> data(static_cast<size_t>(nd * ni * nk), -9.0f);
  const a::MutableCube<float> cube{data.data(), nd, ni, nk, 1, nd, nd * ni};  // dates fastest
  a::fill_design_cube(cube, planes);
  // size is read column-major: cell (i, j) at size[j * nd + i]
  bool ok = true;
  for (int64_t i = 0; i < nd; ++i) {
    for (int64_t j = 0; j < ni; ++j) {
      const float s = static_cast<float>(size[j * nd + i]);
      ok = ok && (std::isnan(s) ? std::isnan(cube.at(i, j, 0)) : cube.at(i, j, 0) == s);
      for (int64_t c = 0; c < nind; ++c) {
        ok = ok && cube.at(i, j, 1 + c) == (codes[i * ni + j] == c ? 1.0f : 0.0f);
      }
      ok = ok && cube.at(i, j, 1 + nind) == static_cast<float>(beta[i * ni + j]);
      ok = ok && cube.at(i, j, nk - 1) == 1.0f;
    }
  }
  CHECK(ok);
  std::vector<uint8_t> mask(static_cast<size_t>(nd * ni), 7);
  a::nan_mask(cube.view(), mask.data());
  for (int64_t i = 0; i < nd; ++i) {
    for (int64_t j = 0; j < ni; ++j)
      CHECK(mask[i * ni + j] == (std::isnan(size[j * nd + i]) ? 1 : 0));
  }
}

// Regressors of any finite size are scaled to unit length before the normal
// equations are formed, also where their squares leave the range of doubles
// (values near 1e160 or 1e-170): the residual is the one of the same
// regressors at ordinary sizes.
TEST(fits_take_regressors_whose_squares_overflow_or_underflow) {
  Random rng(6);
  const int64_t n = 40;
  std::vector<double> y(static_cast<size_t>(n)), x1(static_cast<size_t>(n)),
      x2(static_cast<size_t>(n));
  for (int64_t j = 0; j < n; ++j) {
    x1[j] = rng.normal();
    x2[j] = rng.normal();
    y[j] = 0.5 * x1[j] - x2[j] + rng.normal();
  }
  const std::vector<double> ones(static_cast<size_t>(n), 1.0);
  const corvel_test::LVector ref = corvel_test::least_squares_residual(y, {x1, x2, ones});
  for (double s : {1e160, 1e-170, 0x1p-1000}) {
    std::vector<double> big(static_cast<size_t>(n));
    for (int64_t j = 0; j < n; ++j) big[j] = x1[j] * s;
    // the cross-section fit, with a constant
    k::RegressionRow row;
    row.nx = 2;
    const double* in[] = {y.data(), big.data(), x2.data()};
    std::vector<double> got(static_cast<size_t>(n));
    row(0, in, n, got.data());
    // the neutralisation of a cube of the three regressors
    std::vector<double> cube(static_cast<size_t>(n * 3));
    for (int64_t j = 0; j < n; ++j) {
      cube[j * 3] = big[j];
      cube[j * 3 + 1] = x2[j];
      cube[j * 3 + 2] = 1.0;
    }
    const a::Cube<double> X{cube.data(), 1, n, 3, n * 3, 3, 1};
    const a::YView<double> Y{y.data(), n, 1};
    std::vector<double> neutral(static_cast<size_t>(n));
    a::neutralise_dates(Y, X, neutral.data(), 1);
    for (int64_t j = 0; j < n; ++j) {
      const double want = static_cast<double>(ref[j]);
      CHECK_MSG(std::fabs(got[j] - want) <= 1e-12 * largest(y),
                "fit, scale " << show(s) << " cell " << j << ": " << show(got[j]) << ", want "
                              << show(want));
      CHECK_MSG(std::fabs(neutral[j] - want) <= 1e-12 * largest(y),
                "neutralised, scale " << show(s) << " cell " << j << ": " << show(neutral[j])
                                      << ", want " << show(want));
    }
  }
}
