/*
 * Turns per-leaf gradient and hessian sums into the stored f32 leaf values of an oblivious tree
 * whose splits are fixed. sum_by_leaf gathers the sums from a row-to-leaf map, and
 * leaf_values_from_sums turns each into a Newton step times the learning rate. finish_leaves then
 * runs monotone repair, and with path smoothing on it smooths and repairs again. refit_leaves
 * routes rows through the tree's splits, sums them in the same pass and runs that pipeline with
 * settings from leaf_settings. Values that cannot be stored as finite f32 raise InvalidInput;
 * broken indices raise internal errors.
 */
#include "split/leaf_values.h"

#include <cmath>
#include <limits>

#include "split/grow_config.h"
#include "util/core_error.h"

namespace tq {

namespace {

// The largest finite float, widened; a double beyond it would turn infinite when cast to float.
constexpr double kMaxF32 = static_cast<double>(std::numeric_limits<float>::max());

// Rejects NaN, infinities and finite doubles outside the float range, so the casts that follow
// never store an infinite leaf.
bool storable_as_f32(double v) { return std::isfinite(v) && std::fabs(v) <= kMaxF32; }

// Number of leaf indices a tree of `depth` levels can reach (saturated: any
// depth above 8 reaches every u8 index).
uint32_t reachable_leaves(uint32_t depth) { return depth >= 8 ? 256u : (1u << depth); }

// Messages for throw_internal, one per failed check, so each caller of sum_by_leaf names its own
// failures.
struct SumTexts {
  const char* map;
  const char* range;
  const char* g;
  const char* h;
};

// One ordered pass over `rows`: per-leaf gradient, hessian and row sums.
// Leaves at and above `n_leaves` are refused; leaves 8 and above (reachable
// only for depths beyond 3) are counted nowhere, the callers refuse them.
LeafAggregates sum_by_leaf(const GradHess& gh, std::span<const uint32_t> rows, std::span<const uint8_t> leaf_of_row,
                           uint32_t n_leaves, const SumTexts& t) {
  LeafAggregates a;
  const size_t n_map = leaf_of_row.size();
  const size_t n_g = gh.g.size();
  const size_t n_h = gh.h.size();
  for (const uint32_t r : rows) {
    // Checks run in this order, so a row that fails several reports the first: leaf map, leaf
    // range, then gradients and hessians.
    if (r >= n_map) throw_internal(t.map);
    const uint32_t k = leaf_of_row[r];
    if (k >= n_leaves) throw_internal(t.range);
    if (r >= n_g) throw_internal(t.g);
    if (r >= n_h) throw_internal(t.h);
    // Keeps the array writes in bounds when n_leaves is above 8, as leaf_sums allows for depths
    // beyond 3.
    if (k < 8) {
      a.g[k] += static_cast<double>(gh.g[r]);
      a.h[k] += static_cast<double>(gh.h[r]);
      a.count[k] += 1;
    }
  }
  return a;
}

}  // namespace

LeafSettings leaf_settings(const GrowConfig& config) {
  LeafSettings s;
  // The negated test also catches NaN; an absent value means no clamp, while zero, negative, NaN
  // or infinite throws.
  if (config.max_delta_step && !(*config.max_delta_step > 0.0 && std::isfinite(*config.max_delta_step))) {
    throw_internal("max_delta_step must be positive and finite");
  }
  s.newton = NewtonParams(config.lambda, config.l1_leaf, config.max_delta_step);
  s.learning_rate = config.learning_rate;
  s.monotone = config.monotone;
  s.path_smooth = static_cast<double>(config.credibility.path_smooth);
  return s;
}

std::array<float, 8> leaf_values_from_sums(const LeafAggregates& sums, uint32_t depth, const NewtonParams& newton,
                                           double learning_rate) {
  std::array<float, 8> leaves{};
  // Depth 0 fills only leaf 0. Depth 3 fills 0..7. Depth 4 gives n = 16, so leaves 0..7 are filled
  // and the loop throws at k = 8.
  const uint32_t n = reachable_leaves(depth);
  for (uint32_t k = 0; k < n; ++k) {
    if (k >= 8) throw_internal("leaf slot");
    // An empty leaf has g = h = 0, so the step is 0 whether lambda is positive or the hessian test
    // fails.
    const double v = newton_value(sums.g[k], sums.h[k], newton) * learning_rate;
    if (!storable_as_f32(v)) throw_invalid_input("Newton leaf value is not finite/representable as f32");
    leaves[k] = static_cast<float>(v);
  }
  return leaves;
}

LeafAggregates leaf_sums(const GradHess& gh, std::span<const uint32_t> rows, std::span<const uint8_t> leaf_of_row,
                         uint32_t depth) {
  return sum_by_leaf(gh, rows, leaf_of_row, reachable_leaves(depth),
                     {"leaf map", "leaf id out of range in leaf_values", "gh.g", "gh.h"});
}

std::array<float, 8> leaf_values(const GradHess& gh, std::span<const uint32_t> rows,
                                 std::span<const uint8_t> leaf_of_row, uint32_t depth, double lambda, double l1,
                                 double learning_rate, std::optional<double> max_delta_step) {
  const LeafAggregates sums = leaf_sums(gh, rows, leaf_of_row, depth);
  return leaf_values_from_sums(sums, depth, NewtonParams(lambda, l1, max_delta_step), learning_rate);
}

LeafAggregates leaf_aggregates(const GradHess& gh, std::span<const uint32_t> rows, std::span<const uint8_t> leaf_of_row,
                               uint32_t depth) {
  // Unlike leaf_sums, the level count is capped at 3, so depth 5 refuses leaf ids of 8 and above.
  return sum_by_leaf(gh, rows, leaf_of_row, 1u << std::min<uint32_t>(depth, 3),
                     {"ps leaf map", "leaf id out of range in leaf_aggregates", "ps gh.g", "ps gh.h"});
}

void enforce_monotone_leaves(std::array<float, 8>& leaves, std::span<const Split> splits, uint32_t depth,
                             std::optional<std::span<const uint8_t>> monotone) {
  // Without directions, without levels or without splits the leaves stay as given.
  if (!monotone || depth == 0 || splits.empty()) return;
  const uint32_t levels = std::min<uint32_t>(depth, 3);
  uint8_t sign[3] = {3, 3, 3};
  bool any = false;
  for (uint32_t l = 0; l < levels; ++l) {
    if (l >= splits.size()) continue;
    const uint32_t axis = splits[l].axis;
    // Axes past the end of the direction vector, and codes above 1, count as unconstrained.
    if (axis < monotone->size() && (*monotone)[axis] <= 1) {
      sign[l] = (*monotone)[axis];
      any = true;
    }
  }
  if (!any) return;
  const uint32_t n = 1u << levels;
  // Averaging a pair on one level can break a pair already fixed on another, hence repeated
  // passes; the loop stops after 64 passes whether or not the last one changed anything.
  for (int pass = 0; pass < 64; ++pass) {
    bool changed = false;
    for (uint32_t l = 0; l < levels; ++l) {
      if (sign[l] > 1) continue;
      const uint32_t bit = 1u << l;
      // Pairs differ only in bit l; for level 1 (bit 2) they are (0,2), (1,3), (4,6) and (5,7).
      for (uint32_t k = 0; k < n; ++k) {
        if (k & bit) continue;
        if (k + bit >= 8) throw_internal("clamp low");
        // The side with the split bit holds the lower codes.
        const float lo = leaves[k];
        const float hi = leaves[k + bit];
        // Under code 0 the leaf k + bit must not exceed leaf k. For example, leaves[k] = 1.0 and
        // leaves[k + bit] = 3.0 violate it, and both become 2.0.
        const bool violates = sign[l] == 0 ? hi > lo : lo > hi;
        if (violates) {
          float mean = (hi + lo) * 0.5f;
          // Two leaves near the f32 limit overflow the sum; halving first
          // gives their mean without ever storing an infinite leaf.
          if (std::isinf(mean) && std::isfinite(hi) && std::isfinite(lo)) mean = hi * 0.5f + lo * 0.5f;
          leaves[k] = mean;
          leaves[k + bit] = mean;
          changed = true;
        }
      }
    }
    if (!changed) return;
  }
}

void path_smooth_leaf_values(std::array<float, 8>& leaves, const LeafAggregates& agg, uint32_t depth, double lambda,
                             double l1, double learning_rate, std::optional<double> max_delta_step,
                             double path_smooth) {
  const double s = path_smooth;
  // Returns for zero, negative, NaN and infinite strengths.
  if (!(s > 0.0 && s <= std::numeric_limits<double>::max())) return;
  const NewtonParams newton(lambda, l1, max_delta_step);
  const uint32_t levels = std::min<uint32_t>(depth, 3);
  const uint32_t n_leaves = 1u << levels;
  // Smoothed values of the previous level's nodes and of the current one.
  std::array<double, 8> prev{};
  std::array<double, 8> cur{};
  for (uint32_t l = 0; l <= levels; ++l) {
    const uint32_t n_nodes = 1u << l;
    // Level l splits on bit l, so node j holds the leaves whose low l bits equal j; at level 1,
    // node 1 holds leaves 1, 3, 5 and 7.
    const uint32_t stride = n_nodes;  // leaves of node j: j, j + 2^l, ...
    for (uint32_t j = 0; j < n_nodes; ++j) {
      uint64_t n = 0;
      double g = 0.0;
      double h = 0.0;
      for (uint32_t k = j; k < n_leaves; k += stride) {
        if (k >= 8) throw_internal("ps node g");
        n += agg.count[k];
        g += agg.g[k];
        h += agg.h[k];
      }
      const double nf = static_cast<double>(n);
      double q = 0.0;
      // Node j's parent is node j mod 2^(l-1) of the level above.
      if (l > 0) q = s * prev[j % (n_nodes / 2)];
      // Inner nodes take a fresh Newton value from their summed g and h; the last level blends the
      // leaf values already given, after any monotone repair.
      if (l < levels) {
        const double w = newton_value(g, h, newton);
        // A node with no rows (nf = 0) takes its parent's smoothed value exactly.
        cur[j] = (nf * (w * learning_rate) + q) / (s + nf);
      } else {
        const double v = static_cast<double>(leaves[j]);
        cur[j] = (nf * v + q) / (s + nf);
      }
    }
    // After the last level, prev holds the smoothed leaves in leaf order.
    prev = cur;
  }
  for (uint32_t k = 0; k < n_leaves; ++k) {
    if (!storable_as_f32(prev[k])) throw_invalid_input("path_smooth leaf value is not finite/representable as f32");
    leaves[k] = static_cast<float>(prev[k]);
  }
}

void finish_leaves(std::array<float, 8>& leaves, const LeafAggregates& sums, std::span<const Split> splits,
                   uint32_t depth, const LeafSettings& s) {
  enforce_monotone_leaves(leaves, splits, depth, s.monotone);
  if (s.path_smooth > 0.0) {
    // Rebuilds the optional bound from NewtonParams, because path_smooth_leaf_values takes its
    // settings as separate arguments.
    const std::optional<double> mds = s.newton.has_max_delta ? std::optional<double>(s.newton.max_delta) : std::nullopt;
    path_smooth_leaf_values(leaves, sums, depth, s.newton.lambda, s.newton.l1, s.learning_rate, mds, s.path_smooth);
    // Smoothing mixes each leaf with its ancestors and can reintroduce monotone violations, so the
    // repair runs once more.
    enforce_monotone_leaves(leaves, splits, depth, s.monotone);
  }
}

void refit_leaves(const BinnedMatrix& matrix, const GradHess& gh, std::span<const uint32_t> rows, ObliviousTree& tree,
                  const GrowConfig& config) {
  // Throws on an invalid max_delta_step before any row is routed.
  const LeafSettings s = leaf_settings(config);
  const uint32_t depth = tree.depth;
  const uint32_t n_leaves = reachable_leaves(depth);
  const size_t n_splits = tree.splits.size();
  // Leaf indices only ever hold 8 bits; routing with more splits than that
  // is a broken tree.
  if (n_splits > 8) throw_internal("refit split col");
  const uint8_t* cols[8] = {};
  size_t col_len[8] = {};
  uint8_t bin_le[8] = {};
  bool miss_left[8] = {};
  for (size_t l = 0; l < n_splits; ++l) {
    const Split& sp = tree.splits[l];
    if (sp.axis >= matrix.data.size()) throw_internal("refit split col");
    cols[l] = matrix.data[sp.axis].data();
    col_len[l] = matrix.data[sp.axis].size();
    bin_le[l] = sp.bin_le;
    miss_left[l] = sp.missing_left;
  }
  // The leaf of each row is routed and summed in the same ordered pass, so no
  // per-row leaf map is materialised; the sums are those of the map's pass.
  const size_t n_map = matrix.n_rows;
  const size_t n_g = gh.g.size();
  const size_t n_h = gh.h.size();
  LeafAggregates sums;
  for (const uint32_t r : rows) {
    uint32_t leaf = 0;
    for (size_t l = 0; l < n_splits; ++l) {
      if (r >= col_len[l]) throw_internal("refit split bin");
      const uint8_t c = cols[l][r];
      // Bin code 0 follows missing_left; any other code sets the bit when it is at most bin_le.
      // For example, with bin_le 4 at level 1, bin 3 sets leaf |= 2.
      const bool bit = c != 0 ? c <= bin_le[l] : miss_left[l];
      leaf |= static_cast<uint32_t>(bit) << l;
    }
    // Bounds the row by matrix.n_rows, as sum_by_leaf bounds it by the leaf map's length.
    if (r >= n_map) throw_internal("refit leaf slot");
    if (leaf >= n_leaves) throw_internal("leaf id out of range in leaf_values");
    if (r >= n_g) throw_internal("gh.g");
    if (r >= n_h) throw_internal("gh.h");
    if (leaf < 8) {
      sums.g[leaf] += static_cast<double>(gh.g[r]);
      sums.h[leaf] += static_cast<double>(gh.h[r]);
      sums.count[leaf] += 1;
    }
  }
  // From here on the computation is the one growth uses: Newton values from the sums, then
  // finish_leaves.
  tree.leaves = leaf_values_from_sums(sums, depth, s.newton, s.learning_rate);
  finish_leaves(tree.leaves, sums, tree.splits, depth, s);
}

}  // namespace tq
