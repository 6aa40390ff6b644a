#include "explain/factored_table.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <limits>
#include <map>
#include <vector>

#include "explain/bank_score.h"
#include "explain/sobol.h"
#include "explain_fixtures.h"
#include "model/scoring.h"
#include "model_fixtures.h"

namespace tq {
namespace {

using testing::expect_core_error;
using testing::grid_of;
using testing::model_over;
using testing::tree_of;

// The worked box: all octants 0 but octant 7 = 8, masses 0.5 on every axis.
// Each part is a 2 x 2 table over the other two axes, slot order neither low,
// higher low, lower low, both low; box + parts give back 8 where all three
// sides are low and 0 elsewhere. On 4 cells of weight 0.25 with the middle two
// low, the box alone has variance 1.
TEST(FactoredBox, WorkedCentringAndVariance) {
  std::array<double, 8> oct{0, 0, 0, 0, 0, 0, 0, 8};
  const std::array<double, 8> original = oct;
  const BoxParts parts = center_box(oct, {0.5, 0.5, 0.5}, {0.5, 0.5, 0.5});
  EXPECT_EQ(oct, (std::array<double, 8>{-1, 1, 1, -1, 1, -1, -1, 1}));
  EXPECT_EQ(parts[0], (std::array<double, 4>{0, 0, 0, 4}));
  EXPECT_EQ(parts[1], (std::array<double, 4>{0, -2, 0, 2}));
  EXPECT_EQ(parts[2], (std::array<double, 4>{1, -1, -1, 1}));
  for (unsigned o = 0; o < 8; ++o) {
    const unsigned l0 = o & 1, l1 = (o >> 1) & 1, l2 = (o >> 2) & 1;
    EXPECT_EQ(oct[o] + parts[0][2 * l1 + l2] + parts[1][2 * l0 + l2] + parts[2][2 * l0 + l1], original[o]) << o;
  }

  FactoredTable t;
  t.axis_weights = {std::vector<double>(4, 0.25), std::vector<double>(4, 0.25), std::vector<double>(4, 0.25)};
  FactoredBox box;
  box.low_masks = {std::vector<uint8_t>{0, 1, 1, 0}, std::vector<uint8_t>{0, 1, 1, 0},
                   std::vector<uint8_t>{0, 1, 1, 0}};
  box.octants = {0, 0, 0, 0, 0, 0, 0, 8};
  const BoxMasses masses = box_low_high_masses(box, t.axis_weights);
  EXPECT_EQ(masses.low, (std::array<double, 3>{0.5, 0.5, 0.5}));
  EXPECT_EQ(masses.high, (std::array<double, 3>{0.5, 0.5, 0.5}));
  center_box(box.octants, masses.low, masses.high);
  t.boxes = {box};
  EXPECT_EQ(box_inner_product(t.axis_weights, box, box), 1.0);
  EXPECT_EQ(factored_table_variance(t), 1.0);
  // Two boxes: both self products and twice the cross product.
  FactoredBox other = box;
  other.low_masks[1] = {1, 1, 1, 0};
  for (double& v : other.octants) v *= 0.5;
  t.boxes = {box, other};
  const double cross = box_inner_product(t.axis_weights, box, other);
  EXPECT_NE(cross, 0.0);
  EXPECT_EQ(factored_table_variance(t), 1.0 + 0.25 + 2 * cross);
  // Octant pairs of joint weight zero are skipped, so a value on a side of no
  // weight does not reach the sum, even when it is not finite.
  FactoredBox all_low;
  all_low.low_masks = {std::vector<uint8_t>(4, 1), std::vector<uint8_t>(4, 1), std::vector<uint8_t>(4, 1)};
  all_low.octants = {std::numeric_limits<double>::infinity(), 0, 0, 0, 0, 0, 0, 2};
  EXPECT_EQ(box_inner_product(t.axis_weights, all_low, all_low), 4.0);
  expect_core_error([&] { box_inner_product(std::span(t.axis_weights.data(), 2), box, box); }, ErrorKind::InternalBug,
                    "internal bug: factored inner expects exactly 3 axes");
}

// The variance of boxes that cancel: scaled copies of one box centred down
// to rounding residue (its octants additive over the axes), whose pairwise
// sum comes out a tiny negative number, give 0.0; boxes whose products
// overflow give +inf, not the NaN of inf - inf; a sum that is not negative is
// the pairwise sum itself, bit for bit.
TEST(FactoredTable, VarianceOfCancellingAndOverflowingBoxes) {
  FactoredTable t;
  t.axis_weights = {std::vector<double>{0.3, 0.7}, std::vector<double>{0.6, 0.4}, std::vector<double>{0.1, 0.9}};
  auto centred = [&t](std::array<double, 8> octants, double scale) {
    FactoredBox box;
    box.low_masks = {std::vector<uint8_t>{1, 0}, std::vector<uint8_t>{1, 0}, std::vector<uint8_t>{1, 0}};
    box.octants = octants;
    for (double& v : box.octants) v = v * scale;
    const BoxMasses masses = box_low_high_masses(box, t.axis_weights);
    center_box(box.octants, masses.low, masses.high);
    return box;
  };
  auto times = [](FactoredBox box, double k) {
    for (double& v : box.octants) v = v * k;
    return box;
  };
  auto inner = [&t](const FactoredBox& a, const FactoredBox& b) { return box_inner_product(t.axis_weights, a, b); };
  const FactoredBox a = centred({1, 2, 3, 4, 5, 6, 7, 8}, 1.1);
  const FactoredBox b = centred({0, 0, 0, 0, 0, 0, 0, 8}, 1.1);
  const FactoredBox half = times(b, 0.5);
  const double bb = inner(b, b), bh = inner(b, half);
  const FactoredBox huge = centred({0, 0, 0, 0, 0, 0, 0, 8}, 1e160);
  struct Case {
    const char* name;
    std::vector<FactoredBox> boxes;
    double variance;
  };
  const std::vector<Case> cases{
      {"cancelling to below 0", {a, times(a, 0.1), times(a, -1.0), times(times(a, 0.1), -1.0)}, 0.0},
      {"overflowing products that cancel", {huge, times(huge, -1.0)}, std::numeric_limits<double>::infinity()},
      {"overflowing products", {huge}, std::numeric_limits<double>::infinity()},
      {"not negative", {b, half}, bb + (bh + bh) + inner(half, half)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.boxes = c.boxes;
    EXPECT_EQ(std::bit_cast<uint64_t>(factored_table_variance(t)), std::bit_cast<uint64_t>(c.variance));
  }
  // The first case's terms do sum below 0.
  double sum = 0.0;
  const std::vector<FactoredBox>& boxes = cases[0].boxes;
  for (size_t i = 0; i < boxes.size(); ++i) {
    sum += inner(boxes[i], boxes[i]);
    for (size_t j = i + 1; j < boxes.size(); ++j) {
      const double p = inner(boxes[i], boxes[j]);
      sum += p + p;
    }
  }
  EXPECT_LT(sum, 0.0);
}

// Grids with 4, 5, 6, 3 borders on raw 0..3 (merged extents up to 6, 7, 8, 5
// cells); one order-3 tree whose levels split raw 2, 0, 1 in that order, so
// octant bit 0 follows level 1.
Model hand_model() {
  Model m =
      model_over({grid_of({1, 2, 3, 4}), grid_of({1, 2, 3, 4, 5}), grid_of({1, 2, 3, 4, 5, 6}), grid_of({1, 2, 3})});
  m.trees.emplace_back(0.5f, tree_of({{2, 3, true}, {0, 2, false}, {1, 4, true}}, {1, 2, 3, 4, 5, 6, 7, 8}));
  m.trees.emplace_back(1.0f, tree_of({{0, 4, false}, {1, 2, false}}, {1, -1, 2, -2}));
  m.trees.emplace_back(1.0f, tree_of({{3, 1, false}}, {3, 4}));
  return m;
}

// The hand model's one box, its masks and octants, its export, the shed into
// the three pairs (one pre-existing), and the removal of a raw table keyed by
// the support.
TEST(FactoredTable, BoxOfATreeShedAndExport) {
  const Model m = hand_model();
  const auto grids = build_merged_grids(m);
  const BinnedMatrix serve = testing::random_rows(m, 40, 7);
  const AxisWeights w = reference_measure_weights(serve, grids, RefMeasure::product_marginals(1.0f));
  OverflowPolicy policy;
  policy.max_table_cells = 20;  // the pair [0, 1] has 4 x 4 cells, the triple 4 x 4 x 3
  AccumulatedTables acc = accumulate_table_bank(m, grids, policy);
  ASSERT_EQ(acc.factored_supports, (std::set<FeatureSet>{FeatureSet::of({0, 1, 2})}));
  const FeatureSet support = FeatureSet::of({0, 1, 2});
  acc.raw_tables.emplace(support, AccumulatedTable{new_dense_tensor(std::vector<uint64_t>{4, 4, 3}), {}});
  const auto pair01 = acc.raw_tables.at(FeatureSet::of({0, 1})).values.dense;

  const FactoredTable t = factored_shed_into_raw(m, support, grids, w, acc.raw_tables);
  EXPECT_FALSE(acc.raw_tables.contains(support));
  ASSERT_TRUE(acc.raw_tables.contains(FeatureSet::of({0, 2})));
  ASSERT_TRUE(acc.raw_tables.contains(FeatureSet::of({1, 2})));
  EXPECT_NE(acc.raw_tables.at(FeatureSet::of({0, 1})).values.dense, pair01);
  ASSERT_EQ(t.boxes.size(), 1u);
  EXPECT_EQ(t.feature_set, support);
  EXPECT_EQ(t.axis_weights[1], w.weights[1]);
  const FactoredBox& box = t.boxes[0];
  // Merged borders: raw 0 at indices 1, 3; raw 1 at 1, 3; raw 2 at 2.
  EXPECT_EQ(box.low_masks[0], (std::vector<uint8_t>{0, 1, 0, 0}));  // bin_le 2
  EXPECT_EQ(box.low_masks[1], (std::vector<uint8_t>{1, 1, 1, 0}));  // bin_le 4, missing left
  EXPECT_EQ(box.low_masks[2], (std::vector<uint8_t>{1, 1, 0}));     // bin_le 3, missing left

  // Uncentred octant o holds leaf (bit0 -> level 1, bit1 -> level 2, bit2 ->
  // level 0) x alpha; the centred box plus the three pair tables give back the
  // accumulated value at every cell of the support.
  FactoredBox raw_box = box;
  for (unsigned o = 0; o < 8; ++o) {
    const unsigned leaf = ((o & 1) << 1) | (((o >> 1) & 1) << 2) | ((o >> 2) & 1);
    raw_box.octants[o] = 0.5 * (leaf + 1);
  }
  const BoxMasses masses = box_low_high_masses(raw_box, t.axis_weights);
  center_box(raw_box.octants, masses.low, masses.high);
  EXPECT_EQ(raw_box.octants, box.octants);
  for (uint32_t x0 = 0; x0 < 4; ++x0) {
    for (uint32_t x2 = 0; x2 < 3; ++x2) {
      const std::vector<uint32_t> x{x0, 0, x2, 0};
      const unsigned o = box.low_masks[0][x0] + 2 * box.low_masks[1][0] + 4 * box.low_masks[2][x2];
      EXPECT_EQ(factored_table_value_at(t, x), box.octants[o]);
    }
  }

  const std::vector<RatingBox> rb = export_factored_boxes(t);
  ASSERT_EQ(rb.size(), 1u);
  EXPECT_EQ(rb[0].thresholds, (std::array<float, 3>{2.0f, 4.0f, 3.0f}));
  EXPECT_EQ(rb[0].missing_left, (std::array<bool, 3>{false, true, true}));
  EXPECT_EQ(rb[0].octants, box.octants);

  FactoredTable bad = t;
  bad.boxes[0].low_masks[1] = {1, 0, 0, 0};
  expect_core_error([&] { export_factored_boxes(bad); }, ErrorKind::InternalBug,
                    "internal bug: factored box has no low finite cell");
  expect_core_error(
      [&] {
    factored_table_value_at(t, std::vector<uint32_t>{0, 0});
      },
      ErrorKind::ShapeMismatch, "shape mismatch: x_cells missing raw 2 for factored eval");
  expect_core_error(
      [&] {
    factored_shed_into_raw(m, FeatureSet::of({0, 1}), grids, w, acc.raw_tables);
      },
      ErrorKind::InternalBug, "internal bug: factored_shed_into_raw requires an order-3 support");
}

// The same model explained with every order-3 table dense and with the large
// ones factored: before purification intercept + raw + factored tables agree
// at every tuple; after it the factored table equals the dense order-3 table
// at every tuple, its variance equals the dense table's, every other table is
// the same, and scores, Shapley values and Sobol shares agree. The memoised
// variance equals the plain pairwise sum bit for bit.
TEST(FactoredTable, AgreesWithTheDenseTable) {
  size_t n_factored = 0, n_boxes_max = 0;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    const Model m =
        testing::random_model(seed, {.n_axes = 4, .max_borders = 6, .n_trees = 24, .permute_raw = seed % 2 == 1});
    const BinnedMatrix serve = testing::random_rows(m, 50, seed + 100);
    const testing::ExplainedBank dense = testing::explain_steps(m, serve, OverflowPolicy{});
    uint64_t max_pair = 1;
    for (size_t i = 0; i < dense.grids.size(); ++i) {
      for (size_t j = i + 1; j < dense.grids.size(); ++j) {
        max_pair = std::max(max_pair, dense.grids[i].extent() * dense.grids[j].extent());
      }
    }
    OverflowPolicy small;
    small.max_table_cells = max_pair;
    const testing::ExplainedBank fact = testing::explain_steps(m, serve, small);
    if (fact.bank.factored_tables.empty()) continue;
    n_factored += fact.bank.factored_tables.size();
    const double tol = 1e-13 * testing::model_scale(m);

    std::map<FeatureSet, const RawTable*> dense_tables;
    for (const RawTable& t : dense.bank.raw_tables) dense_tables[t.feature_set] = &t;
    for (const FactoredTable& ft : fact.bank.factored_tables) {
      n_boxes_max = std::max(n_boxes_max, ft.boxes.size());
      ASSERT_TRUE(dense_tables.contains(ft.feature_set));
      EXPECT_NEAR(ft.variance, dense_tables[ft.feature_set]->variance,
                  1e-12 * testing::model_scale(m) * testing::model_scale(m));
      double plain = 0.0;
      for (size_t a = 0; a < ft.boxes.size(); ++a) {
        plain += box_inner_product(ft.axis_weights, ft.boxes[a], ft.boxes[a]);
        for (size_t b = a + 1; b < ft.boxes.size(); ++b) {
          const double p = box_inner_product(ft.axis_weights, ft.boxes[a], ft.boxes[b]);
          plain += p + p;
        }
      }
      EXPECT_EQ(std::bit_cast<uint64_t>(ft.variance), std::bit_cast<uint64_t>(plain));
    }
    for (const RawTable& t : fact.bank.raw_tables) {
      ASSERT_TRUE(dense_tables.contains(t.feature_set));
      EXPECT_NEAR(t.variance, dense_tables[t.feature_set]->variance,
                  1e-12 * testing::model_scale(m) * testing::model_scale(m));
    }
    EXPECT_EQ(fact.bank.n_tables(), dense.bank.n_tables());
    EXPECT_NEAR(fact.bank.intercept, dense.bank.intercept, tol);

    testing::for_each_tuple(dense.grids, [&](const std::vector<uint32_t>& x) {
      double raw = testing::raw_sum_at(fact.raw, x);
      for (const FactoredTable& ft : fact.bank.factored_tables) {
        raw += factored_table_value_at(ft, x);
        EXPECT_NEAR(factored_table_value_at(ft, x), raw_table_value_at(*dense_tables[ft.feature_set], x), tol);
      }
      EXPECT_NEAR(raw, testing::raw_sum_at(dense.raw, x), tol);
      for (const RawTable& t : fact.bank.raw_tables) {
        EXPECT_NEAR(raw_table_value_at(t, x), raw_table_value_at(*dense_tables[t.feature_set], x), tol);
      }
      EXPECT_NEAR(score_point(fact.bank, x), score_row(m, testing::rep_row(dense.grids, x)), tol);
      const std::vector<double> pf = shapley_values(fact.bank, x), pd = shapley_values(dense.bank, x);
      for (size_t r = 0; r < pf.size(); ++r) EXPECT_NEAR(pf[r], pd[r], tol);
    });
    std::map<FeatureSet, double> dense_shares;
    for (const SobolShare& s : sobol_shares(dense.bank)) dense_shares[s.feature_set] = s.share;
    for (const SobolShare& s : sobol_shares(fact.bank)) EXPECT_NEAR(s.share, dense_shares.at(s.feature_set), 1e-9);
  }
  EXPECT_GE(n_factored, 10u);
  EXPECT_GE(n_boxes_max, 3u);
}

}  // namespace
}  // namespace tq
