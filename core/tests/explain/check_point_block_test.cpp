#include "explain/check_point_block.h"

#include <tbb/task_arena.h>

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "explain/bank_score.h"
#include "explain/block_tables.h"
#include "explain/check_points.h"
#include "explain/ensemble_at_cells.h"
#include "explain/factored_table.h"
#include "explain/variance_check.h"
#include "explain_fixtures.h"
#include "model/scoring.h"
#include "model_fixtures.h"
#include "util/cpu_features.h"

namespace tq {
namespace {

uint64_t bits_of(double v) { return std::bit_cast<uint64_t>(v); }

// Blocks give the points of for_each_check_point in its order, and the
// ensemble and every table valued over a block give, bit for bit,
// score_row_terms
// and raw_table_value_at at each point: exhaustively below 2^20 points and
// over the hashed draws above, with and without corrections.
TEST(CheckPointBlock, BlocksValueEveryPointAsThePointFunctionsDo) {
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    const bool large = seed == 4;
    Model m = testing::random_model(
        seed, {.n_axes = large ? 9u : 4u, .max_borders = large ? 7u : 5u, .n_trees = large ? 40u : 15u});
    if (seed % 2 == 0) testing::add_random_corrections(m, seed, {{1}, {0, 2}});
    if (seed == 3) m.f0 = -0.0f;
    const testing::ExplainedBank e = testing::explain_steps(m, testing::random_rows(m, 30, seed), OverflowPolicy{});
    const std::vector<FeatureId> feats = checked_raw_features(m, e.bank.raw_tables);
    const std::vector<uint64_t> extents = check_extents(feats, e.grids);
    EXPECT_EQ(saturating_point_count(extents) > kCheckPointLimit, large);

    CheckPointBlock block(feats, extents, e.grids.size());
    ASSERT_TRUE(block.fits());
    EnsembleAtCells ensemble(m, e.grids);
    std::vector<double> f(CheckPointBlock::kCapacity), v(CheckPointBlock::kCapacity);
    std::vector<double> via_flat(CheckPointBlock::kCapacity);
    std::vector<uint32_t> flat(CheckPointBlock::kCapacity);
    uint64_t flat_read = 0;
    std::vector<uint64_t> got;
    PreparedPoint p;
    uint64_t visited = 0, mismatches = 0;
    bool more = block.next();
    size_t k = 0;
    if (more) ensemble.values(block, f.data());
    for_each_check_point(extents, [&](std::span<const uint64_t> point) {
      if (!more) {
        ++mismatches;
        return;
      }
      block.point(k, got);
      prepare_check_point(point, feats, e.grids, p);
      if (!std::equal(point.begin(), point.end(), got.begin(), got.end())) ++mismatches;
      if (bits_of(f[k]) != bits_of(score_row_terms(m, p.rep_bins))) ++mismatches;
      if (k == 0) {
        // One point per block is enough for the tables; all of them there,
        // and the values read through the flat indices at every point.
        for (const RawTable& t : e.bank.raw_tables) {
          tensor_block_values(t.values, t.axes, block, v.data());
          if (bits_of(v[0]) != bits_of(raw_table_value_at(t, p.x_cells))) ++mismatches;
          tensor_block_values(t.values, t.axes, block, via_flat.data(), flat.data());
          for (size_t j = 0; j < block.size(); ++j) mismatches += bits_of(v[j]) != bits_of(via_flat[j]);
          if (t.feature_set.size() >= 2 && !t.values.is_sparse()) ++flat_read;
        }
      }
      ++visited;
      if (++k == block.size()) {
        k = 0;
        more = block.next();
        if (more) ensemble.values(block, f.data());
      }
    });
    EXPECT_FALSE(more);
    EXPECT_GT(flat_read, 0u);
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(visited, std::min(saturating_point_count(extents), kCheckPointLimit));
  }
}

// The ensemble over a block compares each point's codes with every split's
// threshold: at the threshold's ends (the first and the last border) and both
// ways of sending the missing code, every point's value is score_row_terms'.
TEST(CheckPointBlock, EnsembleOverABlockAtTheThresholdEnds) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    Model m = testing::random_model(seed, {.n_axes = 4, .max_borders = 5, .n_trees = 24});
    size_t i = 0;
    for (auto& entry : m.trees) {
      for (Split& s : entry.second.splits) {
        const size_t nb = m.grids[s.axis].borders.size();
        s.bin_le = (i % 3 == 0) ? uint8_t{1} : (i % 3 == 1) ? static_cast<uint8_t>(nb) : s.bin_le;
        s.missing_left = (i / 3) % 2 == 0;
        ++i;
      }
    }
    if (seed % 2 == 0) testing::add_random_corrections(m, seed, {{1}, {0, 2}});
    const std::vector<MergedGrid> grids = build_merged_grids(m);
    const std::vector<FeatureId> feats = tree_raw_features(m);
    const std::vector<uint64_t> extents = check_extents(feats, grids);
    CheckPointBlock block(feats, extents, grids.size());
    ASSERT_TRUE(block.fits());
    EnsembleAtCells ensemble(m, grids);
    std::vector<double> f(CheckPointBlock::kCapacity);
    std::vector<uint64_t> point;
    PreparedPoint p;
    uint64_t visited = 0, mismatches = 0;
    while (block.next()) {
      ensemble.values(block, f.data());
      for (size_t k = 0; k < block.size(); ++k) {
        block.point(k, point);
        prepare_check_point(point, feats, grids, p);
        if (bits_of(f[k]) != bits_of(score_row_terms(m, p.rep_bins))) ++mismatches;
        if (bits_of(f[k]) != bits_of(ensemble.value(p))) ++mismatches;
        ++visited;
      }
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(visited, saturating_point_count(extents));
  }
}

// The sampled variance, drawn a block at a time, is the per-draw definition
// bit for bit: every draw's cells by variance_draw_cell, F by score_row_terms, the
// sums in draw order.
TEST(CheckPointBlock, SampledVarianceIsThePerDrawDefinition) {
  Model m = testing::random_model(7, {.n_axes = 9, .max_borders = 7, .n_trees = 60});
  testing::add_random_corrections(m, 7, {{3}});
  const testing::ExplainedBank e = testing::explain_steps(m, testing::random_rows(m, 25, 7), OverflowPolicy{});
  const std::vector<FeatureId> feats = checked_raw_features(m, e.bank.raw_tables);
  ASSERT_GT(saturating_point_count(check_extents(feats, e.grids)), kCheckPointLimit);
  const double centre = e.bank.effects_mean;

  std::vector<std::vector<double>> cdfs;
  for (FeatureId raw : feats) {
    double run = 0.0;
    std::vector<double> cdf;
    for (double w : e.weights.weights[raw]) cdf.push_back(run = run + (w > 0.0 ? w : 0.0));
    cdfs.push_back(cdf);
  }
  std::vector<uint8_t> rep(e.grids.size(), 0);
  double sum_g = 0.0, sum_g2 = 0.0;
  for (uint64_t d = 0; d < kCheckPointLimit; ++d) {
    for (size_t i = 0; i < feats.size(); ++i) {
      const MergedGrid& g = e.grids[feats[i]];
      rep[g.axis] = representative_model_bin(g.border_indices, variance_draw_cell(d, i, cdfs[i]));
    }
    const double x = score_row_terms(m, rep) - centre;
    sum_g += x;
    sum_g2 += x * x;
  }
  const double mean = sum_g * 0x1p-20;
  const double expected = sum_g2 * 0x1p-20 - mean * mean;
  for (int threads : {1, 3, 8}) {
    tbb::task_arena arena(threads);
    const double got = arena.execute([&] { return sampled_variance(m, e.weights, e.grids, feats, centre); });
    EXPECT_EQ(bits_of(got), bits_of(expected)) << threads << " threads";
  }
}

// Factored tables of many boxes valued over a block by comparing cells with
// each box's limits give, bit for bit, factored_table_value_at at every
// point: masks with the missing cell on either side, tables of whole and part
// groups of eight boxes, and a table whose mask is no threshold (valued box
// by box instead), with the wide and the plain kernels.
TEST(CheckPointBlock, FactoredTablesOfManyBoxesAsThePointFunction) {
  Model m = testing::random_model(21, {.n_axes = 3, .max_borders = 9, .n_trees = 80});
  OverflowPolicy p;
  p.mode = OverflowPolicy::Mode::Factored;
  p.max_table_cells = 100;
  testing::ExplainedBank e = testing::explain_steps(m, testing::random_rows(m, 30, 21), p);
  ASSERT_FALSE(e.bank.factored_tables.empty());
  FactoredTable& broken = e.bank.factored_tables.back();
  FactoredTable odd = broken;
  ASSERT_GT(odd.boxes.size(), 8u);
  std::vector<uint8_t>& mask = odd.boxes[3].low_masks[1];
  ASSERT_GE(mask.size(), 3u);
  mask[mask.size() - 1] = 1;  // low again after a high cell: no threshold
  mask[mask.size() - 2] = 0;
  e.bank.factored_tables.push_back(odd);
  const std::vector<FeatureId> feats = checked_raw_features(m, e.bank.raw_tables);
  const std::vector<uint64_t> extents = check_extents(feats, e.grids);
  CheckPointBlock block(feats, extents, e.grids.size());
  ASSERT_TRUE(block.fits());
  FactoredAtBlock::Scratch s = FactoredAtBlock::scratch();
  std::vector<double> v(CheckPointBlock::kCapacity);
  std::vector<uint64_t> point;
  PreparedPoint pp;
  uint64_t mismatches = 0, compared = 0, missing_low = 0, part_groups = 0;
  // The wide and the plain forms of the octant sums.
  for (bool wide : {true, false}) {
    allow_wide_vectors(wide);
    for (const FactoredTable& t : e.bank.factored_tables) {
      for (const FactoredBox& box : t.boxes) missing_low += box.low_masks[0][0];
      if (t.boxes.size() > 8 && t.boxes.size() % 8 != 0) ++part_groups;
      const FactoredAtBlock at(t);
      for (size_t b = 0; b < block.block_count(); ++b) {
        block.fill(b);
        at.values(block, v.data(), s);
        for (size_t k = 0; k < block.size(); ++k) {
          block.point(k, point);
          prepare_check_point(point, feats, e.grids, pp);
          if (bits_of(v[k]) != bits_of(factored_table_value_at(t, pp.x_cells))) ++mismatches;
          ++compared;
        }
      }
    }
  }
  allow_wide_vectors(true);
  EXPECT_GT(missing_low, 0u);
  EXPECT_GT(part_groups, 0u);
  EXPECT_GT(compared, 0u);
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace tq
