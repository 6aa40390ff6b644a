#include "explain/value_range.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <span>

#include "util/core_error.h"

namespace tq {

namespace {

// Whether every value is finite: an infinity or a NaN has all exponent bits
// set. One pass without branches over the values.
bool all_finite(std::span<const double> values) {
  constexpr uint64_t kExponent = 0x7FF0000000000000ull;
  uint64_t overflowed = 0;
  for (double v : values) overflowed |= (std::bit_cast<uint64_t>(v) & kExponent) == kExponent ? 1u : 0u;
  return overflowed == 0;
}

bool all_finite(const EffectTensor& t) {
  if (!t.is_sparse()) return all_finite(t.dense);
  for (const SparseEntry& e : t.pairs) {
    if (!std::isfinite(e.value)) return false;
  }
  return true;
}

void require_finite_table(const FeatureSet& set, bool values_finite, double variance) {
  if (!values_finite) throw_invalid_input("values too large to decompose: the values of {} overflow", set);
  if (!std::isfinite(variance)) throw_invalid_input("values too large to decompose: the variance of {} overflows", set);
}

}  // namespace

void require_squarable_terms(const Model& model) {
  if (!model.correction) return;
  const std::vector<CorrectionTable>& tables = model.correction->tables;
  for (size_t i = 0; i < tables.size(); ++i) {
    const std::vector<double>& values = tables[i].values;
    for (size_t v = 0; v < values.size(); ++v) {
      if (!std::isfinite(values[v] * values[v])) {
        throw_invalid_input("values too large to decompose: the square of correction table {} value {} overflows", i,
                            v);
      }
    }
  }
}

void require_finite_bank(const TableBank& bank) {
  if (!std::isfinite(bank.intercept)) throw_invalid_input("values too large to decompose: the intercept overflows");
  if (!std::isfinite(bank.effects_mean)) {
    throw_invalid_input("values too large to decompose: the mean of the tables overflows");
  }
  for (const RawTable& t : bank.raw_tables) require_finite_table(t.feature_set, all_finite(t.values), t.variance);
  for (const FactoredTable& t : bank.factored_tables) {
    bool finite = true;
    for (const FactoredBox& box : t.boxes) finite = finite && all_finite(box.octants);
    require_finite_table(t.feature_set, finite, t.variance);
  }
  if (!std::isfinite(bank.total_variance())) {
    throw_invalid_input("values too large to decompose: the total variance overflows");
  }
}

}  // namespace tq
