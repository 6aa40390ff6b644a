/*
 * Tests how border grids are built and how values are coded. The hand-checked cases pin exact
 * borders, the minimum rows per bin, and the code rule: NaN goes to bin 0, and a value equal to a
 * border goes below it. Other tests check that batch and one-value coding agree and that bad input
 * gives the expected error texts. A plain reference applies the same border rules: midpoints when
 * the distinct finite values fit, otherwise weighted quantiles over an optional seeded subsample,
 * then splits of the heaviest segments until the grid is full. build_feature_grid is compared with
 * this reference on random columns.
 */
#include "grid/grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "error_capture.h"
#include "util/core_error.h"
#include "util/rng.h"

namespace tq {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::nanf("");

// Sets only the bin limit and the subsample size. The default subsample is larger than any column
// in these tests, so subsampling happens only when a case asks for it.
BinningConfig config_with(uint8_t max_bin, uint32_t subsample = 200000) {
  BinningConfig c;
  c.max_bin = max_bin;
  c.subsample_for_binning = subsample;
  return c;
}

// For {4, 1, 2, 1, 4} the three distinct values fit max_bin 3, so the borders are the midpoints
// 1.5 and 3.0. For the ramp 0..999 with max_bin 4, the quantile targets 250, 500 and 750 land
// exactly on a running weight, so each border is the midpoint between two neighbours, e.g. 249.5.
TEST(Grid, HandCheckedBorders) {
  std::vector<float> ramp(1000);
  std::iota(ramp.begin(), ramp.end(), 0.0f);
  // Both quantiles land on the run of 10s; the segment {1, 2, 2, 3} below it
  // is then split at the boundary nearest its weight midpoint, the upper one
  // on equal distance.
  std::vector<float> tied{1, 2, 2, 3};
  tied.insert(tied.end(), 20, 10.0f);
  std::vector<float> wide(1000);
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<float>(i) * 0.25f;
  struct Case {
    std::vector<float> values;
    uint8_t max_bin;
    std::vector<float> borders;
  };
  const Case cases[] = {
      {{4, 1, 2, 1, 4}, 3, {1.5f, 3.0f}},
      {ramp, 4, {249.5f, 499.5f, 749.5f}},
      {{7, 7, 7}, 3, {}},
      {{kNaN, kInf, -kInf, kNaN}, 3, {}},
      {{}, 3, {}},
      {{-0.0f, 0.0f, 1.0f}, 2, {0.5f}},  // -0 and +0 are one value
      {tied, 3, {2.5f, 10.0f}},
  };
  for (const Case& c : cases) {
    const BorderGrid g = build_feature_grid(c.values, std::nullopt, config_with(c.max_bin), 1, 0);
    EXPECT_EQ(g.borders, c.borders);
    // There is one bin per gap between borders plus the missing bin 0, so the count is borders +
    // 2.
    EXPECT_EQ(g.n_bins, c.borders.size() + 2);
    EXPECT_EQ(g.missing_bin, 0);
  }
  // Of 1000 distinct values, no more than 253 borders fit under max_bin 254. They must come out
  // strictly increasing.
  const BorderGrid full = build_feature_grid(wide, std::nullopt, config_with(254), 1, 0);
  EXPECT_EQ(full.borders.size(), 253u);
  EXPECT_EQ(full.n_bins, 255);
  EXPECT_TRUE(std::is_sorted(full.borders.begin(), full.borders.end()));
  EXPECT_EQ(std::adjacent_find(full.borders.begin(), full.borders.end()), full.borders.end());
}

// With a minimum row count per bin, a row counts in the bin its code puts it
// in: a row equal to a border belongs below it. Every bin of the result then
// holds at least the minimum.
TEST(Grid, MinimumRowsPerBinCountsBorderRowsBelow) {
  // Builds the values 1..n, each with weight one.
  const auto ramp = [](int n) {
    std::vector<float> v(static_cast<size_t>(n));
    std::iota(v.begin(), v.end(), 1.0f);
    return v;
  };
  struct Case {
    std::vector<float> values;
    uint8_t max_bin;
    uint32_t min_rows;
    std::vector<float> borders;
  };
  // Quantile borders: {4, 7} for 1..10 and {7, 14} for 1..20 with max_bin 3,
  // {3, 5, 8, 10} for 1..12 with max_bin 5.
  const Case cases[] = {
      {ramp(10), 3, 4, {4.0f}},
      {ramp(20), 3, 7, {7.0f}},
      {ramp(12), 5, 3, {3.0f, 8.0f}},
      {ramp(10), 3, 5, {}},
  };
  // Example: for 1..10 the quantile borders {4, 7} leave 4, 3 and 3 rows in their bins. With a
  // minimum of 4, only {4} is kept, which leaves 4 and 6 rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.values.size() << " values, minimum " << c.min_rows);
    BinningConfig config = config_with(c.max_bin);
    config.min_data_in_bin = c.min_rows;
    const BorderGrid g = build_feature_grid(c.values, std::nullopt, config, 1, 0);
    EXPECT_EQ(g.borders, c.borders);
    // Bin 0 is the missing bin, which no finite value fills, so the check starts at bin 1.
    std::vector<uint32_t> rows_in_bin(g.n_bins);
    for (uint8_t code : quantize_column(c.values, g)) ++rows_in_bin[code];
    for (size_t b = 1; b < rows_in_bin.size(); ++b) EXPECT_GE(rows_in_bin[b], c.min_rows) << "bin " << b;
  }
}

TEST(Grid, CodeRule) {
  // The fields are the borders, the bin count and the missing bin, in that order.
  const BorderGrid g{{1.5f, 3.0f}, 4, 0};
  const std::pair<float, uint8_t> cases[] = {
      {kNaN, 0}, {-kInf, 1}, {1.0f, 1}, {1.5f, 1}, {1.6f, 2}, {3.0f, 2}, {3.1f, 3}, {kInf, 3},
  };
  for (auto [v, want] : cases) {
    EXPECT_EQ(bin_of_value(v, g), want) << v;
    EXPECT_EQ(quantize_column(std::vector<float>{v}, g)[0], want) << v;
  }
  // With no borders, every value that is not NaN lands in bin 1.
  const BorderGrid empty{{}, 2, 0};
  EXPECT_EQ(quantize_column(std::vector<float>{kNaN, -kInf, 0.0f, kInf}, empty), (std::vector<uint8_t>{0, 1, 1, 1}));

  // A grid with more borders than a u8 code can count.
  BorderGrid huge;
  // Borders 0..299 run past the largest code that a u8 can hold.
  for (int i = 0; i < 300; ++i) huge.borders.push_back(static_cast<float>(i));
  huge.n_bins = 255;
  // 10.5 is above the 11 borders 0..10, so its code is 1 + 11 = 12. That still fits in a u8.
  EXPECT_EQ(bin_of_value(10.5f, huge), 12);
  // 1000 is above all 300 borders and would need code 301, so the coder raises an internal error.
  const CoreError e = error_of([&] { bin_of_value(1000.0f, huge); });
  EXPECT_EQ(e.display(), "internal bug: bin index exceeded u8 (borders.len() > 253?)");
}

// The batch coder agrees with the one-value coder on every grid size, for
// values on, between and beyond the borders.
TEST(Grid, BatchCodesMatchSingleValueCodes) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> u(-10.0f, 10.0f);
  // The sizes cover an empty grid, the 127/128 step and the largest grid of 253 borders.
  for (size_t nb : {0u, 1u, 2u, 3u, 7u, 8u, 100u, 127u, 128u, 253u}) {
    BorderGrid g;
    // The borders are evenly spaced from -9 upward in steps of 18/253, so every size lies inside
    // the random range.
    for (size_t i = 0; i < nb; ++i) g.borders.push_back(-9.0f + 18.0f * static_cast<float>(i) / 253.0f);
    g.n_bins = static_cast<uint16_t>(nb + 2);
    // The borders themselves are among the values, so the tie rule is tested as well.
    std::vector<float> vals = g.borders;
    for (int i = 0; i < 500; ++i) vals.push_back(u(gen));
    // Non-finite values and both signed zeros are tested on every grid size.
    vals.insert(vals.end(), {kNaN, kInf, -kInf, -0.0f, 0.0f});
    const std::vector<uint8_t> codes = quantize_column(vals, g);
    for (size_t i = 0; i < vals.size(); ++i) ASSERT_EQ(codes[i], bin_of_value(vals[i], g)) << nb << " " << vals[i];
  }
}

TEST(Grid, Errors) {
  BinningConfig hess = config_with(8);
  hess.border_family = BorderFamily::HessianWeighted;
  // These are 20 distinct values, more than max_bin 8, so the zero-weight case reaches the
  // quantile step.
  const std::vector<float> many = [] {
    std::vector<float> v(20);
    std::iota(v.begin(), v.end(), 0.0f);
    return v;
  }();
  const std::vector<float> zeros(20, 0.0f);
  struct Case {
    BinningConfig config;
    std::vector<float> values;
    std::optional<std::vector<float>> weights;
    const char* message;
  };
  // The config is checked before the weights. The case with max_bin 1 and a weight column of the
  // wrong length reports the config error.
  const Case cases[] = {
      {config_with(1), {1}, std::nullopt, "invalid config: max_bin must be >= 2, got 1"},
      {config_with(255), {1}, std::nullopt, "invalid config: max_bin must be <= 254, got 255"},
      {config_with(8, 0), {1}, std::nullopt, "invalid config: subsample_for_binning must be > 0"},
      {hess,
       {1},
       std::nullopt,
       "invalid config: BorderFamily::HessianWeighted is not supported; only EqualCount is"},
      {config_with(1), {1, 2}, std::vector<float>{1}, "invalid config: max_bin must be >= 2, got 1"},
      {config_with(8), {1, 2}, std::vector<float>{1}, "shape mismatch: weight len 1 != column len 2"},
      {config_with(8), {1, 2}, std::vector<float>{1, -1}, "invalid input: weight[1] must be finite and >= 0, got -1"},
      {config_with(8),
       {1, 2},
       std::vector<float>{kNaN, 1},
       "invalid input: weight[0] must be finite and >= 0, got NaN"},
      {config_with(8),
       {1, 2},
       std::vector<float>{1, kInf},
       "invalid input: weight[1] must be finite and >= 0, got inf"},
      // The first bad weight of a row that takes part is named; row 0's
      // value takes no part, so its weight is not examined.
      {config_with(8),
       {kNaN, 1, 2, 3},
       std::vector<float>{-5, 1, -2, -3},
       "invalid input: weight[2] must be finite and >= 0, got -2"},
      {config_with(8), many, zeros, "invalid input: non-positive total weight in binning subsample"},
  };
  for (const Case& c : cases) {
    const CoreError e = error_of([&] {
      // A missing weight column is passed as nullopt, and a present one as a span over the case's
      // vector.
      const OptionalColumn w = c.weights ? OptionalColumn(std::span<const float>(*c.weights)) : std::nullopt;
      build_feature_grid(c.values, w, c.config, 0, 0);
    });
    EXPECT_EQ(e.display(), c.message);
  }
  // Weights of rows that take no part in the borders are not examined; zero
  // weights are fine while the distinct values fit the grid.
  const std::vector<float> vals{kNaN, 1, 2};
  const std::vector<float> w{-5, 0, 0};
  EXPECT_EQ(build_feature_grid(vals, std::span<const float>(w), config_with(8), 0, 0).borders,
            std::vector<float>{1.5f});
}

// ---------------------------------------------------------------------------
// Reference: the border rules written out plainly (full sort with a
// comparator, linear searches, a literal nearest-boundary scan).

uint64_t total_key(double d) {
  // Maps a double's bits to an unsigned key whose order is the IEEE total order. All bits of a
  // negative value are flipped, and a non-negative value has its sign bit set, so -0 sorts before
  // +0.
  const uint64_t b = std::bit_cast<uint64_t>(d);
  return (b >> 63) ? ~b : (b | (uint64_t{1} << 63));
}

// After the sort, equal neighbours are removed. -0 and +0 compare equal, so only one of them is
// kept.
std::vector<float> sorted_unique(std::vector<float> b) {
  std::stable_sort(b.begin(), b.end());
  b.erase(std::unique(b.begin(), b.end()), b.end());
  return b;
}

// The midpoint is taken in double and rounded once to float, e.g. mid(249, 250) = 249.5.
float mid(float a, float b) { return static_cast<float>((double(a) + double(b)) * 0.5); }

std::vector<float> reference_borders(const std::vector<float>& values, const std::vector<float>* weights,
                                     const BinningConfig& cfg, uint64_t seed, uint32_t feature) {
  struct P {
    float v;
    double w;
  };
  std::vector<P> p;
  // Only finite values take part. Without a weight column each weight is 1, and the weights of
  // non-finite rows are never read.
  for (size_t i = 0; i < values.size(); ++i) {
    if (std::isfinite(values[i])) p.push_back({values[i], weights ? double((*weights)[i]) : 1.0});
  }
  if (p.empty()) return {};
  // Ties in value are broken by weight key. This fixes the order of the running sums even when
  // equal values carry different weights.
  std::sort(p.begin(), p.end(), [](const P& a, const P& b) {
    const uint64_t ka = total_key(a.v), kb = total_key(b.v);
    return ka != kb ? ka < kb : total_key(a.w) < total_key(b.w);
  });
  const size_t n = p.size();
  size_t distinct = 1;
  // The count uses float inequality, so -0 and +0 count as one distinct value.
  for (size_t i = 1; i < n; ++i) distinct += p[i].v != p[i - 1].v;
  const size_t max_bin = cfg.max_bin;
  std::vector<float> borders;
  // When the distinct values fit, each border is the midpoint of two neighbouring distinct values.
  if (distinct <= max_bin) {
    for (size_t i = 1; i < n; ++i) {
      if (p[i].v != p[i - 1].v) borders.push_back(mid(p[i - 1].v, p[i].v));
    }
    borders = sorted_unique(borders);
  } else {
    std::vector<P> s = p;
    // When there are too many rows, a partial Fisher-Yates shuffle driven by the seed and feature
    // picks the kept rows. The picked indices are sorted again, so the subsample stays in value
    // order.
    if (n > cfg.subsample_for_binning) {
      Pcg128Generator rng = derive_rng(seed, 0, 1, feature);
      std::vector<size_t> idx(n);
      std::iota(idx.begin(), idx.end(), size_t{0});
      for (size_t i = 0; i < cfg.subsample_for_binning; ++i) {
        const size_t j = i + size_t(rng.next_u64() % (n - i));
        std::swap(idx[i], idx[j]);
      }
      idx.resize(cfg.subsample_for_binning);
      std::sort(idx.begin(), idx.end());
      s.clear();
      for (size_t i : idx) s.push_back(p[i]);
    }
    const size_t m = s.size();
    std::vector<double> cum;
    double acc = 0;
    for (const P& q : s) cum.push_back(acc += q.w);
    // Target j is the fraction j/max_bin of the total weight. If the running weight hits a target
    // exactly and a next value exists, the border is the midpoint of the two. Otherwise the border
    // is the value itself, so rows equal to it fall below it. A heavy run of equal values can
    // produce repeated borders, which are collapsed later.
    for (size_t j = 1; j < max_bin; ++j) {
      const double target = (double(j) / double(max_bin)) * cum.back();
      size_t idx = 0;
      while (idx < m && !(cum[idx] >= target)) ++idx;
      // Clamps to the last row in case rounding leaves the running weight short of a target.
      const size_t i = std::min(idx, m - 1);
      borders.push_back(idx < m - 1 && cum[i] == target ? mid(s[i].v, s[i + 1].v) : s[i].v);
    }
    borders = sorted_unique(borders);
  }
  // Refinement works on the full sorted values, not the subsample. It adds borders until max_bin -
  // 1 are reached or no segment can be split.
  if (n >= 2 && borders.size() < max_bin - 1) {
    std::vector<double> P0(n + 1, 0.0);
    for (size_t k = 0; k < n; ++k) P0[k + 1] = P0[k] + p[k].w;
    std::vector<size_t> cuts{0, n};
    for (float b : borders) {
      // A border's cut is the first row whose value is not below the border.
      size_t c = 0;
      while (c < n && p[c].v < b) ++c;
      cuts.push_back(c);
    }
    std::sort(cuts.begin(), cuts.end());
    // With 0 and n included and duplicates removed, the cuts divide all rows into adjacent
    // segments.
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<std::pair<size_t, size_t>> segs;
    for (size_t k = 0; k + 1 < cuts.size(); ++k) segs.push_back({cuts[k], cuts[k + 1]});
    while (borders.size() < max_bin - 1) {
      int pick = -1;
      double pw = 0;
      // Chooses the heaviest segment that holds at least two distinct values. The strict > keeps
      // the first segment when weights are equal.
      for (size_t k = 0; k < segs.size(); ++k) {
        auto [s, e] = segs[k];
        if (e - s < 2 || p[s].v == p[e - 1].v) continue;
        const double w = P0[e] - P0[s];
        if (pick < 0 || w > pw) pick = int(k), pw = w;
      }
      if (pick < 0) break;
      auto [s, e] = segs[size_t(pick)];
      // mm is the first row inside the segment whose prefix weight reaches half of the segment's
      // weight. If there is none, it is the segment's last row.
      const double half = P0[s] + (P0[e] - P0[s]) * 0.5;
      size_t mm = e - 1;
      for (size_t k = s + 1; k < e; ++k) {
        if (P0[k] >= half) {
          mm = k;
          break;
        }
      }
      size_t split = 0;
      // Searches outward from mm for the nearest place where neighbouring values differ, trying
      // above before below. Example: for {1, 2, 2, 3} mm is 2, and the split is 3 (border 2.5)
      // rather than 1. A split always exists, because the segment holds two distinct values.
      for (size_t t = 0;; ++t) {
        const size_t up = mm + t;
        if (up > s && up < e && p[up - 1].v != p[up].v) {
          split = up;
          break;
        }
        if (t <= mm) {
          const size_t dn = mm - t;
          if (dn > s && dn < e && p[dn - 1].v != p[dn].v) {
            split = dn;
            break;
          }
        }
      }
      borders.push_back(mid(p[split - 1].v, p[split].v));
      // The chosen segment is replaced by its two halves, so later rounds can split them again.
      segs[size_t(pick)] = {s, split};
      segs.insert(segs.begin() + pick + 1, {split, e});
    }
    borders = sorted_unique(borders);
  }
  return borders;
}

// Random columns of several shapes, with and without weights, with and
// without a subsample, against the plain reference.
TEST(Grid, MatchesPlainReference) {
  // Fixed seeds make every random column the same on each run.
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> u(-100.0f, 100.0f);
  std::uniform_int_distribution<int> small(1, 30);
  std::uniform_real_distribution<float> wdist(0.0f, 3.0f);
  struct Shape {
    const char* name;
    int kind;  // 0 continuous, 1 half zeros + spread, 2 few heavy ties, 3 integers with NaN/inf
  };
  const Shape shapes[] = {{"continuous", 0}, {"half zeros", 1}, {"heavy ties", 2}, {"integers", 3}};
  for (const Shape& shape : shapes) {
    for (bool weighted : {false, true}) {
      // 200000 means no subsample for the 3000 rows, while 300 and 37 force one.
      for (uint32_t subsample : {200000u, 300u, 37u}) {
        for (uint8_t max_bin : {2, 5, 16, 64}) {
          std::vector<float> vals(3000);
          for (size_t i = 0; i < vals.size(); ++i) {
            switch (shape.kind) {
              case 0: vals[i] = u(gen); break;
              case 1: vals[i] = (i % 2 == 0) ? 0.0f : u(gen); break;
              case 2: vals[i] = (i % 10 < 7) ? 1.0f : (i % 10 < 9 ? 2.0f : float(small(gen) % 9)); break;
              default: vals[i] = (i % 97 == 0) ? kNaN : (i % 89 == 0 ? kInf : float(small(gen)));
            }
          }
          std::vector<float> w(vals.size());
          // The weights are multiples of 0.25 between 0 and 3, so zero weights appear and sums of
          // these weights stay exact in double.
          for (float& x : w) x = std::round(wdist(gen) * 4.0f) / 4.0f;
          const BinningConfig cfg = config_with(max_bin, subsample);
          const uint64_t seed = 99;
          const uint32_t feature = 3;
          const OptionalColumn wc = weighted ? OptionalColumn(std::span<const float>(w)) : std::nullopt;
          const BorderGrid g = build_feature_grid(vals, wc, cfg, seed, feature);
          const std::vector<float> want = reference_borders(vals, weighted ? &w : nullptr, cfg, seed, feature);
          ASSERT_EQ(g.borders, want) << shape.name << " weighted=" << weighted << " subsample=" << subsample
                                     << " max_bin=" << int(max_bin);
          // Whatever the shape, there are never more than max_bin - 1 borders.
          EXPECT_LE(g.borders.size(), size_t(max_bin) - 1);
        }
      }
    }
  }
}

TEST(Grid, SubsampleDependsOnSeedAndFeatureOnly) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> vals(5000);
  for (float& v : vals) v = u(gen);
  // 5000 rows with a subsample of 100 make every border depend on which rows are drawn.
  const BinningConfig cfg = config_with(32, 100);
  const BorderGrid a = build_feature_grid(vals, std::nullopt, cfg, 42, 7);
  const BorderGrid b = build_feature_grid(vals, std::nullopt, cfg, 42, 7);
  const BorderGrid c = build_feature_grid(vals, std::nullopt, cfg, 42, 8);
  EXPECT_EQ(a.borders, b.borders);
  // Changing only the feature gives a different draw and so different borders.
  EXPECT_NE(a.borders, c.borders);
}

// Half the rows at zero: the quantile borders collapse onto 0 and the
// heaviest remaining segments are split until the grid is full.
TEST(Grid, RefinementFillsCollapsedQuantiles) {
  std::vector<float> vals;
  for (int i = 0; i < 1000; ++i) vals.push_back(0.0f);
  for (int i = 1; i <= 1000; ++i) vals.push_back(static_cast<float>(i));
  // 1000 zeros followed by 1..1000 give 2000 rows, and max_bin 8 allows up to 7 borders.
  const BorderGrid g = build_feature_grid(vals, std::nullopt, config_with(8), 0, 0);
  // Quantiles give {0, 0.5, 250.5, 500.5, 750.5}; the two heaviest segments
  // above 0.5 (first one first on equal weight) are then halved.
  EXPECT_EQ(g.borders, (std::vector<float>{0.0f, 0.5f, 125.5f, 250.5f, 375.5f, 500.5f, 750.5f}));
  // A value equal to a border takes the lower bin, so 0 gets code 1.
  EXPECT_EQ(bin_of_value(0.0f, g), 1);
}

}  // namespace
}  // namespace tq
