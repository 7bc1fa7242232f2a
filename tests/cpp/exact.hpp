// Exact arithmetic on doubles for the reference values of the tests.
//
//   Exact   a sum of doubles (and of exact products of two doubles) held
//           exactly: a fixed-point number with a bit for every power of two
//           from 2^-1100 to 2^1150, in 32-bit digits.  sign() is exact;
//           approx() is the value to about 60 bits (long double).
//   rounds_to(S, c)        c is S correctly rounded (to nearest)
//   within(S, c, rel)      |c - S| <= rel |S|
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace corvel_test {

__extension__ typedef unsigned __int128 Wide;  // a GCC and Clang type, not ISO C++

class Exact {
 public:
  static constexpr int kOffset = 1100;  // bit k stands for 2^(k - kOffset)
  static constexpr int kDigits = 72;    // 32-bit digits: 2^-1100 .. 2^1204

  Exact() { clear(); }
  explicit Exact(double v) {
    clear();
    add(v);
  }
  void clear() {
    for (int64_t& d : digit_) d = 0;
    pending_ = 0;
  }

  // Adds sign * m * 2^e exactly, for e >= -kOffset (products of two tiny
  // doubles are kept out of the tests).
  void add_scaled(Wide m, int e, int sign) {
    const int bit = e + kOffset;
    int i = bit / 32;
    const int shift = bit % 32;
    // The lowest digit takes the bits of m below 32 - shift, the others 32
    // bits each.
    digit_[i++] += sign * static_cast<int64_t>(static_cast<uint64_t>(m << shift) & 0xFFFFFFFFu);
    m >>= 32 - shift;
    while (m != 0) {
      digit_[i++] += sign * static_cast<int64_t>(static_cast<uint64_t>(m) & 0xFFFFFFFFu);
      m >>= 32;
    }
    if (++pending_ >= (int64_t{1} << 28)) normalise();
  }

  // Adds a finite double exactly.
  void add(double v) {
    if (v == 0.0) return;
    int e;
    const double f = std::frexp(std::fabs(v), &e);            // v = f 2^e, f in [0.5, 1)
    const auto m = static_cast<uint64_t>(std::ldexp(f, 53));  // exact: 53 bits
    add_scaled(m, e - 53, v < 0 ? -1 : 1);
  }
  void sub(double v) { add(-v); }

  // Adds the exact product a * b of two finite doubles.
  void add_product(double a, double b) {
    if (a == 0.0 || b == 0.0) return;
    int ea, eb;
    const double fa = std::frexp(std::fabs(a), &ea), fb = std::frexp(std::fabs(b), &eb);
    const auto ma = static_cast<uint64_t>(std::ldexp(fa, 53));
    const auto mb = static_cast<uint64_t>(std::ldexp(fb, 53));
    const Wide m = static_cast<Wide>(ma) * mb;
    add_scaled(m, ea + eb - 106, (a < 0) == (b < 0) ? 1 : -1);
  }

  void add(const Exact& o) {
    for (int i = 0; i < kDigits; ++i) digit_[i] += o.digit_[i];
    normalise();
  }
  void sub(const Exact& o) {
    for (int i = 0; i < kDigits; ++i) digit_[i] -= o.digit_[i];
    normalise();
  }

  // -1, 0 or 1: the sign of the value, exactly.
  int sign() {
    normalise();
    if (digit_[kDigits - 1] < 0) return -1;
    for (int i = kDigits - 1; i >= 0; --i) {
      if (digit_[i] != 0) return 1;
    }
    return 0;
  }

  // The value to about 60 bits.
  long double approx() {
    const int s = sign();
    if (s == 0) return 0.0L;
    Exact m = *this;
    if (s < 0) {
      for (int64_t& d : m.digit_) d = -d;
      m.normalise();
    }
    long double v = 0.0L;
    int used = 0;
    for (int i = kDigits - 1; i >= 0 && used < 4; --i) {
      if (m.digit_[i] == 0 && used == 0) continue;
      v += std::ldexp(static_cast<long double>(m.digit_[i]), 32 * i - kOffset);
      ++used;
    }
    return s < 0 ? -v : v;
  }

 private:
  // Every digit but the top one in [0, 2^32); the top one holds the sign.
  void normalise() {
    for (int i = 0; i < kDigits - 1; ++i) {
      const int64_t carry = digit_[i] >> 32;  // floor division by 2^32
      digit_[i] -= carry * (int64_t{1} << 32);
      digit_[i + 1] += carry;
    }
    pending_ = 0;
  }

  int64_t digit_[kDigits];
  int64_t pending_;
};

// The exact sum of x[0..n).
inline Exact exact_sum(const double* x, int64_t n) {
  Exact s;
  for (int64_t i = 0; i < n; ++i) s.add(x[i]);
  return s;
}

// Whether c is S rounded to the nearest double: S lies within half the gap
// to c's neighbours on either side (a tie counts for both).
inline bool rounds_to(const Exact& exact, double c) {
  if (!std::isfinite(c)) return false;
  const double up = std::nextafter(c, INFINITY), down = std::nextafter(c, -INFINITY);
  Exact hi = exact, lo = exact;
  // S <= c + (up - c) / 2  and  S >= c - (c - down) / 2, all exact: the gaps
  // and their halves are powers of two.
  hi.sub(c);
  hi.sub(0.5 * (up - c));
  lo.sub(c);
  lo.add(0.5 * (c - down));
  return hi.sign() <= 0 && lo.sign() >= 0;
}

// Whether |c - S| <= rel |S| (+ abs).
inline bool within(const Exact& exact, double c, double rel, double abs = 0.0) {
  Exact d = exact;
  d.sub(c);
  Exact s = exact;
  const long double err = std::fabs(d.approx()), size = std::fabs(s.approx());
  return err <= static_cast<long double>(rel) * size + abs;
}

}  // namespace corvel_test
