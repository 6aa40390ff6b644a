#include "explain/variance_check.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "explain/check_points.h"
#include "explain/ensemble_at_cells.h"
#include "util/core_error.h"

namespace tq {

namespace {

const std::vector<double>& weights_of(const AxisWeights& weights, FeatureId raw) {
  if (raw >= weights.weights.size()) throw_internal("weight cache missing raw feature {}", raw);
  return weights.weights[raw];
}

bool positive_finite(double v) { return v > 0.0 && !std::isinf(v); }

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
  if (!positive_finite(sum_w)) throw_internal("variance check accumulated non-positive total weight");
  const double m1 = sum_wg / sum_w;
  const double m2 = sum_wg2 / sum_w;
  return m2 - m1 * m1;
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
  PreparedPoint p;
  p.x_cells.assign(grids.size(), 0);
  p.rep_bins.assign(grids.size(), 0);
  double sum_g = 0.0, sum_g2 = 0.0;
  for (uint64_t d = 0; d < kCheckPointLimit; ++d) {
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
    const double g = ensemble.value(p) - centre;
    sum_g += g;
    sum_g2 += g * g;
  }
  const double mean = sum_g * 0x1p-20;
  return sum_g2 * 0x1p-20 - mean * mean;
}

}  // namespace

uint64_t variance_draw_cell(uint64_t d, uint64_t i, const std::vector<double>& cdf) {
  uint64_t x = d * 0x9E3779B97F4A7C15ull + i * 0xBF58476D1CE4E5B9ull;
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  const double u = static_cast<double>((x ^ (x >> 27)) >> 11) * 0x1p-53;
  const double total = cdf.empty() ? 0.0 : cdf.back();
  const double t = u * total;
  const uint64_t n = static_cast<uint64_t>(std::upper_bound(cdf.begin(), cdf.end(), t) - cdf.begin());
  const uint64_t last = cdf.empty() ? 0 : cdf.size() - 1;
  return n < last ? n : last;
}

void check_variance_decomposition(const Model& model, const TableBank& bank, const AxisWeights& weights,
                                  const std::vector<MergedGrid>& grids) {
  const double tolerance16 = check_tolerance(model.trees.size()) * 16.0;
  const std::vector<FeatureId> feats = checked_raw_features(model, bank.raw_tables);
  const std::vector<uint64_t> extents = check_extents(feats, grids);
  const bool exact = saturating_point_count(extents) <= kCheckPointLimit;
  const double w = exact ? exact_variance(model, weights, grids, feats, extents, bank.intercept)
                         : sampled_variance(model, weights, grids, feats, bank.intercept);
  double u = 0.0, v = 0.0;
  for (const RawTable& t : bank.raw_tables) u += t.variance;
  for (const FactoredTable& t : bank.factored_tables) v += t.variance;
  const double s = u + v;
  const double limit = exact ? tolerance16 : tolerance16 + 0.05 * (std::abs(w) + std::abs(s));
  if (std::abs(w - s) > limit) throw_invariant(InvariantKind::VarianceSum);
}

}  // namespace tq
