#pragma once
// The one entry of the decomposition: an exact model and the serving matrix
// built from the caller's rows with the model's own grids become a table
// bank (intercept plus purified effect tables of order 1 to 3 under the
// reference measure), proven before it is returned. Its loops run on the
// worker pool of the calling thread's arena (the process-wide pool unless the
// caller runs it in an arena of its own); the bank, its figures and which
// error is raised do not depend on the number of threads. Reads only its
// arguments.
#include <functional>
#include <string_view>

#include "explain/bank_checks.h"
#include "explain/overflow_policy.h"
#include "explain/ref_measure.h"
#include "explain/table_bank.h"
#include "model/model.h"

namespace tq {

// In this order, the first failure ending the call:
//  1. an Approximate model: ExactnessFirewall with the mode's reason as text;
//  2. the serving matrix against the model (n = the model's axis count):
//     ShapeMismatch "serve matrix has {} columns, model has {} features",
//     "serve matrix has {} grids, model has {} features", "serve matrix has {}
//     provenance entries, model has {} features", "serve matrix grids do not
//     match model grids", "serve matrix provenance does not match model
//     provenance", then per column "serve column {} len {} != n_rows {}" and
//     per row InvalidInput "serve column {} row {} bin {} outside model grid
//     n_bins {}";
//  3. a term too large to square: InvalidInput "values too large to
//     decompose: ..." (require_squarable_terms);
//  4. merged grids, accumulation under `overflow`, correction fold, axis
//     weights under `reference_measure`, factored tables (ascending support);
//  5. InternalBug "raw accumulation does not reconstruct the ensemble";
//  6. purification, then a bank figure that is not finite
//     (require_finite_bank): InvalidInput "values too large to decompose:
//     ..." for an infinity, InternalBug "... is not a number" for a NaN;
//     support counts;
//  7. InvariantViolated Reconstruction, MassConservation, Decomposability,
//     VarianceSum, ThreeWayEqual.
// The model itself is not validated here: callers pass a validated model.
TableBank explain_model(const Model& model, const BinnedMatrix& serve, const RefMeasure& reference_measure,
                        const OverflowPolicy& overflow);

// A view into the pipeline for tests and benchmarks; empty members do
// nothing. step_begins is called with a step's name as it starts
// ("firewall", "serve checks", "merged grids", "accumulate", "fold",
// "weights", "factored", "accumulation check", "purify", "support counts",
// "point checks", "mass", "purity", "variance", "three-way", and "done" once
// every check has passed); before_checks may change the bank after
// the support counts and before the invariant checks, so that a test can show
// each invariant is enforced.
struct ExplainProbe {
  std::function<void(std::string_view step)> step_begins;
  std::function<void(TableBank& bank)> before_checks;
  BankCheckFigures* figures = nullptr;  // receives the checks' figures
};

// explain_model with a probe watching it.
TableBank explain_model(const Model& model, const BinnedMatrix& serve, const RefMeasure& reference_measure,
                        const OverflowPolicy& overflow, const ExplainProbe& probe);

}  // namespace tq
