// Compensated (Neumaier) summation: the rounding error of every addition is
// kept aside, so a sum is exact to within about one rounding for ordinary
// data, and adding and later removing the same values leaves (almost) no
// residue.  Shared by the rolling and cross-sectional kernels.
#pragma once

#include <cmath>

namespace corvel::kernels {

struct CompensatedSum {
  double sum = 0.0;
  double comp = 0.0;
  void reset() {
    sum = 0.0;
    comp = 0.0;
  }
  void add(double x) {
    const double t = sum + x;
    if (std::fabs(sum) >= std::fabs(x)) {
      comp += (sum - t) + x;
    } else {
      comp += (x - t) + sum;
    }
    sum = t;
  }
  double value() const { return sum + comp; }
};

}  // namespace corvel::kernels
