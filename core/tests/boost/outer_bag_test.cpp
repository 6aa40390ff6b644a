// Outer bagging: one bag is a plain fit, the draws against a reference
// written out here, bags and soup independent of the thread count (above the
// raw-update chunk, with and without cell refit), the lowest failing bag's
// error, the refusal of a matrix without rows, bad rows refused as a plain
// fit refuses them whatever the bags draw, a resample the loss cannot fit
// named by its bag, and a guard whose rows weigh nothing.
#include "boost/outer_bag.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "boost/boost.h"
#include "error_capture.h"
#include "fit_fixture.h"
#include "forwarding_loss.h"
#include "loss/logistic_loss.h"
#include "loss/poisson_loss.h"
#include "loss/squared_error_loss.h"
#include "model_fixtures.h"
#include "util/rng.h"

namespace tq {
namespace {

using testing::expect_core_error;
using testing::expect_same_model;
using testing::FitData;
using testing::make_fit_data;

// The SplitMix64 finaliser, written out independently of the library's.
uint64_t reference_fin(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

Model fit_on_threads(int threads, const BoostParams& p, const BinnedMatrix& x, std::span<const float> y,
                     const FitSpec& s) {
  tbb::task_arena arena(threads);
  return arena.execute([&] { return fit_model_unchecked(p, x, y, s); });
}

void expect_same_correction(const Model& a, const Model& b) {
  ASSERT_EQ(a.correction.has_value(), b.correction.has_value());
  if (!a.correction) return;
  ASSERT_EQ(a.correction->tables.size(), b.correction->tables.size());
  for (size_t t = 0; t < a.correction->tables.size(); ++t) {
    const CorrectionTable& ta = a.correction->tables[t];
    const CorrectionTable& tb = b.correction->tables[t];
    EXPECT_EQ(ta.axes, tb.axes);
    ASSERT_EQ(ta.values.size(), tb.values.size());
    for (size_t c = 0; c < ta.values.size(); ++c) {
      EXPECT_EQ(std::bit_cast<uint64_t>(ta.values[c]), std::bit_cast<uint64_t>(tb.values[c])) << t << " " << c;
    }
  }
}

TEST(OuterBag, OneBagIsASingleFit) {
  const FitData d = make_fit_data(3000, 4);
  std::vector<float> exposure(d.w.size());
  for (size_t r = 0; r < exposure.size(); ++r) exposure[r] = 0.25f + d.w[r];
  const PoissonLoss poisson;
  BoostParams p;
  p.n_trees = 8;
  p.learning_rate = 0.2f;
  FitSpec s;
  s.loss = &poisson;
  s.weight = d.w;
  s.exposure = exposure;
  s.seed = 11;
  const Model single = fit_model_unchecked(p, d.x, d.counts, s);
  p.mode = fit_mode::OuterBag{1, 0.5f, std::nullopt};
  const Model bagged = fit_model_unchecked(p, d.x, d.counts, s);
  expect_same_model(bagged, single);
  EXPECT_EQ(std::bit_cast<uint32_t>(bagged.f0), std::bit_cast<uint32_t>(single.f0));
}

TEST(OuterBag, BagSizes) {
  const std::pair<float, size_t> cases[] = {{0.5f, 5}, {0.25f, 3}, {0.01f, 1}, {0.99f, 10}, {1.0f, 10}, {2.5f, 10}};
  for (const auto& [share, m] : cases) EXPECT_EQ(subagging_size(share, 10), m) << share;
}

TEST(OuterBag, DrawsMatchTheReference) {
  const uint64_t seed = 0x1234567890ABCDEFULL;
  for (uint64_t b : {0ull, 1ull, 7ull}) {
    SCOPED_TRACE(b);
    // Subagging: partial Fisher-Yates on the bag's stream, then sorted.
    const size_t n = 50, m = 17;
    std::vector<uint32_t> items(n);
    for (size_t i = 0; i < n; ++i) items[i] = static_cast<uint32_t>(i);
    Pcg128Generator g = derive_rng(seed, b, 2, 0);
    for (size_t j = 0; j < m; ++j) std::swap(items[j], items[j + g.next_u64() % (n - j)]);
    std::vector<uint32_t> sub(items.begin(), items.begin() + m);
    std::sort(sub.begin(), sub.end());
    EXPECT_EQ(draw_bag_rows(true, seed, b, n, m), sub);

    // Bootstrap: n hashed draws in draw order, duplicates kept.
    std::vector<uint32_t> boot;
    for (uint64_t j = 0; j < n; ++j) {
      const uint64_t key = (j * 0x94D049BB133111EBULL) ^ (b * 0x9E3779B97F4A7C15ULL) ^ 0x7EB08EDA39C9CB72ULL ^ seed;
      boot.push_back(static_cast<uint32_t>(reference_fin(key) % n));
    }
    EXPECT_EQ(draw_bag_rows(false, seed, b, n, m), boot);
    EXPECT_NE(std::adjacent_find(boot.begin(), boot.end(), std::greater_equal<>()), boot.end())
        << "a bootstrap bag keeps its draw order";
  }
}

// 80,000 rows: a subagging bag of 72,000 rows and a bootstrap bag both span
// two raw-update chunks of 65,536 rows, and the cell refit's warm start
// several of its 4,096-row chunks.
TEST(OuterBag, ThreadCountDoesNotChangeTheFit) {
  constexpr uint32_t kRows = 80000;
  const FitData d = make_fit_data(kRows, 4);
  const SquaredErrorLoss se;
  struct Case {
    const char* label;
    fit_mode::OuterBag mode;
  };
  const Case cases[] = {
      {"subagging", {3, 0.9f, std::nullopt}},
      {"bootstrap", {3, 1.0f, std::nullopt}},
      {"subagging, cell refit", {3, 0.9f, CellRefitOptions{1.0, 2.0}}},
      {"bootstrap, cell refit", {3, 1.0f, CellRefitOptions{0.5, 0.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    BoostParams p;
    p.n_trees = 4;
    p.learning_rate = 0.3f;
    p.mode = c.mode;
    FitSpec s;
    s.loss = &se;
    s.weight = d.w;
    s.seed = 5;
    const Model one = fit_on_threads(1, p, d.x, d.y, s);
    const Model eight = fit_on_threads(8, p, d.x, d.y, s);
    EXPECT_EQ(one.trees.size(), 12u);
    expect_same_model(one, eight);
    expect_same_correction(one, eight);
    if (c.mode.cell_refit) {
      EXPECT_TRUE(one.correction.has_value()) << "four trees leave much to correct";
    }
  }
  // A bag share above 1 draws the same bootstraps as 1.
  BoostParams p;
  p.n_trees = 2;
  FitSpec s;
  s.loss = &se;
  p.mode = fit_mode::OuterBag{2, 1.0f, std::nullopt};
  const Model at_one = fit_model_unchecked(p, d.x, d.y, s);
  p.mode = fit_mode::OuterBag{2, 2.0f, std::nullopt};
  expect_same_model(fit_model_unchecked(p, d.x, d.y, s), at_one);
}

// Squared error whose gradients fail with a text naming the bag's first
// target, so that each bag fails differently.
class FailingLoss final : public testing::ForwardingLoss {
 public:
  void grad_hess(FloatView y, FloatView, FloatView, GradHess&) const override {
    throw_invalid_input("first target {}", y[0]);
  }
};

TEST(OuterBag, TheLowestFailingBagsErrorIsReported) {
  const FitData d = make_fit_data(500, 2);
  const FailingLoss failing;
  BoostParams p;
  p.n_trees = 2;
  p.mode = fit_mode::OuterBag{6, 0.5f, std::nullopt};
  FitSpec s;
  s.loss = &failing;
  s.seed = 3;
  const float first_of_bag0 = d.y[draw_bag_rows(true, s.seed, 0, 500, 250).front()];
  ASSERT_NE(first_of_bag0, d.y[draw_bag_rows(true, s.seed, 1, 500, 250).front()]);
  const std::string expected = fmt("invalid input: bag 0: first target {}", first_of_bag0);
  for (int threads : {1, 8}) {
    expect_core_error([&] { fit_on_threads(threads, p, d.x, d.y, s); }, ErrorKind::InvalidInput, expected,
                      fmt("{} threads", threads));
  }
}

TEST(OuterBag, NoRowsIsRefusedBeforeAnyDraw) {
  const SquaredErrorLoss se;
  BinnedMatrix empty;
  empty.data.assign(2, {});
  empty.grids.assign(2, testing::grid_of({1.0f}));
  empty.provenance = {{0, AxisKind::numeric()}, {1, AxisKind::numeric()}};
  BoostParams p;
  p.mode = fit_mode::OuterBag{2, 0.5f, std::nullopt};
  FitSpec s;
  s.loss = &se;
  expect_core_error([&] { fit_model_unchecked(p, empty, {}, s); }, ErrorKind::InvalidInput,
                    "invalid input: outer bagging needs at least one training row");
}

// The highest row that none of the bags of `mode` draws (for small bags
// above every row number of a resample, so no bag's text can name it).
uint32_t row_no_bag_draws(const fit_mode::OuterBag& mode, uint64_t seed, size_t n) {
  std::vector<uint8_t> drawn(n, 0);
  const bool subagging = mode.bag_subsample < 1.0f;
  for (uint64_t b = 0; b < mode.n_bags; ++b) {
    for (uint32_t r : draw_bag_rows(subagging, seed, b, n, subagging_size(mode.bag_subsample, n))) drawn[r] = 1;
  }
  for (size_t r = n; r-- > 0;) {
    if (drawn[r] == 0) return static_cast<uint32_t>(r);
  }
  ADD_FAILURE() << "every row is drawn";
  return 0;
}

// A bad target, weight or exposure on a row that no bag draws is refused with
// the text of the plain fit on the same data, naming the caller's row, with
// and without cell refit (which reads every row) and for either resampling.
TEST(OuterBag, BadRowsAreRefusedAsAPlainFitRefusesThemWhateverTheBagsDraw) {
  constexpr uint32_t kRows = 400;
  const FitData d = make_fit_data(kRows, 3);
  const std::vector<float> exposure(kRows, 1.5f);
  const SquaredErrorLoss se;
  const PoissonLoss poisson;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Data {
    std::vector<float> y, w, exposure;
  };
  struct Case {
    const char* label;
    const Loss& loss;
    std::function<void(Data&, uint32_t)> spoil;
  };
  const Case cases[] = {
      {"squared error, NaN target", se, [&](Data& v, uint32_t r) { v.y[r] = nan; }},
      {"squared error, infinite target", se,
       [&](Data& v, uint32_t r) { v.y[r] = std::numeric_limits<float>::infinity(); }},
      {"squared error, negative weight", se, [&](Data& v, uint32_t r) { v.w[r] = -1.0f; }},
      {"poisson, negative target", poisson, [&](Data& v, uint32_t r) { v.y[r] = -1.0f; }},
      {"poisson, NaN target", poisson, [&](Data& v, uint32_t r) { v.y[r] = nan; }},
      {"poisson, negative exposure", poisson, [&](Data& v, uint32_t r) { v.exposure[r] = -1.0f; }},
      {"poisson, zero exposure", poisson, [&](Data& v, uint32_t r) { v.exposure[r] = 0.0f; }},
  };
  const fit_mode::OuterBag modes[] = {
      {2, 0.2f, std::nullopt},
      {3, 0.05f, CellRefitOptions{1.0, 0.0}},
      {3, 1.0f, std::nullopt},
      {3, 1.0f, CellRefitOptions{1.0, 2.0}},
  };
  const uint64_t seed = 3;
  for (const fit_mode::OuterBag& mode : modes) {
    const uint32_t row = row_no_bag_draws(mode, seed, kRows);
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt("{}; {} bags at {}, cell refit {}; row {}", c.label, mode.n_bags, mode.bag_subsample,
                       mode.cell_refit.has_value(), row));
      const bool poisson_case = &c.loss == &poisson;
      Data v{poisson_case ? d.counts : d.y, d.w, exposure};
      c.spoil(v, row);
      BoostParams p;
      p.n_trees = 3;
      p.learning_rate = 0.3f;
      FitSpec s;
      s.loss = &c.loss;
      s.weight = v.w;
      if (poisson_case) s.exposure = v.exposure;
      s.seed = seed;
      const std::string plain = error_text([&] { fit_model_unchecked(p, d.x, v.y, s); });
      ASSERT_NE(plain, "no error");
      EXPECT_TRUE(plain.find(fmt("[{}]", row)) != std::string::npos || plain.find("exposure") != std::string::npos)
          << plain;
      p.mode = mode;
      EXPECT_EQ(error_text([&] { fit_model_unchecked(p, d.x, v.y, s); }), plain);
    }
  }
}

// Three positives in 400 rows: the whole data fits, but a bag of 40 rows
// may draw none of them; the error names the lowest such bag.
TEST(OuterBag, AResampleWithOneClassNamesItsBag) {
  constexpr uint32_t kRows = 400;
  const FitData d = make_fit_data(kRows, 3);
  std::vector<float> y(kRows, 0.0f);
  for (uint32_t r : {5u, 100u, 300u}) y[r] = 1.0f;
  const LogisticLoss logistic;
  BoostParams p;
  p.n_trees = 2;
  FitSpec s;
  s.loss = &logistic;
  s.seed = 3;
  EXPECT_NO_THROW(fit_model_unchecked(p, d.x, y, s));
  const fit_mode::OuterBag mode{8, 0.1f, std::nullopt};
  std::optional<uint64_t> one_class;
  for (uint64_t b = 0; b < mode.n_bags && !one_class; ++b) {
    bool positive = false;
    for (uint32_t r : draw_bag_rows(true, s.seed, b, kRows, subagging_size(mode.bag_subsample, kRows))) {
      positive = positive || y[r] > 0.0f;
    }
    if (!positive) one_class = b;
  }
  ASSERT_TRUE(one_class.has_value());
  ASSERT_GT(*one_class, 0u) << "bag 0 draws a positive, so the bag number is not a default";
  p.mode = mode;
  for (int threads : {1, 8}) {
    expect_core_error([&] { fit_on_threads(threads, p, d.x, y, s); }, ErrorKind::InvalidInput,
                      fmt("invalid input: bag {}: logistic: no positive (or no negative) class under w", *one_class),
                      fmt("{} threads", threads));
  }
}

// Weights of 0 on exactly the rows whose role hash makes them guard rows:
// the guard has nothing to judge with, the correction keeps its full
// strength and the fit succeeds.
TEST(OuterBag, CellRefitWithWeightlessGuardRowsFits) {
  constexpr uint32_t kRows = 3000;
  const FitData d = make_fit_data(kRows, 3);
  std::vector<float> w = d.w;
  size_t guards = 0;
  for (uint64_t i = 0; i < kRows; ++i) {
    if (((i * 0x9E3779B97F4A7C15ULL) >> 57) <= 18) {
      w[i] = 0.0f;
      ++guards;
    }
  }
  ASSERT_GT(guards, kRows / 10);
  const SquaredErrorLoss se;
  const PoissonLoss poisson;
  for (const Loss* loss : {static_cast<const Loss*>(&se), static_cast<const Loss*>(&poisson)}) {
    SCOPED_TRACE(loss->objective_tag().loss == LossKind::Poisson ? "poisson" : "squared error");
    BoostParams p;
    p.n_trees = 4;
    p.learning_rate = 0.3f;
    p.mode = fit_mode::OuterBag{3, 0.5f, CellRefitOptions{1.0, 0.0}};
    FitSpec s;
    s.loss = loss;
    s.weight = w;
    s.seed = 9;
    const std::span<const float> y = loss == &se ? d.y : d.counts;
    Model m;
    ASSERT_NO_THROW(m = fit_model(p, d.x, y, s, {}));
    EXPECT_TRUE(m.correction.has_value()) << "no guard keeps the correction whole";
  }
}

}  // namespace
}  // namespace tq
