#pragma once
// The synthetic data of the fit benchmarks: every axis holds 255 bins of
// hashed codes; the target is a noisy score over the first four axes.
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "boost/boost.h"
#include "util/rng.h"

namespace tq::bench {

inline uint64_t hash2(uint64_t a, uint64_t b) {
  return mix64(a * 0x9E3779B97F4A7C15ULL + b * 0xD1B54A32D192ED03ULL + 1);
}

// n_rows x n_axes numeric codes, 0 .. 254 each.
inline BinnedMatrix make_bench_matrix(uint32_t n_rows, uint32_t n_axes) {
  BinnedMatrix x;
  x.n_rows = n_rows;
  for (uint32_t a = 0; a < n_axes; ++a) {
    BorderGrid g;
    for (int b = 0; b < 253; ++b) g.borders.push_back(static_cast<float>(b));
    g.n_bins = 255;
    x.grids.push_back(g);
    x.provenance.push_back({a, AxisKind::numeric()});
    std::vector<uint8_t> col(n_rows);
    for (uint32_t r = 0; r < n_rows; ++r) col[r] = static_cast<uint8_t>(hash2(a, r) % 255);
    x.data.push_back(std::move(col));
  }
  return x;
}

// The noiseless score of row r (axes past the matrix count as code 0).
inline float bench_score(const BinnedMatrix& x, uint32_t r) {
  auto code = [&](size_t a) { return a < x.data.size() ? x.data[a][r] : uint8_t{0}; };
  return (code(0) > 100 ? 1.0f : -1.0f) + (code(1) > 50 ? 0.5f : 0.0f) + (code(2) > 200 ? 0.25f : 0.0f) +
         0.004f * static_cast<float>(code(3));
}

// The uniform noise of row r, in [0, 1).
inline double bench_noise(uint32_t r) { return static_cast<double>(hash2(999, r) >> 11) * 0x1p-53; }

struct BenchData {
  BinnedMatrix x;
  std::vector<float> y;    // score plus noise in [-0.5, 0.5)
  std::vector<float> y01;  // 1 with the logistic probability of the score
};

inline BenchData make_bench_data(uint32_t n_rows, uint32_t n_axes) {
  BenchData d;
  d.x = make_bench_matrix(n_rows, n_axes);
  d.y.resize(n_rows);
  d.y01.resize(n_rows);
  for (uint32_t r = 0; r < n_rows; ++r) {
    const float s = bench_score(d.x, r);
    const double u = bench_noise(r);
    d.y[r] = s + static_cast<float>(u) - 0.5f;
    d.y01[r] = u < 1.0 / (1.0 + std::exp(-s)) ? 1.0f : 0.0f;
  }
  return d;
}

}  // namespace tq::bench
