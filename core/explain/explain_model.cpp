/*
 * Checks an exact model against its serving matrix, then builds the table bank and proves it
 * before returning it. The steps run in a fixed order: merged grids, raw-table accumulation,
 * correction fold, axis weights from the serving rows, and factored order-3 tables whose parts
 * shed into pair tables. Then come the reconstruction check, purification, the finiteness check,
 * support counts and the invariant checks. The probe's step_begins hears each step's name as it
 * starts. The EnsembleAtPoints filled by the accumulation check is handed to the invariant checks,
 * so the point checks can reuse those ensemble values.
 */
#include "explain/explain_model.h"

#include <vector>

#include "explain/accumulate.h"
#include "explain/axis_weights.h"
#include "explain/bank_checks.h"
#include "explain/correction_fold.h"
#include "explain/ensemble_at_cells.h"
#include "explain/factored_table.h"
#include "explain/merged_grid.h"
#include "explain/purify.h"
#include "explain/reconstruction_check.h"
#include "explain/value_range.h"
#include "util/core_error.h"

namespace tq {

namespace {

// Every count is checked before any loop indexes a vector, and grids are compared before
// provenance. Then each column's length and bins are checked column by column, so the first
// failing column, and within it the first failing row, is the one reported. With n_bins 4, a bin
// of 3 passes and a bin of 4 fails.
void check_serve_matrix(const Model& model, const BinnedMatrix& serve) {
  const size_t n = model.provenance.size();
  if (serve.data.size() != n) throw_shape("serve matrix has {} columns, model has {} features", serve.data.size(), n);
  if (serve.grids.size() != n) throw_shape("serve matrix has {} grids, model has {} features", serve.grids.size(), n);
  if (serve.provenance.size() != n) {
    throw_shape("serve matrix has {} provenance entries, model has {} features", serve.provenance.size(), n);
  }
  // The loop below reads model.grids[k] for every k below n, so model.grids must have n entries
  // too.
  if (model.grids.size() != n) throw_shape("serve matrix grids do not match model grids");
  for (size_t k = 0; k < n; ++k) {
    if (!grids_equal(serve.grids[k], model.grids[k])) throw_shape("serve matrix grids do not match model grids");
  }
  for (size_t k = 0; k < n; ++k) {
    if (!(serve.provenance[k] == model.provenance[k])) {
      throw_shape("serve matrix provenance does not match model provenance");
    }
  }
  for (size_t k = 0; k < n; ++k) {
    const std::vector<uint8_t>& col = serve.data[k];
    if (col.size() != serve.n_rows) throw_shape("serve column {} len {} != n_rows {}", k, col.size(), serve.n_rows);
    if (k >= model.grids.size()) throw_internal("model grid disappeared during serve validation");
    const uint16_t n_bins = model.grids[k].n_bins;
    for (size_t r = 0; r < col.size(); ++r) {
      if (col[r] >= n_bins) {
        throw_invalid_input("serve column {} row {} bin {} outside model grid n_bins {}", k, r, col[r], n_bins);
      }
    }
  }
}

}  // namespace

TableBank explain_model(const Model& model, const BinnedMatrix& serve, const RefMeasure& reference_measure,
                        const OverflowPolicy& overflow) {
  return explain_model(model, serve, reference_measure, overflow, ExplainProbe{});
}

TableBank explain_model(const Model& model, const BinnedMatrix& serve, const RefMeasure& reference_measure,
                        const OverflowPolicy& overflow, const ExplainProbe& probe) {
  // An empty step_begins makes every step call do nothing.
  auto step = [&probe](std::string_view name) {
    if (probe.step_begins) probe.step_begins(name);
  };
  step("firewall");
  // The firewall comes first, so an approximate model is rejected before the serving matrix is
  // read at all.
  if (!model.mode.is_exact()) throw CoreError::exactness(model.mode.reason);
  step("serve checks");
  check_serve_matrix(model, serve);
  require_squarable_terms(model);

  step("merged grids");
  const std::vector<MergedGrid> grids = build_merged_grids(model);
  step("accumulate");
  AccumulatedTables accumulated = accumulate_table_bank(model, grids, overflow);
  step("fold");
  fold_corrections(model, grids, accumulated);
  step("weights");
  const AxisWeights weights = reference_measure_weights(serve, grids, reference_measure);
  step("factored");
  // The supports are copied into a contiguous vector so they can be passed on as a span.
  const std::vector<FeatureSet> factored_supports(accumulated.factored_supports.begin(),
                                                  accumulated.factored_supports.end());
  std::vector<FactoredTable> factored =
      factored_shed_all_into_raw(model, factored_supports, grids, weights, accumulated.raw_tables);
  step("accumulation check");
  // This starts incomplete. The accumulation check may fill it with the ensemble's value at each
  // check point, and the invariant checks reuse those values only when it covers the same features
  // and extents.
  EnsembleAtPoints known;
  // This must run before purification, which moves raw_tables out of accumulated.
  check_raw_accumulation(model, accumulated, factored, grids, &known);

  step("purify");
  // The raw tables are moved here, so accumulated.raw_tables must not be read after this line.
  TableBank bank = center_and_cascade(accumulated.intercept, std::move(accumulated.raw_tables), weights, grids,
                                      PurifyMode::SinglePass);
  bank.factored_tables = std::move(factored);
  require_finite_bank(bank);
  step("support counts");
  fill_support_counts(bank, grids, serve);
  // This runs after the support counts, so a test's changes reach only the invariant checks below.
  if (probe.before_checks) probe.before_checks(bank);

  // Any failing check throws, so "done" is named only once every check has passed.
  check_bank_invariants(model, bank, weights, grids, probe.step_begins, &known, probe.figures);
  step("done");
  return bank;
}

}  // namespace tq
