/*
 * Sizes the check tolerance from the model and lists the raw features, extents and points that the
 * invariant checks range over. check_limit multiplies a per-tree tolerance by the model's largest
 * term. checked_raw_features and check_extents give the feats and extents used for enumeration or
 * sampling. prepare_check_point turns one tuple into x_cells and rep_bins.
 */
#include "explain/check_points.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace tq {

double check_tolerance(uint64_t n_trees) {
  const double n = static_cast<double>(n_trees < 1 ? uint64_t{1} : n_trees);
  // The tolerance is n_trees × 4 × 2^-23, with zero trees counted as one: 1000 trees give about
  // 4.77e-4.
  return n * 4.0 * 0x1p-23;
}

double largest_term(const Model& model) {
  double m = 0.0;
  for (const auto& [alpha, tree] : model.trees) {
    const double a = std::abs(static_cast<double>(alpha));
    // The number of leaves read is capped at 2^min(splits, 3): a tree with 2 splits reads at most
    // 4 leaves.
    const size_t n_leaves = std::min(tree.leaves.size(), size_t{1} << std::min<size_t>(tree.splits.size(), 3));
    for (size_t l = 0; l < n_leaves; ++l) m = std::max(m, a * std::abs(static_cast<double>(tree.leaves[l])));
  }
  if (model.correction) {
    for (const CorrectionTable& t : model.correction->tables) {
      for (double v : t.values) m = std::max(m, std::abs(v));
    }
  }
  return m;
}

double normal_floor(double x) {
  constexpr double kSmallestNormal = std::numeric_limits<double>::min();
  // A positive subnormal is lifted to the smallest normal double; zero and all other values pass
  // unchanged, so a model whose terms are all 0 gets limit 0.
  return x > 0.0 && x < kSmallestNormal ? kSmallestNormal : x;
}

double check_limit(const Model& model) {
  return check_tolerance(model.trees.size()) * normal_floor(largest_term(model));
}

std::vector<FeatureId> tree_raw_features(const Model& model) {
  std::set<FeatureId> ids;
  for (const auto& entry : model.trees) {
    for (const Split& s : entry.second.splits) {
      if (s.axis >= model.provenance.size()) throw_internal("split axis {} absent from provenance", s.axis);
      // std::set keeps the ids sorted and unique.
      ids.insert(model.provenance[s.axis].raw);
    }
  }
  return {ids.begin(), ids.end()};
}

std::vector<FeatureId> checked_raw_features(const Model& model, const std::vector<RawTable>& raw_tables) {
  const std::vector<FeatureId> trees = tree_raw_features(model);
  std::set<FeatureId> ids(trees.begin(), trees.end());
  for (const RawTable& t : raw_tables) ids.insert(t.feature_set.begin(), t.feature_set.end());
  return {ids.begin(), ids.end()};
}

std::vector<uint64_t> check_extents(std::span<const FeatureId> feats, const std::vector<MergedGrid>& grids) {
  std::vector<uint64_t> extents;
  extents.reserve(feats.size());
  for (FeatureId r : feats) {
    if (r >= grids.size()) throw_internal("merged grid missing raw feature {}", r);
    extents.push_back(grids[r].extent());
  }
  return extents;
}

uint64_t saturating_point_count(std::span<const uint64_t> extents) {
  uint64_t n = 1;
  for (uint64_t e : extents) {
    // On overflow the count saturates at the largest uint64_t. No extents give 1, and an extent of
    // 0 gives 0.
    if (__builtin_mul_overflow(n, e, &n)) return ~uint64_t{0};
  }
  return n;
}

void sampled_check_point(uint64_t d, std::span<const uint64_t> extents, std::span<uint64_t> point) {
  for (uint64_t j = 0; j < extents.size(); ++j) {
    if (j >= point.size()) throw_internal("sample tuple position escaped");
    // The draw depends only on d and j, and uses the same mix that CheckPointBlock::fill uses for
    // sampled blocks.
    uint64_t x = d * 0x9E3779B97F4A7C15ull + j * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    point[j] = x % extents[j];
  }
}

void prepare_check_point(std::span<const uint64_t> point, std::span<const FeatureId> feats,
                         const std::vector<MergedGrid>& grids, PreparedPoint& out) {
  const size_t n = grids.size();
  // Every entry is reset, so raw ids outside feats stay at cell 0 and axes they do not touch stay
  // at bin 0.
  out.x_cells.assign(n, 0);
  out.rep_bins.assign(n, 0);
  for (size_t i = 0; i < feats.size(); ++i) {
    const FeatureId raw = feats[i];
    if (i >= point.size()) throw_internal("check tuple shorter than feats");
    if (raw >= grids.size()) throw_internal("merged grid missing raw feature {}", raw);
    if (raw >= out.x_cells.size()) throw_internal("x_cells raw index escaped");
    out.x_cells[raw] = static_cast<uint32_t>(point[i]);
    const MergedGrid& g = grids[raw];
    const uint8_t rep = representative_model_bin(g.border_indices, point[i]);
    if (g.axis >= out.rep_bins.size()) throw_internal("rep_bins axis index escaped");
    out.rep_bins[g.axis] = rep;
  }
}

}  // namespace tq
