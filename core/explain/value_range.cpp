#include "explain/value_range.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>

#include "util/core_error.h"

namespace tq {

namespace {

// What a figure of the bank holds, from the best to the worst: finite; a
// NaN, a fault of this code; an infinity, the caller's values overflowing
// (a NaN beside it may have come of it).
enum class Figure : uint8_t { Finite = 0, NotANumber = 1, Overflowed = 2 };

// One pass without branches over the values: with the sign cleared, an
// infinity's bits are exactly the exponent's, a NaN's above them.
Figure figure_of(std::span<const double> values) {
  constexpr uint64_t kMagnitude = 0x7FFFFFFFFFFFFFFFull;
  constexpr uint64_t kInfinity = 0x7FF0000000000000ull;
  uint64_t infinite = 0, not_a_number = 0;
  for (double v : values) {
    const uint64_t bits = std::bit_cast<uint64_t>(v) & kMagnitude;
    infinite |= bits == kInfinity ? 1u : 0u;
    not_a_number |= bits > kInfinity ? 1u : 0u;
  }
  if (infinite != 0) return Figure::Overflowed;
  return not_a_number != 0 ? Figure::NotANumber : Figure::Finite;
}

Figure figure_of(double v) { return figure_of(std::span<const double>(&v, 1)); }

Figure figure_of(const EffectTensor& t) {
  if (!t.is_sparse()) return figure_of(t.dense);
  Figure f = Figure::Finite;
  for (const SparseEntry& e : t.pairs) f = std::max(f, figure_of(e.value));
  return f;
}

// InvalidInput `overflows` for an infinity, InternalBug `not_a_number` for a
// NaN, both formatted with `args`.
template <class... A>
void require_finite(Figure f, std::string_view overflows, std::string_view not_a_number, const A&... args) {
  if (f == Figure::Overflowed) throw_invalid_input(overflows, args...);
  if (f == Figure::NotANumber) throw_internal(not_a_number, args...);
}

void require_finite_table(const FeatureSet& set, Figure values, double variance) {
  require_finite(values, "values too large to decompose: the values of {} overflow", "a value of {} is not a number",
                 set);
  require_finite(figure_of(variance), "values too large to decompose: the variance of {} overflows",
                 "the variance of {} is not a number", set);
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
  require_finite(figure_of(bank.intercept), "values too large to decompose: the intercept overflows",
                 "the intercept is not a number");
  require_finite(figure_of(bank.effects_mean), "values too large to decompose: the mean of the tables overflows",
                 "the mean of the tables is not a number");
  for (const RawTable& t : bank.raw_tables) require_finite_table(t.feature_set, figure_of(t.values), t.variance);
  for (const FactoredTable& t : bank.factored_tables) {
    Figure octants = Figure::Finite;
    for (const FactoredBox& box : t.boxes) octants = std::max(octants, figure_of(box.octants));
    require_finite_table(t.feature_set, octants, t.variance);
  }
  require_finite(figure_of(bank.total_variance()), "values too large to decompose: the total variance overflows",
                 "the total variance is not a number");
}

}  // namespace tq
