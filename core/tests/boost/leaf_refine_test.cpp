// Leaf refinement: the Newton step, the closed-form squared-error road and
// the deviance road, line-search acceptance, and the failure texts.
#include "boost/leaf_refine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "loss/poisson_loss.h"
#include "loss/squared_error_loss.h"
#include "model_fixtures.h"
#include "split/grow_config.h"

namespace tq {
namespace {

using testing::expect_core_error;
using testing::grid_of;
using testing::tree_of;

// Eight rows over two axes; a depth-2 tree on them reaches leaves 0..3.
struct Fixture {
  Model m = testing::model_over({grid_of({0.5f, 1.5f}), grid_of({0.5f, 1.5f})});
  BinnedMatrix x = testing::matrix_for(m, {{1, 1, 2, 2, 1, 1, 2, 2}, {1, 2, 1, 2, 1, 2, 1, 2}});
  std::vector<uint32_t> rows = {0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<float> w = std::vector<float>(8, 1.0f);
  ObliviousTree tree = tree_of({{0, 1, false}, {1, 1, false}}, {0, 0, 0, 0, 9, 9, 9, 9});
  GrowConfig cfg;
  Fixture() {
    cfg.lambda = 0.0;
    cfg.l1_leaf = 0.0;
    cfg.learning_rate = 1.0;
  }
};

TEST(RefineLeafStep, Table) {
  struct Case {
    double g, h, lambda, l1;
    std::optional<double> mds;
    double lr;
    float step;
  };
  const Case cases[] = {
      {-4, 2, 0, 0, std::nullopt, 1, 2.0f}, {-4, 1, 1, 0, std::nullopt, 0.5, 1.0f},
      {-4, 2, 0, 5, std::nullopt, 1, 0.0f},                                        // l1 above |G|
      {-4, 2, 0, 1, std::nullopt, 1, 1.5f}, {-4, 0, 0, 0, std::nullopt, 1, 0.0f},  // H + lambda not positive
      {-4, 1, 0, 0, 0.1, 0.5, 0.05f},                                              // clamp before the learning rate
  };
  for (const Case& c : cases) EXPECT_EQ(refine_leaf_step(c.g, c.h, c.lambda, c.l1, c.mds, c.lr), c.step);
  expect_core_error([] { refine_leaf_step(std::nan(""), 1, 0, 0, std::nullopt, 1); }, ErrorKind::InvalidInput,
                    "invalid input: leaf refinement step is not finite/representable");
}

TEST(RefineLeaves, SquaredErrorReachesLeafMeansInOneStep) {
  Fixture f;
  const SquaredErrorLoss loss;
  const std::vector<float> y = {1, 2, 3, 4, 3, 6, 5, 8};
  const std::vector<float> base(8, 0.5f);
  refine_leaves(1, 4, loss, y, f.w, base, f.x, f.rows, std::nullopt, f.tree, f.cfg, std::nullopt);
  // Leaf of a row: bit 0 from axis 0 (code 1), bit 1 from axis 1 (code 1).
  // Leaf 3: rows 0, 4 -> mean 2; leaf 2: rows 2, 6 -> 4; leaf 1: rows 1, 5 -> 4; leaf 0: rows 3, 7 -> 6.
  const std::array<float, 8> expect = {5.5f, 3.5f, 3.5f, 1.5f, 9, 9, 9, 9};
  EXPECT_EQ(f.tree.leaves, expect) << "leaves beyond 2^depth are untouched";
}

TEST(RefineLeaves, PrecomputedLeafIdsMatchTheWalk) {
  Fixture f;
  const PoissonLoss loss;
  const std::vector<float> y = {1, 2, 3, 0, 3, 6, 5, 8};
  const std::vector<float> base(8, 0.0f);
  const std::vector<uint8_t> ids = {3, 1, 2, 0, 3, 1, 2, 0};
  ObliviousTree walked = f.tree;
  walked.leaves = {0.1f, 0.1f, 0.1f, 0.1f, 0, 0, 0, 0};
  ObliviousTree mapped = walked;
  refine_leaves(3, 4, loss, y, f.w, base, f.x, f.rows, std::nullopt, walked, f.cfg, std::nullopt);
  refine_leaves(3, 4, loss, y, f.w, base, f.x, f.rows, std::nullopt, mapped, f.cfg, ids);
  EXPECT_EQ(walked.leaves, mapped.leaves);
  // Three Newton steps on a Poisson leaf land close to ln(mean y).
  EXPECT_NEAR(walked.leaves[3], std::log(2.0), 1e-3);
  EXPECT_NEAR(walked.leaves[0], std::log(4.0), 1e-3);
}

TEST(RefineLeaves, GeneralRoadOneStepMatchesHandNewton) {
  Fixture f;
  const PoissonLoss loss;
  const std::vector<float> y = {1, 2, 3, 0, 3, 6, 5, 8};
  const std::vector<float> base = {0, 0.5f, 0, 0.25f, 0, 0, 1, 0};
  f.tree.leaves = {0.2f, 0.1f, 0.3f, 0.4f, 0, 0, 0, 0};
  const std::array<uint8_t, 8> leaf_of = {3, 1, 2, 0, 3, 1, 2, 0};
  std::array<double, 8> g{}, h{};
  for (int r = 0; r < 8; ++r) {
    const double mu = std::exp(static_cast<double>(base[r] + f.tree.leaves[leaf_of[r]]));
    g[leaf_of[r]] += mu - y[r];
    h[leaf_of[r]] += mu;
  }
  ObliviousTree t = f.tree;
  refine_leaves(1, 1, loss, y, f.w, base, f.x, f.rows, std::nullopt, t, f.cfg, std::nullopt);
  for (int l = 0; l < 4; ++l) EXPECT_NEAR(t.leaves[l], f.tree.leaves[l] - g[l] / h[l], 1e-5) << l;
}

TEST(RefineLeaves, EqualLossIsRejectedAndHalvingFollows) {
  // One leaf of two rows with y = 1 at base 0: the learning rate 2 doubles
  // the exact Newton step to 2, whose half squared error equals that of 0.
  Fixture f;
  f.tree = tree_of({{0, 1, false}}, {0, 0, 0, 0, 0, 0, 0, 0});
  f.cfg.learning_rate = 2.0;
  const SquaredErrorLoss loss;
  const std::vector<float> y = {0, 0, 1, 1, 0, 0, 1, 1};  // leaf 0 holds rows 2, 3, 6, 7 (y = 1)
  const std::vector<float> base = {0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<uint32_t> rows = {2, 3};
  ObliviousTree one = f.tree;
  refine_leaves(1, 1, loss, y, f.w, base, f.x, rows, std::nullopt, one, f.cfg, std::nullopt);
  EXPECT_EQ(one.leaves[0], 0.0f) << "the only trial ties the current loss";
  ObliviousTree two = f.tree;
  refine_leaves(1, 2, loss, y, f.w, base, f.x, rows, std::nullopt, two, f.cfg, std::nullopt);
  EXPECT_EQ(two.leaves[0], 1.0f) << "the halved step is accepted";
}

TEST(RefineLeaves, MonotoneRepairAppliesToCandidates) {
  Fixture f;
  f.tree = tree_of({{0, 1, false}}, {0, 0, 0, 0, 0, 0, 0, 0});
  const SquaredErrorLoss loss;
  // Leaf 1 (axis-0 code 1, the low side) wants 4, leaf 0 (high side) wants 1.
  const std::vector<float> y = {4, 4, 1, 1, 4, 4, 1, 1};
  const std::vector<float> base(8, 0.0f);
  const std::vector<uint8_t> increasing = {0, 3};
  refine_leaves(1, 4, loss, y, f.w, base, f.x, f.rows, increasing, f.tree, f.cfg, std::nullopt);
  EXPECT_EQ(f.tree.leaves[0], 2.5f);
  EXPECT_EQ(f.tree.leaves[1], 2.5f);
}

TEST(RefineLeaves, EarlyReturnsAndFailures) {
  Fixture f;
  const SquaredErrorLoss loss;
  const std::vector<float> y(8, 1.0f);
  const std::vector<float> short_base(3, 0.0f), long_base(9, 0.0f), base(8, 0.0f);
  const ObliviousTree before = f.tree;
  // Nothing is read with zero steps or no rows.
  refine_leaves(0, 4, loss, y, f.w, short_base, f.x, f.rows, std::nullopt, f.tree, f.cfg, std::nullopt);
  refine_leaves(2, 4, loss, y, f.w, short_base, f.x, {}, std::nullopt, f.tree, f.cfg, std::nullopt);
  EXPECT_EQ(f.tree.leaves, before.leaves);
  expect_core_error(
      [&] { refine_leaves(1, 4, loss, y, f.w, long_base, f.x, f.rows, std::nullopt, f.tree, f.cfg, std::nullopt); },
      ErrorKind::ShapeMismatch, "shape mismatch: leaf refinement base_raw len 9 != n_rows 8");
  // Gradients that already vanish: no candidate, no change.
  const std::vector<float> fit = {9, 9, 9, 9, 9, 9, 9, 9};
  ObliviousTree flat = tree_of(before.splits, {9, 9, 9, 9, 0, 0, 0, 0});
  refine_leaves(1, 4, loss, fit, f.w, base, f.x, f.rows, std::nullopt, flat, f.cfg, std::nullopt);
  EXPECT_EQ(flat.leaves[0], 9.0f);
  expect_core_error(
      [&] {
    const std::vector<uint8_t> bad_ids = {0, 0, 0, 4, 0, 0, 0, 0};
    refine_leaves(1, 4, loss, y, f.w, base, f.x, f.rows, std::nullopt, f.tree, f.cfg, bad_ids);
      },
      ErrorKind::InternalBug, "internal bug: leaf refinement precomputed membership escaped depth");
  // A candidate beyond the f32 range fails and keeps the accepted leaves:
  // leaf 0 (rows 3, 7) sits at 3e38 and is pulled up by 2 * 0.4e38.
  ObliviousTree far = tree_of(before.splits, {3.0e38f, 0, 0, 0, 0, 0, 0, 0});
  const std::vector<float> y_far = {0, 0, 0, 3.4e38f, 0, 0, 0, 3.4e38f};
  f.cfg.learning_rate = 2.0;
  expect_core_error(
      [&] { refine_leaves(1, 4, loss, y_far, f.w, base, f.x, f.rows, std::nullopt, far, f.cfg, std::nullopt); },
      ErrorKind::InvalidInput, "invalid input: leaf refinement value is not finite/representable");
  EXPECT_EQ(far.leaves[0], 3.0e38f);
}

}  // namespace
}  // namespace tq
