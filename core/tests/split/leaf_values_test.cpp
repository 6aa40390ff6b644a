#include "split/leaf_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "error_capture.h"
#include "util/core_error.h"

namespace tq {
namespace {

TEST(LeafValues, NewtonTimesLearningRate) {
  // One row in leaf 0 with G = -10, H = 9; lambda 1, learning rate 0.1.
  struct Case {
    double l1;
    std::optional<double> mds;
    float want;
  };
  const Case cases[] = {
      {0.0, std::nullopt, 0.1f},
      {2.0, std::nullopt, 0.08f},
      {0.0, 0.5, 0.05f},
      {10.0, std::nullopt, 0.0f},  // |G| <= l1
  };
  const GradHess gh{{-10.0f, 30.0f}, {9.0f, 1.0f}};
  const std::vector<uint32_t> rows = {0, 1};
  const std::vector<uint8_t> leaf = {0, 3};
  for (const auto& c : cases) {
    const auto v = leaf_values(gh, rows, leaf, 2, 1.0, c.l1, 0.1, c.mds);
    EXPECT_FLOAT_EQ(v[0], c.want);
    // Leaves without rows learn nothing; leaves 4 to 7 are beyond depth 2.
    EXPECT_EQ(v[1], 0.0f);
    EXPECT_EQ(v[2], 0.0f);
    EXPECT_NE(v[3], 0.0f);
    for (int k = 4; k < 8; ++k) EXPECT_EQ(v[k], 0.0f);
  }
  // An empty leaf with lambda 0 (H' = 0) is 0, not NaN.
  EXPECT_EQ(leaf_values(gh, rows, leaf, 2, 0.0, 0.0, 0.1, std::nullopt)[1], 0.0f);
}

// Sums, the Newton step and the learning-rate product are f64, narrowed to
// f32 once. Each case is chosen so that doing any of them in f32 changes the
// result; the f32 route is computed alongside to show that it does.
TEST(LeafValues, ComputedInF64AndNarrowedOnce) {
  struct Case {
    const char* what;
    std::vector<float> g, h;
    double lambda, learning_rate;
  };
  const float big = 16777216.0f;  // 2^24: adding 1 in f32 changes nothing
  std::vector<float> ones_g(65, 0.0f), ones_h(65, 1.0f);
  ones_g[0] = -big;
  ones_h[0] = big;
  const Case cases[] = {
      {"gradient sum", {big, 1, 1, 1, 1, -big}, {1, 1, 1, 1, 1, 1}, 1.0, 1.0},
      {"hessian sum", ones_g, ones_h, 0.0, 1.0},
      {"division and product", {1}, {4}, 1.0, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> rows(c.g.size());
    for (uint32_t r = 0; r < rows.size(); ++r) rows[r] = r;
    const std::vector<uint8_t> leaf(c.g.size(), 0);
    double g = 0, h = 0;
    float g32 = 0, h32 = 0;
    for (size_t r = 0; r < c.g.size(); ++r) {
      g += c.g[r], h += c.h[r];
      g32 += c.g[r], h32 += c.h[r];
    }
    const float want = static_cast<float>(-g / (h + c.lambda) * c.learning_rate);
    const float f32_route = -g32 / (h32 + static_cast<float>(c.lambda)) * static_cast<float>(c.learning_rate);
    EXPECT_NE(f32_route, want);
    const GradHess gh{c.g, c.h};
    const auto v = leaf_values(gh, rows, leaf, 1, c.lambda, 0.0, c.learning_rate, std::nullopt);
    EXPECT_EQ(v[0], want);
    EXPECT_EQ(v[1], 0.0f);
  }
}

TEST(LeafValues, RefusesValuesBeyondF32) {
  const GradHess gh{{-3e38f}, {0.0f}};
  const std::vector<uint32_t> rows = {0};
  const std::vector<uint8_t> leaf = {0};
  EXPECT_EQ(error_text([&] { leaf_values(gh, rows, leaf, 1, 0.5, 0.0, 1.0, std::nullopt); }),
            "invalid input: Newton leaf value is not finite/representable as f32");
  // The same step shrunk by the learning rate is fine.
  EXPECT_FLOAT_EQ(leaf_values(gh, rows, leaf, 1, 0.5, 0.0, 0.1, std::nullopt)[0], 6e37f);
  EXPECT_EQ(error_text([&] { leaf_values(gh, rows, std::vector<uint8_t>{2}, 1, 1.0, 0.0, 1.0, std::nullopt); }),
            "internal bug: leaf id out of range in leaf_values");
}

TEST(LeafValues, MonotoneRepair) {
  const std::vector<Split> one = {{4, 1, false}};
  const std::vector<uint8_t> inc4 = {3, 3, 3, 3, 0};
  const std::vector<uint8_t> dec4 = {3, 3, 3, 3, 1};
  const std::vector<uint8_t> none4 = {3, 3, 3, 3, 3};
  const std::vector<uint8_t> short_list = {0, 0};
  struct Case {
    const char* what;
    std::optional<std::vector<uint8_t>> mono;
    std::array<float, 8> in, want;
  };
  const Case cases[] = {
      {"increasing: the lower-code side is larger, averaged", inc4, {1, 3}, {2, 2}},
      {"increasing: already ordered", inc4, {3, 1}, {3, 1}},
      {"decreasing: averaged", dec4, {3, 1}, {2, 2}},
      {"unconstrained entry", none4, {1, 3}, {1, 3}},
      {"list shorter than the axis", short_list, {1, 3}, {1, 3}},
      {"no directions", std::nullopt, {1, 3}, {1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto leaves = c.in;
    std::optional<std::span<const uint8_t>> m;
    if (c.mono) m = std::span<const uint8_t>(*c.mono);
    enforce_monotone_leaves(leaves, one, 1, m);
    EXPECT_EQ(leaves, c.want);
  }
  // Two constrained levels: repairs cascade over passes until both hold.
  const std::vector<Split> two = {{0, 1, false}, {1, 1, false}};
  const std::vector<uint8_t> both_inc = {0, 0};
  std::array<float, 8> leaves = {0, 0, 0, 8};
  enforce_monotone_leaves(leaves, two, 2, std::span<const uint8_t>(both_inc));
  EXPECT_EQ(leaves, (std::array<float, 8>{2, 2, 2, 2}));
  // Averaging two huge leaves must not overflow to infinity.
  const std::vector<Split> one0 = {{0, 1, false}};
  std::array<float, 8> big = {3e38f, 3.2e38f};
  enforce_monotone_leaves(big, one0, 1, std::span<const uint8_t>(both_inc));
  const float mean = static_cast<float>((static_cast<double>(3e38f) + static_cast<double>(3.2e38f)) * 0.5);
  EXPECT_EQ(big[0], mean);
  EXPECT_EQ(big[1], mean);
}

TEST(LeafValues, PathSmoothing) {
  // Depth 1: leaf 0 holds no rows, leaf 1 holds 10 rows with G = -20, H = 10.
  LeafAggregates agg;
  agg.g[1] = -20.0;
  agg.h[1] = 10.0;
  agg.count[1] = 10;
  const double lr = 0.5;
  const std::array<float, 8> before = {0.0f, 0.75f};
  {
    auto leaves = before;
    path_smooth_leaf_values(leaves, agg, 1, 0.0, 0.0, lr, std::nullopt, 0.0);
    EXPECT_EQ(leaves, before);
  }
  auto leaves = before;
  path_smooth_leaf_values(leaves, agg, 1, 0.0, 0.0, lr, std::nullopt, 10.0);
  // Root: w = 2, r = 10 * (2 * 0.5) / 20 = 0.5; the empty leaf takes r, the
  // other (10 * 0.75 + 10 * 0.5) / 20.
  EXPECT_EQ(leaves[0], 0.5f);
  EXPECT_EQ(leaves[1], 0.625f);
  for (int k = 2; k < 8; ++k) EXPECT_EQ(leaves[k], 0.0f);

  // Depth 2: every node pulls toward its own parent.
  LeafAggregates a2;
  const double g[4] = {-4, -8, 0, 2};
  const uint64_t n[4] = {4, 4, 0, 2};
  for (int k = 0; k < 4; ++k) a2.g[k] = g[k], a2.h[k] = static_cast<double>(n[k]), a2.count[k] = n[k];
  std::array<float, 8> l2 = {1.0f, 2.0f, 0.0f, -1.0f};
  path_smooth_leaf_values(l2, a2, 2, 0.0, 0.0, 1.0, std::nullopt, 2.0);
  // Root: G -10, H 10, n 10 -> (10 * 1) / 12. Level 1: node 0 = leaves {0, 2}
  // (G -4, H 4, n 4), node 1 = leaves {1, 3} (G -6, H 6, n 6).
  const double root = 10.0 / 12.0;
  const double n0 = (4.0 * 1.0 + 2.0 * root) / 6.0;
  const double n1 = (6.0 * 1.0 + 2.0 * root) / 8.0;
  EXPECT_EQ(l2[0], static_cast<float>((4.0 * 1.0 + 2.0 * n0) / 6.0));
  EXPECT_EQ(l2[1], static_cast<float>((4.0 * 2.0 + 2.0 * n1) / 6.0));
  EXPECT_EQ(l2[2], static_cast<float>((0.0 + 2.0 * n0) / 2.0));
  EXPECT_EQ(l2[3], static_cast<float>((2.0 * -1.0 + 2.0 * n1) / 4.0));
}

TEST(LeafValues, AggregatesFollowTheLeafMap) {
  const GradHess gh{{1.0f, 2.0f, 4.0f, 8.0f}, {1.0f, 1.0f, 1.0f, 1.0f}};
  const std::vector<uint8_t> leaf = {1, 0, 1, 7};
  const std::vector<uint32_t> rows = {0, 2, 1};
  const LeafAggregates a = leaf_aggregates(gh, rows, leaf, 1);
  EXPECT_EQ(a.g[0], 2.0);
  EXPECT_EQ(a.g[1], 5.0);
  EXPECT_EQ(a.count[1], 2u);
  EXPECT_EQ(a.h[1], 2.0);
  EXPECT_EQ(error_text([&] { leaf_aggregates(gh, std::vector<uint32_t>{3}, leaf, 1); }),
            "internal bug: leaf id out of range in leaf_aggregates");
  EXPECT_EQ(error_text([&] { leaf_aggregates(gh, std::vector<uint32_t>{4}, leaf, 3); }), "internal bug: ps leaf map");
}

}  // namespace
}  // namespace tq
