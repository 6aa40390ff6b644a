#include "split/grow.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "model/scoring.h"
#include "model_fixtures.h"
#include "split/grow_config.h"
#include "split/leaf_values.h"
#include "util/core_error.h"

namespace tq {
namespace {

using testing::expect_core_error;

BinnedMatrix matrix_of(std::vector<uint16_t> n_bins, std::vector<uint32_t> raw,
                       std::vector<std::vector<uint8_t>> cols) {
  BinnedMatrix m;
  for (size_t a = 0; a < n_bins.size(); ++a) {
    BorderGrid g;
    g.n_bins = n_bins[a];
    for (uint16_t b = 0; b + 2 < n_bins[a]; ++b) g.borders.push_back(static_cast<float>(b));
    m.grids.push_back(g);
    m.provenance.push_back({raw[a], AxisKind::numeric()});
  }
  m.n_rows = cols.empty() ? 0 : static_cast<uint32_t>(cols[0].size());
  m.data = std::move(cols);
  return m;
}

GrowConfig plain_config() {
  GrowConfig c;
  c.lambda = 1.0;
  c.learning_rate = 0.5;
  c.depth = 3;
  c.unweighted = true;
  return c;
}

// y is 10 when f0's code is at most 2 or missing, plus 4 when f1's code is 3;
// f2 is noise-free filler. Every combination of codes appears twice.
struct KnownAnswer {
  BinnedMatrix m;
  GradHess gh;
  std::vector<float> y;
  std::vector<uint32_t> rows;  // every row but multiples of 7
};

KnownAnswer known_answer() {
  KnownAnswer k;
  std::vector<uint8_t> c0, c1, c2;
  for (int rep = 0; rep < 2; ++rep) {
    for (uint8_t a = 0; a <= 4; ++a) {
      for (uint8_t b = 1; b <= 3; ++b) {
        for (uint8_t c = 1; c <= 5; ++c) {
          c0.push_back(a);
          c1.push_back(b);
          c2.push_back(c);
          k.y.push_back((a <= 2 ? 10.0f : 0.0f) + (b == 3 ? 4.0f : 0.0f));
        }
      }
    }
  }
  // Raw feature 0 also has a second axis, a copy of its first.
  std::vector<uint8_t> c3 = c0;
  k.m = matrix_of({5, 4, 6, 5}, {0, 1, 2, 0}, {c0, c1, c2, c3});
  for (uint32_t r = 0; r < k.m.n_rows; ++r) {
    const bool sampled = r % 7 != 0;
    if (sampled) k.rows.push_back(r);
    // Squared error at raw score 0; rows outside the sample carry gradients
    // that would show if they leaked into the sums.
    k.gh.g.push_back(sampled ? -k.y[r] : 1e6f);
    k.gh.h.push_back(sampled ? 1.0f : 1e6f);
  }
  return k;
}

TEST(Grow, KnownAnswer) {
  const KnownAnswer k = known_answer();
  const std::vector<uint32_t> axes = {0, 1, 2, 3};
  for (bool quantized : {false, true}) {
    SCOPED_TRACE(quantized);
    GrowConfig cfg = plain_config();
    cfg.quantized = quantized;
    const auto grown = grow(k.m, k.gh, k.rows, axes, cfg, {});
    ASSERT_TRUE(grown);
    const ObliviousTree& t = grown->tree;
    // f0 first (missing rows go with the low codes), then f1; the third level
    // cannot gain since every leaf is pure.
    ASSERT_EQ(t.depth, 2);
    EXPECT_EQ(t.splits[0].axis, 0u);
    EXPECT_EQ(t.splits[0].bin_le, 2);
    EXPECT_TRUE(t.splits[0].missing_left);
    EXPECT_EQ(t.splits[1].axis, 1u);
    EXPECT_EQ(t.splits[1].bin_le, 2);
    EXPECT_FALSE(t.splits[1].missing_left);

    // Leaves by hand: sum(y) / (n + lambda) * learning rate over the sample.
    double sum[8] = {};
    double n[8] = {};
    const TreeScorer sc = tree_scorer_columns(t, k.m.data);
    ASSERT_EQ(grown->leaf_of_row.size(), k.m.n_rows);
    for (uint32_t r = 0; r < k.m.n_rows; ++r) {
      const uint8_t c0 = k.m.data[0][r], c1 = k.m.data[1][r];
      const uint32_t leaf = (c0 <= 2 ? 1u : 0u) | (c1 <= 2 ? 2u : 0u);
      EXPECT_EQ(tree_leaf_index(t, sc, r), leaf);
      if (r % 7 == 0) {
        EXPECT_EQ(grown->leaf_of_row[r], 0) << r;
        continue;
      }
      EXPECT_EQ(grown->leaf_of_row[r], leaf) << r;
      sum[leaf] += k.y[r];
      n[leaf] += 1.0;
    }
    for (int leaf = 0; leaf < 4; ++leaf) {
      EXPECT_EQ(t.leaves[leaf], static_cast<float>(sum[leaf] / (n[leaf] + 1.0) * 0.5)) << leaf;
    }
    for (int leaf = 4; leaf < 8; ++leaf) EXPECT_EQ(t.leaves[leaf], 0.0f);
  }
}

TEST(Grow, DepthAndStoppingEdges) {
  const KnownAnswer k = known_answer();
  const std::vector<uint32_t> axes = {0, 1, 2, 3};
  GrowConfig cfg = plain_config();
  cfg.depth = 0;
  EXPECT_FALSE(grow(k.m, k.gh, k.rows, axes, cfg, {}));
  cfg.depth = 1;
  auto stump = grow(k.m, k.gh, k.rows, axes, cfg, {});
  ASSERT_TRUE(stump);
  EXPECT_EQ(stump->tree.depth, 1);
  for (int leaf = 2; leaf < 8; ++leaf) EXPECT_EQ(stump->tree.leaves[leaf], 0.0f);
  cfg.depth = 9;
  auto deep = grow(k.m, k.gh, k.rows, axes, cfg, {});
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->tree.depth, 2);

  // Only raw feature 1 is offered, as the second level's axis: the tree
  // stops after one level since nothing else is admissible.
  const std::vector<uint32_t> only1 = {1};
  cfg.depth = 3;
  auto one = grow(k.m, k.gh, k.rows, only1, cfg, {});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->tree.depth, 1);
  EXPECT_EQ(one->tree.splits[0].axis, 1u);

  // No admissible axis at the root: a two-bin axis and an unknown axis.
  BinnedMatrix two_bins = matrix_of({2}, {0}, {std::vector<uint8_t>(k.m.n_rows, 1)});
  EXPECT_FALSE(grow(two_bins, k.gh, k.rows, std::vector<uint32_t>{0, 5}, cfg, {}));
  // No acceptable candidate at the root: the gain threshold is out of reach.
  cfg.min_split_gain = 1e12;
  EXPECT_FALSE(grow(k.m, k.gh, k.rows, axes, cfg, {}));
  // No sample rows.
  cfg.min_split_gain = 0.0;
  EXPECT_FALSE(grow(k.m, k.gh, std::vector<uint32_t>{}, axes, cfg, {}));
}

TEST(Grow, MonotoneConstraintSteersTheSplit) {
  // y falls as f0's code rises; an increasing constraint on axis 0 (and its
  // copy, axis 3) rejects every split on f0.
  const KnownAnswer k = known_answer();
  const std::vector<uint32_t> axes = {0, 1, 2, 3};
  const std::vector<uint8_t> mono = {0, 3, 3, 0};
  GrowConfig cfg = plain_config();
  cfg.monotone = std::span<const uint8_t>(mono);
  const auto grown = grow(k.m, k.gh, k.rows, axes, cfg, {});
  ASSERT_TRUE(grown);
  for (const Split& s : grown->tree.splits) EXPECT_TRUE(s.axis == 1 || s.axis == 2) << s.axis;
  // Decreasing is what the data does: f0 is taken again.
  const std::vector<uint8_t> dec = {1, 3, 3, 1};
  cfg.monotone = std::span<const uint8_t>(dec);
  EXPECT_EQ(grow(k.m, k.gh, k.rows, axes, cfg, {})->tree.splits[0].axis, 0u);
}

TEST(Grow, Admissibility) {
  // Axes 0..4 of raw features 0, 1, 2, 3 and 1 again; axis 5 has two bins.
  const BinnedMatrix m = matrix_of({4, 4, 4, 4, 4, 2}, {0, 1, 2, 3, 1, 4}, std::vector<std::vector<uint8_t>>(6));
  const std::vector<std::vector<uint32_t>> groups = {{0, 1}, {1, 2}};
  GrowConfig with_groups = plain_config();
  with_groups.groups = std::span<const std::vector<uint32_t>>(groups);
  const GrowConfig free_cfg = plain_config();
  struct Case {
    const GrowConfig* cfg;
    std::vector<uint32_t> tree_raw;
    std::vector<uint32_t> want;
  };
  const std::vector<uint32_t> all = {0, 1, 2, 3, 4, 5, 6};
  const Case cases[] = {
      {&free_cfg, {}, {0, 1, 2, 3, 4}}, {&free_cfg, {1}, {0, 2, 3}},  // both axes of raw 1 are gone
      {&with_groups, {}, {0, 1, 2, 4}}, {&with_groups, {1}, {0, 2}},
      {&with_groups, {1, 0}, {}},       {&with_groups, {3}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admissible_axes(all, m, c.tree_raw, *c.cfg), c.want);
  }
  // Candidate order is kept.
  EXPECT_EQ(admissible_axes(std::vector<uint32_t>{3, 0}, m, {}, free_cfg), (std::vector<uint32_t>{3, 0}));
}

TEST(Grow, BudgetPriorPenalty) {
  const BinnedMatrix m = matrix_of({255, 255, 255}, {0, 1, 2}, std::vector<std::vector<uint8_t>>(3));
  const std::vector<uint32_t> none, one = {0}, two = {0, 1};
  EXPECT_EQ(budget_prior_penalty(2, none, m, 0.5, 2000000), 1.0);
  EXPECT_EQ(budget_prior_penalty(2, one, m, 0.5, 2000000), 1.0);
  EXPECT_EQ(budget_prior_penalty(2, two, m, 0.5, 2000000), std::pow(2000000.0 / (255.0 * 255.0 * 255.0), 0.5));
  EXPECT_EQ(budget_prior_penalty(2, two, m, 0.0, 2000000), 1.0);
  expect_core_error([&] { budget_prior_penalty(3, one, m, 0.5, 2000000); }, ErrorKind::InternalBug,
                    "internal bug: budget-prior axis grid");
}

// A random matrix whose gradients depend on a few axes, large enough that the
// histograms are summed in parallel chunks.
struct Big {
  BinnedMatrix m;
  GradHess gh;
  std::vector<float> w;
  std::vector<uint32_t> rows;
  std::vector<uint32_t> axes;
};

Big big_problem(uint32_t n_rows, uint32_t n_axes) {
  Big b;
  std::mt19937_64 rng(7);
  std::vector<uint16_t> nb;
  std::vector<uint32_t> raw;
  std::vector<std::vector<uint8_t>> cols(n_axes, std::vector<uint8_t>(n_rows));
  for (uint32_t a = 0; a < n_axes; ++a) {
    nb.push_back(static_cast<uint16_t>(3 + (a * 37) % 250));
    raw.push_back(a / 2);  // two axes per raw feature
    for (uint32_t r = 0; r < n_rows; ++r) cols[a][r] = static_cast<uint8_t>(rng() % nb[a]);
  }
  b.m = matrix_of(nb, raw, std::move(cols));
  std::normal_distribution<float> noise(0.0f, 1.0f);
  for (uint32_t r = 0; r < n_rows; ++r) {
    const float signal = (b.m.data[3][r] * 2 < nb[3] ? 1.0f : -1.0f) + 0.3f * b.m.data[8][r] / nb[8];
    b.gh.g.push_back(signal + noise(rng));
    b.gh.h.push_back(0.5f + static_cast<float>(rng() % 100) / 100.0f);
    b.w.push_back(0.25f + static_cast<float>(rng() % 8) / 4.0f);
    if (rng() % 10 != 0) b.rows.push_back(r);
  }
  for (uint32_t a = 0; a < n_axes; ++a) b.axes.push_back(a);
  return b;
}

bool same_tree(const GrownTree& a, const GrownTree& b) {
  if (a.tree.depth != b.tree.depth || a.tree.splits.size() != b.tree.splits.size()) return false;
  for (size_t i = 0; i < a.tree.splits.size(); ++i) {
    const Split &x = a.tree.splits[i], &y = b.tree.splits[i];
    if (x.axis != y.axis || x.bin_le != y.bin_le || x.missing_left != y.missing_left) return false;
  }
  return std::memcmp(a.tree.leaves.data(), b.tree.leaves.data(), sizeof(float) * 8) == 0 &&
         a.leaf_of_row == b.leaf_of_row;
}

TEST(Grow, SameTreeOnOneAndEightThreadsAndRefitReproducesIt) {
  const Big b = big_problem(120000, 24);
  const std::vector<uint8_t> mono = [] {
    std::vector<uint8_t> m(24, 3);
    m[8] = 0;
    return m;
  }();
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    GrowConfig cfg = plain_config();
    cfg.unweighted = false;
    cfg.quantized = variant == 1;
    cfg.seed = 11;
    cfg.round = 3;
    if (variant == 2) {
      cfg.random_strength = 0.5;
      cfg.credibility = {20, 1.0f, 5.0f, 3.0f};
      cfg.monotone = std::span<const uint8_t>(mono);
      cfg.max_delta_step = 2.0;  // a bound that clamps every step leaves no split any gain
      cfg.l1_leaf = 0.5;
      cfg.budget_prior = true;
      cfg.table_budget_beta = 1.0;
      cfg.table_budget_cells = 100000;
    }
    std::optional<GrownTree> one, eight;
    tbb::task_arena(1).execute([&] { one = grow(b.m, b.gh, b.rows, b.axes, cfg, b.w); });
    tbb::task_arena(8).execute([&] { eight = grow(b.m, b.gh, b.rows, b.axes, cfg, b.w); });
    ASSERT_TRUE(one && eight);
    EXPECT_EQ(one->tree.depth, 3);
    EXPECT_TRUE(same_tree(*one, *eight));

    // Three distinct raw features, and the leaf map is the tree's routing.
    const auto& s = one->tree.splits;
    EXPECT_NE(b.m.provenance[s[0].axis].raw, b.m.provenance[s[1].axis].raw);
    EXPECT_NE(b.m.provenance[s[0].axis].raw, b.m.provenance[s[2].axis].raw);
    EXPECT_NE(b.m.provenance[s[1].axis].raw, b.m.provenance[s[2].axis].raw);
    const TreeScorer sc = tree_scorer_columns(one->tree, b.m.data);
    size_t at = 0;
    for (uint32_t r = 0; r < b.m.n_rows; ++r) {
      const bool sampled = at < b.rows.size() && b.rows[at] == r;
      at += sampled;
      ASSERT_EQ(one->leaf_of_row[r], sampled ? tree_leaf_index(one->tree, sc, r) : 0u) << r;
    }

    ObliviousTree refit = one->tree;
    refit.leaves.fill(123.0f);
    refit_leaves(b.m, b.gh, b.rows, refit, cfg);
    EXPECT_EQ(std::memcmp(refit.leaves.data(), one->tree.leaves.data(), sizeof(float) * 8), 0);
  }
}

TEST(Grow, RefitOnOtherRows) {
  // Refit over every row routes the rows through the splits itself.
  const KnownAnswer k = known_answer();
  GrowConfig cfg = plain_config();
  auto grown = grow(k.m, k.gh, k.rows, std::vector<uint32_t>{0, 1, 2, 3}, cfg, {});
  ASSERT_TRUE(grown);
  GradHess all = k.gh;
  for (uint32_t r = 0; r < k.m.n_rows; ++r) all.g[r] = -k.y[r], all.h[r] = 1.0f;
  std::vector<uint32_t> every(k.m.n_rows);
  for (uint32_t r = 0; r < k.m.n_rows; ++r) every[r] = r;
  ObliviousTree t = grown->tree;
  refit_leaves(k.m, all, every, t, cfg);
  double sum[4] = {}, n[4] = {};
  for (uint32_t r = 0; r < k.m.n_rows; ++r) {
    const uint32_t leaf = (k.m.data[0][r] <= 2 ? 1u : 0u) | (k.m.data[1][r] <= 2 ? 2u : 0u);
    sum[leaf] += k.y[r];
    n[leaf] += 1.0;
  }
  for (int leaf = 0; leaf < 4; ++leaf) EXPECT_EQ(t.leaves[leaf], static_cast<float>(sum[leaf] / (n[leaf] + 1.0) * 0.5));
  // A split on an axis the matrix lacks is an internal failure.
  t.splits[1].axis = 9;
  expect_core_error([&] { refit_leaves(k.m, all, every, t, cfg); }, ErrorKind::InternalBug,
                    "internal bug: refit split col");
}

}  // namespace
}  // namespace tq
