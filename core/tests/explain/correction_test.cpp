/*
 * Tests how correction tables are laid out and folded into the accumulated raw tables.
 * correction_scaffold builds zero-filled tables whose shape and bin-to-cell maps follow the merged
 * grids. fold_corrections adds a filled bank into the raw tables keyed by raw feature set, or
 * creates a dense table where none exists. The tests check that intercept plus tables reproduces
 * score_row after the fold, and that sparse tables drop cells that return to zero. They also cover
 * permuted provenance and the inputs the fold refuses.
 */
#include <gtest/gtest.h>

#include <random>

#include "explain/accumulate.h"
#include "explain/correction_fold.h"
#include "explain/correction_scaffold.h"
#include "explain_fixtures.h"
#include "model/scoring.h"
#include "model/validate.h"
#include "model_fixtures.h"

namespace tq {
namespace {

using testing::expect_core_error;
using testing::grid_of;
using testing::model_over;
using testing::tree_of;

// Merged extents 3, 2, 4 for raw 0, 1, 2.
Model three_axis_model() {
  // The three grids have 3, 2 and 4 borders. The trees split raw 0 and raw 2, with raw 2 split at
  // two borders across both trees.
  Model m = model_over({grid_of({1.0f, 2.0f, 3.0f}), grid_of({1.0f, 2.0f}), grid_of({1.0f, 2.0f, 3.0f, 4.0f})});
  m.trees.emplace_back(1.0f, tree_of({{0, 2, false}, {2, 1, true}}, {1, 2, 3, 4}));
  m.trees.emplace_back(0.5f, tree_of({{2, 4, false}}, {5, 6}));
  return m;
}

TEST(CorrectionScaffold, LaysTablesOnMergedGrids) {
  Model m = three_axis_model();
  // The model's existing correction bank plays no part in the scaffold's layout.
  m.correction = CorrectionBank{{CorrectionTable{{1}, {9}, {{0}}, {1.0}}}};  // ignored
  const auto tables = correction_scaffold(m, {{0}, {0, 2}});
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].axes, (std::vector<uint32_t>{0}));
  EXPECT_EQ(tables[0].shape, (std::vector<uint32_t>{3}));
  EXPECT_EQ(tables[0].values, std::vector<double>(3, 0.0));
  // The five model bins of axis 0 fall onto its three merged cells.
  EXPECT_EQ(tables[0].bin_to_cell, (std::vector<std::vector<uint32_t>>{{0, 1, 1, 2, 2}}));
  EXPECT_EQ(tables[1].shape, (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(tables[1].values.size(), 12u);
  ASSERT_EQ(tables[1].bin_to_cell.size(), 2u);
  // The six model bins of axis 2 fall onto its four merged cells.
  EXPECT_EQ(tables[1].bin_to_cell[1], (std::vector<uint32_t>{0, 1, 2, 2, 2, 3}));
  // Supports are taken as given: unsorted and repeated axes are laid out in order.
  const auto odd = correction_scaffold(m, {{2, 0, 2}});
  // The shape follows the support as given, so axis 2 appears twice. The cell count is 4 x 3 x 4 =
  // 48.
  EXPECT_EQ(odd[0].shape, (std::vector<uint32_t>{4, 3, 4}));
  EXPECT_EQ(odd[0].values.size(), 48u);
  expect_core_error(
      [&] {
    // Axis 3 is past the three axes of this model.
    correction_scaffold(m, {{0}, {3}});
      },
      ErrorKind::InternalBug, "internal bug: correction scaffold axis 3 absent from provenance");
  EXPECT_EQ(widen_u32_to_usize(std::vector<uint32_t>{3, 4}), (std::vector<size_t>{3, 4}));
  EXPECT_TRUE(widen_u32_to_usize(std::vector<uint32_t>{}).empty());
}

// Cell refit's road: scaffold, fill, attach, validate; then the fold puts the
// corrections into the tables so that intercept + tables reproduce the
// scorer's row scores, corrections included, and the fold added exactly the
// correction values.
TEST(CorrectionFold, ScaffoldFillFoldReproducesTheScorer) {
  for (uint64_t seed = 1; seed <= 25; ++seed) {
    Model m = testing::random_model(seed, {.n_axes = 4, .max_borders = 5, .n_trees = 12, .permute_raw = seed % 2 == 0});
    std::mt19937_64 rng(seed);
    auto tables = correction_scaffold(m, {{1}, {0, 2}, {0, 1, 3}, {3}});
    for (auto& t : tables) {
      // Each value is an integer in [-1000, 1000] divided by 512. This makes it dyadic, so the
      // fold adds it without rounding error.
      for (double& v : t.values) v = static_cast<double>(static_cast<int>(rng() % 2001) - 1000) / 512.0;
    }
    const auto grids = build_merged_grids(m);
    // Accumulated before the correction is attached. This is the trees-only baseline against which
    // the fold's additions are measured.
    const AccumulatedTables trees_only = accumulate_table_bank(m, grids, OverflowPolicy{});
    m.correction = CorrectionBank{tables};
    ASSERT_NO_THROW(validate_model(m));
    AccumulatedTables acc = accumulate_table_bank(m, grids, OverflowPolicy{});
    fold_corrections(m, grids, acc);

    const BinnedMatrix x = testing::random_rows(m, 150, seed);
    for (uint32_t r = 0; r < x.n_rows; ++r) {
      std::vector<uint8_t> row;
      for (const auto& col : x.data) row.push_back(col[r]);
      std::vector<uint32_t> cells;
      // Grids are indexed by raw id, and g.axis names the column read. cells[id] is therefore the
      // merged cell of raw feature id.
      for (const MergedGrid& g : grids) cells.push_back(model_bin_to_merged_cell(g, row[g.axis]));
      double total = acc.intercept, before = trees_only.intercept;
      for (const auto& [s, t] : acc.raw_tables) {
        std::vector<uint32_t> coord;
        for (FeatureId id : s) coord.push_back(cells[id]);
        total += tensor_get(t.values, coord).value();
        // A support that only the correction covers has no trees-only table and adds nothing to
        // before.
        if (trees_only.raw_tables.contains(s)) before += tensor_get(trees_only.raw_tables.at(s).values, coord).value();
      }
      // The tolerance scales with the magnitudes summed for the row: f0, the correction and each
      // weighted tree value. A floor of 16 keeps it from vanishing when they are small.
      double scale = std::abs(static_cast<double>(m.f0)) + std::abs(correction_for_row(m, row)) + 16.0;
      for (const auto& [alpha, tree] : m.trees)
        scale += std::abs(double(alpha) * double(tree_value_for_row(tree, row)));
      EXPECT_NEAR(total, score_row(m, row), 1e-15 * 16 * scale) << "seed " << seed << " row " << r;
      // The difference the fold made at this row must be this row's correction alone.
      EXPECT_NEAR(total - before, correction_for_row(m, row), 1e-15 * 16 * scale) << "seed " << seed;
    }
  }
}

TEST(CorrectionFold, NoCorrectionChangesNothing) {
  const Model m = three_axis_model();
  const auto grids = build_merged_grids(m);
  AccumulatedTables acc = accumulate_table_bank(m, grids, OverflowPolicy{});
  const auto before = acc.raw_tables.at(FeatureSet::of({2})).values.dense;
  fold_corrections(m, grids, acc);
  // Only the two tree supports, {0, 2} and {2}, have tables, and folding an absent bank adds none.
  EXPECT_EQ(acc.raw_tables.size(), 2u);
  EXPECT_EQ(acc.raw_tables.at(FeatureSet::of({2})).values.dense, before);
}

TEST(CorrectionFold, CreatesADenseTableForAnUnusedSupport) {
  Model m = three_axis_model();
  // With this tree the accumulation holds a table on raw 1 alone, whose values are kept as before.
  m.trees.emplace_back(1.0f, tree_of({{1, 1, false}}, {0.25f, 0.75f}));
  m.trees.emplace_back(1.0f, tree_of({{1, 1, false}, {0, 1, false}}, {}));
  auto tables = correction_scaffold(m, {{1}});
  ASSERT_EQ(tables[0].shape, (std::vector<uint32_t>{3}));
  tables[0].values = {1.0, -2.0, 0.5};
  m.correction = CorrectionBank{tables};
  const auto grids = build_merged_grids(m);
  AccumulatedTables acc = accumulate_table_bank(m, grids, OverflowPolicy{});
  ASSERT_TRUE(acc.raw_tables.contains(FeatureSet::of({1})));
  const auto before = acc.raw_tables.at(FeatureSet::of({1})).values.dense;
  // Index 2 is the tree on raw 1 alone, so the second accumulation lacks that support.
  m.trees.erase(m.trees.begin() + 2);  // no tree on raw 1 alone now
  AccumulatedTables acc2 = accumulate_table_bank(m, grids, OverflowPolicy{});
  ASSERT_FALSE(acc2.raw_tables.contains(FeatureSet::of({1})));
  fold_corrections(m, grids, acc2);
  const auto& t = acc2.raw_tables.at(FeatureSet::of({1}));
  // A correction support with no tree table is folded into a new dense table that holds exactly
  // the correction values.
  EXPECT_FALSE(t.values.is_sparse());
  EXPECT_EQ(t.values.dense, (std::vector<double>{1.0, -2.0, 0.5}));
  ASSERT_EQ(t.axes.size(), 1u);
  EXPECT_EQ(t.axes[0].raw, 1u);
  // Folding into the accumulation that still has the tree's table adds the correction cell by
  // cell.
  fold_corrections(m, grids, acc);  // adds into the tree's table
  for (size_t k = 0; k < 3; ++k)
    EXPECT_EQ(acc.raw_tables.at(FeatureSet::of({1})).values.dense[k], before[k] + tables[0].values[k]);
}

TEST(CorrectionFold, SparseCellsEndingAtZeroHoldNoPair) {
  Model m = three_axis_model();
  const auto grids = build_merged_grids(m);
  OverflowPolicy sp;
  sp.mode = OverflowPolicy::Mode::SparseFallback;
  // A budget of 0 cells with a density threshold of 1.0 makes the table on raw 2 sparse.
  sp.max_table_cells = 0;
  sp.density_threshold = 1.0;
  AccumulatedTables acc = accumulate_table_bank(m, grids, sp);
  const EffectTensor& t = acc.raw_tables.at(FeatureSet::of({2})).values;
  ASSERT_TRUE(t.is_sparse());
  std::vector<double> negated = tensor_to_dense(t);
  for (double& v : negated) v = -v;
  auto tables = correction_scaffold(m, {{2}});
  tables[0].values = negated;
  m.correction = CorrectionBank{tables};
  fold_corrections(m, grids, acc);
  // The negated correction cancels every stored value exactly, and the sparse form keeps no pair
  // for a cell that ends at zero.
  EXPECT_TRUE(acc.raw_tables.at(FeatureSet::of({2})).values.pairs.empty());
}

TEST(CorrectionFold, RefusedTables) {
  struct Case {
    const char* label;
    std::function<void(CorrectionTable&)> edit;
    ErrorKind kind;
    const char* text;
  };
  const Case cases[] =
      {
          {"shape",
           [](CorrectionTable& t) {
    // The scaffold shape is {3, 4}, so changing the second extent makes the shapes disagree.
    t.shape = {3, 5};
           },
           ErrorKind::InvalidInput,
           "invalid input: correction shape [3, 5] != merged extents [3, 4] for FeatureSet([0, 2])"},
          {"shape length", [](CorrectionTable& t) { t.shape = {3}; }, ErrorKind::InvalidInput,
           "invalid input: correction shape [3] != merged extents [3, 4] for FeatureSet([0, 2])"},
          {"short values", [](CorrectionTable& t) { t.values.resize(7); }, ErrorKind::InternalBug,
           "internal bug: correction flat index escaped values during fold"},
          {"axis", [](CorrectionTable& t) { t.axes[1] = 7; }, ErrorKind::InternalBug,
           "internal bug: correction axis 7 absent from provenance"},
          {"bin_to_cell off the merged map", [](CorrectionTable& t) { t.bin_to_cell[1][3] = 3; },
           ErrorKind::InvalidInput, "invalid input: correction axis 2 maps model bin 3 to cell 3, merged cell 2"},
          {"bin_to_cell short", [](CorrectionTable& t) { t.bin_to_cell[0].pop_back(); }, ErrorKind::InvalidInput,
           "invalid input: correction axis 0 has no cell for model bin 4"},
  };
  for (const Case& c : cases) {
    Model m = three_axis_model();
    auto tables = correction_scaffold(m, {{0, 2}});
    c.edit(tables[0]);
    m.correction = CorrectionBank{tables};
    const auto grids = build_merged_grids(m);
    AccumulatedTables acc = accumulate_table_bank(m, grids, OverflowPolicy{});
    expect_core_error([&] { fold_corrections(m, grids, acc); }, c.kind, c.text, c.label);
  }
}

// A valid model whose trees no longer match its correction (a document
// edited after the fit, here by one more tree): the fold refuses it as the caller's input.
TEST(CorrectionFold, TreesEditedAfterTheFitAreRefused) {
  Model m = three_axis_model();
  auto tables = correction_scaffold(m, {{0, 2}});
  m.correction = CorrectionBank{tables};
  // The added border gives raw 2 five merged cells. The model still validates, so only the fold
  // detects the stale shape.
  m.trees.emplace_back(1.0f, tree_of({{2, 3, false}}, {1, 2}));  // a third border on raw 2: extent 5
  validate_model(m);
  const auto grids = build_merged_grids(m);
  AccumulatedTables acc = accumulate_table_bank(m, grids, OverflowPolicy{});
  expect_core_error([&] { fold_corrections(m, grids, acc); }, ErrorKind::InvalidInput,
                    "invalid input: correction shape [3, 4] != merged extents [3, 5] for FeatureSet([0, 2])");
}

TEST(CorrectionFold, FactoredSupportIsRefused) {
  Model m = three_axis_model();
  m.trees.clear();
  m.trees.emplace_back(1.0f, tree_of({{0, 1, false}, {1, 1, false}, {2, 1, false}}, {1, 2, 3, 4, 5, 6, 7, 8}));
  auto tables = correction_scaffold(m, {{0, 1, 2}});
  m.correction = CorrectionBank{tables};
  const auto grids = build_merged_grids(m);
  OverflowPolicy small;
  // The single tree's support covers 3 x 2 x 4 = 24 cells, more than the 10-cell budget, so it is
  // factored rather than tabled.
  small.max_table_cells = 10;
  AccumulatedTables acc = accumulate_table_bank(m, grids, small);
  ASSERT_TRUE(acc.factored_supports.contains(FeatureSet::of({0, 1, 2})));
  expect_core_error([&] { fold_corrections(m, grids, acc); }, ErrorKind::InvalidInput,
                    "invalid input: correction table over FeatureSet([0, 1, 2]) cannot be folded: its support is "
                    "factored");
}

// Axes whose raw ids run against the axis order: the correction's cells land
// on the raw table's transposed cells.
TEST(CorrectionFold, PermutedProvenanceFoldsByRawId) {
  Model m = model_over({grid_of({1.0f, 2.0f}), grid_of({1.0f, 2.0f, 3.0f})});
  // Axis 0 is raw 1 and axis 1 is raw 0, so the table's axes run against the raw table's raw-id
  // order.
  m.provenance[0].raw = 1;
  m.provenance[1].raw = 0;
  m.trees.emplace_back(1.0f, tree_of({{0, 1, false}, {1, 2, false}}, {1, 2, 3, 4}));
  auto tables = correction_scaffold(m, {{0, 1}});
  ASSERT_EQ(tables[0].shape, (std::vector<uint32_t>{3, 3}));
  // Row-major over shape {3, 3}: cell (i, j) holds i * 3 + j + 1.
  for (size_t k = 0; k < 9; ++k) tables[0].values[k] = static_cast<double>(k + 1);
  m.correction = CorrectionBank{tables};
  const auto grids = build_merged_grids(m);
  // The accumulation starts empty, so the fold itself creates the raw table on {0, 1}.
  AccumulatedTables acc;
  fold_corrections(m, grids, acc);
  const EffectTensor& t = acc.raw_tables.at(FeatureSet::of({0, 1})).values;
  // Table axis 0 (raw 1) cell i, axis 1 (raw 0) cell j -> raw table (j, i).
  for (uint32_t i = 0; i < 3; ++i) {
    // The table's cell (i, j) is found at (j, i) in the raw table. For example (0, 2), value 3,
    // lands at (2, 0).
    for (uint32_t j = 0; j < 3; ++j) EXPECT_EQ(tensor_get(t, std::vector<uint32_t>{j, i}), double(i * 3 + j + 1));
  }
}

}  // namespace
}  // namespace tq
