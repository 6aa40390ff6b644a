#include "split/split_find.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "error_capture.h"
#include "hist/histogram.h"
#include "split/grow_config.h"
#include "split/newton.h"
#include "util/core_error.h"

namespace tq {
namespace {

// A level histogram filled cell by cell: (leaf, axis position, code).
struct Hist {
  NodeHistogram h;
  Hist(size_t leaves, size_t axes, size_t bins) {
    h.n_leaves = leaves;
    h.n_axes = axes;
    h.max_bins = bins;
    const size_t n = leaves * axes * bins;
    h.g.assign(n, 0.0);
    h.h.assign(n, 0.0);
    h.wsum.assign(n, 0.0);
    h.count.assign(n, 0);
  }
  // Sets a cell; the weight sum equals the count.
  Hist& cell(size_t leaf, size_t p, size_t code, double g, double hess, uint32_t count = 1) {
    const size_t i = (leaf * h.n_axes + p) * h.max_bins + code;
    h.g[i] = g;
    h.h[i] = hess;
    h.count[i] = count;
    h.wsum[i] = count;
    return *this;
  }
};

GrowConfig base_config() {
  GrowConfig c;
  c.lambda = 1.0;
  c.l1_leaf = 0.0;
  c.max_delta_step = std::nullopt;
  c.min_split_gain = 0.0;
  c.random_strength = 0.0;
  return c;
}

std::optional<BestSplit> find(const Hist& hist, std::vector<uint32_t> axes, std::vector<uint64_t> nb,
                              const GrowConfig& cfg, uint64_t level = 0,
                              std::optional<std::vector<double>> penalty = std::nullopt,
                              const std::optional<MonotoneInputs>& mono = std::nullopt) {
  std::optional<std::span<const double>> pen;
  if (penalty) pen = std::span<const double>(*penalty);
  return split_find(hist.h, axes, nb, cfg, mono, level, pen);
}

// One parent leaf, one axis with a single border: left G=-8 H=4, right G=-2 H=6.
Hist worked_hist() { return std::move(Hist(1, 1, 3).cell(0, 0, 1, -8, 4).cell(0, 0, 2, -2, 6)); }

TEST(SplitFind, WorkedGains) {
  struct Case {
    double l1;
    std::optional<double> mds;
    double gain;
  };
  const Case cases[] = {
      {0.0, std::nullopt, 824.0 / 385.0},
      {1.0, std::nullopt, 993.0 / 770.0},
      {0.0, 1.0, 191.0 / 154.0},
  };
  for (const auto& c : cases) {
    GrowConfig cfg = base_config();
    cfg.l1_leaf = c.l1;
    cfg.max_delta_step = c.mds;
    const auto best = find(worked_hist(), {7}, {2}, cfg);
    ASSERT_TRUE(best);
    EXPECT_NEAR(best->gain, c.gain, 1e-12);
    EXPECT_EQ(best->axis, 7u);
    EXPECT_EQ(best->bin_le, 1);
    // No missing rows: both sides gain the same and false comes first.
    EXPECT_FALSE(best->missing_left);
  }
}

TEST(SplitFind, NewtonStepEdges) {
  const NewtonParams p(0.0, 0.0, std::nullopt);
  EXPECT_EQ(newton_step(0.0, 0.0, p).score, 0.0);  // H' = 0 learns nothing
  EXPECT_EQ(newton_step(0.0, 0.0, p).value, 0.0);
  EXPECT_EQ(newton_step(std::nan(""), 1.0, p).score, 0.0);
  EXPECT_TRUE(std::isnan(newton_step(std::nan(""), 1.0, p).value));
  // The clamp keeps NaN visible instead of turning it into a bound.
  EXPECT_TRUE(std::isnan(newton_step(std::nan(""), 1.0, NewtonParams(0.0, 0.0, 1.0)).value));
  EXPECT_EQ(newton_step(-1.0, 1.0, NewtonParams(0.0, 2.0, std::nullopt)).value, 0.0);  // |G| <= l1
}

TEST(SplitFind, ScanOrderDecidesTies) {
  const GrowConfig cfg = base_config();
  // Two axes with identical cells: the first position wins.
  {
    Hist h(1, 2, 3);
    for (size_t p = 0; p < 2; ++p) h.cell(0, p, 1, -8, 4).cell(0, p, 2, -2, 6);
    const auto best = find(h, {4, 2}, {2, 2}, cfg);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->axis, 4u);
  }
  // Missing rows that belong with the left side: missing_left true wins.
  {
    Hist h(1, 1, 3);
    h.cell(0, 0, 0, -4, 2).cell(0, 0, 1, -4, 2).cell(0, 0, 2, 4, 4);
    const auto best = find(h, {0}, {2}, cfg);
    ASSERT_TRUE(best);
    EXPECT_TRUE(best->missing_left);
    EXPECT_EQ(best->bin_le, 1);
  }
  // Borders 1 and 2 give the same partition (code 2 is empty): the smaller wins.
  {
    Hist h(1, 1, 4);
    h.cell(0, 0, 1, -8, 4).cell(0, 0, 3, 4, 4);
    const auto best = find(h, {0}, {3}, cfg);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->bin_le, 1);
  }
  // bin_le runs up to n_data_bins - 1.
  {
    Hist h(1, 1, 4);
    h.cell(0, 0, 1, 1, 4).cell(0, 0, 2, 1, 4).cell(0, 0, 3, -9, 4);
    const auto best = find(h, {0}, {3}, cfg);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->bin_le, 2);
  }
  // An axis with n_data_bins below 2 offers nothing.
  EXPECT_FALSE(find(worked_hist(), {0}, {1}, cfg));
}

TEST(SplitFind, ParentScoreIsSummedOverEveryParentLeaf) {
  // Two parent leaves; the split only helps in leaf 1, leaf 0 is pure.
  Hist h(2, 1, 3);
  h.cell(0, 0, 1, -2, 2).cell(0, 0, 2, -2, 2);
  h.cell(1, 0, 1, -8, 4).cell(1, 0, 2, -2, 6);
  const auto best = find(h, {0}, {2}, base_config(), 1);
  ASSERT_TRUE(best);
  // Leaf 0 gains (4/3 + 4/3 - 16/5) / 2, leaf 1 the worked 824/385.
  EXPECT_NEAR(best->gain, (4.0 / 3 + 4.0 / 3 - 16.0 / 5) * 0.5 + 824.0 / 385.0, 1e-12);
}

TEST(SplitFind, GainThresholdAndLeafMinima) {
  // The gain must exceed the threshold strictly.
  {
    GrowConfig cfg = base_config();
    const double g = find(worked_hist(), {0}, {2}, cfg)->gain;
    cfg.min_split_gain = g;
    EXPECT_FALSE(find(worked_hist(), {0}, {2}, cfg));
    cfg.min_split_gain = std::nextafter(g, 0.0);
    EXPECT_TRUE(find(worked_hist(), {0}, {2}, cfg));
    // A zero gain never passes a zero threshold.
    Hist flat(1, 1, 3);
    flat.cell(0, 0, 1, 0, 4).cell(0, 0, 2, 0, 6);
    EXPECT_FALSE(find(flat, {0}, {2}, base_config()));
  }
  struct Case {
    const char* what;
    CredibilityFloor floor;
    bool empty_second_leaf;
    bool found;
  };
  const Case cases[] = {
      {"min_data 1 met", {1, 0.0f, 0.0f, 0.0f}, false, true},
      {"min_data 3 fails on the 2-row side", {3, 0.0f, 0.0f, 0.0f}, false, false},
      {"min_data 1 fails on an empty parent leaf", {1, 0.0f, 0.0f, 0.0f}, true, false},
      {"no minima: empty parent leaves are fine", {}, true, true},
      {"min hessian compares raw H, not H + lambda", {0, 4.5f, 0.0f, 0.0f}, false, false},
      {"min hessian 4 met", {0, 4.0f, 0.0f, 0.0f}, false, true},
      {"min weight fails on the 2-row side", {0, 0.0f, 2.5f, 0.0f}, false, false},
      {"min weight met", {0, 0.0f, 2.0f, 0.0f}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Parent leaf 0: left 2 rows (G -8, H 4), right 3 rows (G -2, H 6);
    // parent leaf 1 holds the same or nothing.
    Hist h(2, 1, 3);
    h.cell(0, 0, 1, -8, 4, 2).cell(0, 0, 2, -2, 6, 3);
    if (!c.empty_second_leaf) h.cell(1, 0, 1, -8, 4, 2).cell(1, 0, 2, -2, 6, 3);
    GrowConfig cfg = base_config();
    cfg.credibility = c.floor;
    EXPECT_EQ(find(h, {0}, {2}, cfg, 1).has_value(), c.found);
  }
}

// Missing rows whose gradients and hessians sum to zero leave both missing
// sides with the same gain, but under a row minimum they still decide
// whether the left child is large enough.
TEST(SplitFind, ZeroSumMissingRowsStillCountForLeafMinima) {
  struct Case {
    const char* what;
    uint32_t min_data;
    bool found;
    bool missing_left;
  };
  const Case cases[] = {
      {"no minimum: equal gains, false first", 0, true, false},
      {"minimum 2: only the missing-left side has 2 left rows", 2, true, true},
      {"minimum 4: neither side qualifies", 4, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Code 0: two rows with zero sums; code 1: one row; code 2: three rows.
    Hist h(1, 1, 3);
    h.cell(0, 0, 0, 0, 0, 2).cell(0, 0, 1, -8, 4, 1).cell(0, 0, 2, -2, 6, 3);
    GrowConfig cfg = base_config();
    cfg.credibility.min_data_in_leaf = c.min_data;
    const auto best = find(h, {0}, {2}, cfg);
    ASSERT_EQ(best.has_value(), c.found);
    if (!best) continue;
    EXPECT_EQ(best->missing_left, c.missing_left);
    EXPECT_NEAR(best->gain, 824.0 / 385.0, 1e-12);
  }
}

// The missing-left candidate may be skipped only when it cannot differ from
// missing-right: every parent leaf's missing bin is empty in each sum the
// search reads. A missing bin that holds only a gradient, only a hessian, only
// rows or only weight must still offer it, and here it wins each time.
TEST(SplitFind, NonEmptyMissingBinAlwaysOffersMissingLeft) {
  struct Case {
    const char* what;
    double g, h;     // of the missing bin
    uint32_t count;  // rows of the missing bin
    double wsum;     // weight of the missing bin
    CredibilityFloor floor;
  };
  const Case cases[] = {
      // Left: G -4 (+ -4 missing); right: G 4, H 4. Missing left scores 64/3 + 16/5, right 16/3.
      {"gradient only", -4, 0, 0, 0.0, {}},
      // The hessian mass costs least beside the small gradient on the left.
      {"hessian only", 0, 4, 0, 0.0, {}},
      {"rows only, under a row minimum", 0, 0, 2, 0.0, {2, 0.0f, 0.0f, 0.0f}},
      {"weight only, under a weight minimum", 0, 0, 0, 2.0, {0, 0.0f, 2.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Hist hist(1, 1, 3);
    if (c.g != 0) {
      hist.cell(0, 0, 1, -4, 2, 1).cell(0, 0, 2, 4, 4, 3);
    } else if (c.h != 0) {
      hist.cell(0, 0, 1, -1, 1, 1).cell(0, 0, 2, 8, 1, 3);
    } else {
      hist.cell(0, 0, 1, -8, 4, 1).cell(0, 0, 2, -2, 6, 3);
    }
    hist.cell(0, 0, 0, c.g, c.h, c.count);
    hist.h.wsum[0] = c.wsum;
    GrowConfig cfg = base_config();
    cfg.credibility = c.floor;
    const auto best = find(hist, {0}, {2}, cfg);
    ASSERT_TRUE(best);
    EXPECT_TRUE(best->missing_left);
    EXPECT_EQ(best->bin_le, 1);
  }
}

TEST(SplitFind, PenaltyScalesTheRank) {
  // Axis 0 gains 2.14, axis 1 only 0.29; a penalty of 0.1 on axis 0
  // hands the split to axis 1, and the reported gain is the unpenalised one.
  Hist h(1, 2, 3);
  h.cell(0, 0, 1, -8, 4).cell(0, 0, 2, -2, 6);
  h.cell(0, 1, 1, -7, 5).cell(0, 1, 2, -3, 5);
  const auto plain = find(h, {0, 1}, {2, 2}, base_config());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->axis, 0u);
  const auto pen = find(h, {0, 1}, {2, 2}, base_config(), 0, std::vector<double>{0.1, 1.0});
  ASSERT_TRUE(pen);
  EXPECT_EQ(pen->axis, 1u);
  EXPECT_NEAR(pen->gain, (49.0 / 6 + 9.0 / 6 - 100.0 / 11) * 0.5, 1e-12);
}

TEST(SplitFind, NoiseGoldenValues) {
  // From an independent evaluation of the noise formula.
  struct Case {
    uint64_t seed, level;
    double rs;
    uint32_t round, axis;
    uint64_t bin_le;
    uint8_t m;
    double want;
  };
  const Case cases[] = {
      {0, 0, 1.0, 0, 0, 1, 0, 0.001183466228948049},
      {0, 0, 1.0, 0, 0, 1, 1, 0.41551574281786574},
      {42, 2, 0.5, 7, 13, 200, 1, 0.056774625439726126},
      {0xFFFFFFFFFFFFFFFFull, 1, 2.0, 4294967295u, 4294967295u, 255, 0, -2.9688880635874564e-05},
      {12345, 0, 1.0, 3, 5, 17, 0, -0.24176697714270567},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(random_strength_noise(c.seed, c.level, c.rs, c.round, c.axis, c.bin_le, c.m), c.want);
  }
}

TEST(SplitFind, NoiseCanReorderCloseCandidates) {
  // Two axes with equal gain: without noise the first wins; with noise the
  // winner is the one of larger noise, and the reported gain stays exact.
  Hist h(1, 2, 3);
  for (size_t p = 0; p < 2; ++p) h.cell(0, p, 1, -8, 4).cell(0, p, 2, -2, 6);
  GrowConfig cfg = base_config();
  cfg.random_strength = 1.0;
  for (uint32_t round = 0; round < 6; ++round) {
    cfg.round = round;
    const auto best = find(h, {0, 1}, {2, 2}, cfg);
    ASSERT_TRUE(best);
    double top = -1e300;
    uint32_t want_axis = 0;
    bool want_m = false;
    for (uint32_t a = 0; a < 2; ++a) {
      for (uint8_t m = 0; m < 2; ++m) {
        const double n = random_strength_noise(cfg.seed, 0, 1.0, round, a, 1, m);
        EXPECT_LE(std::fabs(n), 1.0 / std::sqrt(round + 1.0));
        if (n > top) top = n, want_axis = a, want_m = m;
      }
    }
    EXPECT_EQ(best->axis, want_axis);
    EXPECT_EQ(best->missing_left, want_m);
    EXPECT_NEAR(best->gain, 824.0 / 385.0, 1e-12);
  }
}

TEST(SplitFind, MonotoneCheck) {
  // Left (lower codes) G=-8 H=4 gets value 1.6, right 2/7: a decreasing step.
  GrowConfig cfg = base_config();
  const uint8_t inc[] = {0};
  const uint8_t dec[] = {1};
  const uint8_t none[] = {3};
  auto mono = [&](std::span<const uint8_t> cand, std::span<const uint8_t> levels, uint64_t level) {
    return MonotoneInputs{std::nullopt, levels, cand, level, 0.1, 0.0};
  };
  EXPECT_FALSE(find(worked_hist(), {0}, {2}, cfg, 0, std::nullopt, mono(inc, {}, 0)));
  EXPECT_TRUE(find(worked_hist(), {0}, {2}, cfg, 0, std::nullopt, mono(dec, {}, 0)));
  EXPECT_TRUE(find(worked_hist(), {0}, {2}, cfg, 0, std::nullopt, mono(none, {}, 0)));

  // Level 1 with an increasing level 0 already in the tree: every leaf with
  // level-0 bit set (lower codes) must not exceed its partner without it.
  const uint8_t lv_inc[] = {0};
  const uint8_t lv_none[] = {3};
  // Children values x 0.1: parent 0 left 0.08 right 0.04, parent 1 left 0.06 right 0.02.
  Hist good(2, 1, 3);
  good.cell(0, 0, 1, -4, 4).cell(0, 0, 2, -2, 4);
  good.cell(1, 0, 1, -3, 4).cell(1, 0, 2, -1, 4);
  EXPECT_TRUE(find(good, {0}, {2}, cfg, 1, std::nullopt, mono(none, lv_inc, 1)));
  // The new level itself increasing: left children exceed right ones.
  EXPECT_FALSE(find(good, {0}, {2}, cfg, 1, std::nullopt, mono(inc, lv_inc, 1)));
  // Parent 1's right child (0.18) overtakes parent 0's (0.04): level 0 breaks.
  Hist bad(2, 1, 3);
  bad.cell(0, 0, 1, -4, 4).cell(0, 0, 2, -2, 4);
  bad.cell(1, 0, 1, -1, 4).cell(1, 0, 2, -9, 4);
  EXPECT_TRUE(find(bad, {0}, {2}, cfg, 1));
  EXPECT_FALSE(find(bad, {0}, {2}, cfg, 1, std::nullopt, mono(none, lv_inc, 1)));
  EXPECT_TRUE(find(bad, {0}, {2}, cfg, 1, std::nullopt, mono(none, lv_none, 1)));
}

TEST(SplitFind, MonotoneOk) {
  const double up[] = {2.0, 1.0};
  const double flat[] = {1.0, 1.0};
  const double nan2[] = {std::nan(""), 1.0};
  const uint8_t inc[] = {0};
  const uint8_t dec[] = {1};
  EXPECT_TRUE(monotone_ok(up, 1, inc));
  EXPECT_FALSE(monotone_ok(up, 1, dec));
  EXPECT_TRUE(monotone_ok(flat, 1, dec));
  EXPECT_FALSE(monotone_ok(nan2, 1, inc));
  // Two levels: level 1 unconstrained, level 0 increasing on both halves.
  const double four[] = {2.0, 1.0, 0.0, 5.0};
  const uint8_t sig[] = {0, 3};
  EXPECT_FALSE(monotone_ok(four, 2, sig));
  EXPECT_EQ(error_text([&] { monotone_ok(up, 2, sig); }), "internal bug: monotone candidate shape mismatch");
}

TEST(SplitFind, BookkeepingGuards) {
  const GrowConfig cfg = base_config();
  EXPECT_EQ(error_text([&] { find(worked_hist(), {}, {2}, cfg); }), "internal bug: axis index");
  EXPECT_EQ(error_text([&] { find(worked_hist(), {0}, {}, cfg); }), "internal bug: n_data_bins index");
  EXPECT_EQ(error_text([&] { find(worked_hist(), {0}, {2}, cfg, 0, std::vector<double>{}); }),
            "internal bug: ranking penalty index");
}

}  // namespace
}  // namespace tq
