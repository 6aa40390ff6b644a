// Holdout split, MVS and axis sampling against a direct transcription of the
// hash keys; the holdout deviance gather.
#include "boost/sampling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "loss/squared_error_loss.h"
#include "model_fixtures.h"
#include "util/rng.h"

namespace tq {
namespace {

using testing::expect_core_error;

// The holdout by full sort of (key, row).
std::vector<size_t> reference_holdout(uint32_t n, size_t n_hold, uint64_t seed) {
  // Each row index j gets a hash key from the seed and j. The pairs sort by key, then by row, and
  // the n_hold smallest keys form the holdout, which is returned in row order.
  std::vector<std::pair<uint64_t, size_t>> keyed;
  for (size_t j = 0; j < n; ++j)
    keyed.emplace_back(mix64(seed ^ 0xBA1A82D6040C1381ULL ^ (j * 0x94D049BB133111EBULL)), j);
  std::sort(keyed.begin(), keyed.end());
  std::vector<size_t> out;
  for (size_t i = 0; i < n_hold; ++i) out.push_back(keyed[i].second);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SplitHoldout, CountsAndPartition) {
  struct Case {
    uint32_t n;
    float fraction;
    size_t n_hold;
  };
  // ceil(f64(f32 fraction) * n): 0.1f is slightly above 0.1, so 10 rows hold out 2.
  const Case cases[] = {{2, 0.5f, 1}, {2, 1e-9f, 1}, {10, 0.1f, 2}, {10, 0.999f, 9}, {10, 1e-9f, 1}, {1000, 0.3f, 301}};
  for (const Case& c : cases) {
    for (uint64_t seed : {0ull, 7ull}) {
      const HoldoutSplit s = split_holdout(c.n, c.fraction, seed);
      ASSERT_TRUE(s.holdout);
      EXPECT_EQ(*s.holdout, reference_holdout(c.n, c.n_hold, seed)) << c.n << " " << c.fraction;
      std::vector<size_t> all(s.train.begin(), s.train.end());
      all.insert(all.end(), s.holdout->begin(), s.holdout->end());
      std::sort(all.begin(), all.end());
      std::vector<size_t> expect(c.n);
      std::iota(expect.begin(), expect.end(), 0);
      EXPECT_EQ(all, expect);
      EXPECT_TRUE(std::is_sorted(s.train.begin(), s.train.end()));
    }
  }
  // With no fraction every row trains and no holdout exists. One row can't be split, so a fraction
  // then fails as a config error.
  const HoldoutSplit none = split_holdout(4, std::nullopt, 3);
  EXPECT_EQ(none.train, (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_FALSE(none.holdout);
  expect_core_error([] { split_holdout(1, 0.5f, 0); }, ErrorKind::InvalidConfig,
                    "invalid config: validation_fraction requires at least two rows");
}

TEST(Sampling, FractionCountSaturates) {
  // NaN and negative fractions give 0. 0.25 * 10 = 2.5 rounds up to 3. 3e38 * 2^40 exceeds uint64
  // and saturates.
  EXPECT_EQ(fraction_count(std::numeric_limits<float>::quiet_NaN(), 10), 0u);
  EXPECT_EQ(fraction_count(-0.5f, 10), 0u);
  EXPECT_EQ(fraction_count(0.25f, 10), 3u);
  EXPECT_EQ(fraction_count(3e38f, 1ull << 40), std::numeric_limits<uint64_t>::max());
}

// The total order of f64 as a signed integer.
int64_t total_order(double v) {
  int64_t i = std::bit_cast<int64_t>(v);
  // For a negative double, i >> 63 is -1. Shifting its unsigned form right by one gives all bits
  // but the sign, and the XOR flips them. Negative values then grow as signed integers in numeric
  // order, while non-negative values are unchanged.
  return i ^ static_cast<int64_t>(static_cast<uint64_t>(i >> 63) >> 1);
}

// MVS by full sort, as written: key = ln(U) / max(sqrt(g^2 + h^2), 1e-12),
// largest first under the total order of f64, ties by row.
std::vector<uint32_t> reference_mvs(const GradHess& gh, uint64_t seed, uint32_t t, const std::vector<uint32_t>& train,
                                    size_t k) {
  std::vector<std::pair<int64_t, uint32_t>> keyed;
  for (size_t i = 0; i < train.size(); ++i) {
    const uint32_t r = train[i];
    // The key uses position i in the training list, not the row number r. Reordering the list
    // therefore changes which rows are chosen.
    const uint64_t h =
        mix64(seed ^ 0x7EB08EDA39C9CB72ULL ^ (uint64_t{t} * 0x9E3779B97F4A7C15ULL) ^ (i * 0x94D049BB133111EBULL));
    const double u = static_cast<double>((h >> 11) + 1) * 0x1p-53;
    const double g = gh.g[r], hh = gh.h[r];
    // log(u) <= 0, so a larger gradient magnitude moves the key toward 0, which ranks higher. A
    // zero gradient and hessian divides by 1e-12 and sinks the key far below.
    keyed.emplace_back(total_order(std::log(u) / std::max(std::sqrt(g * g + hh * hh), 1e-12)), r);
  }
  // Keys sort largest first, with ties going to the lower row. The first k are taken and then
  // returned in row order.
  std::sort(keyed.begin(), keyed.end(),
            [](auto& a, auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  std::vector<uint32_t> out;
  for (size_t i = 0; i < k; ++i) out.push_back(keyed[i].second);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Mvs, MatchesReferenceAndKeepsCounts) {
  GradHess gh;
  for (int r = 0; r < 300; ++r) {
    // Gradients run from -5 to 5, and every third row has a zero hessian.
    gh.g.push_back(static_cast<float>((r * 37) % 11) - 5.0f);
    gh.h.push_back(r % 3 == 0 ? 0.0f : 0.5f);
  }
  std::vector<uint32_t> train;
  for (uint32_t r = 0; r < 300; r += 2) train.push_back(r);  // 150 rows, not contiguous
  const std::vector<uint32_t> got = mvs_sample(MvsOptions{0.3f, 1}, gh, 11, 4, train);
  // 0.3f * 150 is just above 45, so the ceiling gives 46.
  EXPECT_EQ(got.size(), 46u) << "ceil of 0.3f * 150 in f64";
  EXPECT_EQ(got, reference_mvs(gh, 11, 4, train, 46));
  EXPECT_NE(got, mvs_sample(MvsOptions{0.3f, 1}, gh, 11, 5, train)) << "the round enters the keys";
  // min_rows raises the count; rate 1, no options and min_rows > n keep all.
  EXPECT_EQ(mvs_sample(MvsOptions{0.01f, 20}, gh, 11, 4, train).size(), 20u);
  EXPECT_EQ(mvs_sample(MvsOptions{1.0f, 1}, gh, 11, 4, train), train);
  EXPECT_EQ(mvs_sample(MvsOptions{0.1f, 1000}, gh, 11, 4, train), train);
  EXPECT_EQ(mvs_sample(std::nullopt, gh, 11, 4, train), train);
  EXPECT_TRUE(mvs_sample(MvsOptions{0.5f, 1}, gh, 11, 4, {}).empty());
}

TEST(Mvs, LargeInputsSelectExactlyWithTies) {
  // Enough rows for the banded selection; rows with a NaN gradient share one
  // key, the largest, so they are taken first and tie-broken by row.
  const uint32_t n = 300000;
  GradHess gh;
  for (uint32_t r = 0; r < n; ++r) {
    gh.g.push_back(r % 211 == 0 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(r % 17) - 8.0f);
    gh.h.push_back(static_cast<float>(r % 5) * 0.25f);
  }
  std::vector<uint32_t> train;
  for (uint32_t r = 0; r < n; ++r) {
    // Dropping every row with r % 10 == 3 leaves 270000 rows that are sorted but not contiguous.
    if (r % 10 != 3) train.push_back(r);
  }
  for (const float rate : {0.001f, 0.004f, 0.5f, 0.97f}) {
    SCOPED_TRACE(rate);
    const size_t k = fraction_count(rate, train.size());
    EXPECT_EQ(mvs_sample(MvsOptions{rate, 1}, gh, 3, 1, train), reference_mvs(gh, 3, 1, train, k));
  }
  // A training list out of row order takes the general road.
  std::vector<uint32_t> shuffled(train.rbegin(), train.rend());
  // The reference also gets the shuffled list, because keys follow list position.
  EXPECT_EQ(mvs_sample(MvsOptions{0.3f, 1}, gh, 3, 1, shuffled),
            reference_mvs(gh, 3, 1, shuffled, fraction_count(0.3f, shuffled.size())));
}

TEST(Mvs, ZeroGradientRowsComeLast) {
  GradHess gh;
  gh.g = {0.0f, 1.0f, 0.0f, 2.0f, 3.0f};
  gh.h = {0.0f, 1.0f, 0.0f, 1.0f, 1.0f};
  const std::vector<uint32_t> train = {0, 1, 2, 3, 4};
  // Rows 0 and 2 have zero gradient and hessian and rank last. ceil(0.5 * 5) = 3 takes rows 1, 3
  // and 4.
  EXPECT_EQ(mvs_sample(MvsOptions{0.5f, 1}, gh, 3, 0, train), (std::vector<uint32_t>{1, 3, 4}));
  gh.g.resize(3);
  expect_core_error(
      [&] {
    // Rows 3 and 4 lie past the three remaining gradients.
    mvs_sample(MvsOptions{0.6f, 1}, gh, 3, 0, train);
      },
      ErrorKind::InternalBug, "internal bug: MVS row escaped gradients");
}

TEST(SampleAxes, CountsAndKeys) {
  std::vector<uint32_t> axes(20);
  std::iota(axes.begin(), axes.end(), 100);
  const std::vector<uint32_t> got = sample_axes(axes, 0.5f, 9, 3);
  std::vector<std::pair<uint64_t, uint32_t>> keyed;
  for (uint32_t a : axes) {
    // Axis keys hash the axis value itself, not its position. The smallest keys win, and 0.5 * 20
    // gives 10 axes.
    keyed.emplace_back(mix64(9 ^ 0xFAC23B68E7272DC8ULL ^ (3 * 0x9E3779B97F4A7C15ULL) ^ (a * 0x94D049BB133111EBULL)), a);
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<uint32_t> expect;
  for (int i = 0; i < 10; ++i) expect.push_back(keyed[i].second);
  std::sort(expect.begin(), expect.end());
  EXPECT_EQ(got, expect);
  // 0.01 * 5 = 0.05 still yields one axis.
  EXPECT_EQ(sample_axes({axes.data(), 5}, 0.01f, 9, 3).size(), 1u);
  EXPECT_TRUE(sample_axes({}, 0.5f, 9, 3).empty());
  EXPECT_EQ(sample_axes(axes, 1.0f, 9, 3), axes);
}

TEST(HoldoutDeviance, GathersListedRows) {
  const SquaredErrorLoss loss;
  const std::vector<float> y = {1, 2, 3, 4}, raw = {0, 0, 5, 0}, w = {1, 1, 2, 1};
  const std::vector<size_t> rows = {1, 2};
  // 0.5 * (1 * 2^2 + 2 * 2^2)
  EXPECT_EQ(holdout_deviance(loss, y, raw, w, rows), 6.0);
  HoldoutEvaluator eval(y, w, rows);
  EXPECT_EQ(eval.deviance(loss, raw), 6.0);
  const std::vector<size_t> bad = {4};
  // Row 4 is past the end of the four-row inputs.
  expect_core_error([&] { holdout_deviance(loss, y, raw, w, bad); }, ErrorKind::InternalBug,
                    "internal bug: GreedySelect y eval row escaped");
}

}  // namespace
}  // namespace tq
