/*
 * Tests scoring and explaining a TableBank at one point of merged cells. score_point adds the
 * intercept and each raw and factored table's value, and shapley_values spreads those values over
 * the raw features. check_point_cells vets a caller's cells against the tables that read them, and
 * sobol_shares orders tables by their share of the total variance. Hand-built banks pin exact
 * values and error texts; random banks are checked against the model's own score_row and against
 * Shapley efficiency.
 */
#include "explain/bank_score.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "explain/factored_table.h"
#include "explain/sobol.h"
#include "explain_fixtures.h"
#include "model/scoring.h"
#include "model_fixtures.h"

namespace tq {
namespace {

using testing::expect_core_error;

// Builds a raw table with one axis per feature of s, axis k having cells[k] cells, and writes
// values in flat order with the first axis slowest: with cells {2, 3}, cell pair (1, 1) is flat
// index 4.
RawTable raw_table(const FeatureSet& s, std::vector<uint32_t> cells, std::vector<double> values, bool sparse = false) {
  RawTable t;
  t.feature_set = s;
  std::vector<uint64_t> extents;
  for (size_t k = 0; k < s.size(); ++k) {
    t.axes.push_back(TableAxis{{}, s[k], cells[k]});
    extents.push_back(cells[k]);
  }
  t.values = sparse ? new_sparse_tensor(extents) : new_dense_tensor(extents);
  for (size_t k = 0; k < values.size(); ++k) tensor_set_flat(t.values, k, values[k]);
  return t;
}

// A bank with no tables; the grid count alone sets how many raw features shapley_values reports,
// as the empty and narrow banks show.
TableBank bank_over(size_t n_raw, double intercept) {
  TableBank b;
  b.grids.resize(n_raw);
  b.intercept = intercept;
  return b;
}

// Hand banks: no tables; a pair table split in halves; a factored table split
// in thirds; a sparse table reading 0.0 where it stores nothing; the error
// texts for a short x_cells and a cell beyond its axis.
TEST(BankScore, HandBanks) {
  // With no tables the score is the intercept alone, every Shapley value is zero and there are no
  // Sobol shares.
  TableBank empty = bank_over(3, 1.25);
  EXPECT_EQ(score_point(empty, std::vector<uint32_t>{0, 1, 2}), 1.25);
  EXPECT_EQ(shapley_values(empty, std::vector<uint32_t>{0, 1, 2}), std::vector<double>(3, 0.0));
  EXPECT_TRUE(sobol_shares(empty).empty());

  TableBank b = bank_over(4, 1.0);
  // x has cells 1 and 1 on features 0 and 2, flat index 1*3+1 = 4, which holds 0.6.
  b.raw_tables.push_back(raw_table(FeatureSet::of({0, 2}), {2, 3}, {0, 0, 0, 0, 0.6, 0}));
  b.raw_tables.push_back(raw_table(FeatureSet::of({3}), {4}, {0, 0, 2.5, 0}, true));
  FactoredTable f;
  f.feature_set = FeatureSet::of({0, 1, 3});
  f.axes = {TableAxis{{}, 0, 2}, TableAxis{{}, 1, 2}, TableAxis{{}, 3, 4}};
  FactoredBox box;
  // A mask entry of 1 marks a low cell: x's cells 1, 0 and 1 on features 0, 1 and 3 are low, low
  // and high, which selects octant 3.
  box.low_masks = {std::vector<uint8_t>{0, 1}, std::vector<uint8_t>{1, 0}, std::vector<uint8_t>{0, 0, 1, 1}};
  box.octants = {0, 0, 0, 0.9, 0, 0, 0, 0};  // octant 3: low on axes 0 and 1, high on axis 2
  f.boxes = {box};
  b.factored_tables.push_back(f);
  const std::vector<uint32_t> x{1, 0, 1, 1};
  EXPECT_DOUBLE_EQ(score_point(b, x), 1.0 + 0.6 + 0.0 + 0.9);
  // Each table's value at x is split evenly over its features: 0.6 gives 0.3 to features 0 and 2,
  // 0.9 gives 0.3 to each of 0, 1 and 3, and the sparse table adds nothing.
  const std::vector<double> phi = shapley_values(b, x);
  ASSERT_EQ(phi.size(), 4u);
  EXPECT_DOUBLE_EQ(phi[0], 0.3 + 0.3);
  EXPECT_DOUBLE_EQ(phi[1], 0.3);
  EXPECT_DOUBLE_EQ(phi[2], 0.3);
  EXPECT_EQ(phi[3], 0.9 / 3.0);
  EXPECT_EQ(raw_table_value_at(b.raw_tables[1], std::vector<uint32_t>{0, 0, 0, 2}), 2.5);
  EXPECT_EQ(raw_table_value_at(b.raw_tables[1], std::vector<uint32_t>{0, 0, 0, 3}), 0.0);

  // With only two entries, the pair table's feature 2 has no cell.
  expect_core_error(
      [&] {
    raw_table_value_at(b.raw_tables[0], std::vector<uint32_t>{0, 0});
      },
      ErrorKind::ShapeMismatch, "shape mismatch: x_cells missing raw feature 2 for table eval");
  const RawTable four = raw_table(FeatureSet::of({0}), {4}, {1, 2, 3, 4});
  expect_core_error(
      [&] {
    // raw_table_value_at does not treat a bad cell as a caller error: cell 5 on a four-cell axis
    // surfaces as an internal bug.
    raw_table_value_at(four, std::vector<uint32_t>{5, 1});
      },
      ErrorKind::InternalBug, "internal bug: effect-table coordinate out of range");
  // Three grids give a three-entry phi while the sparse table still reads feature 3.
  TableBank narrow = b;
  narrow.grids.resize(3);
  narrow.factored_tables.clear();
  expect_core_error([&] { shapley_values(narrow, x); }, ErrorKind::InternalBug,
                    "internal bug: shap raw index escaped phi");
}

// A caller's cells are checked against the tables that read them, in the
// order score_point reads them: a cell beyond its axis is the caller's
// ShapeMismatch naming the raw feature, its cell count and the cell; a short
// x_cells keeps score_point's texts; cells that no table reads are free.
TEST(BankScore, CallersCellsAreChecked) {
  TableBank b = bank_over(5, 1.0);
  b.raw_tables.push_back(raw_table(FeatureSet::of({0, 2}), {2, 3}, {0, 0, 0, 0, 0.6, 0}));
  // An empty sparse triple still has axes whose cell counts bound the caller's cells.
  b.raw_tables.push_back(raw_table(FeatureSet::of({1, 2, 3}), {4, 3, 5}, {}, true));
  FactoredTable f;
  f.feature_set = FeatureSet::of({0, 1, 3});
  f.axes = {TableAxis{{}, 0, 2}, TableAxis{{}, 1, 4}, TableAxis{{}, 3, 5}};
  FactoredBox box;
  box.low_masks = {std::vector<uint8_t>{0, 1}, std::vector<uint8_t>{1, 0, 0, 1}, std::vector<uint8_t>{0, 0, 1, 1, 1}};
  f.boxes = {box};
  b.factored_tables.push_back(f);
  const std::string bad = "shape mismatch: cell of raw feature ";
  const struct {
    const char* name;
    std::vector<uint32_t> x;
    std::string text;  // empty: passes
  } cases[] = {
      {"last cells", {1, 3, 2, 4}, ""},
      {"an unread feature may hold anything", {1, 3, 2, 4, 999}, ""},
      {"pair, first position", {2, 0, 0, 0}, bad + "0 must be < 2 (its cell count), got 2"},
      {"pair, second position", {0, 0, 999, 0}, bad + "2 must be < 3 (its cell count), got 999"},
      {"triple, first position", {0, 4, 0, 0}, bad + "1 must be < 4 (its cell count), got 4"},
      {"triple, third position", {0, 0, 0, 5}, bad + "3 must be < 5 (its cell count), got 5"},
      {"largest cell", {0, 0, 0, 4294967295u}, bad + "3 must be < 5 (its cell count), got 4294967295"},
      {"the first table read decides", {0, 7, 9, 0}, bad + "2 must be < 3 (its cell count), got 9"},
      {"short, before a later bad cell", {0, 0}, "shape mismatch: x_cells missing raw feature 2 for table eval"},
      {"short for the triple", {0, 0, 0}, "shape mismatch: x_cells missing raw feature 3 for table eval"},
  };
  // Tables are checked in bank order, so in {0, 7, 9, 0} the pair, first in the bank, reports
  // feature 2's 9 before the triple reaches feature 1's 7.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.text.empty()) {
      EXPECT_NO_THROW(check_point_cells(b, c.x));
      EXPECT_NO_THROW(score_point(b, c.x));
    } else {
      expect_core_error([&] { check_point_cells(b, c.x); }, ErrorKind::ShapeMismatch, c.text, c.name);
    }
  }
  // A factored table alone keeps its own text for a short x_cells.
  TableBank only = bank_over(4, 0.0);
  only.factored_tables.push_back(f);
  expect_core_error([&] { check_point_cells(only, std::vector<uint32_t>{0, 0}); }, ErrorKind::ShapeMismatch,
                    "shape mismatch: x_cells missing raw 3 for factored eval");
  expect_core_error([&] { check_point_cells(only, std::vector<uint32_t>{0, 0, 0, 5}); }, ErrorKind::ShapeMismatch,
                    bad + "3 must be < 5 (its cell count), got 5");
}

// A symmetric bank (equal order-1 tables, a symmetric pair table) gives
// mirrored Shapley values at mirrored points.
TEST(BankScore, ShapleyIsSymmetricOnASymmetricBank) {
  // Both order-1 tables hold the same values and the pair table equals its transpose, so swapping
  // the point's cells must swap the two Shapley values exactly.
  TableBank b = bank_over(2, 0.5);
  b.raw_tables.push_back(raw_table(FeatureSet::of({0}), {3}, {0.1, -0.7, 0.6}));
  b.raw_tables.push_back(raw_table(FeatureSet::of({0, 1}), {3, 3}, {1, 2, 3, 2, 5, 7, 3, 7, -4}));
  b.raw_tables.push_back(raw_table(FeatureSet::of({1}), {3}, {0.1, -0.7, 0.6}));
  for (uint32_t i = 0; i < 3; ++i) {
    for (uint32_t j = 0; j < 3; ++j) {
      const std::vector<double> p = shapley_values(b, std::vector<uint32_t>{i, j});
      const std::vector<double> q = shapley_values(b, std::vector<uint32_t>{j, i});
      EXPECT_EQ(p[0], q[1]);
      EXPECT_EQ(p[1], q[0]);
    }
  }
}

// Efficiency on random banks, factored tables included: intercept + the
// Shapley sum equals the bank score, and the bank score equals the model's
// own score, at every tuple of merged cells.
TEST(BankScore, ShapleyEfficiencyAndScoreOnRandomBanks) {
  // A 64-cell limit makes wider tables factored, and the final check requires at least one across
  // the seeds.
  OverflowPolicy small;
  small.max_table_cells = 64;
  size_t n_factored = 0;
  for (uint64_t seed = 1; seed <= 25; ++seed) {
    SCOPED_TRACE(seed);
    const Model m =
        testing::random_model(seed, {.n_axes = 4, .max_borders = 6, .n_trees = 16, .permute_raw = seed % 2 == 0});
    const testing::ExplainedBank e = testing::explain_steps(m, testing::random_rows(m, 40, seed), small);
    n_factored += e.bank.factored_tables.size();
    const double tol = 1e-13 * testing::model_scale(m);
    // Every tuple of merged cells is visited; rep_row turns it into a row that score_row reads.
    testing::for_each_tuple(e.grids, [&](const std::vector<uint32_t>& x) {
      const double s = score_point(e.bank, x);
      EXPECT_NEAR(s, score_row(m, testing::rep_row(e.grids, x)), tol);
      double sum = e.bank.intercept;
      for (double v : shapley_values(e.bank, x)) sum += v;
      EXPECT_NEAR(sum, s, tol);
    });
  }
  EXPECT_GT(n_factored, 0u);
}

// Raw variances in bank order, an optional factored table's variance, and the expected pairs in
// output order.
struct SobolCase {
  const char* name;
  std::vector<std::pair<FeatureSet, double>> raw;  // bank order
  double factored_variance;                        // of a table on [0, 1, 2], or NaN for none
  std::vector<std::pair<FeatureSet, double>> expected;
};

// Shares are each variance over the total, sorted by share descending and then by feature set;
// e.g. 1 + 1 + 2 = 4 gives 0.5, 0.25, 0.25. A zero, negative, NaN or infinite total, overflow
// included, gives every table 0.0, and a -0.0 share sorts after 0.0.
TEST(Sobol, OrderingTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const FeatureSet s0 = FeatureSet::of({0}), s01 = FeatureSet::of({0, 1}), s1 = FeatureSet::of({1});
  const FeatureSet s012 = FeatureSet::of({0, 1, 2});
  const std::vector<SobolCase> cases{
      {"shares", {{s0, 1.0}, {s01, 0.0}, {s1, 3.0}}, nan, {{s1, 0.75}, {s0, 0.25}, {s01, 0.0}}},
      {"tie by set", {{s01, 2.0}, {s1, 2.0}}, nan, {{s01, 0.5}, {s1, 0.5}}},
      {"zero total", {{s1, 0.0}, {s0, 0.0}}, nan, {{s0, 0.0}, {s1, 0.0}}},
      {"negative total", {{s0, 1e-18}, {s1, -2e-18}}, nan, {{s0, 0.0}, {s1, 0.0}}},
      {"nan total", {{s1, nan}, {s0, 1.0}}, nan, {{s0, 0.0}, {s1, 0.0}}},
      {"infinite total, never a NaN share", {{s1, inf}, {s0, 1.0}}, nan, {{s0, 0.0}, {s1, 0.0}}},
      {"total overflowing", {{s1, 1e308}, {s0, 1e308}}, 1e308, {{s0, 0.0}, {s012, 0.0}, {s1, 0.0}}},
      {"minus zero last", {{s0, -0.0}, {s01, 0.0}, {s1, 4.0}}, nan, {{s1, 1.0}, {s01, 0.0}, {s0, -0.0}}},
      {"factored counts", {{s0, 1.0}, {s1, 1.0}}, 2.0, {{s012, 0.5}, {s0, 0.25}, {s1, 0.25}}},
  };
  for (const SobolCase& c : cases) {
    SCOPED_TRACE(c.name);
    TableBank b;
    for (const auto& [s, v] : c.raw) {
      RawTable t;
      t.feature_set = s;
      t.variance = v;
      b.raw_tables.push_back(t);
    }
    if (!std::isnan(c.factored_variance)) {
      FactoredTable f;
      f.feature_set = s012;
      f.variance = c.factored_variance;
      b.factored_tables.push_back(f);
    }
    const std::vector<SobolShare> got = sobol_shares(b);
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].feature_set, c.expected[k].first) << k;
      // Bits are compared so a -0.0 share is told apart from 0.0.
      EXPECT_EQ(std::bit_cast<uint64_t>(got[k].share), std::bit_cast<uint64_t>(c.expected[k].second)) << k;
    }
  }
}

}  // namespace
}  // namespace tq
