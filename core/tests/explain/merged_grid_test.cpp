/*
 * Checks how each axis's split thresholds are merged into one grid per raw feature, indexed by raw
 * id. Only borders that some tree splits on survive. Each model bin code maps to a merged cell,
 * and each cell has a lowest representative code. The file works through a hand-checked example,
 * then random property checks, permuted raw ids and refused layouts.
 */
#include "explain/merged_grid.h"

#include <gtest/gtest.h>

#include "explain_fixtures.h"
#include "model_fixtures.h"

namespace tq {
namespace {

using testing::expect_core_error;
using testing::grid_of;
using testing::model_over;
using testing::tree_of;

// Axis 0 has four borders, so six codes: missing code 0 plus five intervals. Axis 1 is never
// split. Each entry t adds one tree splitting axis 0 with codes up to t going left and missing
// going right.
Model one_axis_model(std::vector<uint8_t> bin_les) {
  Model m = model_over({grid_of({0.5f, 1.5f, 2.5f, 3.5f}), grid_of({0.5f})});
  for (uint8_t t : bin_les) m.trees.emplace_back(1.0f, tree_of({{0, t, false}}, {}));
  return m;
}

// Splits at bin_le 4, 2, 4 keep border indices bin_le - 1, deduplicated and sorted to {1, 3},
// which are borders 1.5 and 3.5. Codes 1-2, 3-4 and 5 fall in cells 1, 2 and 3 after missing cell
// 0, so the extent is 4.
TEST(MergedGrid, WorkedExampleMapsCodesAndRepresentatives) {
  const auto grids = build_merged_grids(one_axis_model({4, 2, 4}));
  ASSERT_EQ(grids.size(), 2u);
  EXPECT_EQ(grids[0].border_indices, (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(grids[0].borders, (std::vector<float>{1.5f, 3.5f}));
  EXPECT_EQ(grids[0].extent(), 4u);
  EXPECT_EQ(grids[0].axis, 0u);
  EXPECT_EQ(grids[0].n_bins, 6);
  const uint32_t cells[6] = {0, 1, 1, 2, 2, 3};
  const auto lut = merged_cell_lookup(grids[0]);
  for (uint8_t c = 0; c < 6; ++c) {
    EXPECT_EQ(model_bin_to_merged_cell(grids[0], c), cells[c]) << int(c);
    EXPECT_EQ(lut[c], cells[c]) << int(c);
  }
  // Code 6 is past n_bins and has no cell.
  EXPECT_EQ(lut[6], kNoCell);
  // A representative is its cell's lowest code. Cell k from 2 up starts at border_indices[k - 2] +
  // 2, giving 1 + 2 = 3 and 3 + 2 = 5.
  const uint8_t reps[4] = {0, 1, 3, 5};
  for (uint64_t k = 0; k < 4; ++k) EXPECT_EQ(representative_model_bin(grids[0].border_indices, k), reps[k]);
  // The unused feature: no borders, extent 2, every non-missing code in cell 1.
  EXPECT_TRUE(grids[1].borders.empty());
  EXPECT_EQ(grids[1].extent(), 2u);
  EXPECT_EQ(model_bin_to_merged_cell(grids[1], 2), 1u);
  EXPECT_EQ(representative_model_bin(grids[1].border_indices, 1), 1);
  // The bank's grids keep only the merged borders, so n_bins equals the extent.
  const auto bank = merged_border_grids(grids);
  EXPECT_EQ(bank[0].borders, (std::vector<float>{1.5f, 3.5f}));
  EXPECT_EQ(bank[0].n_bins, 4);
  EXPECT_EQ(bank[0].missing_bin, 0);
  EXPECT_EQ(bank[1].n_bins, 2);
}

TEST(MergedGrid, RepeatedSplitsContributeOneBorder) {
  const auto grids = build_merged_grids(one_axis_model(std::vector<uint8_t>(20, 3)));
  EXPECT_EQ(grids[0].border_indices, (std::vector<uint64_t>{2}));
}

// Every code of a cell falls on the representative's side of every split:
// the property that lets one code stand for the block.
TEST(MergedGrid, RepresentativeSharesEverySplitSide) {
  // Grids are looked up through the split axis's raw id because build_merged_grids indexes them by
  // raw feature.
  for (uint64_t seed = 1; seed <= 30; ++seed) {
    const Model m = testing::random_model(seed, {.n_axes = 3, .max_borders = 8, .n_trees = 6});
    const auto grids = build_merged_grids(m);
    for (const auto& [alpha, tree] : m.trees) {
      for (const Split& s : tree.splits) {
        const MergedGrid& g = grids[m.provenance[s.axis].raw];
        for (unsigned c = 0; c < g.n_bins; ++c) {
          const uint32_t cell = model_bin_to_merged_cell(g, static_cast<uint8_t>(c));
          const uint8_t rep = representative_model_bin(g.border_indices, cell);
          EXPECT_LE(rep, c);
          // A present code goes left when it is at most bin_le, and missing code 0 follows
          // missing_left.
          auto side = [&](unsigned code) { return code != 0 ? code <= s.bin_le : s.missing_left; };
          EXPECT_EQ(side(c), side(rep)) << "seed " << seed << " code " << c;
          EXPECT_EQ(model_bin_to_merged_cell(g, rep), cell);
        }
      }
    }
  }
}

// With raw ids swapped, grids[1] describes axis 2 (three borders, five codes). Its split at bin_le
// 3 keeps border index 2, value 3.0f. Raw 2 is the unsplit axis 1, so it has only the missing cell
// and one interval.
TEST(MergedGrid, PermutedRawIdsDescribeTheirAxis) {
  Model m = model_over({grid_of({1.0f}), grid_of({1.0f, 2.0f}), grid_of({1.0f, 2.0f, 3.0f})});
  m.provenance[1].raw = 2;
  m.provenance[2].raw = 1;
  m.trees.emplace_back(1.0f, tree_of({{2, 3, false}}, {}));
  const auto grids = build_merged_grids(m);
  EXPECT_EQ(grids[1].axis, 2u);
  EXPECT_EQ(grids[1].n_bins, 5);
  EXPECT_EQ(grids[1].border_indices, (std::vector<uint64_t>{2}));
  EXPECT_EQ(grids[2].axis, 1u);
  const auto axes = table_axes_for_support(grids, std::vector<uint32_t>{1, 2});
  ASSERT_EQ(axes.size(), 2u);
  EXPECT_EQ(axes[0].raw, 1u);
  EXPECT_EQ(axes[0].cells, 3u);
  EXPECT_EQ(axes[0].borders, (std::vector<float>{3.0f}));
  EXPECT_EQ(axes[1].cells, 2u);
}

TEST(MergedGrid, RefusedLayoutsAndBrokenSplits) {
  struct Case {
    const char* label;
    std::function<void(Model&)> edit;
    ErrorKind kind;
    const char* text;
  };
  // Each edit breaks one thing in a fresh model that splits axis 0 at bin_le 2. Layout problems
  // give InvalidConfig, splits off the grid give InternalBug, and an empty grid gives
  // InvalidInput.
  const Case cases[] = {
      {"missing axis", [](Model& m) { m.provenance[1].kind = AxisKind::missing(); }, ErrorKind::InvalidConfig,
       "invalid config: explain does not support a standalone Missing axis kind"},
      {"raw 0,1,1", [](Model& m) { m.provenance[2].raw = 1; }, ErrorKind::InvalidConfig,
       "invalid config: raw feature 1 maps to >1 axis (unsupported in v1 explain)"},
      {"raw 0,1,3", [](Model& m) { m.provenance[2].raw = 3; }, ErrorKind::InvalidConfig,
       "invalid config: raw feature id 3 out of range 0..3 (v1 explain)"},
      {"bin_le past borders", [](Model& m) { m.trees[0].second.splits[0].bin_le = 5; }, ErrorKind::InternalBug,
       "internal bug: split bin_le 5 escapes grid borders"},
      {"bin_le 0", [](Model& m) { m.trees[0].second.splits[0].bin_le = 0; }, ErrorKind::InternalBug,
       "internal bug: split bin_le 0 has no interior border"},
      {"axis past provenance", [](Model& m) { m.trees[0].second.splits[0].axis = 3; }, ErrorKind::InternalBug,
       "internal bug: split axis 3 absent from provenance"},
      {"n_bins 0", [](Model& m) { m.grids[1].n_bins = 0; }, ErrorKind::InvalidInput,
       "invalid input: model grid 1 has n_bins=0"},
  };
  for (const Case& c : cases) {
    Model m = model_over({grid_of({0.5f, 1.5f, 2.5f, 3.5f}), grid_of({1.0f}), grid_of({1.0f})});
    m.trees.emplace_back(1.0f, tree_of({{0, 2, false}}, {}));
    c.edit(m);
    expect_core_error([&] { build_merged_grids(m); }, c.kind, c.text, c.label);
  }
}

// Border indices {1, 3} leave codes 0..5 and cells 0..3, so code 6 and cell 4 are each one past
// the end.
TEST(MergedGrid, CodeAndCellLimits) {
  const auto grids = build_merged_grids(one_axis_model({2, 4}));
  expect_core_error([&] { model_bin_to_merged_cell(grids[0], 6); }, ErrorKind::InvalidInput,
                    "invalid input: model bin 6 outside grid n_bins 6 for axis 0");
  expect_core_error([&] { representative_model_bin(grids[0].border_indices, 4); }, ErrorKind::InternalBug,
                    "internal bug: merged cell escaped border index");
  // Cell 2 would be 254 + 2 = 256, which is beyond uint8_t, while 253 + 2 = 255 still fits.
  expect_core_error([&] { representative_model_bin(std::vector<uint64_t>{254}, 2); }, ErrorKind::InternalBug,
                    "internal bug: representative model bin exceeded u8");
  EXPECT_EQ(representative_model_bin(std::vector<uint64_t>{253}, 2), 255);
  // Only raw features 0 and 1 have grids.
  expect_core_error([&] { table_axis_for_raw(grids, 2); }, ErrorKind::InternalBug,
                    "internal bug: merged grid missing raw feature 2");
}

}  // namespace
}  // namespace tq
