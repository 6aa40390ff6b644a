// Long serial loops of binning, serving, categorical encoding, the build of
// a label lookup, the weights' check and the ridge refit look at the stop
// request (util/call_stop.h) between blocks of rows or of work: with the
// request on, a call over more than one block ends with the exit error; with
// it off the same call runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "boost/boost.h"
#include "boost/dart.h"
#include "boost/ridge_refit.h"
#include "cat/ts_encoder.h"
#include "data/dataset.h"
#include "data/row_weights.h"
#include "error_capture.h"
#include "forwarding_loss.h"
#include "grid/grid.h"
#include "model/level_lookup.h"
#include "model_fixtures.h"
#include "stop_checks.h"
#include "util/call_stop.h"
#include "util/radix_sort.h"
#include "util/stop_blocks.h"
#include "util/thread_setup.h"

namespace tq {
namespace {

// Rows over two blocks and a part of a third.
constexpr size_t kRows = 2 * kStopBlock + 5;

std::vector<float> spread_values(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>((i * 7919) % 1000) - 500.0f;
  return v;
}

struct RequestOn {
  RequestOn() { stop_running_calls(true); }
  ~RequestOn() { stop_running_calls(false); }
};

struct Case {
  const char* name;
  std::function<void()> call;
};

// Encoders of kRows texts: as many levels, or one level of as many members.
const CatEncoder& many_levels() {
  static const CatEncoder e = [] {
    CatEncoder out;
    for (size_t i = 0; i < kRows; ++i) out.levels.push_back({"L" + std::to_string(i), {}, 1.0f, 1, 1.0f});
    return out;
  }();
  return e;
}

const CatEncoder& many_members() {
  static const CatEncoder e = [] {
    CatEncoder out;
    out.levels.push_back({std::string(kRareBucketLabel), {}, 1.0f, 1, 1.0f});
    for (size_t i = 0; i < kRows; ++i) out.levels[0].members.push_back("L" + std::to_string(i));
    return out;
  }();
  return e;
}

std::vector<Case> cases() {
  static const std::vector<float> values = spread_values(kRows);
  static const BorderGrid grid = build_feature_grid(values, std::nullopt, BinningConfig{}, 1, 0);
  static const std::vector<std::string> labels = [] {
    std::vector<std::string> out(kRows);
    for (size_t i = 0; i < kRows; ++i) out[i] = "level" + std::to_string(i % 37);
    return out;
  }();
  static const std::vector<float> y(kRows, 1.0f);
  return {
      {"quantize_column", [] { (void)quantize_column(values, grid); }},
      {"build_feature_grid", [] { (void)build_feature_grid(values, std::nullopt, BinningConfig{}, 1, 0); }},
      {"radix_sort",
       [] {
         std::vector<uint32_t> keys(kRows);
         for (size_t i = 0; i < kRows; ++i) keys[i] = static_cast<uint32_t>((i * 2654435761u) >> 7);
         radix_sort(keys);
       }},
      {"build_serve_matrix_row_major",
       [] {
         const std::vector<AxisProvenance> provenance = {{0, AxisKind::numeric()}};
         (void)build_serve_matrix_row_major(values.data(), kRows, 1, {}, {grid}, provenance, CatEncoderStore{});
       }},
      {"bin_categorical_column",
       [] { (void)bin_categorical_column(labels, 0, 0, TsConfig{}, y, std::nullopt, std::nullopt, 3); }},
      {"check_row_weights", [] { check_row_weights(y); }},
      {"level_lookup_map over levels", [] { (void)level_lookup_map(many_levels()); }},
      {"level_lookup_map over one level's members", [] { (void)level_lookup_map(many_members()); }},
  };
}

TEST(StopRequest, LongSerialLoopsEndWithTheExitError) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    {
      const RequestOn on;
      const CoreError e = error_of(c.call);
      EXPECT_EQ(e.kind(), ErrorKind::InternalBug);
      EXPECT_EQ(e.display(), calls_stopped_error().display());
    }
    EXPECT_NO_THROW(c.call());
  }
}

// A label lookup's build looks at the request as it puts the texts in, once
// per block of them, besides the looks of its count of the texts before:
// a request made after the count still meets the build.
TEST(StopRequest, ALabelLookupBuildLooksOncePerBlockOfTexts) {
  for (const CatEncoder* e : {&many_levels(), &many_members()}) {
    const uint64_t since = testing::stop_checks.load();
    const LevelLookup map = level_lookup_map(*e);
    EXPECT_GE(map.size(), kRows);
    EXPECT_GE(testing::stop_checks.load() - since, kRows / kStopBlock + 1);
  }
}

// The codes of a column over several blocks are those of its values one by one.
TEST(StopRequest, BlocksCodeEveryValueAsOne) {
  std::vector<float> values = spread_values(kRows);
  values[kStopBlock - 1] = std::nanf("");
  values[kStopBlock] = 1e30f;
  for (const uint8_t max_bin : {uint8_t{254}, uint8_t{7}}) {
    BinningConfig config;
    config.max_bin = max_bin;
    const BorderGrid grid = build_feature_grid(values, std::nullopt, config, 1, 0);
    const std::vector<uint8_t> codes = quantize_column(values, grid);
    for (size_t i = 0; i < kRows; ++i) ASSERT_EQ(codes[i], bin_of_value(values[i], grid)) << i;
  }
}

// The ridge refit's long loops, each sized to be the only one over a block
// of work: the leaf membership (rows x trees), the normal equations (rows x
// trees^2 products), the Cholesky factor (about (8 trees)^3 / 6 products),
// the triangular solves (about (8 trees)^2 products, counted on from the
// factor's: nine trees leave the factor and the forward solve short of a
// block, which the back solve completes) and the line search's raw scores
// (rows x trees). The request is turned on
// before the call or by the loss, just before the loop: when the gradients
// are asked for (the normal equations come next) or the deviance (the line
// search comes next). With the request off the same refit runs.
class RequestingLoss final : public testing::ForwardingLoss {
 public:
  enum class When { Never, Gradients, Deviance };
  When when = When::Never;
  mutable int grad_calls = 0;

  void grad_hess(FloatView y, FloatView raw, FloatView w, GradHess& out) const override {
    ++grad_calls;
    inner_.grad_hess(y, raw, w, out);
    if (when == When::Gradients) stop_running_calls(true);
  }
  float deviance(FloatView y, FloatView raw, FloatView w) const override {
    if (when == When::Deviance) stop_running_calls(true);
    return inner_.deviance(y, raw, w);
  }
};

TEST(StopRequest, RidgeRefitLoopsEndWithTheExitError) {
  using When = RequestingLoss::When;
  const struct {
    const char* loop;
    size_t rows;
    size_t trees;
    bool before;  // the request is on from the start
    When when;
    int grad_calls;  // when the refit stopped
  } cases[] = {
      {"leaf membership", 20000, 4, true, When::Never, 0},
      {"normal equations", 20000, 2, false, When::Gradients, 1},
      {"Cholesky", 8, 24, false, When::Gradients, 1},
      {"triangular solves", 8, 9, false, When::Gradients, 1},
      {"line search", 40000, 2, false, When::Deviance, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loop);
    const Model m = testing::model_over({testing::grid_of({0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f})});
    std::vector<uint8_t> codes(c.rows);
    std::vector<float> y(c.rows);
    for (size_t r = 0; r < c.rows; ++r) {
      codes[r] = static_cast<uint8_t>(1 + (r * 5) % 7);
      y[r] = static_cast<float>((r * 13) % 11) * 0.5f;
    }
    const BinnedMatrix x = testing::matrix_for(m, {codes});
    const std::vector<float> w(c.rows, 1.0f);
    std::vector<std::pair<float, ObliviousTree>> start;
    for (size_t q = 0; q < c.trees; ++q) {
      start.emplace_back(0.5f, testing::tree_of({{0, static_cast<uint8_t>(1 + q % 6), false}},
                                                {0.1f, -0.1f, 0, 0, 0, 0, 0, 0}));
    }
    RequestingLoss loss;
    FitSpec spec;
    spec.loss = &loss;
    const auto refit = [&] {
      std::vector<std::pair<float, ObliviousTree>> trees = start;
      std::vector<float> raw(c.rows, 0.0f);
      ridge_refit_leaf_values(RidgeRefit{1.0f, 1, {}}, spec, x, y, w, std::nullopt, std::nullopt, 0.0f, trees, raw);
    };
    stop_running_calls(c.before);
    loss.when = c.when;
    const CoreError e = error_of(refit);
    stop_running_calls(false);
    EXPECT_EQ(e.display(), calls_stopped_error().display());
    EXPECT_EQ(loss.grad_calls, c.grad_calls);
    loss.when = When::Never;
    EXPECT_NO_THROW(refit());
  }
}

// The triangular solves look at the request where their products complete
// a block begun by the factor's: with n = 73 the factor stays within the
// first block and the forward solve completes it; with n = 72 the factor and
// the forward solve stay within it and the back solve completes it. With
// the request on from the start, the solve ends with the exit error there:
// after the whole factor, with the solves' outputs written up to that row.
// With the request off the same solve runs.
TEST(StopRequest, TriangularSolvesEndWithTheExitError) {
  const double unset = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* solve;
    size_t n;
    bool forward_done;  // when the solve stopped
  } cases[] = {{"forward", 73, false}, {"back", 72, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.solve);
    // A Hilbert matrix plus the identity: symmetric positive definite.
    std::vector<double> a(c.n * c.n);
    for (size_t i = 0; i < c.n; ++i) {
      for (size_t j = 0; j < c.n; ++j) a[i * c.n + j] = 1.0 / static_cast<double>(1 + i + j) + (i == j ? 1.0 : 0.0);
    }
    const std::vector<double> b(c.n, 1.0);
    std::vector<double> factor = a;
    std::vector<double> fwd(c.n, unset);
    std::vector<double> x(c.n, unset);
    stop_running_calls(true);
    const CoreError e = error_of([&] { (void)cholesky_solve(factor, c.n, b, fwd, x); });
    stop_running_calls(false);
    EXPECT_EQ(e.display(), calls_stopped_error().display());
    EXPECT_FALSE(std::isnan(fwd.front()));
    EXPECT_EQ(!std::isnan(fwd.back()), c.forward_done);
    EXPECT_TRUE(std::isnan(x.front()));
    EXPECT_EQ(!std::isnan(x.back()), c.forward_done);

    factor = a;
    ASSERT_TRUE(cholesky_solve(factor, c.n, b, fwd, x));
    for (size_t i = 0; i < c.n; ++i) {
      double ax = 0.0;
      for (size_t j = 0; j < c.n; ++j) ax += a[i * c.n + j] * x[j];
      EXPECT_NEAR(ax, b[i], 1e-9) << i;
    }
  }
}

// A parallel task of long work looks at the stop request within its work,
// not only before it starts: each call below is one task (one chunk of
// rows) over 20,000 trees, seconds of work, and the request is made once the
// call has looked at it a few times past its one look before the task
// (stop_checks.h): the request meets the task's own looks. The call ends
// with the exit error instead of its result.
TEST(StopRequest, LongTasksEndWithTheExitError) {
  const Model m = testing::model_over({testing::grid_of({0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f})});
  std::vector<uint8_t> codes(kStopBlock);
  for (size_t r = 0; r < codes.size(); ++r) codes[r] = static_cast<uint8_t>(1 + (r * 5) % 7);
  const BinnedMatrix x = testing::matrix_for(m, {codes});
  std::vector<std::pair<float, ObliviousTree>> trees;
  for (size_t q = 0; q < 20000; ++q) {
    trees.emplace_back(0.5f, testing::tree_of({{0, static_cast<uint8_t>(1 + q % 6), false}},
                                              {0.25f, -0.25f, 0, 0, 0, 0, 0, 0}));
  }
  const std::vector<float> raw(kStopBlock, 0.0f);
  const std::vector<uint8_t> every_tree(trees.size(), 1);
  const struct {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"recompute_raw_scores", [&] { (void)recompute_raw_scores(0.0f, std::nullopt, x, trees); }},
      {"dart_dropout_raw", [&] { (void)dart_dropout_raw(raw, x, trees, every_tree); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> error;
    std::atomic<bool> done{false};
    const uint64_t since = testing::stop_checks.load();
    std::thread call([&] {
      error = prepare_thread() ? error_text(c.call) : "unprepared thread";
      done.store(true);
    });
    const bool begun = testing::wait_for_stop_checks(since, 4, done, std::chrono::seconds(60));
    stop_running_calls(true);
    call.join();
    stop_running_calls(false);
    EXPECT_TRUE(begun) << "the call ended, or ran on, without looking at the request within its task";
    EXPECT_EQ(error, calls_stopped_error().display());
  }
}

}  // namespace
}  // namespace tq
