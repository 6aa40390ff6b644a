#pragma once
// The ThreeWayEqual invariant: at every check point the ensemble, the bank
// and the intercept plus the sum of the point's Shapley values agree.
#include <vector>

#include "explain/merged_grid.h"
#include "explain/table_bank.h"
#include "model/model.h"

namespace tq {

// Over the check points of checked_raw_features, every side taken without f0:
// F (score_row_terms' value), B = score_point_from(effects_mean) and the
// Shapley values phi are computed first (their errors returned in that
// order); then F - B or B - (effects_mean + sum of phi, first to last)
// beyond check_limit (or not a number) is InvariantViolated ThreeWayEqual.
void check_three_way_equal(const Model& model, const TableBank& bank, const std::vector<MergedGrid>& grids);

}  // namespace tq
