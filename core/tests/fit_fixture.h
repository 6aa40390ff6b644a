#pragma once
// Synthetic binned training data for the boosting-loop tests and model
// comparison. Codes and targets come from a fixed hash, so every platform
// builds the same data.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "model/model.h"
#include "util/rng.h"

namespace tq::testing {

inline uint64_t fixture_hash(uint64_t a, uint64_t b) {
  return mix64(a * 0x9E3779B97F4A7C15ULL + b * 0xD1B54A32D192ED03ULL + 0x632BE59BD9B4E019ULL);
}

struct FitData {
  BinnedMatrix x;
  std::vector<float> y;       // continuous target
  std::vector<float> y01;     // 0/1 target
  std::vector<float> counts;  // non-negative counts
  std::vector<float> w;       // weights in [0.5, 1.5]
};

// n_axes axes of 17 bins (15 borders); about 3% missing codes. The signal
// lives on axes 0, 1 and 2 (when present).
inline FitData make_fit_data(uint32_t n_rows, uint32_t n_axes, uint64_t seed = 1) {
  FitData d;
  d.x.n_rows = n_rows;
  for (uint32_t a = 0; a < n_axes; ++a) {
    BorderGrid g;
    for (int b = 0; b < 15; ++b) g.borders.push_back(static_cast<float>(b) + 0.5f);
    g.n_bins = 17;
    d.x.grids.push_back(g);
    d.x.provenance.push_back({a, AxisKind::numeric()});
    std::vector<uint8_t> col(n_rows);
    for (uint32_t r = 0; r < n_rows; ++r) {
      const uint64_t h = fixture_hash(seed * 1000 + a, r);
      col[r] = h % 32 == 0 ? 0 : static_cast<uint8_t>(1 + (h >> 8) % 16);
    }
    d.x.data.push_back(std::move(col));
  }
  auto code = [&](uint32_t a, uint32_t r) { return a < n_axes ? static_cast<float>(d.x.data[a][r]) : 0.0f; };
  for (uint32_t r = 0; r < n_rows; ++r) {
    const double u = static_cast<double>(fixture_hash(seed + 77, r) >> 11) * 0x1p-53;
    const float signal = 0.3f * code(0, r) - 0.2f * code(1, r) + (code(2, r) > 8 ? 1.0f : 0.0f);
    d.y.push_back(signal + static_cast<float>(u) - 0.5f);
    d.y01.push_back(u < 1.0 / (1.0 + std::exp(-(signal - 1.0))) ? 1.0f : 0.0f);
    d.counts.push_back(std::floor(std::exp(0.15f * signal) * static_cast<float>(u) * 3.0f));
    d.w.push_back(0.5f + static_cast<float>(fixture_hash(seed + 99, r) % 1000) / 1000.0f);
  }
  return d;
}

// Field-by-field, bit-exact comparison of two trained models.
inline void expect_same_model(const Model& a, const Model& b) {
  EXPECT_EQ(std::bit_cast<uint32_t>(a.f0), std::bit_cast<uint32_t>(b.f0));
  ASSERT_EQ(a.trees.size(), b.trees.size());
  for (size_t i = 0; i < a.trees.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::bit_cast<uint32_t>(a.trees[i].first), std::bit_cast<uint32_t>(b.trees[i].first));
    const ObliviousTree& ta = a.trees[i].second;
    const ObliviousTree& tb = b.trees[i].second;
    EXPECT_EQ(ta.depth, tb.depth);
    ASSERT_EQ(ta.splits.size(), tb.splits.size());
    for (size_t d = 0; d < ta.splits.size(); ++d) {
      EXPECT_EQ(ta.splits[d].axis, tb.splits[d].axis);
      EXPECT_EQ(ta.splits[d].bin_le, tb.splits[d].bin_le);
      EXPECT_EQ(ta.splits[d].missing_left, tb.splits[d].missing_left);
    }
    for (size_t l = 0; l < 8; ++l) {
      EXPECT_EQ(std::bit_cast<uint32_t>(ta.leaves[l]), std::bit_cast<uint32_t>(tb.leaves[l])) << "leaf " << l;
    }
  }
  EXPECT_EQ(a.link, b.link);
  EXPECT_EQ(a.schema.feature_names, b.schema.feature_names);
}

}  // namespace tq::testing
