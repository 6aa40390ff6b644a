#pragma once
// Random level inputs and a plain reference of the histogram summation order
// (serial below 32768 rows, else 8192-row chunks summed from zero and added
// to a zero accumulator in chunk order).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "hist/histogram.h"
#include "hist/quantize.h"
#include "loss/grad_hess.h"
#include "model/model.h"

namespace tq::test {

struct LevelData {
  BinnedMatrix m;
  GradHess gh;
  std::vector<float> w;
  std::vector<uint8_t> leaf_of_row;
};

// n_rows rows, one axis per entry of n_bins; codes skewed towards a few bins
// so that cells collect many rows; gradients spread over several magnitudes
// so that a different summation order changes the bits.
inline LevelData make_level_data(uint32_t n_rows, const std::vector<uint16_t>& n_bins, size_t n_leaves, uint64_t seed) {
  std::mt19937_64 rng(seed);
  LevelData d;
  d.m.n_rows = n_rows;
  for (uint16_t nb : n_bins) {
    BorderGrid grid;
    grid.n_bins = nb;
    for (uint16_t b = 0; b + 2 < nb; ++b) grid.borders.push_back(static_cast<float>(b));
    d.m.grids.push_back(grid);
    d.m.provenance.push_back({static_cast<FeatureId>(d.m.provenance.size()), AxisKind::numeric()});
    std::vector<uint8_t> col(n_rows);
    std::uniform_int_distribution<int> all(0, nb - 1);
    std::uniform_int_distribution<int> few(0, std::min(3, nb - 1));
    for (auto& c : col) c = static_cast<uint8_t>(rng() % 3 == 0 ? all(rng) : few(rng));
    d.m.data.push_back(std::move(col));
  }
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<int> expo(-20, 20);
  d.gh.g.resize(n_rows);
  d.gh.h.resize(n_rows);
  d.w.resize(n_rows);
  d.leaf_of_row.resize(n_rows);
  for (uint32_t r = 0; r < n_rows; ++r) {
    d.gh.g[r] = std::ldexp(unit(rng), expo(rng));
    d.gh.h[r] = std::ldexp(std::abs(unit(rng)) + 1e-3f, expo(rng));
    d.w[r] = std::ldexp(std::abs(unit(rng)), expo(rng) / 4);
    d.leaf_of_row[r] = static_cast<uint8_t>(rng() % n_leaves);
  }
  return d;
}

// About `keep` of the rows: a random subset in shuffled order, or with
// `in_order` the last rows as one ascending run.
inline std::vector<uint32_t> sample_rows(uint32_t n_rows, double keep, uint64_t seed, bool in_order = false) {
  std::vector<uint32_t> rows;
  if (in_order) {
    for (auto r = static_cast<uint32_t>(n_rows * (1.0 - keep)); r < n_rows; ++r) rows.push_back(r);
    return rows;
  }
  std::mt19937_64 rng(seed);
  for (uint32_t r = 0; r < n_rows; ++r) {
    if (std::uniform_real_distribution<double>(0, 1)(rng) < keep) rows.push_back(r);
  }
  std::shuffle(rows.begin(), rows.end(), rng);
  return rows;
}

// Sums of one axis over list entries [b, e), from zero, in list order.
struct RefCells {
  std::vector<double> g, h, w;
  std::vector<int64_t> qg, qh;
  std::vector<uint32_t> count;
  explicit RefCells(size_t n) : g(n), h(n), w(n), qg(n), qh(n), count(n) {}
};

// Reference level histogram; `q` switches to the quantized sums.
inline NodeHistogram reference_level(const LevelData& d, const std::vector<uint32_t>& rows, size_t n_leaves,
                                     const std::vector<uint32_t>& axes, bool unweighted,
                                     const QuantGradHess* q = nullptr, bool chunked = true) {
  size_t max_bins = 0;
  for (uint32_t a : axes) max_bins = std::max<size_t>(max_bins, d.m.grids[a].n_bins);
  NodeHistogram out = new_node_histogram(n_leaves, axes.size(), max_bins);
  for (size_t p = 0; p < axes.size(); ++p) {
    const auto& col = d.m.data[axes[p]];
    const size_t width = q ? max_bins : d.m.grids[axes[p]].n_bins;
    auto run = [&](size_t b, size_t e) {
      RefCells c(n_leaves * width);
      for (size_t i = b; i < e; ++i) {
        const uint32_t r = rows[i];
        const size_t k = d.leaf_of_row[r] * width + col[r];
        if (q) {
          c.qg[k] += q->qg[r];
          c.qh[k] += q->qh[r];
        } else {
          c.g[k] += static_cast<double>(d.gh.g[r]);
          c.h[k] += static_cast<double>(d.gh.h[r]);
        }
        c.count[k] += 1;
        if (!unweighted) c.w[k] += static_cast<double>(d.w[r]);
      }
      return c;
    };
    RefCells acc(n_leaves * width);
    if (!chunked || rows.size() < 32768) {
      acc = run(0, rows.size());
    } else {
      for (size_t b = 0; b < rows.size(); b += 8192) {
        const RefCells part = run(b, std::min(rows.size(), b + 8192));
        for (size_t k = 0; k < acc.g.size(); ++k) {
          acc.g[k] += part.g[k];
          acc.h[k] += part.h[k];
          acc.qg[k] += part.qg[k];
          acc.qh[k] += part.qh[k];
          acc.count[k] += part.count[k];
          acc.w[k] += part.w[k];
        }
      }
    }
    for (size_t leaf = 0; leaf < n_leaves; ++leaf) {
      for (size_t code = 0; code < width; ++code) {
        const size_t k = leaf * width + code;
        const size_t t = out.cell(leaf, p, code);
        out.g[t] = q ? static_cast<double>(acc.qg[k]) * (1.0 / static_cast<double>(q->scale_g)) : acc.g[k];
        out.h[t] = q ? static_cast<double>(acc.qh[k]) * (1.0 / static_cast<double>(q->scale_h)) : acc.h[k];
        out.count[t] = acc.count[k];
        out.wsum[t] = unweighted ? static_cast<double>(acc.count[k]) : acc.w[k];
      }
    }
  }
  return out;
}

inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

inline void expect_same_histogram(const NodeHistogram& a, const NodeHistogram& b) {
  EXPECT_EQ(a.n_leaves, b.n_leaves);
  EXPECT_EQ(a.n_axes, b.n_axes);
  EXPECT_EQ(a.max_bins, b.max_bins);
  EXPECT_TRUE(same_bits(a.g, b.g));
  EXPECT_TRUE(same_bits(a.h, b.h));
  EXPECT_TRUE(same_bits(a.wsum, b.wsum));
  EXPECT_EQ(a.count, b.count);
}

}  // namespace tq::test
