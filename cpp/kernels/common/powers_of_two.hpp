// Doubles taken apart in powers of two, and exact scalings by them: how a
// kernel carries a computation whose squares or sums would leave the normal
// doubles over to numbers near 1 and back, without changing a bit of the
// values it scales.
//
//   split_power_of_two(v, e) -> f
//       v = f 2^e with f in [1, 2), for a positive finite v (a subnormal is
//       split exactly too).
//   power_of_two(k)
//       2^k exactly, -1022 <= k <= 1023.
//   PowerOfTwo(k)(v)
//       v 2^k, -2044 <= k <= 2046, in two multiplications by powers of two
//       within the normal range, the first lying between v and the product:
//       exact whenever v and the product are normal doubles (or v is
//       subnormal and the product normal); a product below DBL_MIN is
//       rounded as a subnormal, one beyond DBL_MAX is infinite.
//       PowerOfTwo(0) gives every value back unchanged (NaN, infinities and
//       -0 included).
//   to_unit_range(top)
//       the PowerOfTwo that brings top (positive finite) into [1, 2): the
//       scaling of a run of values whose largest |value| is top.
//
// No library call (the split works on the bits): the scalings stay cheap
// inside a kernel's loop.
// Pure C++, header-only.
#pragma once

#include <cfloat>
#include <cstdint>
#include <cstring>

namespace corvel::kernels {

namespace powers_of_two_detail {

inline uint64_t bits_of(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

inline double of_bits(uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

}  // namespace powers_of_two_detail

inline double split_power_of_two(double v, int& e) {
  using namespace powers_of_two_detail;
  int shift = 0;
  if (v < DBL_MIN) {
    v *= 0x1p54;
    shift = 54;
  }
  const uint64_t b = bits_of(v);
  e = static_cast<int>(b >> 52) - 1023 - shift;
  return of_bits((b & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
}

inline double power_of_two(int k) {
  return powers_of_two_detail::of_bits(static_cast<uint64_t>(k + 1023) << 52);
}

struct PowerOfTwo {
  double first = 1.0, second = 1.0;

  PowerOfTwo() = default;
  explicit PowerOfTwo(int k) {
    const int h = k / 2;  // the sign of k: the first step lies between v and v 2^k
    first = power_of_two(h);
    second = power_of_two(k - h);
  }
  double operator()(double v) const { return v * first * second; }
};

inline PowerOfTwo to_unit_range(double top) {
  int e = 0;
  split_power_of_two(top, e);
  return PowerOfTwo(-e);
}

}  // namespace corvel::kernels
