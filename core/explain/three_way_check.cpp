/*
 * Checks, at every check point over the features the bank's raw tables use, that the ensemble's
 * value, the bank's score and effects_mean plus the sum of the point's Shapley values all agree
 * within check_limit, throwing ThreeWayEqual otherwise.
 */
#include "explain/three_way_check.h"

#include "explain/bank_score.h"
#include "explain/check_points.h"
#include "explain/ensemble_at_cells.h"
#include "util/core_error.h"

namespace tq {

void check_three_way_equal(const Model& model, const TableBank& bank, const std::vector<MergedGrid>& grids) {
  const double tolerance = check_limit(model);
  const std::vector<FeatureId> feats = checked_raw_features(model, bank.raw_tables);
  const std::vector<uint64_t> extents = check_extents(feats, grids);
  const EnsembleAtCells ensemble(model, grids);
  // Reused by every point: prepare_check_point refills p and shapley_values refills phi each time.
  PreparedPoint p;
  std::vector<double> phi;
  for_each_check_point(extents, [&](std::span<const uint64_t> point) {
    prepare_check_point(point, feats, grids, p);
    const double f = ensemble.value(p);
    const double b = score_point_from(bank.effects_mean, bank, p.x_cells);
    shapley_values(bank, p.x_cells, phi);
    double s = 0.0;
    for (double v : phi) s += v;
    // The first point where either gap exceeds the tolerance ends the sweep with the invariant
    // error.
    if (check_values_differ(f, b, tolerance) || check_values_differ(b, bank.effects_mean + s, tolerance)) {
      throw_invariant(InvariantKind::ThreeWayEqual);
    }
  });
}

}  // namespace tq
