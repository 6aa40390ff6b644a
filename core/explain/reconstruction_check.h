#pragma once
// The point checks that the tables add up to the ensemble: before
// purification on the accumulated tables (a failure there is a bug of the
// accumulation itself) and after it on the bank (the Reconstruction
// invariant). Both value the ensemble less f0 with score_row_terms'
// arithmetic at every check point (see check_points.h) and compare it, within
// check_limit, with the tables summed without f0: from 0.0 before
// purification (the intercept is still f0 alone), from effects_mean after it.
#include <vector>

#include "explain/ensemble_at_cells.h"
#include "explain/merged_grid.h"
#include "explain/table_bank.h"
#include "model/model.h"

namespace tq {

// 0.0 + every accumulated raw table (ascending key) + every factored table
// must equal the ensemble less f0 at every check point over tree_raw_features
// united with the ids of the raw tables and factored tables. InternalBug
// "raw accumulation does not reconstruct the ensemble" when they differ;
// InternalBug "raw checkpoint x_cells missing raw" / "raw checkpoint coord out
// of range" for a table that does not fit the grids. When `keep` is given and
// the check passes, it holds the ensemble's value less f0 at every check point
// (complete), unless there was no memory for them.
void check_raw_accumulation(const Model& model, const AccumulatedTables& accumulated,
                            const std::vector<FactoredTable>& factored, const std::vector<MergedGrid>& grids,
                            EnsembleAtPoints* keep = nullptr);

// The limit of check_intercept. Purification folds each order-1 mean, one per
// order-1 table and in the same order, into two running sums: the intercept
// from f64(f0) and effects_mean from 0.0. Each addition rounds by at most
// 2^-53 of its result, and a partial intercept is at most |f0| plus the
// partial effects_mean; the comparison's own sum f64(f0) + effects_mean
// rounds once more. So with n order-1 tables the two sides differ by at most
// (n + 1) x 2^-53 x |f0| plus roundings at the scale of the tables' means.
// The first part is taken twice, (n + 1) x 2^-52 x |f0|, to cover the slack
// of that bound; the second is the rounding effects_mean itself carries,
// which check_limit allows for in every comparison of the tables with the
// trees, and allows for here:
//   check_limit(model) + (n + 1) x 2^-52 x |f64(f0)|.
// An f0 of 1e30 over terms near 1 passes; a dropped, doubled or shifted f0
// does not.
double intercept_limit(const Model& model, const TableBank& bank);

// The one comparison that holds f0: the bank's intercept (what its users read
// as f0) must equal f64(f0) + effects_mean within intercept_limit, else
// InvariantViolated Reconstruction.
void check_intercept(const Model& model, const TableBank& bank);

// The intercept (check_intercept), then score_point_from(effects_mean) must
// equal the ensemble less f0 at every check point over checked_raw_features:
// InvariantViolated Reconstruction. `grids` are the model's merged grids.
void check_reconstruction(const Model& model, const TableBank& bank, const std::vector<MergedGrid>& grids);

}  // namespace tq
