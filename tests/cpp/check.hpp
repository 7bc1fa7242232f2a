// The kernels' C++ tests: a test is a function registered with TEST(name);
// CHECK(condition) and CHECK_MSG(condition, what) record a failure with its
// file and line (the test goes on, so one run shows every failing case) and
// main.cpp runs every test, or those whose names contain its argument.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace corvel_test {

// The special values the tests feed the kernels.
inline const double kNaN = std::numeric_limits<double>::quiet_NaN();
inline const double kInf = std::numeric_limits<double>::infinity();

struct Case {
  const char* name;
  void (*run)();
};

inline std::vector<Case>& cases() {
  static std::vector<Case> all;
  return all;
}

struct Register {
  Register(const char* name, void (*run)()) { cases().push_back(Case{name, run}); }
};

// The failures of the test running now.
inline int64_t& failures() {
  static int64_t count = 0;
  return count;
}

inline void fail(const char* file, int line, const std::string& what) {
  // The first few failures of a test are shown; the count says the rest.
  if (++failures() <= 10) std::fprintf(stderr, "  %s:%d: %s\n", file, line, what.c_str());
}

// A double written with all its digits (and its sign, for -0.0).
inline std::string show(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// The same double: equal bits, except that every NaN is the same NaN.
inline bool same(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  uint64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

// The same values, cell by cell (see `same`), of doubles or of floats.
template <typename T>
inline bool same_cells(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same(static_cast<double>(a[i]), static_cast<double>(b[i]))) return false;
  }
  return true;
}

// A small deterministic generator (splitmix64): the same values on every
// machine, unlike the distributions of <random>.
struct Random {
  uint64_t state;
  explicit Random(uint64_t seed) : state(seed) {}
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1) on the grid 2^-53.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1p-53; }
  // Uniform in [lo, hi).
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
  // An integer in [0, n).
  int64_t below(int64_t n) { return static_cast<int64_t>(next() % static_cast<uint64_t>(n)); }
  // About normal (the sum of twelve uniforms).
  double normal() {
    double s = -6.0;
    for (int k = 0; k < 12; ++k) s += uniform();
    return s;
  }
};

// One row through a row function of the cross-section kernels (the form
// for_each_row calls: row number, the inputs' rows, their length, the
// output row), its output cells first set to -1.
template <typename Row>
std::vector<double> row_of(Row& f, const std::vector<double>& x) {
  std::vector<double> out(x.size(), -1.0);
  const double* in[] = {x.data()};
  f(0, in, static_cast<int64_t>(x.size()), out.data());
  return out;
}

}  // namespace corvel_test

#define TEST(name)                                                                                 \
  static void name();                                                                              \
  static const corvel_test::Register name##_registered(#name, &name);                              \
  static void name()

#define CHECK(condition)                                                                           \
  do {                                                                                             \
    if (!(condition)) corvel_test::fail(__FILE__, __LINE__, #condition);                           \
  } while (0)

// `what` is streamed: CHECK_MSG(a == b, "at " << j << ": " << show(a)).
#define CHECK_MSG(condition, what)                                                                 \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      std::ostringstream corvel_test_what;                                                         \
      corvel_test_what << #condition << " -- " << what;                                            \
      corvel_test::fail(__FILE__, __LINE__, corvel_test_what.str());                               \
    }                                                                                              \
  } while (0)
