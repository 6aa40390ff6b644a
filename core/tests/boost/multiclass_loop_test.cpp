// The softmax multiclass loop: label and weight checks, intercepts, the
// softmax pass, gradients and deviance, early stopping in rounds with
// per-class truncation, and thread-count invariance.
#include "boost/multiclass_loop.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "boost/round_step.h"
#include "boost/sampling.h"
#include "fit_fixture.h"
#include "model_fixtures.h"

namespace tq {
namespace {

using testing::expect_core_error;
using testing::expect_same_model;
using testing::FitData;
using testing::fixture_hash;
using testing::make_fit_data;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Three classes read mostly from axis 0, with noise.
std::vector<float> three_classes(const FitData& d) {
  std::vector<float> y(d.x.n_rows);
  for (uint32_t r = 0; r < d.x.n_rows; ++r) {
    const uint32_t s = d.x.data[0][r] + static_cast<uint32_t>(fixture_hash(5, r) % 8);
    y[r] = s < 8 ? 0.0f : (s < 14 ? 1.0f : 2.0f);
  }
  return y;
}

const std::vector<std::string> kLabels3 = {"a", "b", "c"};

TEST(Multiclass, InputChecksInOrder) {
  const FitData d = make_fit_data(6, 2);
  BoostParams p;
  p.n_trees = 2;
  struct Case {
    const char* label;
    std::vector<float> y;
    size_t k;
    std::vector<std::string> labels;
    std::optional<std::vector<float>> w;
    ErrorKind kind;
    const char* text;
  };
  const std::vector<float> good = {0, 1, 2, 0, 1, 2};
  const Case cases[] = {
      {"short y", {0, 1}, 3, kLabels3, {}, ErrorKind::ShapeMismatch, "shape mismatch: y len 2 != n_rows 6"},
      {"one class, before any label",
       {0, 1, 7, 0, 0, 0},
       1,
       {"a"},
       {},
       ErrorKind::InvalidInput,
       "invalid input: multiclass requires >= 2 classes, got 1"},
      {"label count",
       good,
       3,
       {"a", "b"},
       {},
       ErrorKind::ShapeMismatch,
       "shape mismatch: class_labels len 2 != n_classes 3"},
      {"fraction",
       {0, 1, 2.5f, 0, 1, 2},
       3,
       kLabels3,
       {},
       ErrorKind::InvalidInput,
       "invalid input: multiclass label[2] must be a non-negative integer, got 2.5"},
      {"negative",
       {0, -1, 2, 0, 1, 2},
       3,
       kLabels3,
       {},
       ErrorKind::InvalidInput,
       "invalid input: multiclass label[1] must be a non-negative integer, got -1"},
      {"NaN",
       {0, 1, 2, kNaN, 1, 2},
       3,
       kLabels3,
       {},
       ErrorKind::InvalidInput,
       "invalid input: multiclass label[3] must be a non-negative integer, got NaN"},
      {"infinite",
       {0, 1, 2, 0, std::numeric_limits<float>::infinity(), 2},
       3,
       kLabels3,
       {},
       ErrorKind::InvalidInput,
       "invalid input: multiclass label[4] must be a non-negative integer, got inf"},
      {"class K",
       {0, 1, 2, 3, 1, 2},
       3,
       kLabels3,
       {},
       ErrorKind::InvalidInput,
       "invalid input: multiclass label[3] = 3 >= n_classes 3"},
      {"saturating index",
       {0, 1, 2, 0, 1, 5e9f},
       3,
       kLabels3,
       {},
       ErrorKind::InvalidInput,
       "invalid input: multiclass label[5] = 4294967295 >= n_classes 3"},
      {"weight length", good, 3, kLabels3, std::vector<float>(5, 1.0f), ErrorKind::ShapeMismatch,
       "shape mismatch: weight len 5 != n_rows 6"},
      {"negative weight", good, 3, kLabels3, std::vector<float>{1, 1, -0.5f, 1, kNaN, 1}, ErrorKind::InvalidInput,
       "invalid input: weight[2] must be finite and >= 0, got -0.5"},
      {"NaN weight", good, 3, kLabels3, std::vector<float>{1, -0.0f, 1, 1, kNaN, 1}, ErrorKind::InvalidInput,
       "invalid input: weight[4] must be finite and >= 0, got NaN"},
      {"infinite weight", good, 3, kLabels3, std::vector<float>{1, 1, 1, std::numeric_limits<float>::infinity(), 1, 1},
       ErrorKind::InvalidInput, "invalid input: weight[3] must be finite and >= 0, got inf"},
      {"all-zero weights", good, 3, kLabels3, std::vector<float>(6, 0.0f), ErrorKind::InvalidInput,
       "invalid input: multiclass init: non-positive total weight"},
  };
  for (const Case& c : cases) {
    FitSpec s;
    if (c.w) s.weight = *c.w;
    expect_core_error([&] { fit_multiclass_unchecked(p, d.x, c.y, c.k, c.labels, s); }, c.kind, c.text, c.label);
  }
}

TEST(Multiclass, InterceptsAreLogClassFrequencies) {
  // No admissible split anywhere: the models are their intercepts. A label
  // -0 counts as class 0; class 3 has no rows.
  FitData d = make_fit_data(8, 2);
  for (BorderGrid& g : d.x.grids) g = BorderGrid{};
  for (auto& col : d.x.data) std::fill(col.begin(), col.end(), uint8_t{0});
  const std::vector<float> y = {0, -0.0f, 1, 2, 2, 2, 0, 1};
  const std::vector<float> w = {1, 1, 2, 0.5f, 0.5f, 1, 1, 1};
  const std::vector<std::string> labels = {"w", "x", "y", "z"};
  BoostParams p;
  p.n_trees = 5;
  struct Case {
    const char* label;
    std::optional<std::vector<float>> w;
    std::vector<double> shares;
  };
  const Case cases[] = {
      {"unweighted", std::nullopt, {3.0 / 8, 2.0 / 8, 3.0 / 8, 1e-12}},
      {"weighted", w, {3.0 / 8, 3.0 / 8, 2.0 / 8, 1e-12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FitSpec s;
    if (c.w) s.weight = *c.w;
    const MultiClassModel m = fit_multiclass_unchecked(p, d.x, y, 4, labels, s);
    ASSERT_EQ(m.classes.size(), 4u);
    EXPECT_EQ(m.class_labels, labels);
    for (size_t k = 0; k < 4; ++k) {
      const Model& cm = m.classes[k];
      EXPECT_EQ(cm.f0, static_cast<float>(std::log(c.shares[k]))) << "class " << k;
      EXPECT_TRUE(cm.trees.empty());
      EXPECT_EQ(cm.link, Link::Identity);
      EXPECT_EQ(cm.schema.objective.loss, LossKind::Softmax);
      EXPECT_FALSE(cm.schema.class_labels.has_value());
      EXPECT_EQ(cm.schema.feature_names, (std::vector<std::string>{"f0", "f1"}));
    }
  }
  EXPECT_NEAR(std::log(1e-12), -27.631, 1e-3);
  expect_core_error([] { init_multiclass_f0({}, {}, 2); }, ErrorKind::InvalidInput,
                    "invalid input: multiclass init: non-positive total weight");
}

TEST(Multiclass, SoftmaxGradientsAndDevianceByHand) {
  // Rows: all equal; a NaN score (uniform probabilities); a spread past the
  // exponent clamp (both losers sit at exp(-30), not at exp(-200)).
  const std::vector<std::vector<float>> raw = {{0, kNaN, 100}, {0, 1, 0}, {0, 2, -100}};
  const std::vector<uint32_t> labels = {0, 2, 0};
  const std::vector<float> w = {1, 2, 1};
  std::vector<float> probs(1, 7.0f);
  softmax_rows(raw, 3, 3, probs);
  const float third = 1.0f / 3.0f;
  const float tail = std::exp(-30.0f);
  const float s = 1.0f + tail + tail;
  const std::vector<float> want = {third, third, third, third, third, third, 1.0f / s, tail / s, tail / s};
  EXPECT_EQ(probs, want);

  GradHess gh;
  multiclass_grad_hess(probs, labels, w, 0, 3, gh);
  EXPECT_EQ(gh.g, (std::vector<float>{third - 1.0f, third * 2.0f, 1.0f / s - 1.0f}));
  EXPECT_EQ(gh.h[0], (1.0f - third) * (1.0f * third));
  EXPECT_EQ(gh.h[1], (1.0f - third) * (2.0f * third));
  multiclass_grad_hess(probs, labels, w, 2, 3, gh);
  EXPECT_EQ(gh.g[1], (third - 1.0f) * 2.0f);
  EXPECT_EQ(gh.h[2], (1.0f - tail / s) * (1.0f * (tail / s)));
  // A certain row's hessian takes the floor.
  softmax_rows(std::vector<std::vector<float>>{{100}, {-100}}, 2, 1, probs);
  ASSERT_EQ(probs[0], 1.0f);
  multiclass_grad_hess(probs, std::vector<uint32_t>{0}, std::vector<float>{1}, 0, 2, gh);
  EXPECT_EQ(gh.h, std::vector<float>{1e-16f});
  // So does a NaN product: a NaN probability, or an infinite weight times a
  // probability of 0.
  const std::vector<float> nan_or_zero = {kNaN, kNaN, 0.0f, 1.0f};
  multiclass_grad_hess(nan_or_zero, std::vector<uint32_t>{0, 1},
                       std::vector<float>{1, std::numeric_limits<float>::infinity()}, 0, 2, gh);
  EXPECT_EQ(gh.h, (std::vector<float>{1e-16f, 1e-16f}));

  // Deviance: the NaN row's exponential sum is NaN and takes the 1e-30
  // floor, so its label's term is -ln(1 / 1e-30).
  const double row0 = std::log(3.0);
  const double row1 = -std::log(1.0 / 1e-30) * 2.0;
  const double sum2 = 1.0 + 2.0 * static_cast<double>(tail);
  const double row2 = -std::log(1.0 / sum2);
  const std::vector<size_t> all = {0, 1, 2};
  EXPECT_NEAR(multiclass_deviance(raw, labels, w, all), (row0 + row1 + row2) / 4.0, 1e-12);
  const std::vector<size_t> some = {2, 0};
  EXPECT_NEAR(multiclass_deviance(raw, labels, w, some), (row0 + row2) / 2.0, 1e-12);
  expect_core_error([&] { multiclass_deviance(raw, labels, w, {}); }, ErrorKind::InvalidInput,
                    "invalid input: multiclass deviance: non-positive total weight over eval rows");
  const std::vector<float> zero_w = {0, 0, 0};
  expect_core_error([&] { multiclass_deviance(raw, labels, zero_w, all); }, ErrorKind::InvalidInput,
                    "invalid input: multiclass deviance: non-positive total weight over eval rows");
}

TEST(Multiclass, TwoClassesMirrorEachOtherEveryRound) {
  // With K = 2, p1 = 1 - p0: class 1's gradients are class 0's negated and
  // its hessians the same, as long as both classes of a round read the
  // probabilities of the round's start. Its trees then mirror class 0's.
  const FitData d = make_fit_data(3000, 4, 7);
  BoostParams p;
  p.n_trees = 6;
  p.learning_rate = 0.5f;
  FitSpec s;
  s.weight = d.w;
  const MultiClassModel m = fit_multiclass_unchecked(p, d.x, d.y01, 2, std::vector<std::string>{"no", "yes"}, s);
  const Model& a = m.classes[0];
  const Model& b = m.classes[1];
  ASSERT_EQ(a.trees.size(), 6u);
  ASSERT_EQ(b.trees.size(), 6u);
  for (size_t t = 0; t < 6; ++t) {
    SCOPED_TRACE(t);
    const ObliviousTree& ta = a.trees[t].second;
    const ObliviousTree& tb = b.trees[t].second;
    ASSERT_EQ(ta.splits.size(), tb.splits.size());
    for (size_t l = 0; l < ta.splits.size(); ++l) {
      EXPECT_EQ(ta.splits[l].axis, tb.splits[l].axis);
      EXPECT_EQ(ta.splits[l].bin_le, tb.splits[l].bin_le);
    }
    for (size_t l = 0; l < 8; ++l) EXPECT_NEAR(tb.leaves[l], -ta.leaves[l], 1e-5f * std::fabs(ta.leaves[l]) + 1e-7f);
  }
}

// The holdout deviance after every round of a fit whose classes all grew a
// tree every round, with the raw scores updated as the loop updates them.
std::vector<double> deviance_by_round(const MultiClassModel& m, const BinnedMatrix& x, std::span<const float> y,
                                      std::span<const size_t> holdout, size_t rounds) {
  const size_t k_classes = m.classes.size();
  std::vector<uint32_t> labels(y.begin(), y.end());
  const std::vector<float> ones(y.size(), 1.0f);
  std::vector<std::vector<float>> raw(k_classes);
  for (size_t k = 0; k < k_classes; ++k) raw[k].assign(x.n_rows, m.classes[k].f0);
  std::vector<double> dev = {multiclass_deviance(raw, labels, ones, holdout)};
  for (size_t t = 0; t < rounds; ++t) {
    for (size_t k = 0; k < k_classes; ++k) {
      if (t < m.classes[k].trees.size()) update_raw(raw[k], x.data, m.classes[k].trees[t].second, std::nullopt);
    }
    dev.push_back(multiclass_deviance(raw, labels, ones, holdout));
  }
  return dev;
}

// Rounds kept when patience counts `per_round` units per round: dev[0] is
// the baseline, dev[t + 1] the value after round t.
size_t rounds_kept(const std::vector<double>& dev, uint32_t patience, uint32_t per_round) {
  double best = dev[0];
  size_t best_round = 0, kept = 0;
  for (size_t t = 0; t + 1 < dev.size(); ++t) {
    if (dev[t + 1] < best) {
      best = dev[t + 1], best_round = t, kept = t + 1;
    } else if ((t - best_round) * per_round >= patience) {
      break;
    }
  }
  return kept;
}

TEST(Multiclass, EarlyStoppingCountsRoundsAndCutsEveryClass) {
  // Four classes, the last carried by no row: it never finds a split worth
  // min_split_gain, so its tree count differs from the others'. Every
  // stopped fit must equal the widest-patience fit cut, class by class, at
  // the best round found with patience counted in rounds.
  const FitData d = make_fit_data(1500, 5, 3);
  const std::vector<float> y = three_classes(d);
  const std::vector<std::string> labels = {"a", "b", "c", "d"};
  BoostParams p;
  p.n_trees = 40;
  p.learning_rate = 0.3f;
  p.min_split_gain = 1e-6f;
  p.validation_fraction = 0.3f;
  p.early_stopping_rounds = 1000;
  FitSpec s;
  s.seed = 11;
  const MultiClassModel full = fit_multiclass_unchecked(p, d.x, y, 4, labels, s);
  // The widest patience keeps the rounds up to the overall best holdout
  // deviance; the deviance series up to there decides every narrower one.
  const size_t best_rounds = full.classes[0].trees.size();
  ASSERT_GT(best_rounds, 5u);
  ASSERT_EQ(full.classes[1].trees.size(), best_rounds);
  ASSERT_EQ(full.classes[2].trees.size(), best_rounds);
  ASSERT_TRUE(full.classes[3].trees.empty());
  const HoldoutSplit split = split_holdout(d.x.n_rows, 0.3f, 11);
  const std::vector<double> dev = deviance_by_round(full, d.x, y, *split.holdout, best_rounds);
  ASSERT_EQ(rounds_kept(dev, 1000, 1), best_rounds);

  bool patience_in_trees_differs = false;
  for (uint32_t patience : {1u, 2u, 3u, 4u, 6u}) {
    SCOPED_TRACE(patience);
    const size_t kept = rounds_kept(dev, patience, 1);
    patience_in_trees_differs |= kept != rounds_kept(dev, patience, 3);
    p.early_stopping_rounds = patience;
    const MultiClassModel stopped = fit_multiclass_unchecked(p, d.x, y, 4, labels, s);
    for (size_t k = 0; k < 4; ++k) {
      Model cut = full.classes[k];
      cut.trees.resize(std::min(cut.trees.size(), kept));
      expect_same_model(stopped.classes[k], cut);
    }
  }
  EXPECT_TRUE(patience_in_trees_differs) << "the data no longer tells rounds from trees";
}

TEST(Multiclass, ThreadCountDoesNotChangeTheFit) {
  // Enough rows for several chunks of every parallel loop.
  const FitData d = make_fit_data(70000, 4);
  const std::vector<float> y = three_classes(d);
  BoostParams p;
  p.n_trees = 6;
  p.learning_rate = 0.5f;
  p.validation_fraction = 0.2f;
  p.colsample_bytree = 0.7f;
  p.quantized = true;
  FitSpec s;
  s.weight = d.w;
  s.seed = 4;
  auto fit = [&](int threads) {
    tbb::task_arena arena(threads);
    return arena.execute([&] { return fit_multiclass_model(p, d.x, y, 3, kLabels3, s, {}); });
  };
  const MultiClassModel one = fit(1);
  const MultiClassModel many = fit(8);
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_GE(one.classes[k].trees.size(), 2u);
    expect_same_model(one.classes[k], many.classes[k]);
  }
}

}  // namespace
}  // namespace tq
