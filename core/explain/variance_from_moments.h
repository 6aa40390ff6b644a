#pragma once
// A variance from its two moments: the mean of the squares less the square
// of the mean, as the tables' variances and the ensemble's variance W form
// it.
#include <cmath>
#include <limits>

namespace tq {

// A variance formed as a difference, with rounding residue below 0 reported
// as 0.0 (no variance is below 0); a NaN is kept.
inline double not_below_zero(double variance) { return variance < 0.0 ? 0.0 : variance; }

// mean_of_squares - mean * mean, with two mends of what that difference
// would give:
//  - below 0 it is rounding residue (a table centred down to its last bits
//    can leave one), and a variance is never below 0: 0.0;
//  - when the squares overflowed (mean_of_squares or mean * mean infinite),
//    the variance overflowed with them: +inf, not the NaN of inf - inf.
// Otherwise a NaN moment stays NaN, and any other result is the difference
// itself, bit for bit.
inline double variance_from_moments(double mean, double mean_of_squares) {
  const double square_of_mean = mean * mean;
  if (std::isinf(mean_of_squares) || std::isinf(square_of_mean)) return std::numeric_limits<double>::infinity();
  return not_below_zero(mean_of_squares - square_of_mean);
}

}  // namespace tq
