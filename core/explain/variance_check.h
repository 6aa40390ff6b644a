#pragma once
// The VarianceSum invariant: the ensemble's variance under the reference
// measure equals the sum of the variances stored in the bank's tables.
#include <span>
#include <vector>

#include "explain/axis_weights.h"
#include "explain/merged_grid.h"
#include "explain/table_bank.h"
#include "model/model.h"

namespace tq {

// The variance W of the ensemble over the check points of
// checked_raw_features: up to 2^20 points exactly, every point weighted by
// the product of its axis weights; above, estimated from 2^20 draws that pick
// each cell with probability proportional to its weight. The moments are
// taken of g = F - effects_mean, F the ensemble less f0 (score_row_terms) and
// effects_mean its weighted mean as purification found it, so that neither
// f0 nor any other score level rounds g or cancels the variance away. S =
// the raw tables' variances + the factored tables' variances, each sum in
// bank order. Fails with InvariantViolated VarianceSum when W - S is beyond
// (beyond_limit) 16 * check_tolerance * normal_floor(largest_term^2) plus
// 2^-20 * (|W| + |S|), or plus 0.05 * (|W| + |S|) when sampled.
// Degenerate weights are InternalBug "variance check accumulated non-positive
// total weight" (exact form) or "variance sampler: axis has non-positive
// total weight" (sampled form); broken bookkeeping is InternalBug
// "joint-weight raw index escaped x_cells", "joint-weight cell escaped axis
// weights", "variance sample rep_bins index escaped", "weight cache missing raw
// feature {}", "merged grid missing raw feature {}".
void check_variance_decomposition(const Model& model, const TableBank& bank, const AxisWeights& weights,
                                  const std::vector<MergedGrid>& grids);

// The exact form's W from its three sums: sum_wF2 / sum_w - (sum_wF /
// sum_w)^2 (0.0 where rounding leaves it below 0, +inf where the squares
// overflowed: variance_from_moments), or InternalBug "variance check
// accumulated non-positive total weight" unless sum_w is positive and finite.
double exact_variance_from_sums(double sum_w, double sum_wg, double sum_wg2);

// The sampled form's W (2^20 weighted draws over `feats`, moments of F -
// centre, F without f0, their variance as variance_from_moments gives it),
// its draws taken a block at a time.
double sampled_variance(const Model& model, const AxisWeights& weights, const std::vector<MergedGrid>& grids,
                        std::span<const FeatureId> feats, double centre);

// The verdict once W is known: S from the bank's stored variances, the limit
// of the exact or sampled form; InvariantViolated VarianceSum when W - S is
// beyond it (or not a number).
void check_variance_sum(const Model& model, const TableBank& bank, double w, bool exact);

// The cell that sampled draw d takes at position i from the cumulative
// weights `cdf` of a raw feature (total = its last entry): the number of
// entries at most u * total, capped at the last cell, u in [0, 1) from the
// check-point mixing of d and i with 53 bits.
uint64_t variance_draw_cell(uint64_t d, uint64_t i, const std::vector<double>& cdf);

}  // namespace tq
