// DART masks and normalisation, the acceleration alpha helpers, and
// re-anchoring of the intercept per link.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "boost/dart.h"
#include "boost/reanchor.h"
#include "model_fixtures.h"
#include "util/rng.h"

namespace tq {
namespace {

using testing::expect_core_error;
using testing::grid_of;
using testing::tree_of;

TreeList trees_with_alphas(std::vector<float> alphas) {
  TreeList t;
  for (float a : alphas) t.emplace_back(a, tree_of({{0, 1, false}}, {1, 2, 0, 0, 0, 0, 0, 0}));
  return t;
}

// Every tree gets the same single split on axis 0 and the same two leaf values, so only the alphas
// differ between trees and the DART normalisation results depend on the alphas alone.
TEST(Dart, MaskFollowsHashedUniforms) {
  // With no rate the mask is empty. Otherwise the test requires entry i to be 1 exactly when the
  // f64 rate exceeds u, where u is built from the keys 77 and 5, tree index i and fixed constants.
  // u is the top 53 bits of the hash plus one, times 2^-53, so it lies in (0, 1] and is never 0.
  EXPECT_TRUE(dart_tree_mask(std::nullopt, 1, 2, 10).empty());
  const std::vector<uint8_t> mask = dart_tree_mask(0.4f, 77, 5, 64);
  ASSERT_EQ(mask.size(), 64u);
  size_t dropped = 0;
  for (uint64_t i = 0; i < 64; ++i) {
    const uint64_t h = mix64(77 ^ 0x3B69F3FBCA42480FULL ^ (5 * 0x9E3779B97F4A7C15ULL) ^ (i * 0x94D049BB133111EBULL));
    const double u = static_cast<double>((h >> 11) + 1) * 0x1p-53;
    EXPECT_EQ(mask[i], static_cast<double>(0.4f) > u ? 1 : 0) << i;
    dropped += mask[i];
  }
  // At rate 0.4 about 25.6 of 64 trees drop, so these bounds are loose and only catch a mask that
  // is almost all 0 or all 1.
  EXPECT_GT(dropped, 10u);
  EXPECT_LT(dropped, 40u);
}

TEST(Dart, NormalizationScalesDroppedTrees) {
  // Three trees are dropped. Each dropped alpha is scaled by 0.75 = 3/4 (1 to 0.75, 0.5 to 0.375,
  // 2 to 1.5), kept alphas stay, and the returned factor is 0.25 = 1/4.
  TreeList t = trees_with_alphas({1, 1, 0.5f, 1, 2});
  const std::vector<uint8_t> mask = {1, 0, 1, 0, 1};
  EXPECT_EQ(dart_normalize_alphas(t, mask, true), 0.25f);
  EXPECT_EQ(t[0].first, 0.75f);
  EXPECT_EQ(t[1].first, 1.0f);
  EXPECT_EQ(t[2].first, 0.375f);
  EXPECT_EQ(t[4].first, 1.5f);
  TreeList u = trees_with_alphas({1, 1});
  // With the flag false, or with no tree dropped, the factor is 1 and the alphas are left
  // unchanged.
  EXPECT_EQ(dart_normalize_alphas(u, std::vector<uint8_t>{1, 1}, false), 1.0f);
  EXPECT_EQ(u[0].first, 1.0f);
  EXPECT_EQ(dart_normalize_alphas(u, std::vector<uint8_t>{0, 0}, true), 1.0f);
  expect_core_error([&] { dart_normalize_alphas(u, std::vector<uint8_t>{0}, true); }, ErrorKind::ShapeMismatch,
                    "shape mismatch: DART normalization mask length does not match tree count");
}

TEST(Dart, DropoutRawRemovesDroppedTrees) {
  const Model m = testing::model_over({grid_of({0.5f, 1.5f})});
  const BinnedMatrix x = testing::matrix_for(m, {{1, 2, 0}});
  TreeList t;
  t.emplace_back(0.5f, tree_of({{0, 1, true}}, {10, 20, 0, 0, 0, 0, 0, 0}));  // rows 0 and 2 take leaf 1
  t.emplace_back(1.0f, tree_of({{0, 1, false}}, {1, 2, 0, 0, 0, 0, 0, 0}));
  const std::vector<float> raw = {100, 100, 100};
  // Tree 0 gives 0.5 * 20 = 10 on rows 0 and 2 and 0.5 * 10 = 5 on row 1, so dropping it gives
  // {90, 95, 90}. Tree 1 sends missing right: row 0 takes leaf 1 (2), and rows 1 and 2 take leaf 0
  // (1). Dropping both gives {88, 94, 89}.
  EXPECT_EQ(dart_dropout_raw(raw, x, t, std::vector<uint8_t>{1, 0}), (std::vector<float>{90, 95, 90}));
  EXPECT_EQ(dart_dropout_raw(raw, x, t, std::vector<uint8_t>{1, 1}), (std::vector<float>{88, 94, 89}));
  expect_core_error([&] { dart_dropout_raw(raw, x, t, std::vector<uint8_t>{1}); }, ErrorKind::ShapeMismatch,
                    "shape mismatch: DART drop mask length does not match tree count");
  const std::vector<float> huge = {3.4e38f, 0, 0};
  TreeList neg;
  neg.emplace_back(1.0f, tree_of({{0, 1, true}}, {0, -3.4e38f, 0, 0, 0, 0, 0, 0}));
  // Row 0 takes the leaf of -3.4e38, so removing it gives 3.4e38 + 3.4e38, which overflows f32.
  expect_core_error([&] { dart_dropout_raw(huge, x, neg, std::vector<uint8_t>{1}); }, ErrorKind::InvalidInput,
                    "invalid input: DART dropout raw is not finite/representable as f32");
}

TEST(Agbm, CombineAndStoreAlphas) {
  const float theta = 1.0f - 2.0f / 3.0f;  // round 1
  const std::vector<float> cur = {1.0f, 1.0f};
  const std::vector<float> prev = {1.0f};
  const std::vector<float> c = agbm_combine_alphas(cur, prev, theta);
  // Each combined alpha is cur * (1 + theta) - prev * theta, computed here with theta = 1/3.
  EXPECT_EQ(c[0], 1.0f * (1.0f + theta) - 1.0f * theta);
  EXPECT_EQ(c[1], 1.0f + theta) << "a tree without a previous alpha is extrapolated from 0";
  expect_core_error([&] { agbm_combine_alphas(prev, cur, theta); }, ErrorKind::InternalBug,
                    "internal bug: AGBM previous alpha vector longer than current");
  const std::vector<float> big = {3e38f};
  // 3e38 * (1 + 1) overflows f32.
  expect_core_error([&] { agbm_combine_alphas(big, {}, 1.0f); }, ErrorKind::InvalidInput,
                    "invalid input: AGBM combined alpha is not finite");

  TreeList t = trees_with_alphas({1, 1, 1});
  // The combined vector has 2 entries for 3 trees.
  expect_core_error([&] { check_agbm_alphas(t, c); }, ErrorKind::ShapeMismatch,
                    "shape mismatch: AGBM alpha vector length does not match tree count");
  const std::vector<float> with_nan = {2.0f, std::nanf(""), 3.0f};
  expect_core_error([&] { check_agbm_alphas(t, with_nan); }, ErrorKind::InvalidInput,
                    "invalid input: AGBM alpha must be finite");
  // Alphas are stored in tree order and storing stops at the first non-finite entry, so tree 0
  // already holds 2 while tree 1 keeps 1.
  EXPECT_EQ(t[0].first, 2.0f) << "trees before the failure keep their new alphas";
  EXPECT_EQ(t[1].first, 1.0f);
  t[1].first = std::numeric_limits<float>::infinity();
  expect_core_error([&] { collect_agbm_alphas(t); }, ErrorKind::InvalidInput,
                    "invalid input: AGBM tree alpha must be finite");
}

// sum_i w_i * sigmoid(raw_i + s) - target, solved by an independent Newton
// iteration on s.
double logit_root(const std::vector<float>& raw, const std::vector<float>& w, double target) {
  // Newton's method starts at s = 0 and always runs 200 steps with no convergence test. f is the
  // weighted probability sum minus the target and df is its derivative in s.
  double s = 0.0;
  for (int it = 0; it < 200; ++it) {
    double f = -target, df = 0.0;
    for (size_t i = 0; i < raw.size(); ++i) {
      const double p = 1.0 / (1.0 + std::exp(-(raw[i] + s)));
      f += w[i] * p;
      df += w[i] * p * (1.0 - p);
    }
    s -= f / df;
  }
  return s;
}

TEST(Reanchor, PerLink) {
  const std::vector<float> y = {1, 0, 3, 2}, w = {1, 2, 1, 0.5f}, raw = {0.5f, -1, 2, 0.25f};
  // Identity: weighted mean residual.
  double num = 0, den = 0;
  for (size_t i = 0; i < y.size(); ++i) num += w[i] * (y[i] - raw[i]), den += w[i];
  EXPECT_DOUBLE_EQ(reanchor_intercept(Link::Identity, y, w, raw), num / den);
  // Log: ln(observed / predicted); a raw above 30 counts as exp(30).
  const std::vector<float> raw_hi = {0.5f, -1, 40, 0.25f};
  double obs = 0, pred = 0;
  for (size_t i = 0; i < y.size(); ++i) obs += y[i] * w[i], pred += w[i] * std::exp(std::min<double>(raw_hi[i], 30));
  EXPECT_DOUBLE_EQ(reanchor_intercept(Link::Log, y, w, raw_hi), std::log(obs / pred));
  // Logit against an independent root finder.
  const std::vector<float> yb = {1, 0, 1, 0, 0}, wb = {1, 2, 0.5f, 1, 1}, rb = {0.3f, -0.2f, 1.5f, 0.1f, -2};
  const double s = reanchor_intercept(Link::Logit, yb, wb, rb);
  // The target 1.5 is the weighted count of positives, 1 + 0.5.
  EXPECT_NEAR(s, logit_root(rb, wb, 1.5), 1e-12);
  // A solution beyond the bracket ends at its edge.
  const std::vector<float> far = {-100, -100}, yf = {1, 0}, wf = {1, 1};
  // Both rows need sigmoid(s - 100) = 0.5, so the root is s = 100. It lies past the bracket, and
  // the result stops at 60.
  EXPECT_NEAR(reanchor_intercept(Link::Logit, yf, wf, far), 60.0, 1e-12);
}

TEST(Reanchor, Refusals) {
  const std::vector<float> zeros = {0, 0}, ones = {1, 1}, raw = {0, 0}, nan_y = {std::nanf(""), 1};
  struct Case {
    Link link;
    const std::vector<float>* y;
    const std::vector<float>* w;
    const char* text;
  };
  const Case cases[] = {
      // A zero total weight fails before the targets are read.
      {Link::Identity, &nan_y, &zeros, "reanchor requires positive finite total weight"},
      {Link::Identity, &nan_y, &ones, "reanchor observed total is not finite"},
      {Link::Log, &zeros, &ones, "log-link reanchor requires positive observed total"},
      {Link::Logit, &zeros, &ones, "logit-link reanchor requires observed positives strictly inside (0, total_weight)"},
      {Link::Logit, &ones, &ones, "logit-link reanchor requires observed positives strictly inside (0, total_weight)"},
  };
  for (const Case& c : cases) {
    expect_core_error([&] { reanchor_intercept(c.link, *c.y, *c.w, raw); }, ErrorKind::InvalidInput,
                      std::string("invalid input: ") + c.text, c.text);
  }
  // An empty weight vector is refused with the same text as a zero total weight.
  expect_core_error([&] { reanchor_intercept(Link::Identity, ones, {}, raw); }, ErrorKind::InvalidInput,
                    "invalid input: reanchor requires positive finite total weight");
}

}  // namespace
}  // namespace tq
