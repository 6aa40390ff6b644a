/*
 * Gives every raw and factored table a share of the bank's total variance, then orders the rows by
 * share, largest first, with ties broken by ascending feature set.
 */
#include "explain/sobol.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <new>

#include "util/core_error.h"

namespace tq {

namespace {

// Maps f64 bits so that unsigned order is the IEEE total order: negative
// values reverse, non-negative ones move above them.
uint64_t total_order_key(double v) {
  // Worked: -0.0, only the sign bit set, maps to ~bits, one below +0.0's key of just the top bit,
  // so -0.0 sorts below +0.0.
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

}  // namespace

std::vector<SobolShare> sobol_shares(const TableBank& bank) {
  const double total = bank.total_variance();
  const bool divides = total > 0.0 && std::isfinite(total);
  auto share_of = [total, divides](double variance) { return divides ? variance / total : 0.0; };

  std::vector<SobolShare> rows;
  try {
    rows.reserve(bank.n_tables());
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("sobol shares");
  }
  for (const RawTable& t : bank.raw_tables) rows.push_back({t.feature_set, share_of(t.variance)});
  for (const FactoredTable& t : bank.factored_tables) rows.push_back({t.feature_set, share_of(t.variance)});
  // std::sort is not stable, but the feature_set tiebreak fixes the order of rows with equal
  // shares.
  std::sort(rows.begin(), rows.end(), [](const SobolShare& a, const SobolShare& b) {
    const uint64_t ka = total_order_key(a.share), kb = total_order_key(b.share);
    if (ka != kb) return ka > kb;
    return a.feature_set < b.feature_set;
  });
  return rows;
}

}  // namespace tq
