// The five losses: constants, row formulas, input checks and their messages,
// initial scores.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "loss/make_loss.h"
#include "loss_ref.h"
#include "model_fixtures.h"
#include "util/core_error.h"

namespace tq::test {
namespace {

// Every loss, in the order the per-loss loops visit them.
const L kAll[] = {L::SE, L::Logistic, L::Poisson, L::Gamma, L::Tweedie};
const L kChunked[] = {L::Logistic, L::Poisson, L::Gamma, L::Tweedie};
// Non-finite inputs for the rejection tests; each error message prints them as NaN, inf or -inf.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using testing::expect_core_error;

// Checks a table of per-loss constants: link, kind, objective tag, whether the hessian varies, the
// hessian floor and the default max delta step.
TEST(Loss, ConstantsPerLoss) {
  struct Case {
    L l;
    Link link;
    LossKind kind;
    bool varies;
    std::optional<float> mds;
  };
  // Only Poisson carries a default max delta step, and only squared error has a constant hessian.
  const Case cases[] = {
      {L::SE, Link::Identity, LossKind::SquaredError, false, std::nullopt},
      {L::Logistic, Link::Logit, LossKind::Logistic, true, std::nullopt},
      {L::Poisson, Link::Log, LossKind::Poisson, true, 0.7f},
      {L::Gamma, Link::Log, LossKind::Gamma, true, std::nullopt},
      {L::Tweedie, Link::Log, LossKind::Tweedie, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(loss_name(c.l));
    const auto loss = build(c.l);
    EXPECT_EQ(loss->link(), c.link);
    EXPECT_EQ(loss->kind().kind, c.kind);
    const ObjectiveTag tag = loss->objective_tag();
    EXPECT_EQ(tag.link, c.link);
    EXPECT_EQ(tag.loss, c.kind);
    // The objective tag holds a rho only for Tweedie.
    EXPECT_EQ(tag.tweedie_rho.has_value(), c.l == L::Tweedie);
    EXPECT_EQ(loss->hessian_varies(), c.varies);
    EXPECT_EQ(loss->hess_floor(), 1e-16f);
    EXPECT_EQ(loss->default_max_delta_step(), c.mds);
    // The factory builds the same loss.
    EXPECT_EQ(make_loss(c.kind, 1.25f)->kind().kind, c.kind);
  }
  // Widening to double exposes the stored value exactly; 0.699999988079071 is the f32 nearest 0.7.
  EXPECT_EQ(static_cast<double>(*PoissonLoss().default_max_delta_step()), 0.699999988079071);
  const auto tw = build(L::Tweedie, 1.25f);
  EXPECT_EQ(tw->kind().rho, 1.25f);
  EXPECT_EQ(tw->objective_tag().tweedie_rho, 1.25f);
  // The factory refuses a Softmax kind, and it refuses a Tweedie rho of 2 because 2 is outside the
  // open interval.
  EXPECT_THROW(make_loss(LossKind::Softmax, 1.5f), CoreError);
  EXPECT_THROW(make_loss(LossKind::Tweedie, 2.0f), CoreError);
}

// Inverse links compared by bit pattern: identity for squared error, the reference sigmoid for
// logistic, and exp of the raw value clamped to [-30, 30] for the three log-link losses.
TEST(Loss, InverseLinks) {
  const float xs[] = {-40.0f, -30.0f, -1.5f, 0.0f, 0.25f, 30.0f, 40.0f};
  const SquaredErrorLoss se;
  const LogisticLoss lg;
  const PoissonLoss po;
  for (float x : xs) {
    EXPECT_EQ(bits(se.inverse_link(x)), bits(x));
    EXPECT_EQ(bits(lg.inverse_link(x)), bits(ref_sigmoid(x)));
    // For example, x = 40 and x = 30 both give expf(30).
    for (L l : {L::Poisson, L::Gamma, L::Tweedie}) EXPECT_EQ(bits(build(l)->inverse_link(x)), bits(expf(c30(x))));
  }
  EXPECT_EQ(lg.inverse_link(0.0f), 0.5f);
  // Raw 50 is clamped to 30 before exp.
  EXPECT_EQ(po.inverse_link(50.0f), expf(30.0f));
  EXPECT_GT(lg.inverse_link(-40.0f), 0.0f);  // no underflow to 0 past the clamp
}

// The endpoints, NaN, both infinities and values on either side are all refused with InvalidConfig
// and a message that prints rho.
TEST(ValidateTweedieRho, AcceptsOnlyOpenInterval) {
  const float bad[] = {1.0f, 2.0f, kNaN, kInf, -kInf, 0.5f, 2.5f, -1.5f};
  for (float rho : bad) {
    expect_core_error([&] { validate_tweedie_rho(rho); }, ErrorKind::InvalidConfig,
                      fmt("invalid config: Tweedie rho must be in (1, 2) exclusive, got {}", rho));
  }
  // Pins the NaN spelling in the message.
  expect_core_error([] { validate_tweedie_rho(kNaN); }, ErrorKind::InvalidConfig,
                    "invalid config: Tweedie rho must be in (1, 2) exclusive, got NaN");
  // The floats just inside each endpoint are accepted, and the wrapper returns rho unchanged.
  for (float rho : {1.5f, std::nextafter(1.0f, 2.0f), std::nextafter(2.0f, 1.0f)})
    EXPECT_EQ(validate_tweedie_rho(rho).rho(), rho);
}

// Every loss at a grid of points including the exponential clamp edges, with
// zero and non-unit weights: g and h bit for bit against the reference, and
// the deviance against the reference's row-order sum.
TEST(Loss, RowFormulasMatchReference) {
  // Raw values at ±30 (the clamp edges), just inside at ±29.5 and beyond at ±40.
  const float raws[] = {-40.0f, -30.0f, -29.5f, -0.7f, 0.0f, 0.3f, 2.5f, 29.5f, 30.0f, 40.0f};
  // The rows cycle through these weights, so zero and fractional weights appear at every raw
  // value.
  const float weights[] = {1.0f, 2.5f, 0.0f, 0.125f};
  struct Targets {
    L l;
    std::vector<float> ys;
    float rho;
  };
  // Targets stay inside each loss's y range: gamma avoids 0, and logistic stays in [0, 1]. Tweedie
  // also runs near both ends of its rho interval.
  const Targets cases[] = {
      {L::SE, {-3.0f, 0.0f, 2.5f}, kRho},     {L::Logistic, {0.0f, 0.25f, 1.0f}, kRho},
      {L::Poisson, {0.0f, 1.0f, 7.0f}, kRho}, {L::Gamma, {0.1f, 1.0f, 7.0f}, kRho},
      {L::Tweedie, {0.0f, 1.0f, 7.0f}, kRho}, {L::Tweedie, {0.0f, 0.5f, 3.0f}, 1.1f},
      {L::Tweedie, {0.0f, 0.5f, 3.0f}, 1.9f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt("{} rho {}", loss_name(c.l), c.rho));
    std::vector<float> y, raw, w;
    size_t k = 0;
    // Builds 10 raws × 3 targets = 30 rows; the weights cycle 1, 2.5, 0, 0.125 by row index.
    for (float r : raws)
      for (float yy : c.ys) {
        y.push_back(yy);
        raw.push_back(r);
        w.push_back(weights[k++ % 4]);
      }
    const auto loss = build(c.l, c.rho);
    GradHess gh;
    loss->grad_hess(y, raw, w, gh);
    ASSERT_EQ(gh.g.size(), y.size());
    ASSERT_EQ(gh.h.size(), y.size());
    double sw = 0, sd = 0;
    for (size_t i = 0; i < y.size(); ++i) {
      const RefRow r = ref_row(c.l, y[i], raw[i], w[i], c.rho);
      EXPECT_EQ(bits(gh.g[i]), bits(r.g)) << "row " << i;
      EXPECT_EQ(bits(gh.h[i]), bits(r.h)) << "row " << i;
      EXPECT_TRUE(std::isfinite(gh.g[i]));
      // Rows with zero weight still have h at the floor, never 0.
      EXPECT_GE(gh.h[i], 1e-16f);
      sw += w[i];
      sd += r.term;
    }
    // At least one weight must be positive, because deviance refuses a zero total weight.
    ASSERT_GT(sw, 0.0);
    // The deviance is the plain row-order sum of terms in f64, not divided by the weight, and then
    // rounded once to f32. Only squared error's reference terms still need halving.
    const double want = c.l == L::SE ? 0.5 * sd : sd;
    EXPECT_EQ(bits(loss->deviance(y, raw, w)), bits(static_cast<float>(want)));
  }
}

TEST(Loss, KnownValues) {
  GradHess gh;
  // Logistic at raw 0: p = 1/2.
  LogisticLoss().grad_hess({{1.0f, 0.0f}}, {{0.0f, 0.0f}}, {{1.0f, 2.0f}}, gh);
  EXPECT_EQ(gh.g, (std::vector<float>{-0.5f, 1.0f}));
  EXPECT_EQ(gh.h, (std::vector<float>{0.25f, 0.5f}));
  // Logistic far past the clamp: p rounds to 1, the deviance term stays finite.
  EXPECT_EQ(LogisticLoss().deviance({{1.0f}}, {{100.0f}}, {{1.0f}}),
            static_cast<float>(2.0 * std::log(1.0 / 0.999999999999)));
  // Poisson at the mean: zero gradient and zero deviance; raw 50 uses exp32(30).
  PoissonLoss().grad_hess({{1.0f, 0.0f}}, {{0.0f, 50.0f}}, {{3.0f, 1.0f}}, gh);
  EXPECT_EQ(gh.g, (std::vector<float>{0.0f, expf(30.0f)}));
  EXPECT_EQ(gh.h, (std::vector<float>{3.0f, expf(30.0f)}));
  EXPECT_EQ(PoissonLoss().deviance({{1.0f}}, {{0.0f}}, {{3.0f}}), 0.0f);
  // Poisson with y = 0 adds 2 w m.
  EXPECT_EQ(PoissonLoss().deviance({{0.0f}}, {{1.0f}}, {{2.0f}}), static_cast<float>(4.0 * double(expf(1.0f))));
  // Gamma with y = 0: g = w and h at the floor.
  GammaLoss().grad_hess({{0.0f}}, {{0.4f}}, {{2.0f}}, gh);
  EXPECT_EQ(gh.g[0], 2.0f);
  EXPECT_EQ(gh.h[0], 1e-16f);
  // Tweedie with y = 0 adds 2 w V / B.
  EXPECT_EQ(build(L::Tweedie)->deviance({{0.0f}}, {{2.0f}}, {{1.0f}}),
            static_cast<float>(2.0 * (double(expf(0.5f * 2.0f)) / 0.5)));
  // Squared error: half the weighted sum of squares; h is the weight, floored.
  EXPECT_EQ(SquaredErrorLoss().deviance({{3.0f, 2.0f, 0.0f}}, {{1.0f, 0.0f, -2.0f}}, {{1.0f, 1.0f, 1.0f}}), 6.0f);
  // Row 0: g = (1 - 3)·2 = -4 and h = 2. Row 1 has zero weight, so g = 0 and h is floored to
  // 1e-16.
  SquaredErrorLoss().grad_hess({{3.0f, 1.0f}}, {{1.0f, 2.0f}}, {{2.0f, 0.0f}}, gh);
  EXPECT_EQ(gh.g, (std::vector<float>{-4.0f, 0.0f}));
  EXPECT_EQ(gh.h, (std::vector<float>{2.0f, 1e-16f}));
}

// grad_hess resizes both output vectors to the row count whatever their prior sizes, so a GradHess
// can be reused. Empty input yields empty vectors without any error.
TEST(Loss, GradHessResizesBuffer) {
  for (L l : kAll) {
    const auto loss = build(l);
    GradHess gh{std::vector<float>(10, 9.0f), std::vector<float>(3, 9.0f)};
    loss->grad_hess({{1.0f, 1.0f}}, {{0.0f, 0.0f}}, {{1.0f, 1.0f}}, gh);
    EXPECT_EQ(gh.g.size(), 2u);
    EXPECT_EQ(gh.h.size(), 2u);
    loss->grad_hess({}, {}, {}, gh);
    EXPECT_TRUE(gh.g.empty() && gh.h.empty()) << loss_name(l);
  }
}

// Row checks in order: y finite, raw finite, weight finite and >= 0, then the
// loss's own y range (deviance and one-pass only), with global row numbers.
TEST(Loss, RowInputChecks) {
  // The negative subnormal nearest zero still counts as a negative weight.
  const float neg_sub = -std::numeric_limits<float>::denorm_min();
  struct Bad {
    float y, raw, w;
    std::string what;  // the message after the loss name
  };
  // Each bad value sits in row 1 after a valid row 0, so the row number in the message is checked.
  // Pairing faults shows the order: y is reported before raw and weight, and raw before weight.
  const Bad bad[] = {
      {kNaN, 0.0f, -1.0f, "y[1] must be finite, got NaN"},
      {-kInf, kNaN, 1.0f, "y[1] must be finite, got -inf"},
      {1.0f, kInf, -1.0f, "raw[1] must be finite, got inf"},
      {1.0f, 0.0f, -1.0f, "weight[1] must be finite and >= 0, got -1"},
      {1.0f, 0.0f, kNaN, "weight[1] must be finite and >= 0, got NaN"},
      {1.0f, 0.0f, kInf, "weight[1] must be finite and >= 0, got inf"},
      {1.0f, 0.0f, neg_sub, fmt("weight[1] must be finite and >= 0, got {}", neg_sub)},
  };
  for (L l : kAll) {
    const auto loss = build(l);
    const std::string name = loss_name(l);
    for (const auto& b : bad) {
      const std::vector<float> y{1.0f, b.y}, raw{0.0f, b.raw}, w{1.0f, b.w};
      GradHess gh;
      // All three entry points give the same InvalidInput message: prefix, loss name, then the row
      // text.
      const std::string want = "invalid input: " + name + " " + b.what;
      expect_core_error([&] { loss->grad_hess(y, raw, w, gh); }, ErrorKind::InvalidInput, want);
      expect_core_error([&] { loss->deviance(y, raw, w); }, ErrorKind::InvalidInput, want);
      expect_core_error([&] { loss->grad_hess_and_deviance(y, raw, w, gh); }, ErrorKind::InvalidInput, want);
    }
    // A weight of -0 is accepted.
    GradHess gh;
    // -0 compares equal to 0, so it passes the >= 0 check. The deviance call still has a total
    // weight of 1.
    loss->grad_hess({{1.0f}}, {{0.0f}}, {{-0.0f}}, gh);
    EXPECT_NO_THROW(loss->deviance({{1.0f, 1.0f}}, {{0.0f, 0.0f}}, {{-0.0f, 1.0f}}));
  }
}

// The bad target sits in row 2 of three otherwise valid rows.
TEST(Loss, TargetRangeChecks) {
  struct Case {
    L l;
    float y;
    std::string msg;
  };
  const Case cases[] = {
      {L::Logistic, 1.5f, "logistic: y[2] must be in [0, 1], got 1.5"},
      {L::Logistic, -0.25f, "logistic: y[2] must be in [0, 1], got -0.25"},
      {L::Poisson, -1.0f, "poisson: y[2] must be >= 0, got -1"},
      {L::Gamma, 0.0f, "gamma: y[2] must be > 0, got 0"},
      {L::Gamma, -2.0f, "gamma: y[2] must be > 0, got -2"},
      {L::Tweedie, -0.5f, "tweedie: y[2] must be >= 0, got -0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    const auto loss = build(c.l);
    const std::vector<float> y{1.0f, 1.0f, c.y}, raw{0.1f, 0.2f, 0.3f}, w{1.0f, 1.0f, 1.0f};
    const std::string want = "invalid input: " + c.msg;
    // Gradients never check the range.
    GradHess gh;
    // Both gradient paths accept out-of-range targets; deviance, init_score and the one-pass form
    // refuse them.
    loss->grad_hess(y, raw, w, gh);
    EXPECT_NO_THROW(loss->grad_reuse_hessian(y, raw, w, gh));
    expect_core_error([&] { loss->deviance(y, raw, w); }, ErrorKind::InvalidInput, want);
    expect_core_error([&] { loss->init_score(y, w, std::nullopt); }, ErrorKind::InvalidInput, want);
    // Cleared so the sizes after the failed one-pass call show only what that call wrote.
    gh = {};
    expect_core_error([&] { loss->grad_hess_and_deviance(y, raw, w, gh); }, ErrorKind::InvalidInput, want);
    if (c.l == L::Gamma) {
      // Gamma's one-pass form reads the rows twice: g and h were written first.
      ASSERT_EQ(gh.g.size(), 3u);
      EXPECT_EQ(gh.g[2], ref_row(L::Gamma, c.y, 0.3f, 1.0f).g);
    }
  }
  // Bounds themselves are accepted.
  EXPECT_NO_THROW(LogisticLoss().deviance({{0.0f, 1.0f}}, {{0.0f, 0.0f}}, {{1.0f, 1.0f}}));
  // Zero is inside the range for Poisson and Tweedie (y >= 0); only gamma needs y > 0.
  EXPECT_NO_THROW(PoissonLoss().deviance({{0.0f}}, {{0.0f}}, {{1.0f}}));
  EXPECT_NO_THROW(build(L::Tweedie)->deviance({{0.0f}}, {{0.0f}}, {{1.0f}}));
}

// grad_hess refuses any row whose computed g or h is not finite, and the message prints the row
// and both values.
TEST(Loss, NonFiniteGradientOrHessian) {
  const float big = std::numeric_limits<float>::max();
  GradHess gh;
  expect_core_error(
      [&] {
    // Row 1: (big - (-big))·1 overflows to inf, while h = w = 1 stays finite.
    SquaredErrorLoss().grad_hess({{0.0f, -big}}, {{0.0f, big}}, {{1.0f, 1.0f}}, gh);
      },
      ErrorKind::InvalidInput, "invalid input: squared-error grad_hess row 1 produced non-finite g/h: g=inf, h=1");
  // A huge target overflows y * e of the gamma gradient.
  expect_core_error([&] { GammaLoss().grad_hess({{1e30f}}, {{-30.0f}}, {{1.0f}}, gh); }, ErrorKind::InvalidInput,
                    "invalid input: gamma grad_hess row 0 produced non-finite g/h: g=-inf, h=inf");
  // With a zero weight the Tweedie hessian is NaN (floored) but g is NaN too.
  expect_core_error([&] { build(L::Tweedie)->grad_hess({{big}}, {{-60.0f}}, {{0.0f}}, gh); }, ErrorKind::InvalidInput,
                    "invalid input: tweedie grad_hess row 0 produced non-finite g/h: g=NaN, h=0.0000000000000001");
}

// Each case shortens raw or weight to 2 against 3 rows. Squared error names all three lengths and
// no loss; the others name the loss and only the mismatched pair, with labels per entry point as
// listed.
TEST(Loss, LengthMismatches) {
  const std::vector<float> a3(3, 1.0f), a2(2, 1.0f);
  struct Case {
    L l;
    int which;  // 0: raw short, 1: weight short
    std::string gh, dev, one, reuse;
  };
  const Case cases[] = {
      {L::SE, 0, "grad_hess: y=3, raw=2, weight=3", "deviance: y=3, raw=2, weight=3", "grad_hess: y=3, raw=2, weight=3",
       "grad(reuse-h): y=3, raw=2, weight=3"},
      {L::SE, 1, "grad_hess: y=3, raw=3, weight=2", "deviance: y=3, raw=3, weight=2", "grad_hess: y=3, raw=3, weight=2",
       "grad(reuse-h): y=3, raw=3, weight=2"},
      {L::Poisson, 0, "poisson grad_hess: y=3, raw=2", "poisson deviance: y=3, raw=2",
       "poisson grad_hess_and_deviance: y=3, raw=2", "poisson grad_hess: y=3, raw=2"},
      {L::Logistic, 1, "logistic grad_hess: y=3, weight=2", "logistic deviance: y=3, weight=2",
       "logistic grad_hess_and_deviance: y=3, weight=2", "logistic grad_hess: y=3, weight=2"},
      {L::Gamma, 1, "gamma grad_hess: y=3, weight=2", "gamma deviance: y=3, weight=2", "gamma grad_hess: y=3, weight=2",
       "gamma grad_hess: y=3, weight=2"},
      {L::Tweedie, 0, "tweedie grad_hess: y=3, raw=2", "tweedie deviance: y=3, raw=2",
       "tweedie grad_hess_and_deviance: y=3, raw=2", "tweedie grad_hess: y=3, raw=2"},
  };
  for (const auto& c : cases) {
    const auto loss = build(c.l);
    // which = 0 shortens raw and which = 1 shortens the weight.
    const auto& raw = c.which == 0 ? a2 : a3;
    const auto& w = c.which == 1 ? a2 : a3;
    GradHess gh;
    const auto kind = ErrorKind::ShapeMismatch;
    expect_core_error([&] { loss->grad_hess(a3, raw, w, gh); }, kind, "shape mismatch: " + c.gh);
    expect_core_error([&] { loss->deviance(a3, raw, w); }, kind, "shape mismatch: " + c.dev);
    expect_core_error([&] { loss->grad_hess_and_deviance(a3, raw, w, gh); }, kind, "shape mismatch: " + c.one);
    expect_core_error([&] { loss->grad_reuse_hessian(a3, raw, w, gh); }, kind, "shape mismatch: " + c.reuse);
  }
  // init_score: y against weight, then offset against weight.
  expect_core_error([&] { SquaredErrorLoss().init_score(a3, a2, std::nullopt); }, ErrorKind::ShapeMismatch,
                    "shape mismatch: init_score: y=3, weight=2");
  // The offset length is checked only after y and the weight match.
  expect_core_error([&] { SquaredErrorLoss().init_score(a3, a3, FloatView(a2)); }, ErrorKind::ShapeMismatch,
                    "shape mismatch: init_score: y=3, offset=2");
  expect_core_error([&] { LogisticLoss().init_score(a3, a2, std::nullopt); }, ErrorKind::ShapeMismatch,
                    "shape mismatch: logistic init_score: y=3, weight=2");
  // Here y and the weight both have 2 rows, so the 3-long offset is what gets reported.
  expect_core_error([&] { GammaLoss().init_score(a2, a2, FloatView(a3)); }, ErrorKind::ShapeMismatch,
                    "shape mismatch: gamma init_score: y=2, offset=3");
}

// Deviance refuses a total with no weight, and it refuses a total that does not fit in f32.
TEST(Loss, DevianceTotals) {
  // All-zero weights (and no rows at all).
  const std::vector<float> y{1.0f, 0.5f}, raw{0.0f, 0.0f}, w0{0.0f, -0.0f};
  // Weights 0 and -0, and input with no rows, are refused both alone and in the one-pass form.
  // Squared error words its message differently.
  for (L l : kAll) {
    const auto loss = build(l);
    const std::string want = l == L::SE ? "invalid input: squared-error deviance: all-zero (or non-positive) weights"
                                        : fmt("invalid input: {} deviance: all-zero weights", loss_name(l));
    GradHess gh;
    expect_core_error([&] { loss->deviance(y, raw, w0); }, ErrorKind::InvalidInput, want);
    expect_core_error([&] { loss->deviance({}, {}, {}); }, ErrorKind::InvalidInput, want);
    expect_core_error([&] { loss->grad_hess_and_deviance(y, raw, w0, gh); }, ErrorKind::InvalidInput, want);
  }
  // A total past the f32 range names the f64 total.
  const float big = 3e38f;
  // The residual 2·big overflows f32, but the f64 total 0.5·(6e38)² is finite, and the message
  // prints it.
  const double se_total = 0.5 * (2.0 * double(big)) * (2.0 * double(big));
  expect_core_error([&] { SquaredErrorLoss().deviance({{-big}}, {{big}}, {{1.0f}}); }, ErrorKind::InvalidInput,
                    fmt("invalid input: squared-error deviance is not finite/representable as f32: {}", se_total));
  // The f32 edge: half of 2 * 2^125 * (8 - 2^-21) is the largest f32; adding
  // 2^102 still rounds to it, adding 2^103 reaches the midpoint that rounds to
  // infinity.
  const float fmax = std::numeric_limits<float>::max();
  const std::vector<float> y2{0.0f, 0.0f}, raw2{0x1p63f, 0x1p51f};
  EXPECT_EQ(SquaredErrorLoss().deviance(y2, raw2, {{8.0f - 0x1p-21f, 0.0f}}), fmax);
  EXPECT_EQ(SquaredErrorLoss().deviance(y2, raw2, {{8.0f - 0x1p-21f, 2.0f}}), fmax);
  // Adding 2^103 brings the f64 total to 2^128 - 2^103, which the message prints before it rounds
  // to infinity in f32.
  expect_core_error(
      [&] {
    SquaredErrorLoss().deviance(y2, raw2, {{8.0f - 0x1p-21f, 4.0f}});
      },
      ErrorKind::InvalidInput,
      fmt("invalid input: squared-error deviance is not finite/representable as f32: {}", 0x1p128 - 0x1p103));
  // y = 3e38 with a mean of exp(-30) gives an f64 term beyond the f32 range. Both the standalone
  // and the one-pass call label it as deviance.
  const double po_total = ref_row(L::Poisson, big, -30.0f, 1.0f).term;
  for (auto one_pass : {false, true}) {
    GradHess gh;
    auto run = [&] {
      one_pass ? PoissonLoss().grad_hess_and_deviance({{big}}, {{-30.0f}}, {{1.0f}}, gh)
               : PoissonLoss().deviance({{big}}, {{-30.0f}}, {{1.0f}});
    };
    expect_core_error(run, ErrorKind::InvalidInput,
                      fmt("invalid input: poisson deviance is not finite/representable as f32: {}", po_total));
  }
}

// Initial scores, and the order of their input checks.
TEST(Loss, InitScores) {
  const std::vector<float> y{1.0f, 2.0f, 4.0f}, w{1.0f, 0.5f, 2.0f}, off{0.5f, -1.0f, 0.25f};
  // Squared error: weighted mean of y - offset.
  EXPECT_EQ(SquaredErrorLoss().init_score(y, w, std::nullopt), (1.0 + 1.0 + 8.0) / 3.5);
  // y - offset is 0.5, 3 and 3.75; weighted by 1, 0.5 and 2 this gives 0.5 + 1.5 + 7.5 = 9.5, over
  // 3.5.
  EXPECT_EQ(SquaredErrorLoss().init_score(y, w, FloatView(off)), (1.0 * 0.5 + 0.5 * 3.0 + 2.0 * 3.75) / 3.5);
  // Log-link form: ln(sum w y / sum w e), e = exp32(clamp30(offset)); rho plays no part.
  double s0 = 0;
  // The offsets lie inside the clamp, so exp of each offset is used directly.
  for (size_t i = 0; i < 3; ++i) s0 += double(w[i]) * double(expf(off[i]));
  for (L l : {L::Poisson, L::Gamma, L::Tweedie}) {
    SCOPED_TRACE(loss_name(l));
    // Without an offset each e is 1, giving ln(10/3.5).
    EXPECT_EQ(build(l)->init_score(y, w, std::nullopt), std::log(10.0 / 3.5));
    EXPECT_EQ(build(l)->init_score(y, w, FloatView(off)), std::log(10.0 / s0));
    EXPECT_EQ(build(L::Tweedie, 1.1f)->init_score(y, w, std::nullopt), build(l)->init_score(y, w, std::nullopt));
  }
  const std::vector<float> zeros(3, 0.0f), halves(3, 0.5f), ones(3, 1.0f);
  // A ratio of 0 is raised to 1e-12 before the log, so the score stays finite.
  EXPECT_EQ(PoissonLoss().init_score(zeros, w, std::nullopt), std::log(1e-12));
  // Logistic: logit of the weighted mean; the offset is only checked.
  EXPECT_EQ(LogisticLoss().init_score(halves, w, std::nullopt), 0.0);
  const std::vector<float> yl{1.0f, 0.0f, 1.0f};
  // The weighted mean is (1 + 2)/3.5 = 3/3.5; the offset does not change the value.
  EXPECT_EQ(LogisticLoss().init_score(yl, w, FloatView(off)), std::log((3.0 / 3.5) / (1.0 - 3.0 / 3.5)));

  const auto in = ErrorKind::InvalidInput;
  // All-ones and all-zeros targets are both refused, because the logit would be infinite.
  for (const auto& yy : {ones, zeros})
    expect_core_error([&] { LogisticLoss().init_score(yy, w, std::nullopt); }, in,
                      "invalid input: logistic: no positive (or no negative) class under w");
  // Zero weights give a separate message, even though the targets are valid.
  expect_core_error([&] { LogisticLoss().init_score(halves, zeros, std::nullopt); }, in,
                    "invalid input: logistic init_score: all-zero weights");
  expect_core_error([&] { SquaredErrorLoss().init_score({}, {}, std::nullopt); }, in,
                    "invalid input: squared-error init_score: all-zero (or non-positive) weights");
  // Zero weights make Σ w·e zero, so the log-link losses refuse it.
  for (L l : {L::Poisson, L::Gamma, L::Tweedie})
    expect_core_error([&] { build(l)->init_score(y, zeros, FloatView(off)); }, in,
                      fmt("invalid input: {} init_score: non-positive Σ w·e (all-zero weights or "
                          "non-positive exposure)",
                          loss_name(l)));
  // Row checks: y, weight, offset, then range. The logistic loss checks all
  // offsets before any row.
  const std::vector<float> bad_y{1.0f, kNaN, -1.0f}, bad_off{0.0f, 0.0f, kNaN}, bad_w{1.0f, 1.0f, -2.0f};
  // Logistic reports the NaN in offset[2] even though y[1] comes earlier.
  expect_core_error([&] { LogisticLoss().init_score(bad_y, w, FloatView(bad_off)); }, in,
                    "invalid input: logistic offset[2] must be finite, got NaN");
  // Poisson goes row by row, so y[1] is reported before offset[2].
  expect_core_error([&] { PoissonLoss().init_score(bad_y, w, FloatView(bad_off)); }, in,
                    "invalid input: poisson y[1] must be finite, got NaN");
  // On the same row, a bad weight is reported before a bad offset.
  expect_core_error([&] { SquaredErrorLoss().init_score(y, bad_w, FloatView(bad_off)); }, in,
                    "invalid input: squared-error weight[2] must be finite and >= 0, got -2");
  expect_core_error([&] { SquaredErrorLoss().init_score(y, w, FloatView(bad_off)); }, in,
                    "invalid input: squared-error offset[2] must be finite, got NaN");
  expect_core_error([&] { GammaLoss().init_score(y, w, FloatView(bad_off)); }, in,
                    "invalid input: gamma offset[2] must be finite, got NaN");
}

}  // namespace
}  // namespace tq::test
