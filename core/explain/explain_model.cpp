#include "explain/explain_model.h"

#include <vector>

#include "explain/accumulate.h"
#include "explain/axis_weights.h"
#include "explain/correction_fold.h"
#include "explain/factored_table.h"
#include "explain/mass_check.h"
#include "explain/merged_grid.h"
#include "explain/purify.h"
#include "explain/purity_check.h"
#include "explain/reconstruction_check.h"
#include "explain/three_way_check.h"
#include "explain/variance_check.h"
#include "util/core_error.h"

namespace tq {

namespace {

void check_serve_matrix(const Model& model, const BinnedMatrix& serve) {
  const size_t n = model.provenance.size();
  if (serve.data.size() != n) throw_shape("serve matrix has {} columns, model has {} features", serve.data.size(), n);
  if (serve.grids.size() != n) throw_shape("serve matrix has {} grids, model has {} features", serve.grids.size(), n);
  if (serve.provenance.size() != n) {
    throw_shape("serve matrix has {} provenance entries, model has {} features", serve.provenance.size(), n);
  }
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
  if (!model.mode.is_exact()) throw CoreError::exactness(model.mode.reason);
  check_serve_matrix(model, serve);

  const std::vector<MergedGrid> grids = build_merged_grids(model);
  AccumulatedTables accumulated = accumulate_table_bank(model, grids, overflow);
  fold_corrections(model, grids, accumulated);
  const AxisWeights weights = reference_measure_weights(serve, grids, reference_measure);
  std::vector<FactoredTable> factored;
  for (const FeatureSet& support : accumulated.factored_supports) {
    factored.push_back(factored_shed_into_raw(model, support, grids, weights, accumulated.raw_tables));
  }
  check_raw_accumulation(model, accumulated, factored, grids);

  TableBank bank = center_and_cascade(accumulated.intercept, std::move(accumulated.raw_tables), weights, grids,
                                      PurifyMode::SinglePass);
  bank.factored_tables = std::move(factored);
  fill_support_counts(bank, grids, serve);

  check_reconstruction(model, bank, grids);
  check_mass_conservation(model, bank, weights, grids);
  check_purity(model, bank, weights);
  check_variance_decomposition(model, bank, weights, grids);
  check_three_way_equal(model, bank, grids);
  return bank;
}

}  // namespace tq
