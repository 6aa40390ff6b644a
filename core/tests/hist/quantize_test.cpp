#include "hist/quantize.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cfenv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "error_capture.h"
#include "util/core_error.h"

namespace tq {
namespace {

TEST(Quantize, ScalesAndExactValues) {
  GradHess gh{{1.0f, 0.5f, -0.25f}, {0.0f, 0.0f, 0.0f}};
  const QuantGradHess q = quantize_grad_hess(gh, 0, 0);
  // 1073741823.5 rounds to the f32 2^30.
  EXPECT_EQ(q.scale_g, 1073741824.0f);
  EXPECT_EQ(q.qg, (std::vector<int32_t>{1073741824, 536870912, -268435456}));
  // All-zero hessians: scale 1, every value 0.
  EXPECT_EQ(q.scale_h, 1.0f);
  EXPECT_EQ(q.qh, (std::vector<int32_t>{0, 0, 0}));
}

// Scaled values exactly halfway between two integers go by the seeded coin of
// coordinate 2r (gradient) or 2r + 1 (hessian). Expected directions come from
// a separate reference of the draw: seed 0, round 0 gives up, up, down, down,
// up, up for coordinates 0..5; round 1 gives down for coordinate 0.
TEST(Quantize, HalfwayTiesFollowTheSeededCoin) {
  const float u = std::ldexp(1.0f, -30);  // one quantum at scale 2^30
  GradHess gh{{0.5f * u, 2.5f * u, -1.5f * u, 1.0f}, {0.5f * u, 4.5f * u, 6.5f * u, 1.0f}};
  const QuantGradHess r0 = quantize_grad_hess(gh, 0, 0);
  EXPECT_EQ(r0.qg, (std::vector<int32_t>{1, 2, -1, 1073741824}));
  EXPECT_EQ(r0.qh, (std::vector<int32_t>{1, 4, 7, 1073741824}));

  const QuantGradHess r1 = quantize_grad_hess(gh, 0, 1);
  EXPECT_EQ(r1.qg[0], 0);
  // Only tie decisions depend on the round; the same inputs repeat exactly.
  EXPECT_EQ(r1.qg[3], r0.qg[3]);
  const QuantGradHess again = quantize_grad_hess(gh, 0, 0);
  EXPECT_EQ(again.qg, r0.qg);
  EXPECT_EQ(again.qh, r0.qh);
}

TEST(Quantize, Errors) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  GradHess nan_h{std::vector<float>(10, 1.0f), std::vector<float>(10, 1.0f)};
  nan_h.h[7] = nan;
  nan_h.g[9] = inf;
  struct Case {
    GradHess gh;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {{{1.0f, 2.0f}, {1.0f}}, ErrorKind::ShapeMismatch, "GradHess g len 2 != h len 1"},
      {nan_h, ErrorKind::InvalidInput, "GradHess row 7 must be finite before quantization"},
      {{{0.0f, -inf}, {1.0f, 1.0f}}, ErrorKind::InvalidInput, "GradHess row 1 must be finite before quantization"},
      {{{1e-35f}, {1.0f}},
       ErrorKind::InvalidInput,
       "quantization scale is not finite: " + fmt("{}", 1073741823.5 / static_cast<double>(1e-35f))},
  };
  for (const Case& c : cases) {
    const CoreError e = error_of([&] { quantize_grad_hess(c.gh, 0, 0); });
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.text(), c.text);
  }
  // A largest magnitude of 1e-29 still gives a finite f32 scale.
  const QuantGradHess q = quantize_grad_hess({{1e-29f}, {1.0f}}, 0, 0);
  EXPECT_TRUE(std::isfinite(q.scale_g));
  EXPECT_LE(std::abs(q.qg[0]), (1 << 30) + 64);
}

// The scale's range is judged on its f64 value before it is narrowed:
// narrowing a value beyond the f32 range is undefined, and on this hardware it
// raises the overflow flag, which must stay clear. The two sides of the edge:
// 2^-98 gives a scale that rounds past the largest f32, the next f32 above it
// one just below.
TEST(Quantize, ScaleRangeCheckedBeforeNarrowing) {
  const float edge = 0x1p-98f;
  for (float max_abs : {1e-35f, std::numeric_limits<float>::denorm_min(), edge}) {
    SCOPED_TRACE(max_abs);
    std::feclearexcept(FE_ALL_EXCEPT);
    const CoreError e = error_of([&] { quantize_grad_hess({{max_abs}, {1.0f}}, 0, 0); });
    EXPECT_FALSE(std::fetestexcept(FE_OVERFLOW));
    EXPECT_EQ(e.text(), "quantization scale is not finite: " + fmt("{}", 1073741823.5 / static_cast<double>(max_abs)));
    // The hessian scale is judged the same way.
    std::feclearexcept(FE_ALL_EXCEPT);
    const CoreError eh = error_of([&] { quantize_grad_hess({{1.0f}, {max_abs}}, 0, 0); });
    EXPECT_FALSE(std::fetestexcept(FE_OVERFLOW));
    EXPECT_EQ(eh.text(), e.text());
  }
  const float inside = std::nextafter(edge, 1.0f);
  const QuantGradHess q = quantize_grad_hess({{inside}, {1.0f}}, 0, 0);
  EXPECT_EQ(q.scale_g, static_cast<float>(1073741823.5 / static_cast<double>(inside)));
  EXPECT_LT(q.scale_g, std::numeric_limits<float>::max());
}

// Large inputs are converted in parallel chunks: the integers, the scales and
// the reported first bad row are those of one ordered pass, on any thread count.
TEST(Quantize, SameOnAnyThreadCount) {
  const size_t n = 300000;
  GradHess gh{std::vector<float>(n), std::vector<float>(n)};
  for (size_t r = 0; r < n; ++r) {
    gh.g[r] = std::ldexp(static_cast<float>((r * 7919) % 2001) - 1000.0f, -7);
    gh.h[r] = 0.25f + static_cast<float>(r % 13);
  }
  gh.g[250001] = 40.0f;  // the largest magnitude sits in a late chunk
  const auto run = [&](int threads, const GradHess& in) {
    tbb::task_arena arena(threads);
    return arena.execute([&] { return quantize_grad_hess(in, 3, 2); });
  };
  const QuantGradHess one = run(1, gh);
  const QuantGradHess eight = run(8, gh);
  EXPECT_EQ(one.scale_g, eight.scale_g);
  EXPECT_EQ(one.scale_h, eight.scale_h);
  EXPECT_EQ(one.qg, eight.qg);
  EXPECT_EQ(one.qh, eight.qh);
  EXPECT_EQ(one.scale_g, static_cast<float>(1073741823.5 / 40.0));

  GradHess bad = gh;
  bad.h[290000] = std::numeric_limits<float>::quiet_NaN();
  bad.g[70000] = std::numeric_limits<float>::infinity();
  for (int threads : {1, 8}) {
    EXPECT_EQ(error_text([&] { run(threads, bad); }),
              "invalid input: GradHess row 70000 must be finite before quantization");
  }
}

}  // namespace
}  // namespace tq
