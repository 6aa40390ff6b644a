#pragma once
// Sobol shares: how the variance of the bank's score divides among its
// tables. Each table's share is its variance over the total, the total being
// TableBank::total_variance; every share is 0.0 unless the total is > 0 and
// finite (so also when it is NaN or infinite), so that no share is ever a
// NaN. An explained bank's total is always finite (require_finite_bank) and
// none of its variances is below 0 (variance_from_moments), so each of its
// shares lies in [0, 1].
#include <vector>

#include "explain/feature_set.h"
#include "explain/table_bank.h"

namespace tq {

struct SobolShare {
  FeatureSet feature_set;
  double share = 0.0;
};

// One row per table, largest share first by the IEEE 754 total order of f64
// (-NaN < -inf < .. < -0.0 < +0.0 < .. < +inf < +NaN), rows with identical
// shares by FeatureSet ascending. Fails only when the rows cannot be
// allocated ("sobol shares allocation failed").
std::vector<SobolShare> sobol_shares(const TableBank& bank);

}  // namespace tq
