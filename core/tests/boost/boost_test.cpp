// The single-output boosting loop end to end: thread-count invariance, early
// stopping, exposure offsets, round add-ons and the fit entries.
#include "boost/boost.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "boost/multiclass_loop.h"
#include "boost/sampling.h"
#include "data/dataset.h"
#include "fit_fixture.h"
#include "forwarding_loss.h"
#include "loss/logistic_loss.h"
#include "loss/poisson_loss.h"
#include "loss/squared_error_loss.h"
#include "model/scoring.h"
#include "model_fixtures.h"

namespace tq {
namespace {

using testing::expect_core_error;
using testing::expect_same_model;
using testing::FitData;
using testing::make_fit_data;

// Squared error with a replaceable deviance, counting its calls.
class ScriptedLoss final : public testing::ForwardingLoss {
 public:
  std::function<float()> deviance_value;  // empty: the real deviance
  mutable int grad_calls = 0;
  mutable int deviance_calls = 0;

  void grad_hess(FloatView y, FloatView raw, FloatView w, GradHess& out) const override {
    ++grad_calls;
    inner_.grad_hess(y, raw, w, out);
  }
  float deviance(FloatView y, FloatView raw, FloatView w) const override {
    ++deviance_calls;
    return deviance_value ? deviance_value() : inner_.deviance(y, raw, w);
  }
};

Model fit_in_arena(int threads, const BoostParams& p, const FitData& d, std::span<const float> y, const FitSpec& s) {
  tbb::task_arena arena(threads);
  return arena.execute([&] { return fit_model_unchecked(p, d.x, y, s); });
}

TEST(BoostModel, ThreadCountDoesNotChangeTheFit) {
  const FitData d = make_fit_data(20000, 6);
  std::vector<float> exposure(d.w.size());
  for (size_t r = 0; r < exposure.size(); ++r) exposure[r] = 0.5f + d.w[r];
  const SquaredErrorLoss se;
  const LogisticLoss logistic;
  const PoissonLoss poisson;

  struct Case {
    const char* label;
    const Loss* loss;
    const std::vector<float>* y;
    std::function<void(BoostParams&, FitSpec&)> edit;
  };
  const Case cases[] =
      {
          {"mvs, holdout, colsample, quantized, refine", &se, &d.y,
           [&](BoostParams& p, FitSpec& s) {
    p.mvs = MvsOptions{0.5f, 1};
    p.colsample_bytree = 0.7f;
    p.leaf_refine_steps = 2;
    p.random_strength = 0.5f;
    s.weight = d.w;
           }},
          {"dart, periodic ridge refit", &logistic, &d.y01,
           [&](BoostParams& p, FitSpec&) {
    p.dart = DartOptions{0.3f, true};
    p.refit = RidgeRefit{1.0f, 2, 5u};
           }},
             {"agbm, exposure, mvs, refine", &poisson, &d.counts,
              [&](BoostParams& p, FitSpec& s) {
    p.acceleration = Acceleration::Agbm;
    p.mvs = MvsOptions{0.6f, 1};
    p.leaf_refine_steps = 1;
    s.exposure = exposure;
              }},
      };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    BoostParams p;
    p.n_trees = 12;
    p.learning_rate = 0.3f;
    p.validation_fraction = 0.2f;
    p.quantized = true;
    FitSpec s;
    s.loss = c.loss;
    s.seed = 5;
    c.edit(p, s);
    const Model one = fit_in_arena(1, p, d, *c.y, s);
    const Model many = fit_in_arena(8, p, d, *c.y, s);
    EXPECT_GE(one.trees.size(), 4u);
    expect_same_model(one, many);
  }
}

TEST(BoostModel, PatienceCountsTreesAndTiesNeverImprove) {
  const FitData d = make_fit_data(400, 3);
  struct Case {
    const char* label;
    float dev;
    std::optional<Acceleration> accel;
    int rounds;
  };
  // The holdout deviance never drops below the initial one: training stops
  // once early_stopping_rounds trees have been added and drops them all.
  const Case cases[] = {
      {"constant deviance", 10.0f, std::nullopt, 4},
      {"NaN deviance", std::numeric_limits<float>::quiet_NaN(), std::nullopt, 4},
      {"agbm adds two trees a round", 10.0f, Acceleration::Agbm, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedLoss loss;
    loss.deviance_value = [&] { return c.dev; };
    BoostParams p;
    p.n_trees = 50;
    p.validation_fraction = 0.25f;
    p.early_stopping_rounds = 4;
    p.acceleration = c.accel;
    FitSpec s;
    s.loss = &loss;
    const Model m = fit_model_unchecked(p, d.x, d.y, s);
    EXPECT_TRUE(m.trees.empty());
    EXPECT_EQ(loss.deviance_calls, 1 + c.rounds) << "one baseline evaluation, then one per round";
    EXPECT_EQ(m.f0, static_cast<float>(SquaredErrorLoss().init_score(d.y, std::vector<float>(400, 1.0f), {})));
  }
}

TEST(BoostModel, TruncationKeepsTheFirstBestTrees) {
  // The model cut back to the best holdout count equals one trained for just
  // those rounds, also where later rounds rescale the alphas of earlier
  // trees in place (DART, acceleration).
  const FitData d = make_fit_data(300, 4);
  const SquaredErrorLoss se;
  struct Case {
    const char* label;
    std::function<void(BoostParams&)> edit;
    uint32_t trees_per_round;
  };
  const Case cases[] =
      {
          {"mvs",
           [](BoostParams& p) {
    p.mvs = MvsOptions{0.7f, 1};
           },
           1},
          {"dart",
           [](BoostParams& p) {
    p.dart = DartOptions{0.3f, true};
           },
           1},
             {"nesterov", [](BoostParams& p) { p.acceleration = Acceleration::Nesterov; }, 1},
             {"agbm", [](BoostParams& p) { p.acceleration = Acceleration::Agbm; }, 2},
             };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    BoostParams p;
    p.n_trees = 80;
    p.learning_rate = 0.8f;
    p.validation_fraction = 0.3f;
    p.early_stopping_rounds = 3;
    c.edit(p);
    FitSpec s;
    s.loss = &se;
    const Model stopped = fit_model_unchecked(p, d.x, d.y, s);
    ASSERT_GT(stopped.trees.size(), 0u);
    ASSERT_LT(stopped.trees.size(), 80u * c.trees_per_round);
    ASSERT_EQ(stopped.trees.size() % c.trees_per_round, 0u);
    p.n_trees = static_cast<uint32_t>(stopped.trees.size()) / c.trees_per_round;
    p.early_stopping_rounds = 1000;
    expect_same_model(stopped, fit_model_unchecked(p, d.x, d.y, s));
  }
}

// Forwards to a real loss and keeps the deviance of every call over
// `watched_rows` rows: the loop's holdout evaluations.
class HoldoutWatch final : public testing::ForwardingLoss {
 public:
  HoldoutWatch(const Loss& inner, size_t watched_rows) : ForwardingLoss(inner), watched_rows_(watched_rows) {}
  mutable std::vector<float> seen;

  float deviance(FloatView y, FloatView raw, FloatView w) const override {
    const float dev = inner_.deviance(y, raw, w);
    if (y.size() == watched_rows_) seen.push_back(dev);
    return dev;
  }
  bool hessian_varies() const override { return inner_.hessian_varies(); }
  float hess_floor() const override { return inner_.hess_floor(); }
  std::optional<float> default_max_delta_step() const override { return inner_.default_max_delta_step(); }

 private:
  size_t watched_rows_;
};

TEST(BoostModel, EarlyStoppingReturnsTheBestEvaluatedModel) {
  // Later rounds rewrite earlier trees in place: DART rescales the alphas of
  // dropped trees, acceleration extrapolates every alpha, the periodic ridge
  // refit rewrites every leaf. The model cut back to the best count must
  // still be the one whose holdout deviance was recorded as best.
  const uint32_t n = 4000;
  const FitData d = make_fit_data(n, 6);
  const LogisticLoss logistic;
  const std::vector<float> ones(n, 1.0f);
  struct Case {
    const char* label;
    std::function<void(BoostParams&)> edit;
    double tolerance;  // relative; DART rebuilds the raw scores from the trees every round
  };
  const Case cases[] =
      {
          {"dart",
           [](BoostParams& p) {
    p.dart = DartOptions{0.2f, true};
           },
           0.0},
          {"nesterov", [](BoostParams& p) { p.acceleration = Acceleration::Nesterov; }, 1e-6},
          {"agbm", [](BoostParams& p) { p.acceleration = Acceleration::Agbm; }, 1e-6},
          {"periodic ridge refit",
           [](BoostParams& p) {
    p.refit = RidgeRefit{1.0f, 1, 4u}, p.learning_rate = 1.0f;
           },
           1e-6},
             };
  for (const Case& c : cases) {
    for (uint64_t seed : {1, 2, 3}) {
      SCOPED_TRACE(::testing::Message() << c.label << ", seed " << seed);
      const HoldoutSplit split = split_holdout(n, 0.25f, seed);
      HoldoutWatch watch(logistic, split.holdout->size());
      BoostParams p;
      p.n_trees = 400;
      p.learning_rate = 0.5f;
      p.validation_fraction = 0.25f;
      p.early_stopping_rounds = 10;
      c.edit(p);
      FitSpec s;
      s.loss = &watch;
      s.seed = seed;
      const Model m = fit_model_unchecked(p, d.x, d.y01, s);
      // The baseline, then one evaluation per round; training stopped early
      // and dropped trees.
      ASSERT_GT(watch.seen.size(), m.trees.size() / 2 + 2);
      ASSERT_LT(watch.seen.size(), 401u);
      const double best = *std::min_element(watch.seen.begin(), watch.seen.end());
      const std::vector<float> raw = recompute_raw_scores(m.f0, std::nullopt, d.x, m.trees);
      const double dev = holdout_deviance(logistic, d.y01, raw, ones, *split.holdout);
      EXPECT_NEAR(dev, best, c.tolerance * best) << m.trees.size() << " trees";
    }
  }
}

TEST(BoostModel, ExposureEntersRawScoresButNotTheIntercept) {
  const FitData d = make_fit_data(2000, 3);
  std::vector<float> exposure(d.w.size()), offset(d.w.size());
  for (size_t r = 0; r < exposure.size(); ++r) {
    exposure[r] = 0.25f + 2.0f * d.w[r];
    offset[r] = std::log(exposure[r]);
  }
  const PoissonLoss poisson;
  const std::vector<float> ones(d.w.size(), 1.0f);
  BoostParams p;
  p.n_trees = 10;
  p.learning_rate = 0.3f;
  FitSpec s;
  s.loss = &poisson;
  s.exposure = exposure;
  const Model plain = fit_model_unchecked(p, d.x, d.counts, s);
  EXPECT_EQ(plain.f0, static_cast<float>(poisson.init_score(d.counts, ones, std::span<const float>(offset))));
  // Re-anchoring balances the predicted total, offset included, against the
  // observed total.
  p.reanchor = true;
  const Model m = fit_model_unchecked(p, d.x, d.counts, s);
  std::vector<float> raw(d.w.size());
  model_predict_raw(m, d.x, std::span<const float>(offset), raw);
  double observed = 0, predicted = 0;
  for (size_t r = 0; r < raw.size(); ++r) observed += d.counts[r], predicted += std::exp(static_cast<double>(raw[r]));
  EXPECT_NEAR(predicted / observed, 1.0, 1e-5);
}

TEST(BoostModel, NoAdmissibleSplitEndsInRoundZero) {
  FitData d = make_fit_data(100, 2);
  for (BorderGrid& g : d.x.grids) g = BorderGrid{};
  for (auto& col : d.x.data) std::fill(col.begin(), col.end(), uint8_t{0});
  const SquaredErrorLoss se;
  BoostParams p;
  p.reanchor = true;
  FitSpec s;
  s.loss = &se;
  s.weight = d.w;
  const Model m = fit_model_unchecked(p, d.x, d.y, s);
  EXPECT_TRUE(m.trees.empty());
  double num = 0, den = 0;
  for (size_t r = 0; r < d.y.size(); ++r) num += d.w[r] * d.y[r], den += d.w[r];
  EXPECT_NEAR(m.f0, num / den, 1e-6);
  EXPECT_EQ(m.schema.feature_names, (std::vector<std::string>{"f0", "f1"}));
}

TEST(BoostModel, LoopRawScoresMatchTheModel) {
  // Re-anchoring reads the loop's own raw scores; with the identity link it
  // centres their weighted residuals. Scoring the finished model must then
  // show centred residuals too, whichever road updated the raw scores.
  const FitData d = make_fit_data(1500, 3);
  const SquaredErrorLoss se;
  struct Case {
    const char* label;
    std::function<void(BoostParams&)> edit;
  };
  const Case cases[] =
      {
          {"plain", [](BoostParams&) {}},
          {"mvs",
           [](BoostParams& p) {
    p.mvs = MvsOptions{0.5f, 1};
           }},
          {"holdout", [](BoostParams& p) { p.validation_fraction = 0.2f; }},
          {"holdout and mvs",
           [](BoostParams& p) {
    p.validation_fraction = 0.2f, p.mvs = MvsOptions{0.5f, 1};
           }},
             {"dart",
              [](BoostParams& p) {
    p.dart = DartOptions{0.4f, true};
              }},
      {"nesterov", [](BoostParams& p) { p.acceleration = Acceleration::Nesterov; }},
      {"agbm", [](BoostParams& p) { p.acceleration = Acceleration::Agbm; }},
      {"refine", [](BoostParams& p) { p.leaf_refine_steps = 2; }},
      {"periodic refit",
       [](BoostParams& p) {
    p.refit = RidgeRefit{1.0f, 2, 3u};
       }},
      };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    BoostParams p;
    p.n_trees = 8;
    p.learning_rate = 0.2f;
    p.reanchor = true;
    c.edit(p);
    FitSpec s;
    s.loss = &se;
    s.weight = d.w;
    const Model m = fit_model_unchecked(p, d.x, d.y, s);
    ASSERT_FALSE(m.trees.empty());
    std::vector<float> raw(d.y.size());
    model_predict_raw(m, d.x, std::nullopt, raw);
    double resid = 0, total = 0;
    for (size_t r = 0; r < raw.size(); ++r) resid += d.w[r] * (d.y[r] - raw[r]), total += d.w[r];
    EXPECT_NEAR(resid / total, 0.0, 1e-5);
  }
}

TEST(BoostModel, DartAtRateZeroIsPlainBoosting) {
  const FitData d = make_fit_data(2000, 3);
  const LogisticLoss logistic;
  BoostParams p;
  p.n_trees = 6;
  p.learning_rate = 0.3f;
  FitSpec s;
  s.loss = &logistic;
  const Model plain = fit_model_unchecked(p, d.x, d.y01, s);
  p.dart = DartOptions{0.0f, true};
  expect_same_model(plain, fit_model_unchecked(p, d.x, d.y01, s));
  p.dart = DartOptions{0.5f, true};
  const Model dart = fit_model_unchecked(p, d.x, d.y01, s);
  bool scaled = false;
  for (const auto& [alpha, tree] : dart.trees) scaled = scaled || alpha != 1.0f;
  EXPECT_TRUE(scaled);
}

TEST(BoostModel, PeriodicRefitAtTheFinalCountSkipsTheFinalRefit) {
  const FitData d = make_fit_data(600, 3);
  struct Case {
    std::optional<uint32_t> every;
    int grad_calls;  // one per round, one per refit (max_iter 1)
  };
  const Case cases[] = {{std::nullopt, 5}, {2u, 6}, {3u, 6}, {4u, 5}};
  for (const Case& c : cases) {
    ScriptedLoss loss;
    BoostParams p;
    p.n_trees = 4;
    p.learning_rate = 0.3f;
    p.refit = RidgeRefit{1.0f, 1, c.every};
    FitSpec s;
    s.loss = &loss;
    const Model m = fit_model_unchecked(p, d.x, d.y, s);
    ASSERT_EQ(m.trees.size(), 4u);
    EXPECT_EQ(loss.grad_calls, c.grad_calls) << (c.every ? *c.every : 0);
  }
}

TEST(BoostModel, MonotoneConstraintHoldsThroughRefinementAndRefit) {
  const FitData d = make_fit_data(3000, 3);
  const SquaredErrorLoss se;
  BoostParams p;
  p.n_trees = 15;
  p.learning_rate = 0.3f;
  p.leaf_refine_steps = 2;
  p.refit = RidgeRefit{0.5f, 2, {}};
  FitSpec s;
  s.loss = &se;
  s.monotone = {{"f1", false}};  // the signal falls along axis 1; force it to rise
  const Model m = fit_model_unchecked(p, d.x, d.y, s);
  for (uint8_t other : {1, 7, 16}) {
    double prev = -std::numeric_limits<double>::infinity();
    for (uint8_t c = 1; c <= 16; ++c) {
      const std::vector<uint8_t> row = {other, c, other};
      const double v = score_row(m, row);
      EXPECT_GE(v, prev - 1e-6) << "code " << int(c);
      prev = v;
    }
  }
}

TEST(BoostModel, RoundSettingsReachTheTree) {
  // One axis, two groups of rows, lambda 0: every tree splits the groups and
  // its larger leaf is the Newton value of the high group times the round's
  // learning rate, clamped by the round's max_delta_step.
  const Model shape = testing::model_over({testing::grid_of({0.5f})});
  const BinnedMatrix x = testing::matrix_for(shape, {{1, 1, 1, 1, 1, 1, 2, 2}});
  const std::vector<float> y_se = {0, 0, 0, 0, 0, 0, 4, 4};
  const std::vector<float> y_counts = {0, 0, 0, 0, 0, 0, 100, 100};
  const SquaredErrorLoss se;
  const PoissonLoss poisson;
  struct Case {
    const char* label;
    const Loss* loss;
    const std::vector<float>* y;
    float decay;
    std::optional<float> max_delta_step;
    float tree0;                 // the larger leaf of tree 0
    std::optional<float> tree1;  // of tree 1, when it is known
  };
  // Squared error: residual 3 in the high group at f0 1; learning rate 0.5.
  // Without decay: 1.5, then 0.5 * 1.5; with decay 1 round 1 uses 0.25.
  const Case cases[] = {
      {"no decay", &se, &y_se, 0.0f, std::nullopt, 1.5f, 0.75f},
      {"decay 1", &se, &y_se, 1.0f, std::nullopt, 1.5f, 0.375f},
      // Poisson's Newton step for the high group is far above its default
      // bound 0.7; a bound given in the options replaces the default.
      {"poisson default bound", &poisson, &y_counts, 0.0f, std::nullopt, 0.7f, 0.7f},
      {"poisson own bound", &poisson, &y_counts, 0.0f, 10.0f, 3.0f, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    BoostParams p;
    p.n_trees = 2;
    p.lambda = 0.0f;
    p.learning_rate = c.loss == &se ? 0.5f : 1.0f;
    p.learning_rate_decay = c.decay;
    p.max_delta_step = c.max_delta_step;
    FitSpec s;
    s.loss = c.loss;
    const Model m = fit_model_unchecked(p, x, *c.y, s);
    ASSERT_EQ(m.trees.size(), 2u);
    auto top = [&](size_t t) {
      const auto& leaves = m.trees[t].second.leaves;
      return *std::max_element(leaves.begin(), leaves.end());
    };
    EXPECT_NEAR(top(0), c.tree0, 1e-6);
    if (c.tree1) {
      EXPECT_NEAR(top(1), *c.tree1, 1e-6);
    }
  }
}

TEST(BoostModel, AccelerationRestoresAlphasWhenGrowthStops) {
  // min_split_gain ends growth after a few rounds. The failing round has
  // already extrapolated the alphas; they go back to their values at the
  // start of that round, so the model equals one trained for exactly the
  // rounds that grew a tree.
  const FitData d = make_fit_data(400, 2);
  const SquaredErrorLoss se;
  BoostParams p;
  p.n_trees = 100;
  p.learning_rate = 0.3f;
  p.min_split_gain = 20.0f;
  p.acceleration = Acceleration::Nesterov;
  FitSpec s;
  s.loss = &se;
  const Model stopped = fit_model_unchecked(p, d.x, d.y, s);
  ASSERT_GE(stopped.trees.size(), 3u);
  ASSERT_LT(stopped.trees.size(), 100u);
  p.n_trees = static_cast<uint32_t>(stopped.trees.size());
  expect_same_model(stopped, fit_model_unchecked(p, d.x, d.y, s));
}

TEST(BoostModel, EntryChecksAndModes) {
  const FitData d = make_fit_data(50, 2);
  const SquaredErrorLoss se;
  BoostParams p;
  p.n_trees = 2;
  FitSpec s;
  s.loss = &se;
  const std::vector<float> short_y(49, 0.0f);
  expect_core_error([&] { fit_model_unchecked(p, d.x, short_y, s); }, ErrorKind::ShapeMismatch,
                    "shape mismatch: y len 49 != n_rows 50");
  s.weight = std::span<const float>(d.w.data(), 10);
  expect_core_error([&] { fit_model_unchecked(p, d.x, d.y, s); }, ErrorKind::ShapeMismatch,
                    "shape mismatch: weight len 10 != n_rows 50");
  s.weight.reset();
  std::vector<float> bad_exposure(50, 1.0f);
  bad_exposure[7] = 0.0f;
  s.exposure = bad_exposure;
  expect_core_error([&] { fit_model_unchecked(p, d.x, d.y, s); }, ErrorKind::InvalidInput,
                    "invalid input: exposure[7] must be finite and > 0, got 0");
  s.exposure.reset();
  s.monotone = {{"f2", true}};
  expect_core_error([&] { fit_model_unchecked(p, d.x, d.y, s); }, ErrorKind::InvalidConfig,
                    "invalid config: monotone feature `f2` is outside 2 model axes");
  s.monotone.clear();
  // Outer bagging is dispatched: two bags of two trees each.
  p.mode = fit_mode::OuterBag{2, 1.0f, {}};
  EXPECT_EQ(fit_model_unchecked(p, d.x, d.y, s).trees.size(), 4u);
  // The selection mode is dispatched and checks its grid.
  p.mode = fit_mode::Selection{};
  expect_core_error([&] { fit_model(p, d.x, d.y, s, {}); }, ErrorKind::InvalidConfig,
                    "invalid config: HpGrid candidate lists must be non-empty");
  p.mode = fit_mode::Single{};
  const Model m = fit_model(p, d.x, d.y, s, {});
  EXPECT_EQ(m.schema.objective.loss, LossKind::SquaredError);
  EXPECT_EQ(m.schema.feature_kinds.size(), 2u);
}

// A fit returns a complete model: in every fit mode, and for class 0 of a
// multiclass fit (whose encoders serve every class), each encoder holds its
// label lookup, built over its own texts (not those of the training data's
// encoders it was copied from, which end with the fit's inputs).
TEST(FitModel, CategoricalFitsReturnTheirLabelLookupsBuilt) {
  const size_t n = 120;
  std::vector<float> x(n), y(n), classes(n);
  std::vector<std::string> labels(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = static_cast<float>(i % 11);
    labels[i] = "label " + std::to_string(i % 9);
    y[i] = static_cast<float>(i % 9) * 0.5f + x[i] * 0.1f;
    classes[i] = static_cast<float>(i % 3);
  }
  const std::vector<NumericColumn> numeric{{0, x}};
  const std::vector<CategoricalColumn> categorical{{1, 0, labels, TsConfig{}}};
  const SquaredErrorLoss se;
  FitSpec s;
  s.loss = &se;

  auto expect_complete = [&](const Model& m, const CategoricalTrainingData& data) {
    ASSERT_EQ(m.schema.cat_encoders.encoders.size(), 1u);
    const CatEncoder& e = m.schema.cat_encoders.encoders[0];
    ASSERT_NE(e.lookup.get(), nullptr);
    EXPECT_EQ(data.encoders.encoders[0].lookup.get(), nullptr);
    for (const CatLevel& lv : e.levels) {
      const float* found = e.lookup.get()->find(lv.label);
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(*found, lv.encoding);
    }
  };
  const std::vector<FitMode> modes = {fit_mode::Single{}, fit_mode::OuterBag{2, 1.0f, std::nullopt}};
  for (const FitMode& mode : modes) {
    SCOPED_TRACE(mode.index());
    CategoricalTrainingData data =
        build_train_dataset_categorical(numeric, categorical, y, std::nullopt, std::nullopt, BinningConfig{}, 3);
    BoostParams p;
    p.n_trees = 3;
    p.mode = mode;
    const Model m = fit_model(p, data.train_matrix, y, s, data.encoders);
    expect_complete(m, data);
  }
  CategoricalTrainingData data =
      build_train_dataset_categorical(numeric, categorical, classes, std::nullopt, std::nullopt, BinningConfig{}, 3);
  BoostParams p;
  p.n_trees = 2;
  const std::vector<std::string> names = {"a", "b", "c"};
  const MultiClassModel mc = fit_multiclass_model(p, data.train_matrix, classes, 3, names, s, data.encoders);
  ASSERT_EQ(mc.classes.size(), 3u);
  expect_complete(mc.classes[0], data);
}

TEST(UpdateRaw, SplitUpdateMatchesTheWalk) {
  const FitData d = make_fit_data(300, 2);
  const ObliviousTree tree = testing::tree_of({{0, 5, true}, {1, 9, false}}, {1, 2, 3, 4, 0, 0, 0, 0});
  const HoldoutSplit split = split_holdout(300, 0.3f, 2);
  std::vector<uint8_t> map(300, 0);
  const TreeScorer scorer = tree_scorer_columns(tree, d.x.data);
  for (uint32_t r : split.train) map[r] = static_cast<uint8_t>(tree_leaf_index(tree, scorer, r));
  std::vector<float> walked(d.y), mixed(d.y);
  update_raw(walked, d.x.data, tree, std::nullopt);
  update_raw_split(mixed, d.x.data, tree, map, split.train, *split.holdout);
  EXPECT_EQ(walked, mixed);
  const std::vector<uint8_t> bad_map(300, 8);
  expect_core_error([&] { update_raw(walked, d.x.data, tree, bad_map); }, ErrorKind::InternalBug,
                    "internal bug: update_raw precomputed leaf escaped");
  const std::vector<uint8_t> short_map(10, 0);
  expect_core_error([&] { update_raw(walked, d.x.data, tree, short_map); }, ErrorKind::InternalBug,
                    "internal bug: update_raw precomputed membership row escaped");
}

}  // namespace
}  // namespace tq
