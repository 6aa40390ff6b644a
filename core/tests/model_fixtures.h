#pragma once
// Small hand-built models and matrices shared by the model-core tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>

#include "model/model.h"
#include "util/core_error.h"

namespace tq::testing {

inline BorderGrid grid_of(std::vector<float> borders) {
  BorderGrid g;
  g.n_bins = static_cast<uint16_t>(borders.empty() ? 1 : borders.size() + 2);
  g.borders = std::move(borders);
  return g;
}

inline ObliviousTree tree_of(std::vector<Split> splits, std::array<float, 8> leaves) {
  ObliviousTree t;
  t.depth = static_cast<uint8_t>(splits.size());
  t.splits = std::move(splits);
  t.leaves = leaves;
  return t;
}

// A model over axes of the given grids, all numeric with raw id = axis.
inline Model model_over(std::vector<BorderGrid> grids) {
  Model m;
  for (size_t j = 0; j < grids.size(); ++j) {
    m.provenance.push_back({static_cast<FeatureId>(j), AxisKind::numeric()});
    m.schema.feature_names.push_back("f" + std::to_string(j));
    m.schema.feature_kinds.push_back(AxisKind::numeric());
  }
  m.grids = std::move(grids);
  return m;
}

inline BinnedMatrix matrix_for(const Model& m, std::vector<std::vector<uint8_t>> columns) {
  BinnedMatrix x;
  x.n_rows = columns.empty() ? 0 : static_cast<uint32_t>(columns[0].size());
  x.data = std::move(columns);
  x.grids = m.grids;
  x.provenance = m.provenance;
  return x;
}

// Asserts that `fn` throws a CoreError of `kind` whose full text is `text`.
inline void expect_core_error(const std::function<void()>& fn, ErrorKind kind, const std::string& text,
                              const std::string& label = "") {
  SCOPED_TRACE(label);
  try {
    fn();
    ADD_FAILURE() << "no error, expected: " << text;
  } catch (const CoreError& e) {
    EXPECT_EQ(e.display(), text);
    EXPECT_EQ(static_cast<int>(e.kind()), static_cast<int>(kind)) << e.display();
  }
}

// A model over these grids with f0 and n_trees trees drawn at random: each of
// depth 1 to 3 over distinct axes, random bins, missing sides, leaves and
// alphas in [-3, 3).
inline Model random_trees_model(std::mt19937_64& rng, std::vector<BorderGrid> grids, size_t n_trees) {
  Model m = model_over(std::move(grids));
  const size_t n_axes = m.grids.size();
  std::uniform_real_distribution<float> val(-3, 3);
  m.f0 = val(rng);
  for (size_t t = 0; t < n_trees; ++t) {
    const size_t depth = std::uniform_int_distribution<size_t>(1, 3)(rng);
    std::vector<uint32_t> axes(n_axes);
    std::iota(axes.begin(), axes.end(), 0u);
    std::shuffle(axes.begin(), axes.end(), rng);
    std::vector<Split> splits;
    for (size_t d = 0; d < depth; ++d) {
      const uint16_t n_bins = m.grids[axes[d]].n_bins;
      const auto bin_le = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, n_bins - 1)(rng));
      splits.push_back({axes[d], bin_le, (rng() & 1) != 0});
    }
    std::array<float, 8> leaves;
    for (float& l : leaves) l = val(rng);
    m.trees.push_back({val(rng), tree_of(splits, leaves)});
  }
  return m;
}

// A correction table over `axes` of a model with these grids: each axis's
// extent is lo + a draw below span, its bins go to random cells, and the cell
// values are uniform in [-1, 1).
inline CorrectionTable random_correction_table(std::mt19937_64& rng, const std::vector<BorderGrid>& grids,
                                               std::vector<uint32_t> axes, uint32_t lo, uint32_t span) {
  CorrectionTable t;
  t.axes = std::move(axes);
  uint64_t cells = 1;
  for (uint32_t a : t.axes) {
    const uint32_t extent = lo + static_cast<uint32_t>(rng() % span);
    t.shape.push_back(extent);
    std::vector<uint32_t> b2c(grids[a].n_bins);
    for (uint32_t& c : b2c) c = static_cast<uint32_t>(rng() % extent);
    t.bin_to_cell.push_back(b2c);
    cells *= extent;
  }
  for (uint64_t c = 0; c < cells; ++c) t.values.push_back(std::uniform_real_distribution<double>(-1, 1)(rng));
  return t;
}

// Row-major values for scoring straight from the caller's array: n_rows rows
// of `stride` floats; one in ten each NaN, +inf, -inf and -0, the rest whole
// numbers from `low` to low + 259 or halfway between two of them, so that
// values fall on and between integer borders.
inline std::vector<float> random_row_major(std::mt19937_64& rng, size_t n_rows, size_t stride, int low) {
  std::vector<float> values(n_rows * stride);
  for (float& v : values) {
    const uint64_t pick = rng() % 10;
    const float k = static_cast<float>(static_cast<int>(rng() % 260) + low);
    v = pick == 0   ? std::numeric_limits<float>::quiet_NaN()
        : pick == 1 ? std::numeric_limits<float>::infinity()
        : pick == 2 ? -std::numeric_limits<float>::infinity()
        : pick == 3 ? -0.0f
        : pick < 7  ? k
                    : k + 0.5f;
  }
  return values;
}

// The bin codes of the first grids.size() columns of row-major `values`,
// coded independently of the library: NaN is code 0, otherwise 1 + the number
// of borders below the value.
inline std::vector<std::vector<uint8_t>> code_row_major(const std::vector<float>& values, size_t n_rows, size_t stride,
                                                        const std::vector<BorderGrid>& grids) {
  std::vector<std::vector<uint8_t>> cols(grids.size(), std::vector<uint8_t>(n_rows));
  for (size_t j = 0; j < grids.size(); ++j) {
    const auto& b = grids[j].borders;
    for (size_t r = 0; r < n_rows; ++r) {
      const float v = values[r * stride + j];
      cols[j][r] = std::isnan(v) ? 0 : static_cast<uint8_t>(1 + (std::lower_bound(b.begin(), b.end(), v) - b.begin()));
    }
  }
  return cols;
}

}  // namespace tq::testing
