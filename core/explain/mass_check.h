#pragma once
// The MassConservation invariant: the purified bank's intercept equals the
// model's mean under the reference measure, computed from the trees and the
// correction tables alone, cell by cell, without any table of the bank. Both
// sides are taken without f0: the trees' and corrections' mean against the
// bank's effects_mean.
#include <vector>

#include "explain/axis_weights.h"
#include "explain/merged_grid.h"
#include "explain/table_bank.h"
#include "model/model.h"

namespace tq {

// total = 0.0; per tree in model order, sum over every tuple of merged
// cells of its support (odometer order) of f64(leaf) * w, w the product of
// the tuple's axis weights from 1.0 left to right, and total += sum *
// f64(alpha); per correction table, total += w * value cell by cell. Fails
// with InvariantViolated MassConservation when total - effects_mean is beyond
// check_limit (or not a number). Broken bookkeeping is InternalBug: "mass:
// oblivious leaf index escaped 0..8", "mass tuple shorter than support",
// "mass cell escaped axis weights", "correction mass axis {} absent from
// provenance", "correction mass tuple shorter than support", "correction
// mass cell escaped axis weights", "correction mass flat index escaped
// values", "weight cache missing raw feature {}", "merged grid missing raw
// feature {}". The trees' sums are taken on the worker pool, one task per
// few trees of a support, and added in model order; the lowest failing
// tree's error is raised. total_out, when given, receives the total before it
// is compared.
void check_mass_conservation(const Model& model, const TableBank& bank, const AxisWeights& weights,
                             const std::vector<MergedGrid>& grids, double* total_out = nullptr);

}  // namespace tq
