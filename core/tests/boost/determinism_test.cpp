// Same bits on 1 and 8 threads on the roads whose parallel loops only cut
// their work into several chunks above a row count: the raw-score updates of
// the boosting loop, the sibling counting of the level histograms and the
// banded MVS selection. Each input is sized past the chunk it must cross.
// And every kind of fit completes on its calling thread alone.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "boost/boost.h"
#include "boost/multiclass_loop.h"
#include "boost/round_step.h"
#include "boost/sampling.h"
#include "child_run.h"
#include "fit_fixture.h"
#include "hist/level_hist.h"
#include "hist_fixture.h"
#include "loss/logistic_loss.h"
#include "loss/poisson_loss.h"
#include "loss/squared_error_loss.h"
#include "model/model_doc.h"

namespace tq {
namespace {

using testing::expect_same_model;
using testing::FitData;
using testing::make_fit_data;

// The MVS key chunk is private to boost/sampling.cpp; a change there must be
// mirrored here, or these tests may stop crossing it. The raw-update and
// sibling-counting chunks come from their headers.
constexpr size_t kMvsKeyChunk = 16384;  // kKeyChunk, boost/sampling.cpp
// MVS selects through the band of counted chunks from this many keys on.
constexpr size_t kMvsBandedRows = 16 * kMvsKeyChunk;

template <class F>
auto on_threads(int threads, F&& f) {
  tbb::task_arena arena(threads);
  return arena.execute(std::forward<F>(f));
}

// Whole fits of 90,000 rows: the raw scores of training and holdout rows are
// updated in two chunks (by the leaf map, by the split covered/walked update
// under MVS, and rescaled by DART), and the root's sample of every tree holds
// more rows than one counting chunk.
TEST(Determinism, FitAboveTheRawUpdateChunk) {
  constexpr uint32_t kRows = 90000;
  static_assert(kRows * 0.8 > kRawUpdateChunk, "the training rows must span two raw-update chunks");
  static_assert(kRows * 0.8 > kLevelCountChunk, "the root sample must span two counting chunks");
  const FitData d = make_fit_data(kRows, 4);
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
          {"weights, refine", &se, &d.y,
           [&](BoostParams& p, FitSpec& s) {
    p.leaf_refine_steps = 1;
    s.weight = d.w;
           }},
          {"mvs, quantized", &poisson, &d.counts,
           [&](BoostParams& p, FitSpec&) {
    p.mvs = MvsOptions{0.95f, 1};
    p.quantized = true;
           }},
             {"dart", &logistic, &d.y01,
              [&](BoostParams& p, FitSpec&) {
    p.dart = DartOptions{0.5f, true};
              }},
      };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    BoostParams p;
    p.n_trees = 4;
    p.learning_rate = 0.3f;
    p.validation_fraction = 0.2f;
    FitSpec s;
    s.loss = c.loss;
    s.seed = 11;
    c.edit(p, s);
    const auto fit = [&] { return fit_model_unchecked(p, d.x, *c.y, s); };
    const Model one = on_threads(1, fit);
    const Model many = on_threads(8, fit);
    EXPECT_EQ(one.trees.size(), 4u);
    expect_same_model(one, many);
  }
}

// Three levels of one tree over about 279,000 sample rows (several counting
// chunks, so that the gather of the smaller children has chunk offsets to
// keep in order), each level below the
// root completed by sibling subtraction from the previous one.
TEST(Determinism, LevelHistogramsAboveTheCountingChunk) {
  constexpr uint32_t kRows = 300000;
  auto d = test::make_level_data(kRows, {255, 17, 40, 6}, 1, 3);
  const auto rows = test::sample_rows(kRows, 0.93, 8);
  ASSERT_GT(rows.size(), kLevelCountChunk);
  std::fill(d.leaf_of_row.begin(), d.leaf_of_row.end(), 0);
  const QuantGradHess q = quantize_grad_hess(d.gh, 5, 0);
  for (bool quantized : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "quantized " << quantized);
    std::fill(d.leaf_of_row.begin(), d.leaf_of_row.end(), 0);
    LevelBuild cfg;
    cfg.quantized = quantized;
    const std::vector<std::vector<uint32_t>> level_axes = {{0, 1, 2, 3}, {3, 1, 2}, {3, 2}};
    NodeHistogram parent;
    for (uint32_t depth = 0; depth < 3; ++depth) {
      SCOPED_TRACE(::testing::Message() << "depth " << depth);
      const LevelParent lp = depth == 0 ? LevelParent{} : LevelParent{&parent, level_axes[depth - 1]};
      const auto build = [&] {
        return level_histograms(cfg, depth, lp, d.m, d.gh, quantized ? &q : nullptr, rows, d.leaf_of_row,
                                level_axes[depth], d.w);
      };
      const NodeHistogram one = on_threads(1, build);
      test::expect_same_histogram(on_threads(8, build), one);
      parent = one;
      // Split every sample row on axis `depth` (missing to the left).
      for (uint32_t r : rows) {
        const uint8_t code = d.m.data[depth][r];
        if (code == 0 || code <= 2) d.leaf_of_row[r] = static_cast<uint8_t>(d.leaf_of_row[r] | (1u << depth));
      }
    }
  }
}

// Banded selection over 300,000 keys. Rows with a NaN gradient share the
// largest key, so a small rate puts the threshold on a tie spread over every
// chunk and only the earliest tied rows are kept.
TEST(Determinism, MvsSelectionAboveTheBandedThreshold) {
  constexpr uint32_t kRows = 300000;
  GradHess gh;
  for (uint32_t r = 0; r < kRows; ++r) {
    gh.g.push_back(r % 97 == 0 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(r % 13) - 6.0f);
    gh.h.push_back(0.25f + static_cast<float>(r % 7));
  }
  std::vector<uint32_t> train;
  for (uint32_t r = 0; r < kRows; ++r) {
    if (r % 9 != 4) train.push_back(r);
  }
  ASSERT_GE(train.size(), kMvsBandedRows);
  for (const float rate : {0.002f, 0.3f, 0.9f}) {
    SCOPED_TRACE(rate);
    const auto sample = [&] { return mvs_sample(MvsOptions{rate, 1}, gh, 7, 2, train); };
    const std::vector<uint32_t> one = on_threads(1, sample);
    EXPECT_EQ(one.size(), fraction_count(rate, train.size()));
    // Several runs, since a fault that depends on the order in which chunks
    // finish shows only on some of them.
    for (int run = 0; run < 8; ++run) EXPECT_EQ(on_threads(8, sample), one) << "run " << run;
  }
}

// Fits on the calling thread alone: in an arena of two slots, both kept for
// callers, no other thread ever comes, though the fit's team asks for one.
// A plain fit, a multiclass fit and a bagged fit with cell refit end there
// with the bits of a fit in an arena of one thread; 0, or which one did not.
int fits_on_the_caller_alone() {
  const FitData d = make_fit_data(20000, 4);
  const SquaredErrorLoss se;
  FitSpec s;
  s.loss = &se;
  s.seed = 5;
  BoostParams plain;
  plain.n_trees = 6;
  plain.learning_rate = 0.3f;
  BoostParams bagged = plain;
  bagged.mode = fit_mode::OuterBag{3, 1.0f, CellRefitOptions{}};
  std::vector<float> classes(d.y01.size());
  for (size_t r = 0; r < classes.size(); ++r) classes[r] = d.y01[r] + (d.y[r] > 1.0f ? 1.0f : 0.0f);
  const std::vector<std::string> labels = {"a", "b", "c"};
  const auto in_arena = [](int slots, auto fit) {
    tbb::task_arena arena(slots, slots);
    return arena.execute(fit);
  };
  int which = 1;
  for (const BoostParams* p : {&plain, &bagged}) {
    const auto fit = [&] { return model_to_bytes(fit_model_unchecked(*p, d.x, d.y, s)); };
    if (in_arena(2, fit) != in_arena(1, fit)) return which;
    ++which;
  }
  const auto multiclass = [&] {
    return multiclass_to_bytes(fit_multiclass_unchecked(plain, d.x, classes, 3, labels, s));
  };
  return in_arena(2, multiclass) == in_arena(1, multiclass) ? 0 : which;
}

TEST(Determinism, FitsCompleteOnTheirCallerAlone) {
  EXPECT_EQ(testing::in_child(fits_on_the_caller_alone, 120), "exit 0");
}

}  // namespace
}  // namespace tq
