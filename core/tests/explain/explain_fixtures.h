#pragma once
// Random small models for the decomposition tests: a few axes with small
// grids, trees of 1 to 3 levels on distinct raw features, leaves and alphas
// with varied magnitudes, optionally a permuted axis-to-raw mapping.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "model/model.h"
#include "model_fixtures.h"

namespace tq::testing {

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

}  // namespace tq::testing
