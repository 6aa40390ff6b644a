/*
 * Tests accumulate_table_bank, which groups a model's trees by their support (the raw feature ids
 * their splits touch) into one table per support over the merged grids. The tests also cover
 * fill_support_counts, which counts rows per table cell. Cells are compared bit for bit with f64
 * sums of alpha times leaf in model order, and intercept plus tables must reproduce each row's
 * score. OverflowPolicy modes are exercised with small budgets: Error refuses, Factored moves
 * order-3 supports out of the raw tables, and SparseFallback stores pairs, refusing any table
 * whose density after a tree passes the threshold. Budget errors are matched by their exact text.
 */
#include "explain/accumulate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <set>

#include "explain/merged_grid.h"
#include "explain_fixtures.h"
#include "model/scoring.h"
#include "model_fixtures.h"

namespace tq {
namespace {

using testing::expect_core_error;
using testing::grid_of;
using testing::model_over;
using testing::tree_of;

// The merged cells of a row (one code per axis), per raw id.
std::vector<uint32_t> row_cells(const std::vector<MergedGrid>& grids, const std::vector<uint8_t>& row) {
  // The result is indexed by position in grids, which table_at reads as the raw id of a support
  // member.
  std::vector<uint32_t> cells;
  for (const MergedGrid& g : grids) cells.push_back(model_bin_to_merged_cell(g, row[g.axis]));
  return cells;
}

double table_at(const AccumulatedTable& t, const FeatureSet& s, const std::vector<uint32_t>& cells) {
  std::vector<uint32_t> coord;
  // The coordinate follows the support's own id order, which is also the table's axis order.
  for (FeatureId r : s) coord.push_back(cells[r]);
  return tensor_get(t.values, coord).value();
}

// The defaults of 2,000,000 cells per table and 32,000,000 per bank are large enough for the
// random models; tests pass small budgets to force refusals or fallbacks.
OverflowPolicy policy(OverflowPolicy::Mode mode, uint64_t table_cells = 2000000, uint64_t bank_cells = 32000000) {
  OverflowPolicy p;
  p.mode = mode;
  p.max_table_cells = table_cells;
  p.max_bank_cells = bank_cells;
  return p;
}

// Every cell of every table equals, bit for bit, the f64 sum in model order of
// alpha x leaf over the trees of its support, at every code of the cell's
// block (not only the representative); dense and sparse tables agree.
TEST(Accumulate, EveryCodeOfEveryBlockMatchesTheTrees) {
  // Every third seed permutes raw ids, so raw id and model axis differ there.
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    const Model m =
        testing::random_model(seed, {.n_axes = 4, .max_borders = 5, .n_trees = 15, .permute_raw = seed % 3 == 0});
    const auto grids = build_merged_grids(m);
    const AccumulatedTables dense = accumulate_table_bank(m, grids, policy(OverflowPolicy::Mode::Factored));
    // A table budget of 0 pushes every table past it into the sparse fallback, and a threshold of
    // 1.0 keeps the density test (strictly greater) from refusing any of them.
    OverflowPolicy all_sparse = policy(OverflowPolicy::Mode::SparseFallback, 0);
    all_sparse.density_threshold = 1.0;
    const AccumulatedTables sparse = accumulate_table_bank(m, grids, all_sparse);
    // The intercept is exactly f0 widened to double, with nothing folded in from the trees.
    EXPECT_EQ(std::bit_cast<uint64_t>(dense.intercept), std::bit_cast<uint64_t>(static_cast<double>(m.f0)));
    // These small models fit the default budgets, so Factored mode factors nothing.
    EXPECT_TRUE(dense.factored_supports.empty());
    ASSERT_EQ(dense.raw_tables.size(), sparse.raw_tables.size());
    for (const auto& [s, table] : dense.raw_tables) {
      ASSERT_FALSE(table.values.is_sparse());
      const AccumulatedTable& st = sparse.raw_tables.at(s);
      ASSERT_TRUE(st.values.is_sparse());
      ASSERT_EQ(table.axes.size(), s.size());
      for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(table.axes[i].raw, s[i]);
      // Every code tuple of the support's axes.
      std::vector<uint8_t> row(m.grids.size(), 0);
      std::vector<size_t> axes;
      for (FeatureId r : s) axes.push_back(grids[r].axis);
      while (true) {
        double expected = 0.0;
        for (const auto& [alpha, tree] : m.trees) {
          // Only trees whose support equals s add to this cell, in model order, so the f64 sum
          // rounds in the same order as accumulation.
          if (!(tree_support(m.provenance, tree.splits) == s)) continue;
          expected += static_cast<double>(tree_value_for_row(tree, row)) * static_cast<double>(alpha);
        }
        const auto cells = row_cells(grids, row);
        EXPECT_EQ(std::bit_cast<uint64_t>(table_at(table, s, cells)), std::bit_cast<uint64_t>(expected))
            << "seed " << seed;
        // The sparse table is checked by value rather than by bits.
        EXPECT_EQ(table_at(st, s, cells), expected) << "seed " << seed;
        // Odometer over the support's axes with the last one fastest: when a code reaches that
        // axis's n_bins it resets to 0 and carries left, so with two axes of 3 bins the order is
        // (0,0), (0,1), (0,2), (1,0). i reaching 0 means every tuple was visited.
        size_t i = axes.size();
        while (i > 0 && ++row[axes[i - 1]] == m.grids[axes[i - 1]].n_bins) row[axes[--i]] = 0;
        if (i == 0) break;
      }
    }
  }
}

// The decomposition reproduces the model: f0 + the sum of the tables at a
// row's cells equals the row's f64 score up to the rounding of summing the
// same terms grouped by table.
TEST(Accumulate, InterceptPlusTablesReproducesEveryScore) {
  for (uint64_t seed = 100; seed < 130; ++seed) {
    const Model m = testing::random_model(seed, {.n_axes = 5, .max_borders = 6, .n_trees = 25});
    const auto grids = build_merged_grids(m);
    const AccumulatedTables acc = accumulate_table_bank(m, grids, OverflowPolicy{});
    const BinnedMatrix x = testing::random_rows(m, 200, seed);
    for (uint32_t r = 0; r < x.n_rows; ++r) {
      std::vector<uint8_t> row;
      for (const auto& col : x.data) row.push_back(col[r]);
      const auto cells = row_cells(grids, row);
      double total = acc.intercept;
      for (const auto& [s, table] : acc.raw_tables) total += table_at(table, s, cells);
      // scale is |f0| plus each |alpha x leaf|; 8 x 1e-15 x scale bounds the rounding from summing
      // the same terms grouped by table instead of in tree order.
      double scale = std::abs(static_cast<double>(m.f0));
      for (const auto& [alpha, tree] : m.trees)
        scale += std::abs(double(alpha) * double(tree_value_for_row(tree, row)));
      EXPECT_NEAR(total, score_row(m, row), 1e-15 * 8 * scale) << "seed " << seed << " row " << r;
    }
  }
}

TEST(Accumulate, SplitOrderDoesNotSplitTheTable) {
  Model m = model_over({grid_of({1.0f, 2.0f}), grid_of({1.0f})});
  // The second tree lists axis 1 before axis 0 and splits missing-left, yet it must land in the
  // same single table keyed {0, 1}.
  m.trees.emplace_back(1.0f, tree_of({{0, 1, false}, {1, 1, false}}, {1, 2, 3, 4, 5, 6, 7, 8}));
  m.trees.emplace_back(0.5f, tree_of({{1, 1, true}, {0, 2, false}}, {1, 2, 3, 4, 5, 6, 7, 8}));
  const auto acc = accumulate_table_bank(m, build_merged_grids(m), OverflowPolicy{});
  ASSERT_EQ(acc.raw_tables.size(), 1u);
  EXPECT_EQ(acc.raw_tables.begin()->first, FeatureSet::of({0, 1}));
  EXPECT_EQ(acc.raw_tables.begin()->second.values.shape, (std::vector<uint32_t>{4, 3}));
}

TEST(Accumulate, WorkedExampleMissingLeftSplit) {
  Model m = model_over({grid_of({0.5f, 1.5f, 2.5f, 3.5f})});
  m.trees.emplace_back(1.0f, tree_of({{0, 4, false}}, {0, 0}));  // adds nothing, fixes border 3
  // Alpha 2 times leaves 10 and 20 gives the table's 40 at cells 0 and 1 (leaf 1) and 20 at cells
  // 2 and 3 (leaf 0), as the two tree_leaf_at_cells checks confirm.
  m.trees.emplace_back(2.0f, tree_of({{0, 2, true}}, {10, 20}));
  const auto grids = build_merged_grids(m);
  const auto acc = accumulate_table_bank(m, grids, OverflowPolicy{});
  EXPECT_EQ(acc.raw_tables.at(FeatureSet::of({0})).values.dense, (std::vector<double>{40, 40, 20, 20}));
  EXPECT_EQ(tree_leaf_at_cells(m.provenance, m.trees[1].second.splits, grids, std::vector<uint32_t>{0},
                               std::vector<uint32_t>{2}),
            0u);
  EXPECT_EQ(tree_leaf_at_cells(m.provenance, m.trees[1].second.splits, grids, std::vector<uint32_t>{0},
                               std::vector<uint32_t>{0}),
            1u);
}

TEST(Accumulate, ZeroTermsLeaveSparseTablesEmptyAndDenseTablesZero) {
  Model m = model_over({grid_of({1.0f, 2.0f}), grid_of({1.0f})});
  // One tree has alpha 0 and the other only zero leaves, so every term added is zero.
  m.trees.emplace_back(0.0f, tree_of({{0, 1, false}}, {1, 2}));
  m.trees.emplace_back(1.0f, tree_of({{1, 1, false}}, {0, 0}));
  const auto grids = build_merged_grids(m);
  OverflowPolicy sp = policy(OverflowPolicy::Mode::SparseFallback, 0);
  const auto sparse = accumulate_table_bank(m, grids, sp);
  for (const auto& [s, t] : sparse.raw_tables) {
    // Zero terms store no pairs, while dense tables keep all their cells at 0.0.
    EXPECT_TRUE(t.values.is_sparse());
    EXPECT_TRUE(t.values.pairs.empty());
  }
  const auto dense = accumulate_table_bank(m, grids, OverflowPolicy{});
  for (const auto& [s, t] : dense.raw_tables) {
    for (double v : t.values.dense) EXPECT_EQ(v, 0.0);
  }
}

// Hand-made merged grids with the given extents; the model's axes map raw ids
// one to one and its grids are not read by accumulation.
struct Fixture {
  Model model;
  std::vector<MergedGrid> grids;
};

// An extent e gives e - 2 borders at 0, 1, ..., e - 3, with border_indices equal to the border
// values. Extent 4 thus has borders 0 and 1. n_bins is capped at 255, so extent 150 keeps 150
// bins.
Fixture fixture_with_extents(std::vector<uint64_t> extents) {
  Fixture f;
  std::vector<BorderGrid> bgs;
  for (size_t r = 0; r < extents.size(); ++r) {
    MergedGrid g;
    for (uint64_t i = 0; i + 2 < extents[r]; ++i) {
      g.border_indices.push_back(i);
      g.borders.push_back(static_cast<float>(i));
    }
    g.axis = r;
    g.n_bins = static_cast<uint16_t>(extents[r] < 255 ? extents[r] : 255);
    f.grids.push_back(g);
    bgs.push_back(grid_of(g.borders));
  }
  f.model = model_over(bgs);
  return f;
}

// A tree over raw 0, 1, 2 whose value is non-zero only in cells (1, 1, x):
// one sixteenth of a 4 x 4 x 16 table.
ObliviousTree sixteenth_tree(float v) {
  // Only leaves 3 and 7 carry v. Per the comment above, 16 of the 4 x 4 x 16 = 256 cells are
  // non-zero, a density of 0.0625.
  return tree_of({{0, 1, false}, {1, 1, false}, {2, 200, true}}, {0, 0, 0, v, 0, 0, 0, v});
}

TEST(Accumulate, BudgetRefusals) {
  using Mode = OverflowPolicy::Mode;
  struct Case {
    const char* label;
    std::vector<uint64_t> extents;
    std::vector<std::vector<Split>> trees;
    OverflowPolicy policy;
    const char* text;
  };
  const std::vector<Split> s012 = {{0, 1, false}, {1, 1, false}, {2, 1, false}};
  const std::vector<Split> s01 = {{0, 1, false}, {1, 1, false}}, s12 = {{2, 1, false}, {1, 1, false}};
  const std::vector<Split> s0 = {{0, 1, false}}, s1 = {{1, 1, false}}, s2 = {{2, 1, false}};
  // Case 1: 150^3 = 3,375,000 cells exceed the 2,000,000 table budget. Case 2: 5 x 5 = 25 exceeds
  // 24, and only order-3 supports can be factored. Case 3: the message's 44 is 4 + 16 + 4 + 4 + 16
  // over supports {0}, {0,1}, {1}, {2}, {1,2} in tree order, the running total at the support that
  // crosses 40.
  const Case cases[] = {
      {"error mode",
       {150, 150, 150},
       {s012},
       policy(Mode::Error),
       "table budget exceeded: table FeatureSet([0, 1, 2]) would materialize 3375000 cells (budget 2000000)"},
      {"order 2 cannot be factored",
       {5, 5},
       {s01},
       policy(Mode::Factored, 24),
       "table budget exceeded: only order-3 effects can be factored; FeatureSet([0, 1]) would materialize 25 cells "
       "(budget 24)"},
      {"bank total includes the refused table",
       {4, 4, 4},
       {s0, s01, s1, s2, s12, s012},
       policy(Mode::Error, 16, 40),
       "table budget exceeded: bank would materialize 44 cells (budget 40)"},
  };
  for (const Case& c : cases) {
    Fixture f = fixture_with_extents(c.extents);
    for (const auto& splits : c.trees) f.model.trees.emplace_back(1.0f, tree_of(splits, {1, 2, 3, 4, 5, 6, 7, 8}));
    expect_core_error([&] { accumulate_table_bank(f.model, f.grids, c.policy); }, ErrorKind::TableBudgetExceeded,
                      c.text, c.label);
  }
}

TEST(Accumulate, TableOfExactlyTheBudgetIsDenseAndCounts) {
  Fixture f = fixture_with_extents({4, 4, 4});
  // Each pair table is 4 x 4 = 16 cells, exactly the table budget, and together they make 32,
  // exactly the bank budget; both limits are inclusive.
  f.model.trees.emplace_back(1.0f, tree_of({{0, 1, false}, {1, 1, false}}, {1, 2, 3, 4}));
  f.model.trees.emplace_back(1.0f, tree_of({{1, 1, false}, {2, 1, false}}, {1, 2, 3, 4}));
  const auto acc = accumulate_table_bank(f.model, f.grids, policy(OverflowPolicy::Mode::Error, 16, 32));
  EXPECT_FALSE(acc.raw_tables.at(FeatureSet::of({0, 1})).values.is_sparse());
  EXPECT_FALSE(acc.raw_tables.at(FeatureSet::of({1, 2})).values.is_sparse());
  // The single-axis table adds 4 cells, giving 36 > 32.
  f.model.trees.emplace_back(1.0f, tree_of({{0, 1, false}}, {1, 2}));
  expect_core_error([&] { accumulate_table_bank(f.model, f.grids, policy(OverflowPolicy::Mode::Error, 16, 32)); },
                    ErrorKind::TableBudgetExceeded,
                    "table budget exceeded: bank would materialize 36 cells (budget 32)");
}

TEST(Accumulate, FactoredSupportsGetNoRawTable) {
  Fixture f = fixture_with_extents({150, 150, 150});
  // This support has 150^3 cells, over the default table budget, so the default policy factors it.
  f.model.trees.emplace_back(1.0f, tree_of({{0, 1, false}, {1, 1, false}, {2, 1, false}}, {1, 2, 3, 4, 5, 6, 7, 8}));
  f.model.trees.emplace_back(1.0f, tree_of({{2, 1, false}}, {1, 2}));
  // The same three axes in reverse order are the same support, so they join the factored one
  // rather than making a table.
  f.model.trees.emplace_back(1.0f, tree_of({{2, 7, false}, {1, 3, false}, {0, 9, false}}, {1, 2, 3, 4, 5, 6, 7, 8}));
  const auto acc = accumulate_table_bank(f.model, f.grids, OverflowPolicy{});
  EXPECT_EQ(acc.factored_supports, (std::set<FeatureSet>{FeatureSet::of({0, 1, 2})}));
  ASSERT_EQ(acc.raw_tables.size(), 1u);
  EXPECT_EQ(acc.raw_tables.begin()->first, FeatureSet::of({2}));
}

TEST(Accumulate, SparseDensityTest) {
  Fixture f = fixture_with_extents({4, 4, 16});
  f.model.trees.emplace_back(1.0f, sixteenth_tree(3.0f));
  // The table's 256 cells exceed the budget of 100, so it goes sparse, and its 0.0625 density
  // exceeds the default threshold of 0.05.
  const OverflowPolicy sp = policy(OverflowPolicy::Mode::SparseFallback, 100);
  expect_core_error([&] { accumulate_table_bank(f.model, f.grids, sp); }, ErrorKind::TableBudgetExceeded,
                    "table budget exceeded: sparse table FeatureSet([0, 1, 2]) density 0.062500 exceeds threshold "
                    "0.050000 would materialize 256 cells (budget 100)");
  OverflowPolicy loose = sp;
  loose.density_threshold = 0.0625;  // the test is strictly greater
  const auto acc = accumulate_table_bank(f.model, f.grids, loose);
  EXPECT_EQ(acc.raw_tables.at(FeatureSet::of({0, 1, 2})).values.pairs.size(), 16u);
  // Tested after each tree: a later tree that cancels every pair does not
  // rescue a table that has already failed.
  f.model.trees.emplace_back(1.0f, sixteenth_tree(-3.0f));
  expect_core_error([&] { accumulate_table_bank(f.model, f.grids, sp); }, ErrorKind::TableBudgetExceeded,
                    "table budget exceeded: sparse table FeatureSet([0, 1, 2]) density 0.062500 exceeds threshold "
                    "0.050000 would materialize 256 cells (budget 100)");
  EXPECT_TRUE(
      accumulate_table_bank(f.model, f.grids, loose).raw_tables.at(FeatureSet::of({0, 1, 2})).values.pairs.empty());
}

// The bank's budget under each mode, over four axes of 4 cells (order-3
// tables of 64 cells, pairs of 16). Under Factored an order-3 table the bank
// cannot hold is factored once the tables that must stay dense are counted;
// Error and SparseFallback keep the bank error, and sparse tables count at
// their full cell count.
TEST(Accumulate, BankBudgetByMode) {
  using Mode = OverflowPolicy::Mode;
  const std::vector<Split> s012 = {{0, 1, false}, {1, 1, false}, {2, 1, false}};
  const std::vector<Split> s123 = {{3, 1, false}, {2, 1, false}, {1, 1, false}};
  const std::vector<Split> s013 = {{0, 1, false}, {1, 2, true}, {3, 1, false}};
  const std::vector<Split> s01 = {{0, 1, false}, {1, 1, false}}, s12 = {{1, 1, false}, {2, 1, false}};
  const std::vector<Split> s3 = {{3, 1, false}};
  struct Case {
    const char* label;
    std::vector<std::vector<Split>> trees;
    OverflowPolicy policy;
    std::vector<FeatureSet> factored;  // when accepted
    const char* text;                  // when refused
    bool corrected_012 = false;        // a correction table over raw 0, 1, 2
  };
  const auto fs = [](std::initializer_list<FeatureId> ids) { return FeatureSet::of(ids); };
  // Cells: order-3 64, pairs 16, {3} 4. Case 1: 64 + 16 + 64 + 4 = 148 > 100, so factoring {1,2,3}
  // leaves 84. Case 2: the pair's 16 is counted first, then 80 and 144 both exceed 70, so both
  // order-3 supports are factored. Case 3: 16 + 64 + 64 = 144 fits 150, and {0,1,3} would make
  // 208. Case 5: the corrected {0,1,2} stays dense, 80 fits 90, and {1,2,3} is factored. Case 6:
  // the pairs' 32 exceed 20 even with {0,1,2} factored. Case 7: the running total crosses at 144.
  // Case 8: both sparse tables count 64, giving 128.
  const Case cases[] = {
      {"the order-3 table that would cross is factored",
       {s012, s01, s123, s3, s012},
       policy(Mode::Factored, 64, 100),
       {fs({1, 2, 3})},
       nullptr},
      {"later pairs are counted before the order-3 tables",
       {s012, s123, s01},
       policy(Mode::Factored, 64, 70),
       {fs({0, 1, 2}), fs({1, 2, 3})},
       nullptr},
      {"the order-3 tables that appear first keep their dense tables",
       {s012, s123, s013, s01},
       policy(Mode::Factored, 64, 150),
       {fs({0, 1, 3})},
       nullptr},
      {"within the budget nothing is factored", {s012, s01, s123, s3}, policy(Mode::Factored, 64, 148), {}, nullptr},
      {"a support a correction is folded into stays dense",
       {s123, s012, s01},
       policy(Mode::Factored, 64, 90),
       {fs({1, 2, 3})},
       nullptr,
       true},
      {"pairs alone over the budget",
       {s012, s01, s12},
       policy(Mode::Factored, 64, 20),
       {},
       "table budget exceeded: bank would materialize 32 cells (budget 20)"},
      {"error mode",
       {s012, s01, s123, s3},
       policy(Mode::Error, 64, 100),
       {},
       "table budget exceeded: bank would materialize 144 cells (budget 100)"},
      {"sparse tables count at their cells",
       {s012, s123},
       policy(Mode::SparseFallback, 16, 100),
       {},
       "table budget exceeded: bank would materialize 128 cells (budget 100)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f = fixture_with_extents({4, 4, 4, 4});
    for (const auto& splits : c.trees) f.model.trees.emplace_back(1.0f, tree_of(splits, {1, 2, 3, 4, 5, 6, 7, 8}));
    if (c.corrected_012) {
      // An empty correction table over axes 0, 1, 2 is enough to keep that support dense.
      CorrectionTable t;
      t.axes = {0, 1, 2};
      f.model.correction = CorrectionBank{{t}};
    }
    OverflowPolicy p = c.policy;
    // A threshold of 1.0 rules out density refusals, so only the budgets decide each case.
    p.density_threshold = 1.0;
    if (c.text != nullptr) {
      expect_core_error([&] { accumulate_table_bank(f.model, f.grids, p); }, ErrorKind::TableBudgetExceeded, c.text,
                        c.label);
      continue;
    }
    const AccumulatedTables acc = accumulate_table_bank(f.model, f.grids, p);
    EXPECT_EQ(acc.factored_supports, std::set<FeatureSet>(c.factored.begin(), c.factored.end()));
    uint64_t cells = 0;
    for (const auto& [s, t] : acc.raw_tables) {
      EXPECT_FALSE(acc.factored_supports.contains(s));
      // Tables here are dense, so dense.size() is each table's full cell count.
      cells += t.values.dense.size();
    }
    EXPECT_LE(cells, p.max_bank_cells);
    // Every tree lands in its raw table or its factored support.
    for (const auto& [alpha, tree] : f.model.trees) {
      const FeatureSet s = tree_support(f.model.provenance, tree.splits);
      // The != makes this an exclusive or: each tree's support is either a raw table or factored,
      // never both or neither.
      EXPECT_TRUE(acc.raw_tables.contains(s) != acc.factored_supports.contains(s));
    }
  }
}

// The density test runs after every tree, which decides two outcomes the
// end-of-accumulation test alone would not: trees that cancel exactly are
// refused after the first (SparseDensityTest), and a table that fails its
// density is reported before a later table crosses the bank's budget.
TEST(Accumulate, DensityErrorBeforeBankError) {
  Fixture f = fixture_with_extents({4, 4, 16, 4});
  f.model.trees.emplace_back(1.0f, sixteenth_tree(3.0f));
  // This second table, {1,2,3}, has 4 x 16 x 4 = 256 cells as well, so with density ignored the
  // bank would need 512 > 400.
  f.model.trees.emplace_back(1.0f, tree_of({{3, 1, false}, {2, 1, false}, {1, 1, false}}, {1, 2, 3, 4, 5, 6, 7, 8}));
  // With the default threshold, the first table's 0.0625 density is refused before the second
  // table can push the bank past 400.
  expect_core_error([&] { accumulate_table_bank(f.model, f.grids, policy(OverflowPolicy::Mode::SparseFallback, 100,
                                                                          400)); },
                    ErrorKind::TableBudgetExceeded,
                    "table budget exceeded: sparse table FeatureSet([0, 1, 2]) density 0.062500 exceeds threshold "
                    "0.050000 would materialize 256 cells (budget 100)");
  OverflowPolicy loose = policy(OverflowPolicy::Mode::SparseFallback, 100, 400);
  loose.density_threshold = 1.0;
  expect_core_error([&] { accumulate_table_bank(f.model, f.grids, loose); }, ErrorKind::TableBudgetExceeded,
                    "table budget exceeded: bank would materialize 512 cells (budget 400)");
}

// A tree's terms are merged into a sparse table's pairs in one pass: the
// pairs are those of adding every cell's term in tree order with tensor_add,
// bit for bit, also where later trees add cells below earlier ones, cancel
// stored cells exactly or add NaN.
TEST(Accumulate, SparseMergeMatchesCellByCellAdds) {
  for (uint64_t seed = 1; seed <= 30; ++seed) {
    Model m = testing::random_model(seed, {.n_axes = 4, .max_borders = 6, .n_trees = 20});
    // A tree that cancels an earlier one exactly, and one that adds NaN.
    m.trees.push_back({-m.trees[0].first, m.trees[0].second});
    if (seed % 5 == 0) m.trees.back().second.leaves[0] = std::numeric_limits<float>::quiet_NaN();
    // From tree 2, every third tree keeps only leaf 0, so its tables stay mostly empty.
    for (size_t t = 2; t < m.trees.size(); t += 3) {  // mostly zero leaves: sparse tables stay sparse
      for (size_t k = 1; k < 8; ++k) m.trees[t].second.leaves[k] = 0.0f;
    }
    const auto grids = build_merged_grids(m);
    OverflowPolicy all_sparse = policy(OverflowPolicy::Mode::SparseFallback, 0);
    all_sparse.density_threshold = 1.0;
    const AccumulatedTables acc = accumulate_table_bank(m, grids, all_sparse);
    for (const auto& [s, table] : acc.raw_tables) {
      std::vector<uint64_t> extents(table.values.shape.begin(), table.values.shape.end());
      EffectTensor expected = new_sparse_tensor(extents);
      for (const auto& [alpha, tree] : m.trees) {
        if (!(tree_support(m.provenance, tree.splits) == s)) continue;
        // Odometer over every cell of the table in row-major order, adding each tree's term
        // through tensor_add as the reference.
        std::vector<uint32_t> cell(s.size(), 0);
        while (true) {
          const uint64_t leaf = tree_leaf_at_cells(m.provenance, tree.splits, grids, s.ids(), cell);
          tensor_add(expected, cell, static_cast<double>(tree.leaves[leaf]) * static_cast<double>(alpha));
          size_t i = cell.size();
          while (i > 0 && ++cell[i - 1] == table.values.shape[i - 1]) cell[--i] = 0;
          if (i == 0) break;
        }
      }
      ASSERT_EQ(table.values.pairs.size(), expected.pairs.size()) << "seed " << seed;
      for (size_t k = 0; k < expected.pairs.size(); ++k) {
        EXPECT_EQ(table.values.pairs[k].index, expected.pairs[k].index);
        // Bits are compared so that NaN values and signed zeros must also match.
        EXPECT_EQ(std::bit_cast<uint64_t>(table.values.pairs[k].value),
                  std::bit_cast<uint64_t>(expected.pairs[k].value));
      }
    }
  }
}

TEST(Accumulate, DensityThresholdCheckedOnlyForSparseFallback) {
  Fixture f = fixture_with_extents({3});
  f.model.trees.emplace_back(1.0f, tree_of({{0, 1, false}}, {1, 2}));
  // NaN, values outside [0, 1] and infinity are each refused under SparseFallback but ignored
  // under Error.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), 1.5, -0.1, std::numeric_limits<double>::infinity()}) {
    OverflowPolicy p = policy(OverflowPolicy::Mode::SparseFallback);
    p.density_threshold = bad;
    expect_core_error([&] { accumulate_table_bank(f.model, f.grids, p); }, ErrorKind::InvalidConfig,
                      "invalid config: SparseFallback density_threshold must be finite and in [0, 1]");
    p.mode = OverflowPolicy::Mode::Error;
    EXPECT_NO_THROW(accumulate_table_bank(f.model, f.grids, p));
  }
}

TEST(Accumulate, SupportCountsCountEveryRowInItsCells) {
  const Model m = testing::random_model(7, {.n_axes = 3, .max_borders = 4, .n_trees = 10, .permute_raw = true});
  const auto grids = build_merged_grids(m);
  const auto acc = accumulate_table_bank(m, grids, OverflowPolicy{});
  // Every other table keeps its row counts sparse, as a sparse table does.
  TableBank bank;
  for (const auto& [s, t] : acc.raw_tables) {
    RawTable rt;
    rt.feature_set = s;
    rt.axes = t.axes;
    std::vector<uint64_t> ext(t.values.shape.begin(), t.values.shape.end());
    // Even-indexed tables get dense support tensors and odd ones sparse, so fill_support_counts is
    // exercised on both.
    rt.support = bank.raw_tables.size() % 2 == 0 ? new_dense_tensor(ext) : new_sparse_tensor(ext);
    bank.raw_tables.push_back(std::move(rt));
  }
  TableBank empty_rows = bank;
  // With zero rows every count stays zero, and sparse tensors get no pairs.
  fill_support_counts(empty_rows, grids, testing::random_rows(m, 0, 1));
  for (const RawTable& t : empty_rows.raw_tables) {
    for (double v : t.support.dense) EXPECT_EQ(v, 0.0);
    EXPECT_TRUE(t.support.pairs.empty());
  }
  const BinnedMatrix x = testing::random_rows(m, 300, 3);
  fill_support_counts(bank, grids, x);
  for (const RawTable& t : bank.raw_tables) {
    ASSERT_GT(t.axes.size(), 0u);
    uint64_t n_cells = 1;
    for (uint32_t e : t.support.shape) n_cells *= e;
    std::vector<double> expected(n_cells, 0.0);
    for (uint32_t r = 0; r < x.n_rows; ++r) {
      uint64_t flat = 0;
      for (size_t i = 0; i < t.feature_set.size(); ++i) {
        const MergedGrid& g = grids[t.feature_set[i]];
        // Row-major flat index. With extents 3 and 4, cells (2, 1) give 2 x 4 + 1 = 9.
        flat = flat * g.extent() + model_bin_to_merged_cell(g, x.data[g.axis][r]);
      }
      expected[flat] += 1.0;
    }
    EXPECT_EQ(tensor_to_dense(t.support), expected);
    if (t.support.is_sparse()) {  // one pair per occupied cell
      // A sparse support stores exactly one pair per cell holding at least one row.
      EXPECT_EQ(t.support.pairs.size(), static_cast<size_t>(std::ranges::count_if(expected, [](double c) {
                                          return c > 0.0;
                                        })));
    }
  }
  BinnedMatrix narrow = x;
  narrow.data.pop_back();
  // After pop_back the new size equals the index of the removed column.
  const uint64_t dropped = narrow.data.size();
  bool refused = false;
  for (const RawTable& t : bank.raw_tables) {
    for (FeatureId r : t.feature_set) refused |= grids[r].axis == dropped;
  }
  // The error is expected only when some table's support reads the dropped axis.
  if (refused) {
    expect_core_error([&] { fill_support_counts(bank, grids, narrow); }, ErrorKind::ShapeMismatch,
                      "shape mismatch: serve matrix missing column " + std::to_string(dropped) + " for support");
  }
  BinnedMatrix bad_code = x;
  // Code 255 at row 5 on the first table's first axis is outside that grid's n_bins, so the call
  // is refused as invalid input.
  bad_code.data[grids[bank.raw_tables[0].feature_set[0]].axis][5] = 255;
  const MergedGrid& g0 = grids[bank.raw_tables[0].feature_set[0]];
  expect_core_error([&] { fill_support_counts(bank, grids, bad_code); }, ErrorKind::InvalidInput,
                    "invalid input: model bin 255 outside grid n_bins " + std::to_string(g0.n_bins) + " for axis " +
                        std::to_string(g0.axis));
}

}  // namespace
}  // namespace tq
