#pragma once
// Random small models for the decomposition tests: a few axes with small
// grids, trees of 1 to 3 levels on distinct raw features, leaves and alphas
// with varied magnitudes, optionally a permuted axis-to-raw mapping.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "explain/accumulate.h"
#include "explain/axis_weights.h"
#include "explain/correction_fold.h"
#include "explain/correction_scaffold.h"
#include "explain/factored_table.h"
#include "explain/merged_grid.h"
#include "explain/overflow_policy.h"
#include "explain/purify.h"
#include "model/model.h"
#include "model_fixtures.h"
#include "util/cpu_features.h"

namespace tq::testing {

// A policy of the given mode and table budget whose density test never
// turns a table sparse.
inline OverflowPolicy policy_of(OverflowPolicy::Mode mode, uint64_t max_table_cells) {
  OverflowPolicy p;
  p.mode = mode;
  p.max_table_cells = max_table_cells;
  p.density_threshold = 1.0;
  return p;
}

// While alive, the vector kernels run narrower forms, whatever this
// processor offers: with allow_wide_vectors the plain forms, with
// allow_avx512 the four-lane ones.
class NarrowedVectors {
 public:
  explicit NarrowedVectors(void (*allow)(bool)) : allow_(allow) { allow_(false); }
  ~NarrowedVectors() { allow_(true); }
  NarrowedVectors(const NarrowedVectors&) = delete;
  NarrowedVectors& operator=(const NarrowedVectors&) = delete;

 private:
  void (*allow_)(bool);
};

struct RandomModelSpec {
  size_t n_axes = 4;
  size_t max_borders = 6;  // each grid has 1 .. max_borders borders
  size_t n_trees = 12;
  bool permute_raw = false;  // raw ids a permutation of the axes
};

inline Model random_model(uint64_t seed, const RandomModelSpec& spec = {}) {
  std::mt19937_64 rng(seed);
  auto pick = [&](size_t lo, size_t hi) { return lo + static_cast<size_t>(rng() % (hi - lo + 1)); };
  std::uniform_real_distribution<float> val(-2.0f, 2.0f);
  std::vector<BorderGrid> grids;
  for (size_t j = 0; j < spec.n_axes; ++j) {
    std::vector<float> b;
    const size_t nb = pick(1, spec.max_borders);
    for (size_t k = 0; k < nb; ++k) b.push_back(0.5f + static_cast<float>(k));
    grids.push_back(grid_of(b));
  }
  Model m = model_over(grids);
  if (spec.permute_raw) {
    std::vector<uint32_t> perm(spec.n_axes);
    std::iota(perm.begin(), perm.end(), 0u);
    std::shuffle(perm.begin(), perm.end(), rng);
    for (size_t j = 0; j < spec.n_axes; ++j) m.provenance[j].raw = perm[j];
  }
  m.f0 = val(rng);
  for (size_t t = 0; t < spec.n_trees; ++t) {
    const size_t depth = pick(1, std::min<size_t>(3, spec.n_axes));
    std::vector<uint32_t> axes(spec.n_axes);
    std::iota(axes.begin(), axes.end(), 0u);
    std::shuffle(axes.begin(), axes.end(), rng);
    std::vector<Split> splits;
    for (size_t d = 0; d < depth; ++d) {
      const uint32_t a = axes[d];
      const size_t nb = m.grids[a].borders.size();
      splits.push_back({a, static_cast<uint8_t>(pick(1, nb)), (rng() & 1) != 0});
    }
    std::array<float, 8> leaves{};
    for (float& v : leaves) v = val(rng) * (rng() % 4 == 0 ? 1e-3f : 1.0f);
    m.trees.emplace_back(val(rng) * 0.5f, tree_of(splits, leaves));
  }
  return m;
}

// Random codes below every grid's n_bins, one column per axis.
inline BinnedMatrix random_rows(const Model& m, size_t n_rows, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::vector<uint8_t>> cols(m.grids.size());
  for (size_t j = 0; j < m.grids.size(); ++j) {
    for (size_t r = 0; r < n_rows; ++r) cols[j].push_back(static_cast<uint8_t>(rng() % m.grids[j].n_bins));
  }
  return matrix_for(m, std::move(cols));
}

// The explanation's steps from merged grids to the purified bank, without the
// checks: accumulation, correction fold, weights, factored shedding, then
// purification. `raw` keeps the tables as they were before purification.
struct ExplainedBank {
  std::vector<MergedGrid> grids;
  AxisWeights weights;
  AccumulatedTables raw;
  TableBank bank;
};

inline ExplainedBank explain_steps(const Model& m, const BinnedMatrix& serve, const OverflowPolicy& policy,
                                   const RefMeasure& measure = RefMeasure::product_marginals(1.0f)) {
  ExplainedBank out;
  out.grids = build_merged_grids(m);
  AccumulatedTables acc = accumulate_table_bank(m, out.grids, policy);
  fold_corrections(m, out.grids, acc);
  out.weights = reference_measure_weights(serve, out.grids, measure);
  std::vector<FactoredTable> factored;
  for (const FeatureSet& s : acc.factored_supports) {
    factored.push_back(factored_shed_into_raw(m, s, out.grids, out.weights, acc.raw_tables));
  }
  out.raw = acc;
  out.bank =
      center_and_cascade(acc.intercept, std::move(acc.raw_tables), out.weights, out.grids, PurifyMode::SinglePass);
  out.bank.factored_tables = std::move(factored);
  return out;
}

// Calls f(x_cells) for every tuple of merged cells over all raw features,
// row-major (last raw id fastest).
template <class F>
void for_each_tuple(const std::vector<MergedGrid>& grids, F&& f) {
  std::vector<uint32_t> x(grids.size(), 0);
  while (true) {
    f(static_cast<const std::vector<uint32_t>&>(x));
    size_t k = grids.size();
    while (k > 0) {
      --k;
      if (++x[k] < grids[k].extent()) break;
      x[k] = 0;
      if (k == 0) return;
    }
    if (grids.empty()) return;
  }
}

// The representative model code of every axis at merged cells x (by raw id).
inline std::vector<uint8_t> rep_row(const std::vector<MergedGrid>& grids, const std::vector<uint32_t>& x) {
  std::vector<uint8_t> row(grids.size(), 0);
  for (size_t r = 0; r < grids.size(); ++r)
    row[grids[r].axis] = representative_model_bin(grids[r].border_indices, x[r]);
  return row;
}

// An accumulated table's value at merged cells x (by raw id).
inline double accumulated_at(const FeatureSet& s, const AccumulatedTable& t, const std::vector<uint32_t>& x) {
  std::vector<uint32_t> coord;
  for (FeatureId r : s) coord.push_back(x[r]);
  return tensor_get(t.values, coord).value();
}

// intercept + every unpurified raw table at x.
inline double raw_sum_at(const AccumulatedTables& acc, const std::vector<uint32_t>& x) {
  double v = acc.intercept;
  for (const auto& [s, t] : acc.raw_tables) v += accumulated_at(s, t, x);
  return v;
}

// |f0| + sum of |alpha x leaf| over all trees and leaves, + 1: the scale of
// the rounding tolerances.
inline double model_scale(const Model& m) {
  double s = 1.0 + std::abs(static_cast<double>(m.f0));
  for (const auto& [alpha, tree] : m.trees) {
    for (float leaf : tree.leaves) s += std::abs(static_cast<double>(alpha) * static_cast<double>(leaf));
  }
  return s;
}

// The model in units 2^k times larger: f0, every leaf and every correction
// value multiplied by 2^k, which is exact, so that every sum of the
// decomposition scales exactly too.
inline Model scaled_model(Model m, int k) {
  m.f0 = std::ldexp(m.f0, k);
  for (auto& entry : m.trees) {
    for (float& leaf : entry.second.leaves) leaf = std::ldexp(leaf, k);
  }
  if (m.correction) {
    for (CorrectionTable& t : m.correction->tables) {
      for (double& v : t.values) v = std::ldexp(v, k);
    }
  }
  return m;
}

// A model's units for the checks' tests: scaled by 2^scale (see
// scaled_model), and with f0 replaced when given.
struct UnitVariant {
  int scale;
  std::optional<float> f0;
};

// Terms near 1e-7 (2^-24) up to 2^34 times larger; f0 = 0 and 1 over terms
// near 1, f0 = 2^40 and 1e30 over terms near 1 and near 1e-7: no check may
// blur with the units or with f0's size.
inline const std::vector<UnitVariant>& unit_variants() {
  static const std::vector<UnitVariant> v{{-24, std::nullopt}, {0, std::nullopt}, {18, std::nullopt},
                                          {24, std::nullopt},  {34, std::nullopt}, {0, 0.0f},
                                          {0, 1.0f},           {0, 0x1p40f},      {-24, 0x1p40f},
                                          {0, 1e30f},          {-24, 1e30f}};
  return v;
}

inline Model in_units(Model m, const UnitVariant& v) {
  m = scaled_model(std::move(m), v.scale);
  if (v.f0) m.f0 = *v.f0;
  return m;
}

inline std::string unit_text(const UnitVariant& v) {
  std::string out = " scale 2^" + std::to_string(v.scale);
  if (v.f0) out += " f0 " + std::to_string(*v.f0);
  return out;
}

// Correction tables laid out on the model's merged grids over the given axis
// supports, filled with dyadic values in [-2, 2].
inline void add_random_corrections(Model& m, uint64_t seed, const std::vector<std::vector<uint32_t>>& supports) {
  std::mt19937_64 rng(seed);
  std::vector<CorrectionTable> tables = correction_scaffold(m, supports);
  for (CorrectionTable& t : tables) {
    for (double& v : t.values) v = static_cast<double>(static_cast<int>(rng() % 2049) - 1024) / 512.0;
  }
  m.correction = CorrectionBank{std::move(tables)};
}

}  // namespace tq::testing
