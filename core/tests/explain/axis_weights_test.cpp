/*
 * Checks reference_measure_weights, which turns a binned matrix and the merged grids into one
 * weight list per raw feature, indexed by merged cell. The uniform measure, and product marginals
 * over a matrix with no rows, give 1/K per cell. Otherwise product marginals add laplace times
 * each cell's row share to 1/K and divide by the list's sum. Measure checks run before any column
 * is read, then column presence, then each code's range.
 */
#include "explain/axis_weights.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "explain_fixtures.h"
#include "model_fixtures.h"

namespace tq {
namespace {

using testing::expect_core_error;
using testing::grid_of;
using testing::matrix_for;
using testing::model_over;
using testing::tree_of;

// Raw 0: merged extent 3 (codes 0 | 1 | 2..3); raw 1: extent 4.
Model weights_model() {
  Model m = model_over({grid_of({1.0f, 2.0f}), grid_of({1.0f, 2.0f, 3.0f})});
  m.trees.emplace_back(1.0f, tree_of({{0, 1, false}}, {1, 2}));
  m.trees.emplace_back(1.0f, tree_of({{1, 1, false}, {0, 1, false}}, {1, 2}));
  m.trees.emplace_back(1.0f, tree_of({{1, 3, false}}, {1, 2}));
  return m;
}

TEST(AxisWeights, ProductMarginalsWorkedExampleBits) {
  const Model m = weights_model();
  const auto grids = build_merged_grids(m);
  ASSERT_EQ(grids[0].extent(), 3u);
  // Codes 1, 1, 2, 3 fall into cells 1, 1, 2, 2.
  const BinnedMatrix x = matrix_for(m, {{1, 1, 2, 3}, {0, 1, 2, 4}});
  // With laplace 1 over four rows, raw 0's cells hold 0, 2 and 2 rows, so their shares are 0, 0.5
  // and 0.5.
  const AxisWeights w = reference_measure_weights(x, grids, RefMeasure::product_marginals(1.0f));
  EXPECT_EQ(w.reference_measure, RefMeasure::product_marginals(1.0f));
  ASSERT_EQ(w.weights.size(), 2u);
  // Unnormalised: 1/3, 0.5 + 1/3, 0.5 + 1/3, summing to 1.9999999999999998.
  const double third = 1.0 / 3.0;
  const double sum = third + (0.5 + third) + (0.5 + third);
  EXPECT_EQ(sum, 1.9999999999999998);
  // Dividing 1/3 by the rounded sum, just under 2, gives this bit pattern rather than the double
  // nearest 1/6, so comparing bits pins the exact arithmetic.
  EXPECT_EQ(std::bit_cast<uint64_t>(w.weights[0][0]), std::bit_cast<uint64_t>(0.16666666666666669));
  EXPECT_EQ(w.weights[0][1], (0.5 + third) / sum);  // a division, not a product with 1 / sum
  // Cells 1 and 2 both hold two rows, so their weights match.
  EXPECT_EQ(w.weights[0][2], w.weights[0][1]);
  // Raw 1, cells 0..3 with one row each: uniform.
  for (double v : w.weights[1]) EXPECT_EQ(v, 0.25);
}

TEST(AxisWeights, UniformAndEmptyMatrixGiveUniformWeights) {
  const Model m = weights_model();
  const auto grids = build_merged_grids(m);
  const BinnedMatrix rows = matrix_for(m, {{1, 1, 2, 3}, {0, 1, 2, 4}});
  const BinnedMatrix none = matrix_for(m, {{}, {}});
  // An empty matrix has no rows to count, so even product marginals with laplace 3 gives 1/K per
  // cell, while the returned measure still records what was asked.
  for (const auto& [x, measure] : {std::pair{rows, RefMeasure::uniform()}, std::pair{none, RefMeasure::uniform()},
                                   std::pair{none, RefMeasure::product_marginals(3.0f)}}) {
    const AxisWeights w = reference_measure_weights(x, grids, measure);
    // Written as 1/K over the sum of three 1/K terms, to match the normalising division bit for
    // bit.
    EXPECT_EQ(w.weights[0], std::vector<double>(3, (1.0 / 3.0) / (1.0 / 3.0 + 1.0 / 3.0 + 1.0 / 3.0)));
    EXPECT_EQ(w.weights[1], std::vector<double>(4, 0.25));
    EXPECT_EQ(w.reference_measure, measure);
  }
}

// Each list sums to 1 up to rounding, every weight is positive, and each
// weight is (laplace p(c) + 1/K) / (laplace + 1).
TEST(AxisWeights, MarginalsSmoothTowardsUniform) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    const Model m = testing::random_model(seed, {.n_axes = 3, .max_borders = 6, .n_trees = 8, .permute_raw = true});
    const auto grids = build_merged_grids(m);
    const BinnedMatrix x = testing::random_rows(m, 97, seed);
    const float laplace = 0.5f + static_cast<float>(seed);
    const AxisWeights w = reference_measure_weights(x, grids, RefMeasure::product_marginals(laplace));
    for (size_t r = 0; r < grids.size(); ++r) {
      const size_t k = grids[r].extent();
      ASSERT_EQ(w.weights[r].size(), k);
      std::vector<double> counts(k, 0.0);
      // Columns are indexed by the grid's model axis, not by r, and with permute_raw the two
      // differ, so this also checks the raw-to-axis lookup.
      for (uint8_t code : x.data[grids[r].axis]) counts[model_bin_to_merged_cell(grids[r], code)] += 1.0;
      double sum = 0.0;
      for (size_t c = 0; c < k; ++c) {
        EXPECT_GT(w.weights[r][c], 0.0);
        // An empty cell still gets 1/K divided by laplace plus 1, so every weight is positive.
        EXPECT_NEAR(w.weights[r][c], (laplace * counts[c] / 97.0 + 1.0 / double(k)) / (laplace + 1.0), 1e-15);
        sum += w.weights[r][c];
      }
      EXPECT_NEAR(sum, 1.0, 4e-16 * double(k));
    }
  }
}

TEST(AxisWeights, RefusedMeasuresFailBeforeReadingColumns) {
  const Model m = weights_model();
  const auto grids = build_merged_grids(m);
  const BinnedMatrix no_columns;  // any column read would fail
  // Zero of either sign, a negative, NaN and infinity are all refused with the same text.
  const float bad[] = {0.0f, -0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity()};
  for (float laplace : bad) {
    expect_core_error([&] { reference_measure_weights(no_columns, grids, RefMeasure::product_marginals(laplace)); },
                      ErrorKind::InvalidConfig, "invalid config: ProductMarginals laplace must be finite and > 0");
  }
  expect_core_error([&] { reference_measure_weights(no_columns, grids, RefMeasure::joint()); },
                    ErrorKind::InvalidConfig,
                    "invalid config: Joint reference measure is a v1.5 fork; v1 supports ProductMarginals/Uniform");
  const float tiny = std::numeric_limits<float>::denorm_min();
  const BinnedMatrix x = matrix_for(m, {{1, 2}, {0, 3}});
  // The smallest positive float is accepted: the rule is finite and strictly positive, with no
  // lower bound.
  EXPECT_NO_THROW(reference_measure_weights(x, grids, RefMeasure::product_marginals(tiny)));
  // With a valid measure the same empty matrix does reach the column read, which shows the
  // refusals above came first.
  expect_core_error([&] { reference_measure_weights(no_columns, grids, RefMeasure::product_marginals(1.0f)); },
                    ErrorKind::ShapeMismatch, "shape mismatch: serve matrix missing column 0 for weights");
  // Axis 0 has four model bins, 0 to 3, so code 7 is refused as input.
  const BinnedMatrix bad_code = matrix_for(m, {{1, 7}, {0, 3}});
  expect_core_error([&] { reference_measure_weights(bad_code, grids, RefMeasure::product_marginals(1.0f)); },
                    ErrorKind::InvalidInput, "invalid input: model bin 7 outside grid n_bins 4 for axis 0");
}

}  // namespace
}  // namespace tq
