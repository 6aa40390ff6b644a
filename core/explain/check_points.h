#pragma once
// What the invariant checks share: the tolerance, the raw features that span
// a check point, the check points themselves and how a point becomes merged
// cells and model codes.
//
// A check point is a tuple of merged cells, one per entry of `feats` (an
// ascending list of raw ids), position i belonging to feats[i]. Up to 2^20
// points every point is visited; above that exactly 2^20 hashed draws are.
// Points are generated one at a time, never stored as a list.
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "explain/merged_grid.h"
#include "explain/table_bank.h"
#include "model/model.h"
#include "util/core_error.h"

namespace tq {

// Largest number of check points visited exhaustively, and the number of
// hashed draws above it.
inline constexpr uint64_t kCheckPointLimit = uint64_t{1} << 20;

// max(n_trees, 1) * 4 * 2^-23, multiplied in this order.
double check_tolerance(uint64_t n_trees);

// The largest |f64(alpha) x f64(leaf)| over the trees' leaves and |value| over
// the correction cells: the size of the terms every compared sum adds up. 0.0
// for a model without trees and corrections.
double largest_term(const Model& model);

// x, raised to the smallest normal double (DBL_MIN) when it is positive and
// below it. Sums of subnormal terms round in steps of 2^-1074 whatever their
// size, so a limit scaled from such a term would underflow to 0.0 and take
// that rounding for a fault; 0.0 (no terms, nothing rounded) and every normal
// value stay as they are.
double normal_floor(double x);

// The limit of a check: check_tolerance(number of trees) x
// normal_floor(largest_term), so that it follows the model's units down as
// well as up and a model scaled by a power of two keeps its verdict. f0 takes
// no part: no compared sum holds it.
double check_limit(const Model& model);

// A difference is beyond its limit unless |difference| <= limit: equality
// with the limit passes, and a difference that is not a number (a NaN on
// either side, or infinities that cancel) fails, so that no value that lost
// its meaning is taken for an agreement.
inline bool beyond_limit(double difference, double limit) { return !(std::abs(difference) <= limit); }

// Two values differ when a - b is beyond the limit.
inline bool check_values_differ(double a, double b, double limit) { return beyond_limit(a - b, limit); }

// The ascending distinct raw ids of every split axis of every tree.
// InternalBug "split axis {} absent from provenance".
std::vector<FeatureId> tree_raw_features(const Model& model);

// tree_raw_features united with every id of every table's feature set.
std::vector<FeatureId> checked_raw_features(const Model& model, const std::vector<RawTable>& raw_tables);

// Per id of `feats`, its merged grid's extent. InternalBug "merged grid
// missing raw feature {}".
std::vector<uint64_t> check_extents(std::span<const FeatureId> feats, const std::vector<MergedGrid>& grids);

// The product of the extents in u64, 2^64 - 1 when it overflows.
uint64_t saturating_point_count(std::span<const uint64_t> extents);

// The cells of hashed draw d: cell j = mix(d, j) mod extents[j].
// InternalBug "sample tuple position escaped" when `point` is shorter.
void sampled_check_point(uint64_t d, std::span<const uint64_t> extents, std::span<uint64_t> point);

// Calls visit(std::span<const uint64_t> point) for every check point of the
// extents: no extents, the empty point once; a product of at most 2^20,
// every point in odometer order (last position fastest); above, draws 0 ..
// 2^20 - 1 in order. An error thrown by visit ends the enumeration.
template <class Visit>
void for_each_check_point(std::span<const uint64_t> extents, Visit&& visit) {
  std::vector<uint64_t> point(extents.size(), 0);
  const std::span<const uint64_t> view(point);
  if (extents.empty()) {
    visit(view);
    return;
  }
  for (uint64_t e : extents) {
    if (e == 0) return;  // no points
  }
  if (saturating_point_count(extents) > kCheckPointLimit) {
    for (uint64_t d = 0; d < kCheckPointLimit; ++d) {
      sampled_check_point(d, extents, point);
      visit(view);
    }
    return;
  }
  while (true) {
    visit(view);
    size_t i = extents.size();
    while (true) {
      --i;
      if (i >= point.size()) throw_internal("odometer index escaped buffer");
      if (++point[i] < extents[i]) break;
      point[i] = 0;
      if (i == 0) return;
    }
  }
}

// One point as the model and the bank read it: x_cells holds one merged cell
// per raw id, rep_bins one model code per axis (the representative code of the
// cell); entries outside `feats` hold 0.
struct PreparedPoint {
  std::vector<uint32_t> x_cells;
  std::vector<uint8_t> rep_bins;
};

// Fills `out` anew for `point`, both buffers sized to the number of merged
// grids and zeroed first. InternalBug "check tuple shorter than feats",
// "merged grid missing raw feature {}", "x_cells raw index escaped",
// "rep_bins axis index escaped"; errors of representative_model_bin.
void prepare_check_point(std::span<const uint64_t> point, std::span<const FeatureId> feats,
                         const std::vector<MergedGrid>& grids, PreparedPoint& out);

}  // namespace tq
