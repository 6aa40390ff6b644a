// Dense tables filled on the worker pool: whether the trees are added into
// every cell or on the classes of cells they cannot tell apart, every cell
// holds the bits of adding the trees one after the other, cell by cell.
#include "explain/table_fill.h"

#include <tbb/task_arena.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <string>

#include "explain/accumulate.h"
#include "explain/merged_grid.h"
#include "model_fixtures.h"

namespace tq {
namespace {

using testing::grid_of;
using testing::model_over;
using testing::tree_of;

// Borders 0.5, 1.5, ... of a grid with n borders.
BorderGrid grid_with(size_t n) {
  std::vector<float> b;
  for (size_t k = 0; k < n; ++k) b.push_back(0.5f + static_cast<float>(k));
  return grid_of(b);
}

// Leaves of distinct magnitudes, so that trees landing in different leaves
// leave different sums.
std::array<float, 8> leaves_of(std::mt19937_64& rng) {
  std::uniform_real_distribution<float> val(-2.0f, 2.0f);
  std::array<float, 8> leaves{};
  for (float& v : leaves) v = val(rng) * (rng() % 3 == 0 ? 1e-3f : 1.0f);
  return leaves;
}

// Trees on one raw feature at every border of `axis`: they give the merged
// grid all its borders, which the trees of larger supports do not use.
void add_border_trees(Model& m, std::mt19937_64& rng, uint32_t axis, uint32_t step = 1) {
  const auto n = static_cast<uint32_t>(m.grids[axis].borders.size());
  for (uint32_t t = 1; t <= n; t += step) {
    m.trees.emplace_back(0.5f, tree_of({{axis, static_cast<uint8_t>(t), (rng() & 1) != 0}}, leaves_of(rng)));
  }
}

// Every tree of `trees`, in the given order, adds its term into every cell of
// `values` (the table of support s), cell by cell in flat order.
void add_cell_by_cell(EffectTensor& values, const Model& m, const std::vector<MergedGrid>& grids, const FeatureSet& s,
                      const std::vector<size_t>& trees) {
  for (size_t t : trees) {
    const auto& [alpha, tree] = m.trees[t];
    std::vector<uint32_t> cell(s.size(), 0);
    while (true) {
      const uint64_t leaf = tree_leaf_at_cells(m.provenance, tree.splits, grids, s.ids(), cell);
      tensor_add(values, cell, static_cast<double>(tree.leaves[leaf]) * static_cast<double>(alpha));
      size_t i = cell.size();
      while (i > 0 && ++cell[i - 1] == values.shape[i - 1]) cell[--i] = 0;
      if (i == 0) break;
    }
  }
}

// The same, into a new all-zero table.
EffectTensor added_cell_by_cell(const Model& m, const std::vector<MergedGrid>& grids, const FeatureSet& s,
                                const std::vector<size_t>& trees) {
  std::vector<uint64_t> extents;
  for (FeatureId r : s) extents.push_back(grids[r].extent());
  EffectTensor values = new_dense_tensor(extents);
  add_cell_by_cell(values, m, grids, s, trees);
  return values;
}

std::vector<size_t> trees_of(const Model& m, const FeatureSet& s) {
  std::vector<size_t> out;
  for (size_t t = 0; t < m.trees.size(); ++t) {
    if (tree_support(m.provenance, m.trees[t].second.splits) == s) out.push_back(t);
  }
  return out;
}

void expect_same_bits(const std::vector<double>& got, const std::vector<double>& want, const std::string& label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  size_t wrong = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::bit_cast<uint64_t>(got[i]) != std::bit_cast<uint64_t>(want[i]) && wrong++ < 3) {
      ADD_FAILURE() << label << ": cell " << i << " holds " << got[i] << ", expected " << want[i];
    }
  }
  EXPECT_EQ(wrong, 0u) << label;
}

// Trees of supports {0, 1, 2} and {0, 2} split at two common borders per axis
// (missing side left), among trees on single features that give every axis
// twelve merged borders. One "lone" tree of each support alone tells two
// adjacent cells of one axis apart: by a border no other tree of its support
// uses, or by sending missing values right. It comes first, in the middle or
// last among its support's trees. A fill on classes that merged those two
// cells, or lost a tree, an axis or the missing cell, would leave cells that
// differ from the cell-by-cell sums.
TEST(TableFill, CellsOfOneClassTupleGetTheSumsOfEveryTree) {
  enum class Lone { Border, Missing };
  for (uint32_t lone_axis = 0; lone_axis < 3; ++lone_axis) {
    for (Lone lone : {Lone::Border, Lone::Missing}) {
      for (size_t lone_at : {size_t{0}, size_t{3}, size_t{7}}) {
        const std::string label = "axis " + std::to_string(lone_axis) + (lone == Lone::Border ? " border" : " missing") +
                                  " at " + std::to_string(lone_at);
        std::mt19937_64 rng(lone_axis * 100 + lone_at * 10 + (lone == Lone::Border));
        Model m = model_over({grid_with(12), grid_with(12), grid_with(12)});
        for (uint32_t a = 0; a < 3; ++a) add_border_trees(m, rng, a);
        const uint8_t common[3][2] = {{3, 9}, {5, 6}, {2, 11}};
        for (size_t k = 0; k < 8; ++k) {
          for (const std::vector<uint32_t>& axes : {std::vector<uint32_t>{2, 0, 1}, std::vector<uint32_t>{0, 2}}) {
            std::vector<Split> splits;
            for (uint32_t a : axes) {
              Split sp{a, common[a][rng() & 1], true};
              if (k == lone_at && a == lone_axis) {
                if (lone == Lone::Border) sp.bin_le = 7;
                if (lone == Lone::Missing) sp.missing_left = false;
              }
              splits.push_back(sp);
            }
            m.trees.emplace_back(0.75f, tree_of(splits, leaves_of(rng)));
          }
        }
        const auto grids = build_merged_grids(m);
        const AccumulatedTables acc = accumulate_table_bank(m, grids, OverflowPolicy{});
        ASSERT_EQ(acc.raw_tables.size(), 5u) << label;
        for (const auto& [s, table] : acc.raw_tables) {
          ASSERT_FALSE(table.values.is_sparse());
          const EffectTensor want = added_cell_by_cell(m, grids, s, trees_of(m, s));
          EXPECT_EQ(table.values.shape, want.shape) << label;
          expect_same_bits(table.values.dense, want.dense, label);
        }
      }
    }
  }
}

// Random models whose supports share axes: every table as added cell by cell.
TEST(TableFill, RandomModelsMatchCellByCellAdds) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    std::mt19937_64 rng(seed);
    Model m = model_over({grid_with(20), grid_with(15), grid_with(9), grid_with(25)});
    for (size_t t = 0; t < 60; ++t) {
      std::vector<uint32_t> axes{0, 1, 2, 3};
      std::shuffle(axes.begin(), axes.end(), rng);
      const size_t depth = 1 + rng() % 3;
      // Trees of order 3 use only the lowest few borders; the others any.
      const uint32_t reach = depth == 3 ? 3 : 25;
      std::vector<Split> splits;
      for (size_t d = 0; d < depth; ++d) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(reach, m.grids[axes[d]].borders.size()));
        splits.push_back({axes[d], static_cast<uint8_t>(1 + rng() % n), (rng() & 1) != 0});
      }
      m.trees.emplace_back(0.5f, tree_of(splits, leaves_of(rng)));
    }
    const auto grids = build_merged_grids(m);
    const AccumulatedTables acc = accumulate_table_bank(m, grids, OverflowPolicy{});
    for (const auto& [s, table] : acc.raw_tables) {
      const EffectTensor want = added_cell_by_cell(m, grids, s, trees_of(m, s));
      expect_same_bits(table.values.dense, want.dense, "seed " + std::to_string(seed));
    }
  }
}

// A table that already holds values when trees are handed over (a tree the
// fill cannot take came between them and the caller added it itself) keeps
// them: every later tree adds onto each cell's own value. The trees handed
// over while the table was still all zeros are added first, when that tree
// arrives.
TEST(TableFill, TreesHandedOverAfterTheCallerWroteAddOntoEveryCell) {
  std::mt19937_64 rng(7);
  Model m = model_over({grid_with(10), grid_with(10), grid_with(10)});
  for (uint32_t a = 0; a < 3; ++a) add_border_trees(m, rng, a);
  const size_t first = m.trees.size();
  for (size_t k = 0; k < 12; ++k) {
    m.trees.emplace_back(1.25f, tree_of({{0, static_cast<uint8_t>(4 + (k & 1)), true},
                                         {1, static_cast<uint8_t>(2 + (k % 3)), false}},
                                        leaves_of(rng)));
  }
  // Four levels: more than a leaf index of 0..7 holds, so never handed over.
  const size_t odd = m.trees.size();
  m.trees.emplace_back(1.0f, tree_of({{0, 1, false}, {1, 1, false}, {0, 2, false}, {1, 2, false}}, leaves_of(rng)));
  const auto grids = build_merged_grids(m);
  const FeatureSet s = FeatureSet::of({0, 1});
  const std::vector<uint64_t> extents{grids[0].extent(), grids[1].extent()};

  // What the caller adds for the tree the fill does not take: a different
  // value in every cell, so that no two cells of a class stay alike.
  auto callers_own = [](std::vector<double>& v) {
    for (size_t i = 0; i < v.size(); ++i) v[i] += 0.125 * static_cast<double>(i % 11) - 0.5;
  };
  const std::vector<size_t> before{first, first + 1, first + 2, first + 3};
  std::vector<size_t> after;
  for (size_t t = first + 4; t < odd; ++t) after.push_back(t);
  EffectTensor want = added_cell_by_cell(m, grids, s, before);
  callers_own(want.dense);
  add_cell_by_cell(want, m, grids, s, after);

  for (int threads : {1, 3, 8}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      AccumulatedTable table{new_dense_tensor(extents), {}};
      DenseTableFills fills(m, grids);
      bool created = true;
      for (size_t t : before) {
        EXPECT_TRUE(fills.defer(table, s, t, created));
        created = false;
      }
      EXPECT_FALSE(fills.defer(table, s, odd, false));
      callers_own(table.values.dense);
      for (size_t t : after) EXPECT_TRUE(fills.defer(table, s, t, false));
      fills.run();
      expect_same_bits(table.values.dense, want.dense, std::to_string(threads) + " threads");
    });
  }
}

// Tables of many tasks, both for the trees on the classes and for copying
// the classes into the table's cells, hold the same bits on 1, 3 and 8
// threads, and the bits of adding every tree into every cell (a table handed
// over as not all zeros, which the fill adds into cell by cell).
TEST(TableFill, ManyTasksSameBitsOnAnyThreadCount) {
  std::mt19937_64 rng(11);
  Model m = model_over({grid_with(70), grid_with(68), grid_with(72)});
  for (uint32_t a = 0; a < 3; ++a) add_border_trees(m, rng, a);
  for (size_t k = 0; k < 160; ++k) {
    std::vector<Split> splits;
    for (uint32_t a : {1u, 2u, 0u}) splits.push_back({a, static_cast<uint8_t>(1 + rng() % 40), (rng() & 1) != 0});
    m.trees.emplace_back(0.25f, tree_of(splits, leaves_of(rng)));
  }
  const auto grids = build_merged_grids(m);
  const FeatureSet s = FeatureSet::of({0, 1, 2});
  const std::vector<uint64_t> extents{grids[0].extent(), grids[1].extent(), grids[2].extent()};
  ASSERT_GT(extents[0] * extents[1] * extents[2], uint64_t{300000});

  AccumulatedTable plain{new_dense_tensor(extents), {}};
  {
    DenseTableFills fills(m, grids);
    for (size_t t : trees_of(m, s)) ASSERT_TRUE(fills.defer(plain, s, t, false));
    fills.run();
  }
  for (int threads : {1, 3, 8}) {
    tbb::task_arena arena(threads);
    const AccumulatedTables acc = arena.execute([&] { return accumulate_table_bank(m, grids, OverflowPolicy{}); });
    expect_same_bits(acc.raw_tables.at(s).values.dense, plain.values.dense, std::to_string(threads) + " threads");
  }
}

}  // namespace
}  // namespace tq
