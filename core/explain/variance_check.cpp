#include "explain/variance_check.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>

#include "explain/check_points.h"
#include "explain/check_sweep.h"
#include "explain/ensemble_at_cells.h"
#include "explain/variance_from_moments.h"
#include "util/core_error.h"

namespace tq {

namespace {

const std::vector<double>& weights_of(const AxisWeights& weights, FeatureId raw) {
  if (raw >= weights.weights.size()) throw_internal("weight cache missing raw feature {}", raw);
  return weights.weights[raw];
}

bool positive_finite(double v) { return v > 0.0 && !std::isinf(v); }

// The number of entries of cdf at most t (cdf ascends).
uint64_t count_at_most(const std::vector<double>& cdf, double t) {
  return static_cast<uint64_t>(std::upper_bound(cdf.begin(), cdf.end(), t) - cdf.begin());
}

// variance_draw_cell without the search: u's top 10 bits pick a bucket of
// [0, 1), and since t = u * total rounds monotonically, every t of bucket j
// lies between the rounded products of total with the bucket's ends, so its
// count lies between theirs; the few entries between them are compared one by
// one. Same comparisons, same cell.
class DrawGuide {
 public:
  explicit DrawGuide(const std::vector<double>& cdf) : cdf_(cdf) {
    total_ = cdf.empty() ? 0.0 : cdf.back();
    last_ = cdf.empty() ? 0 : cdf.size() - 1;
    bounds_.resize(kBuckets + 1);
    for (size_t j = 0; j <= kBuckets; ++j) {
      bounds_[j] = static_cast<uint32_t>(count_at_most(cdf, static_cast<double>(j) * 0x1p-10 * total_));
    }
  }

  uint64_t cell(uint64_t d, uint64_t i) const {
    uint64_t x = d * 0x9E3779B97F4A7C15ull + i * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    const uint64_t bits = (x ^ (x >> 27)) >> 11;
    const double t = static_cast<double>(bits) * 0x1p-53 * total_;
    const size_t j = static_cast<size_t>(bits >> 43);
    uint64_t n = bounds_[j];
    const uint64_t hi = bounds_[j + 1];
    while (n < hi && cdf_[n] <= t) ++n;
    return n < last_ ? n : last_;
  }

 private:
  static constexpr size_t kBuckets = 1024;
  const std::vector<double>& cdf_;
  double total_ = 0.0;
  uint64_t last_ = 0;
  std::vector<uint32_t> bounds_;
};

double exact_variance(const Model& model, const AxisWeights& weights, const std::vector<MergedGrid>& grids,
                      std::span<const FeatureId> feats, std::span<const uint64_t> extents, double centre) {
  const EnsembleAtCells ensemble(model, grids);
  double sum_w = 0.0, sum_wg = 0.0, sum_wg2 = 0.0;
  PreparedPoint p;
  for_each_check_point(extents, [&](std::span<const uint64_t> point) {
    prepare_check_point(point, feats, grids, p);
    double w = 1.0;
    for (FeatureId raw : feats) {
      if (raw >= p.x_cells.size()) throw_internal("joint-weight raw index escaped x_cells");
      const uint32_t cell = p.x_cells[raw];
      const std::vector<double>& wr = weights_of(weights, raw);
      if (cell >= wr.size()) throw_internal("joint-weight cell escaped axis weights");
      w = w * wr[cell];
    }
    const double g = ensemble.value(p) - centre;
    sum_wg += w * g;
    sum_wg2 += g * (w * g);
    sum_w += w;
  });
  return exact_variance_from_sums(sum_w, sum_wg, sum_wg2);
}

// The limit of |W - S|: 16 x the tolerance in the square of the model's
// units (largest_term^2, floored as check_limit floors its term), plus 2^-20 x (|W| + |S|), far above the rounding of
// sums over 2^20 points and far below a misplaced table; the sampled form
// widens it by 0.05 x (|W| + |S|) instead.
double variance_limit(double base, double w, double s, bool exact) {
  const double size = std::abs(w) + std::abs(s);
  return base + (exact ? 0x1p-20 : 0.05) * size;
}

}  // namespace

double exact_variance_from_sums(double sum_w, double sum_wg, double sum_wg2) {
  if (!positive_finite(sum_w)) throw_internal("variance check accumulated non-positive total weight");
  const double m1 = sum_wg / sum_w;
  const double m2 = sum_wg2 / sum_w;
  return variance_from_moments(m1, m2);
}

double sampled_variance(const Model& model, const AxisWeights& weights, const std::vector<MergedGrid>& grids,
                        std::span<const FeatureId> feats, double centre) {
  std::vector<std::vector<double>> cdfs;
  try {
    cdfs.reserve(feats.size());
    for (FeatureId raw : feats) {
      const std::vector<double>& w = weights_of(weights, raw);
      std::vector<double> cdf(w.size());
      double run = 0.0;
      for (size_t k = 0; k < w.size(); ++k) {
        run = run + (w[k] > 0.0 ? w[k] : 0.0);  // NaN counts as 0
        cdf[k] = run;
      }
      if (!positive_finite(run)) throw_internal("variance sampler: axis has non-positive total weight");
      cdfs.push_back(std::move(cdf));
    }
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("variance sampler");
  }
  const EnsembleAtCells ensemble(model, grids);
  // Draw d, point by point: its codes into p, then F.
  auto draw_value = [&](uint64_t d, PreparedPoint& p) {
    for (size_t i = 0; i < feats.size(); ++i) {
      const uint64_t cell = variance_draw_cell(d, i, cdfs[i]);
      const FeatureId raw = feats[i];
      if (raw >= grids.size()) throw_internal("merged grid missing raw feature {}", raw);
      const MergedGrid& g = grids[raw];
      const uint8_t rep = representative_model_bin(g.border_indices, cell);
      if (g.axis >= p.rep_bins.size()) throw_internal("variance sample rep_bins index escaped");
      p.rep_bins[g.axis] = rep;
      p.x_cells[raw] = static_cast<uint32_t>(cell);
    }
    return ensemble.value(p);
  };

  // Draws a block at a time on the worker pool; a block whose draws cannot
  // be valued in one sweep is valued draw by draw, which reports what went
  // wrong. The sums take the draws in order.
  std::vector<uint64_t> extents;
  bool blocked = true;
  for (FeatureId raw : feats) {
    if (raw >= grids.size()) {
      blocked = false;
      break;
    }
    extents.push_back(grids[raw].extent());
  }
  if (blocked) blocked = CheckPointBlock(feats, extents, grids.size()).fits();
  std::vector<DrawGuide> guides;
  if (blocked) {
    try {
      guides.reserve(cdfs.size());
      for (const std::vector<double>& cdf : cdfs) guides.emplace_back(cdf);
    } catch (const std::bad_alloc&) {
      throw CoreError::allocation_failed("variance sampler");
    }
  }
  struct Scratch {
    std::optional<CheckPointBlock> block;
    EnsembleAtCells::Scratch ensemble;
    PreparedPoint p;
  };
  auto make_scratch = [&] {
    try {
      Scratch s{std::nullopt, ensemble.scratch(), {}};
      if (blocked) s.block.emplace(feats, extents, grids.size());
      s.p.x_cells.assign(grids.size(), 0);
      s.p.rep_bins.assign(grids.size(), 0);
      return s;
    } catch (const std::bad_alloc&) {
      throw CoreError::allocation_failed("variance sampler");
    }
  };
  constexpr size_t kCap = CheckPointBlock::kCapacity;
  auto work = [&](Scratch& s, size_t b, std::vector<double>& f) {
    const uint64_t d0 = uint64_t{b} * kCap;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kCap, kCheckPointLimit - d0));
    try {
      f.resize(n);
    } catch (const std::bad_alloc&) {
      throw CoreError::allocation_failed("variance sampler");
    }
    bool swept = blocked;
    if (swept) {
      try {
        CheckPointBlock& block = *s.block;
        for (size_t i = 0; i < feats.size(); ++i) {
          uint8_t* out = block.position_cells(i);
          const uint64_t top = block.max_cell(feats[i]);
          for (size_t k = 0; k < n; ++k) {
            const uint64_t cell = guides[i].cell(d0 + k, i);
            if (cell > top) throw_internal("variance draw escaped its grid");
            out[k] = static_cast<uint8_t>(cell);
          }
        }
        block.set_size(n);
        ensemble.values(block, f.data(), s.ensemble);
      } catch (const CoreError&) {
        swept = false;
      }
    }
    if (!swept) {
      for (size_t k = 0; k < n; ++k) f[k] = draw_value(d0 + k, s.p);
    }
  };
  double sum_g = 0.0, sum_g2 = 0.0;
  auto fold = [&](size_t, const std::vector<double>& f) {
    for (double v : f) {
      const double g = v - centre;
      sum_g += g;
      sum_g2 += g * g;
    }
  };
  fold_check_blocks<std::vector<double>>(static_cast<size_t>(kCheckPointLimit / kCap), make_scratch, work, fold);
  const double mean = sum_g * 0x1p-20;
  return variance_from_moments(mean, sum_g2 * 0x1p-20);
}

uint64_t variance_draw_cell(uint64_t d, uint64_t i, const std::vector<double>& cdf) {
  uint64_t x = d * 0x9E3779B97F4A7C15ull + i * 0xBF58476D1CE4E5B9ull;
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  const double u = static_cast<double>((x ^ (x >> 27)) >> 11) * 0x1p-53;
  const double total = cdf.empty() ? 0.0 : cdf.back();
  const double t = u * total;
  // The number of entries at most t (cdf ascends), by a branch-free halving.
  const double* base = cdf.data();
  size_t len = cdf.size();
  while (len > 1) {
    const size_t half = len / 2;
    base = base[half - 1] <= t ? base + half : base;
    len -= half;
  }
  const uint64_t n = static_cast<uint64_t>(base - cdf.data()) + (len == 1 && *base <= t ? 1 : 0);
  const uint64_t last = cdf.empty() ? 0 : cdf.size() - 1;
  return n < last ? n : last;
}

void check_variance_sum(const Model& model, const TableBank& bank, double w, bool exact) {
  const double term = largest_term(model);
  const double base = check_tolerance(model.trees.size()) * 16.0 * normal_floor(term * term);
  const double s = bank.total_variance();
  const double limit = variance_limit(base, w, s, exact);
  if (beyond_limit(w - s, limit)) throw_invariant(InvariantKind::VarianceSum);
}

void check_variance_decomposition(const Model& model, const TableBank& bank, const AxisWeights& weights,
                                  const std::vector<MergedGrid>& grids) {
  const std::vector<FeatureId> feats = checked_raw_features(model, bank.raw_tables);
  const std::vector<uint64_t> extents = check_extents(feats, grids);
  const bool exact = saturating_point_count(extents) <= kCheckPointLimit;
  const double w = exact ? exact_variance(model, weights, grids, feats, extents, bank.effects_mean)
                         : sampled_variance(model, weights, grids, feats, bank.effects_mean);
  check_variance_sum(model, bank, w, exact);
}

}  // namespace tq
