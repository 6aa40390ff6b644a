#include "explain/variance_from_moments.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

namespace tq {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kLargest = std::numeric_limits<double>::max();

uint64_t bits_of(double v) { return std::bit_cast<uint64_t>(v); }

// The difference as it is wherever it is at least 0; rounding residue below
// 0 as +0.0; squares that overflowed, of the mean or in the mean of the
// squares, as +inf; a NaN moment as NaN.
TEST(VarianceFromMoments, DifferenceResidueOverflowAndNaN) {
  struct Case {
    const char* name;
    double mean;
    double mean_of_squares;
    double variance;
  };
  const double residue_mean = 0.1 + 0.2;  // 0.30000000000000004
  const std::vector<Case> cases{
      {"exact", 0.5, 0.75, 0.5},
      {"zero", 0.0, 0.0, 0.0},
      {"rounded, not negative", 0.1, 0.0100000000000000019, 0.0100000000000000019 - 0.1 * 0.1},
      {"negative residue", residue_mean, 0.09, 0.0},
      {"negative residue of huge values", 1e20, 9.9999999999999e39, 0.0},
      {"largest finite moment of squares", 0.0, kLargest, kLargest},
      {"squares overflowed, mean finite", 1e150, kInf, kInf},
      {"squares overflowed, as did the square of the mean", 1e155, kInf, kInf},
      {"square of the mean overflowed alone", -1.5e154, kLargest, kInf},
      {"mean infinite", -kInf, kInf, kInf},
      {"NaN mean", kNaN, 1.0, kNaN},
      {"NaN mean of squares", 1.0, kNaN, kNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double v = variance_from_moments(c.mean, c.mean_of_squares);
    if (c.variance != c.variance) {
      EXPECT_TRUE(v != v) << v;
    } else {
      EXPECT_EQ(bits_of(v), bits_of(c.variance)) << v;
    }
  }
  // The residue cases do come out below 0 as a plain difference.
  EXPECT_LT(0.09 - residue_mean * residue_mean, 0.0);
  EXPECT_LT(9.9999999999999e39 - 1e20 * 1e20, 0.0);
}

}  // namespace
}  // namespace tq
