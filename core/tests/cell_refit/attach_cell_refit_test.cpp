// The cell refit stage: the held-out guard keeps, shrinks or removes the
// correction by the guard rows' deviance (ties to the smaller factor), and
// the exposure offset enters every loss call, so a model that fits the
// exposed targets gets no correction; guard rows that weigh nothing count as
// no guard rows.
#include "cell_refit/attach_cell_refit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "fit_fixture.h"
#include "loss/poisson_loss.h"
#include "loss/squared_error_loss.h"
#include "model/scoring.h"
#include "model_fixtures.h"

namespace tq {
namespace {

using testing::fixture_hash;
using testing::grid_of;
using testing::model_over;
using testing::tree_of;

bool guard_row(size_t i) { return ((i * 0x9E3779B97F4A7C15ULL) >> 57) <= 18; }

// A model on two axes of 17 bins with trees on axis 0 and on axes 0 and 1,
// the matrix of n rows and the model's raw score per row (the out-of-bag
// means of the stage).
struct Scene {
  Model model;
  BinnedMatrix x;
  std::vector<float> mean;
  std::vector<uint32_t> count;
};

Scene make_scene(size_t n, const ObjectiveTag& objective) {
  Scene s;
  std::vector<float> borders;
  for (int b = 0; b < 15; ++b) borders.push_back(static_cast<float>(b) + 0.5f);
  s.model = model_over({grid_of(borders), grid_of(borders)});
  s.model.link = objective.link;
  s.model.schema.objective = objective;
  s.model.f0 = 0.2f;
  s.model.trees.emplace_back(0.5f, tree_of({{0, 8, false}}, {0.3f, -0.2f, 0, 0, 0, 0, 0, 0}));
  s.model.trees.emplace_back(0.5f, tree_of({{1, 4, false}, {0, 12, true}}, {0.1f, 0.2f, -0.1f, 0.4f, 0, 0, 0, 0}));
  s.x.n_rows = static_cast<uint32_t>(n);
  s.x.grids = s.model.grids;
  s.x.provenance = s.model.provenance;
  for (uint64_t a = 0; a < 2; ++a) {
    std::vector<uint8_t> col(n);
    for (size_t i = 0; i < n; ++i) col[i] = static_cast<uint8_t>(fixture_hash(a + 40, i) % 17);
    s.x.data.push_back(std::move(col));
  }
  s.mean.resize(n);
  std::vector<uint8_t> row(2);
  for (size_t i = 0; i < n; ++i) {
    row = {s.x.data[0][i], s.x.data[1][i]};
    s.mean[i] = static_cast<float>(score_row(s.model, row));
  }
  s.count.assign(n, 1);
  return s;
}

double correction_at(const Model& m, const BinnedMatrix& x, size_t i) {
  const std::vector<uint8_t> row = {x.data[0][i], x.data[1][i]};
  return correction_for_row(m, row);
}

TEST(AttachCellRefit, TheGuardKeepsShrinksOrRemovesTheCorrection) {
  const SquaredErrorLoss se;
  const Scene s = make_scene(6000, se.objective_tag());
  auto signal = [&](size_t i) { return s.x.data[0][i] <= 8 ? 1.0f : -1.0f; };
  struct Case {
    const char* label;
    std::function<float(size_t)> shift;  // y - mean at row i
    std::optional<double> scale;         // correction / signal expected; absent: no correction
  };
  const Case cases[] = {
      {"held-out rows agree", [&](size_t i) { return signal(i); }, 1.0},
      {"held-out rows see half of it", [&](size_t i) { return guard_row(i) ? signal(i) : 2.0f * signal(i); }, 1.0},
      {"held-out rows see the opposite", [&](size_t i) { return guard_row(i) ? -signal(i) : signal(i); }, std::nullopt},
      {"nothing to correct: all factors tie", [](size_t) { return 0.0f; }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<float> y(s.mean.size());
    for (size_t i = 0; i < y.size(); ++i) y[i] = s.mean[i] + c.shift(i);
    CellRefitConfig config;
    config.base = 1.0;
    const Model out = attach_cell_refit(s.model, {s.mean, s.count, y, std::nullopt, std::nullopt, se, s.x}, config);
    ASSERT_EQ(out.correction.has_value(), c.scale.has_value());
    if (!c.scale) continue;
    ASSERT_EQ(out.correction->tables.size(), 3u);  // [0], [1], [0, 1]
    for (size_t i : {0, 1, 2, 3, 100, 2000}) {
      EXPECT_NEAR(correction_at(out, s.x, i), *c.scale * signal(i), 0.05) << i;
    }
  }
}

// y = c * exp(raw) with exposure c: the model fits the exposed targets
// exactly, so the corrections stay at 0 (or the guard drops them). Without
// the exposure the same targets call for a large correction, which the
// fixture shows.
TEST(AttachCellRefit, TheExposureOffsetEntersTheLoss) {
  const PoissonLoss poisson;
  const Scene s = make_scene(5000, poisson.objective_tag());
  const float c = 3.0f;
  std::vector<float> y(s.mean.size());
  for (size_t i = 0; i < y.size(); ++i) y[i] = c * std::exp(s.mean[i]);
  const std::vector<float> exposure(y.size(), c);
  const CellRefitConfig config;

  const Model exposed = attach_cell_refit(s.model, {s.mean, s.count, y, std::nullopt, exposure, poisson, s.x}, config);
  if (exposed.correction) {
    for (size_t i = 0; i < 200; ++i) EXPECT_NEAR(correction_at(exposed, s.x, i), 0.0, 1e-3) << i;
  }
  const Model unexposed =
      attach_cell_refit(s.model, {s.mean, s.count, y, std::nullopt, std::nullopt, poisson, s.x}, config);
  ASSERT_TRUE(unexposed.correction.has_value());
  EXPECT_GT(correction_at(unexposed, s.x, 0), 0.5);
}

// Rows that no bag left out are neither fit nor guard rows; a model without
// trees has nothing to correct.
TEST(AttachCellRefit, RowsWithoutOutOfBagScoresAndTreelessModels) {
  const SquaredErrorLoss se;
  Scene s = make_scene(3000, se.objective_tag());
  std::vector<float> y(s.mean.size());
  for (size_t i = 0; i < y.size(); ++i) y[i] = s.mean[i] + (s.x.data[0][i] <= 8 ? 1.0f : -1.0f);
  // No fit row leaves every value at 0, and no guard row keeps them.
  const std::vector<uint32_t> none(y.size(), 0);
  const Model unseen = attach_cell_refit(s.model, {s.mean, none, y, std::nullopt, std::nullopt, se, s.x}, {});
  ASSERT_TRUE(unseen.correction.has_value());
  for (const CorrectionTable& t : unseen.correction->tables) {
    for (double v : t.values) EXPECT_EQ(v, 0.0);
  }
  s.model.trees.clear();
  EXPECT_FALSE(
      attach_cell_refit(s.model, {s.mean, s.count, y, std::nullopt, std::nullopt, se, s.x}, {}).correction.has_value());
}

// Guard rows whose weights are all 0 judge nothing: the stage gives the bank
// it gives when no row is a guard row (the same rows left out only on fit
// rows), at full strength, although the guard rows see the opposite signal.
TEST(AttachCellRefit, WeightlessGuardRowsCountAsNoGuardRows) {
  const SquaredErrorLoss se;
  const PoissonLoss poisson;
  for (const Loss* loss : {static_cast<const Loss*>(&se), static_cast<const Loss*>(&poisson)}) {
    SCOPED_TRACE(loss == &se ? "squared error" : "poisson");
    const Scene s = make_scene(4000, loss->objective_tag());
    std::vector<float> y(s.mean.size());
    std::vector<float> w(s.mean.size(), 1.0f);
    std::vector<uint32_t> fit_rows_only = s.count;
    for (size_t i = 0; i < y.size(); ++i) {
      const float signal = s.x.data[0][i] <= 8 ? 0.5f : -0.5f;
      const float shifted = s.mean[i] + (guard_row(i) ? -signal : signal);
      y[i] = loss == &se ? shifted : std::exp(shifted);
      if (guard_row(i)) {
        w[i] = 0.0f;
        fit_rows_only[i] = 0;
      }
    }
    CellRefitConfig config;
    config.base = 1.0;
    const Model weightless = attach_cell_refit(s.model, {s.mean, s.count, y, w, std::nullopt, *loss, s.x}, config);
    const Model unguarded =
        attach_cell_refit(s.model, {s.mean, fit_rows_only, y, w, std::nullopt, *loss, s.x}, config);
    ASSERT_TRUE(weightless.correction.has_value());
    ASSERT_TRUE(unguarded.correction.has_value());
    ASSERT_EQ(weightless.correction->tables.size(), unguarded.correction->tables.size());
    for (size_t t = 0; t < weightless.correction->tables.size(); ++t) {
      EXPECT_EQ(weightless.correction->tables[t].values, unguarded.correction->tables[t].values) << t;
    }
    EXPECT_GT(std::fabs(correction_at(weightless, s.x, 0)), 0.2);
  }
}

}  // namespace
}  // namespace tq
