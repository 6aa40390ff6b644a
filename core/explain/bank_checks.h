#pragma once
// The five invariant checks of a finished bank, in pipeline order:
// Reconstruction, MassConservation, Decomposability, VarianceSum,
// ThreeWayEqual. The outcome is that of calling check_reconstruction,
// check_mass_conservation, check_purity, check_variance_decomposition and
// check_three_way_equal one after the other, the first failure ending the
// call; but the point checks share one sweep over the check points, in blocks,
// so that the ensemble is valued once per point (the same function, so the
// same bits) and every tree and table is streamed once per block. A later
// check's failure found during the sweep is held back until the checks before
// it have passed.
#include <functional>
#include <string_view>
#include <vector>

#include "explain/axis_weights.h"
#include "explain/ensemble_at_cells.h"
#include "explain/merged_grid.h"
#include "explain/table_bank.h"
#include "model/model.h"

namespace tq {

// Figures the checks arrive at, for tests and benchmarks: the model's mean
// under the reference measure less f0 (MassConservation) and the ensemble's
// variance W (VarianceSum), exact or sampled; each set once its check has
// computed it. Neither depends on f0.
struct BankCheckFigures {
  double mass_total = 0.0;
  double variance = 0.0;
  bool variance_exact = false;
};

// step_begins, when set, is called with "point checks" (the shared sweep),
// "mass", "purity", "variance" and "three-way" as each part starts. `known`,
// when it covers the sweep's check points, gives the ensemble's values there
// instead of valuing the ensemble again; `figures`, when given, receives the
// checks' figures.
//
// The point sweep, the trees' masses and the sampled variance run on the
// worker pool (see check_sweep.h): every figure, verdict and error is the
// same on any number of threads.
void check_bank_invariants(const Model& model, const TableBank& bank, const AxisWeights& weights,
                           const std::vector<MergedGrid>& grids,
                           const std::function<void(std::string_view)>& step_begins = {},
                           const EnsembleAtPoints* known = nullptr, BankCheckFigures* figures = nullptr);

}  // namespace tq
