/*
 * Tests the check helpers used to compare decomposition values. These are the per-tree tolerance
 * and its strict comparisons, and the enumeration of check points, which visits every tuple of
 * merged cells up to kCheckPointLimit and otherwise takes hashed draws. They also cover the
 * weighted cell draw, the preparation of points that are valued by EnsembleAtCells, and the
 * bookkeeping errors. The value tests build merged grids from random models and compare each
 * prepared point's ensemble value with score_row_terms bit for bit.
 */
#include "explain/check_points.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <set>

#include "explain/ensemble_at_cells.h"
#include "explain/variance_check.h"
#include "explain_fixtures.h"
#include "model/scoring.h"
#include "model_fixtures.h"

namespace tq {
namespace {

using testing::expect_core_error;

TEST(CheckTolerance, ScalesWithTreesAndComparesStrictly) {
  // Zero trees give the same tolerance as one tree, so the tree count acts as if it were at least
  // 1.
  EXPECT_EQ(check_tolerance(0), 4.76837158203125e-07);
  EXPECT_EQ(check_tolerance(1), 4.76837158203125e-07);
  // The tolerance grows linearly with the tree count: 1000 trees give 1000 times the one-tree
  // value.
  EXPECT_EQ(check_tolerance(1000), 1000 * 4.76837158203125e-07);
  const double tol = check_tolerance(1);
  EXPECT_FALSE(check_values_differ(1.0 + tol, 1.0, 2 * tol));
  // 0.25 plus 2^-21 is exact in double, so the difference is exactly tol. Passing here shows that
  // only a difference strictly above the limit counts.
  EXPECT_FALSE(check_values_differ(0.25 + 0x1p-21, 0.25, tol));  // exactly the tolerance apart
  // A difference of 2^-20, twice the tolerance, is reported.
  EXPECT_TRUE(check_values_differ(0.25 + 0x1p-20, 0.25, tol));
  // A difference that is not a number never passes: a NaN on either side,
  // infinities that cancel, or a limit that is not a number.
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(check_values_differ(std::nan(""), 0.0, tol));
  EXPECT_TRUE(check_values_differ(0.0, std::nan(""), tol));
  // inf minus inf is NaN, so equal infinities still count as differing.
  EXPECT_TRUE(check_values_differ(inf, inf, tol));
  EXPECT_TRUE(check_values_differ(1.0, 1.0, std::nan("")));
  EXPECT_FALSE(beyond_limit(-tol, tol));
  // beyond_limit compares magnitudes. The next double past -tol, away from zero, exceeds tol even
  // though it is negative.
  EXPECT_TRUE(beyond_limit(-std::nextafter(tol, 1.0), tol));
  // A NaN value is beyond even an infinite limit.
  EXPECT_TRUE(beyond_limit(std::nan(""), inf));
}

TEST(CheckPoints, ExhaustiveOrderAndEmptyPoint) {
  std::vector<std::vector<uint64_t>> seen;
  const std::vector<uint64_t> extents{3, 4};
  for_each_check_point(std::span<const uint64_t>(extents),
                       [&](std::span<const uint64_t> p) { seen.emplace_back(p.begin(), p.end()); });
  // Extents 3 and 4 give 3 x 4 = 12 points, each visited once.
  ASSERT_EQ(seen.size(), 12u);
  // Row-major order with the last feature fastest: visit k is (k / 4, k % 4), for example visit 7
  // is (1, 3).
  for (size_t k = 0; k < 12; ++k) EXPECT_EQ(seen[k], (std::vector<uint64_t>{k / 4, k % 4})) << k;

  size_t empty_visits = 0;
  // With no features the product of extents is 1, so the visitor runs once with an empty point.
  for_each_check_point(std::span<const uint64_t>(), [&](std::span<const uint64_t> p) {
    EXPECT_TRUE(p.empty());
    ++empty_visits;
  });
  EXPECT_EQ(empty_visits, 1u);
}

// The switch at 2^20: exactly 2^20 points are all visited in order; one more
// (or an overflowing product) gives 2^20 hashed draws, the same every time.
TEST(CheckPoints, SwitchToHashedDrawsAbove2To20) {
  struct Case {
    std::vector<uint64_t> extents;
    bool exhaustive;
  };
  // big is 2^40, so big x big x 3 overflows uint64 and must saturate rather than wrap into a small
  // count.
  const uint64_t big = uint64_t{1} << 40;
  // 1024 x 1024 is exactly 2^20 and is enumerated in full. 1024 x 1025 exceeds the limit by 1024
  // points and switches to hashed draws.
  for (const Case& c : {Case{{1024, 1024}, true}, Case{{1024, 1025}, false}, Case{{big, big, 3}, false}}) {
    // extents[1] is 1024, 1025 or 2^40, which tells the three cases apart in failure output.
    SCOPED_TRACE(c.extents[1]);
    uint64_t n = 0;
    bool in_order = true, in_range = true;
    std::vector<uint64_t> prev;
    for_each_check_point(std::span<const uint64_t>(c.extents), [&](std::span<const uint64_t> p) {
      for (size_t j = 0; j < p.size(); ++j) in_range = in_range && p[j] < c.extents[j];
      // Lexicographic vector comparison: in_order stays true only if every point is strictly
      // greater than the one before. The full enumeration meets this, and the hashed draws break
      // it at least once.
      if (!prev.empty() && !(std::vector<uint64_t>(p.begin(), p.end()) > prev)) in_order = false;
      prev.assign(p.begin(), p.end());
      ++n;
    });
    // In every case the visitor runs kCheckPointLimit times, whether in full or by draws.
    EXPECT_EQ(n, kCheckPointLimit);
    EXPECT_TRUE(in_range);
    EXPECT_EQ(in_order, c.exhaustive);
  }
  // The count caps at the uint64 maximum when the product of extents overflows.
  EXPECT_EQ(saturating_point_count(std::vector<uint64_t>{big, big, 3}), std::numeric_limits<uint64_t>::max());

  // The documented draws of three features of 300 cells.
  const std::vector<uint64_t> e300{300, 300, 300};
  // 300^3 = 27,000,000 points exceed 2^20, so these are hashed draws. They are pinned so that any
  // change to the draw sequence fails here.
  const std::vector<std::vector<uint64_t>> expected{{0, 40, 148}, {94, 15, 90}, {8, 38, 31}};
  std::vector<std::vector<uint64_t>> first;
  for_each_check_point(std::span<const uint64_t>(e300), [&](std::span<const uint64_t> p) {
    if (first.size() < 3) first.emplace_back(p.begin(), p.end());
  });
  EXPECT_EQ(first, expected);

  // The weighted draw of the sampled variance: draw 1, position 0 has u =
  // 0.43518293433124944; four cells of weight 0.25 give cell 1.
  EXPECT_EQ(variance_draw_cell(1, 0, {0.25, 0.5, 0.75, 1.0}), 1u);
  // The weights are cumulative. u = 0.435 lies above 0.43, so the first bound strictly above u is
  // the last one, cell 3.
  EXPECT_EQ(variance_draw_cell(1, 0, {0.0, 0.0, 0.43, 1.0}), 3u);
  // Raising the third bound to 0.44 puts it above u, so cell 2 is chosen.
  EXPECT_EQ(variance_draw_cell(1, 0, {0.0, 0.0, 0.44, 1.0}), 2u);
  // A cell is picked only when its cumulative bound is strictly above u. With u = 0, the zero
  // bounds of cells 0 and 1 never qualify.
  EXPECT_EQ(variance_draw_cell(0, 0, {0.0, 0.0, 1.0}), 2u);  // u = 0 skips cells of weight 0
}

TEST(CheckPoints, VisitErrorEndsTheEnumeration) {
  const std::vector<uint64_t> extents{5, 5};
  size_t n = 0;
  expect_core_error(
      [&] {
    for_each_check_point(std::span<const uint64_t>(extents), [&](std::span<const uint64_t>) {
      // The seventh visit throws, and the error propagates out of for_each_check_point.
      if (++n == 7) throw_internal("stop");
    });
      },
      ErrorKind::InternalBug, "internal bug: stop");
  // No visit follows the throwing one.
  EXPECT_EQ(n, 7u);
}

// Features, prepared points and the ensemble value, on models whose raw ids
// are a permutation of the axes: x_cells is indexed by raw id, rep_bins by
// axis, and the cell tables give score_row_terms' value (the ensemble less
// f0) bit for bit.
TEST(CheckPoints, PreparedPointsValueTheEnsembleLikeScoreRow) {
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    Model m = testing::random_model(seed, {.n_axes = 5, .max_borders = 5, .n_trees = 10, .permute_raw = true});
    // Even seeds also carry corrections on the axis supports {0, 3} and {2}. The ensemble value
    // must then match a scorer that includes them.
    if (seed % 2 == 0) testing::add_random_corrections(m, seed, {{0, 3}, {2}});
    const std::vector<MergedGrid> grids = build_merged_grids(m);
    std::set<FeatureId> used;
    for (const auto& [alpha, tree] : m.trees) {
      // Split axes map to raw ids through provenance. With permute_raw these differ from the axis
      // numbers.
      for (const Split& s : tree.splits) used.insert(m.provenance[s.axis].raw);
    }
    const std::vector<FeatureId> feats = tree_raw_features(m);
    // The std::set gives raw ids sorted and without repeats, which is what tree_raw_features must
    // return.
    EXPECT_EQ(feats, std::vector<FeatureId>(used.begin(), used.end()));
    RawTable extra;
    extra.feature_set = FeatureSet::of({4});
    std::set<FeatureId> all = used;
    all.insert(4);
    // checked_raw_features adds the raw ids of the extra tables, here raw 4, to the tree features
    // and keeps the result sorted.
    EXPECT_EQ(checked_raw_features(m, {extra}), std::vector<FeatureId>(all.begin(), all.end()));

    const std::vector<uint64_t> extents = check_extents(feats, grids);
    const EnsembleAtCells ensemble(m, grids);
    PreparedPoint p;
    size_t n = 0;
    for_each_check_point(std::span<const uint64_t>(extents), [&](std::span<const uint64_t> point) {
      prepare_check_point(point, feats, grids, p);
      std::vector<uint32_t> x(grids.size(), 0);
      // Features no tree splits on stay at cell 0 in the expected row.
      for (size_t i = 0; i < feats.size(); ++i) x[feats[i]] = static_cast<uint32_t>(point[i]);
      ASSERT_EQ(p.x_cells, x);
      ASSERT_EQ(p.rep_bins, testing::rep_row(grids, x));
      // Comparing bit patterns demands identical doubles, down to the sign of zero.
      ASSERT_EQ(std::bit_cast<uint64_t>(ensemble.value(p)), std::bit_cast<uint64_t>(score_row_terms(m, p.rep_bins)));
      ++n;
    });
    // The number of visits must equal the saturating point count, as it should for an exhaustive
    // run.
    EXPECT_EQ(n, saturating_point_count(extents));
  }
}

TEST(CheckPoints, BookkeepingErrors) {
  Model m = testing::random_model(3, {.n_axes = 3, .max_borders = 3, .n_trees = 4});
  const std::vector<MergedGrid> grids = build_merged_grids(m);
  PreparedPoint p;
  const std::vector<FeatureId> feats{0, 2};
  const std::vector<uint64_t> short_point{0};
  // A point with one coordinate for two features is refused before any cell is read.
  expect_core_error([&] { prepare_check_point(short_point, feats, grids, p); }, ErrorKind::InternalBug,
                    "internal bug: check tuple shorter than feats");
  const std::vector<FeatureId> beyond{7};
  // Raw feature 7 is past the three merged grids of this model.
  expect_core_error([&] { check_extents(beyond, grids); }, ErrorKind::InternalBug,
                    "internal bug: merged grid missing raw feature 7");
  // Axis 9 is past the three provenance entries, so tree_raw_features cannot map it to a raw id.
  m.trees[1].second.splits[0].axis = 9;
  expect_core_error([&] { tree_raw_features(m); }, ErrorKind::InternalBug,
                    "internal bug: split axis 9 absent from provenance");
}

}  // namespace
}  // namespace tq
