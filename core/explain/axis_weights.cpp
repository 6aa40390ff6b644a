/*
 * Builds, for each merged grid, one reference-measure weight per merged cell, either from the
 * serving column's cell counts blended with a uniform share or from the uniform share alone. The
 * measure is checked before any column is read, then every list is normalised so its weights sum
 * to 1.
 */
#include "explain/axis_weights.h"

#include <cmath>
#include <new>

#include "util/core_error.h"

namespace tq {

AxisWeights reference_measure_weights(const BinnedMatrix& serve, const std::vector<MergedGrid>& grids,
                                      const RefMeasure& reference_measure) {
  const bool marginals = reference_measure.tag == RefMeasure::Tag::ProductMarginals;
  if (marginals) {
    const float laplace = reference_measure.laplace;
    if (!(std::isfinite(laplace) && laplace > 0.0f)) {
      throw_config("ProductMarginals laplace must be finite and > 0");
    }
  } else if (reference_measure.tag == RefMeasure::Tag::Joint) {
    throw_config("Joint reference measure is a v1.5 fork; v1 supports ProductMarginals/Uniform");
  }
  try {
    // With no serving rows inv_n is 0, so marginal weights collapse to the uniform 1 / K.
    const double inv_n = serve.n_rows > 0 ? 1.0 / static_cast<double>(serve.n_rows) : 0.0;
    const double laplace = static_cast<double>(reference_measure.laplace);
    AxisWeights out;
    out.reference_measure = reference_measure;
    out.weights.reserve(grids.size());
    for (const MergedGrid& g : grids) {
      const uint64_t k = g.extent();
      const double uniform = 1.0 / static_cast<double>(k);
      std::vector<double> w(k, 0.0);
      if (marginals) {
        std::vector<double> counts(k, 0.0);
        if (g.axis >= serve.data.size()) throw_shape("serve matrix missing column {} for weights", g.axis);
        const std::vector<uint32_t> lut = merged_cell_lookup(g);
        for (uint8_t code : serve.data[g.axis]) {
          // Codes the lookup maps to kNoCell are resolved through model_bin_to_merged_cell
          // instead.
          const uint32_t cell = lut[code] != kNoCell ? lut[code] : model_bin_to_merged_cell(g, code);
          if (cell >= k) throw_internal("weight cell escaped counts");
          counts[cell] += 1.0;
        }
        // Example: K = 2, counts 3 and 1 of 4 rows, laplace 1 gives 1.25 and 0.75, normalised
        // below to 0.625 and 0.375.
        for (uint64_t c = 0; c < k; ++c) w[c] = (counts[c] * inv_n) * laplace + uniform;
      } else {
        for (uint64_t c = 0; c < k; ++c) w[c] = uniform;
      }
      double sum = 0.0;
      for (uint64_t c = 0; c < k; ++c) sum += w[c];
      // Written as !(sum > 0) so a NaN sum is refused too.
      if (!(sum > 0.0)) throw_internal("reference-measure axis weights summed to zero");
      for (uint64_t c = 0; c < k; ++c) w[c] = w[c] / sum;
      out.weights.push_back(std::move(w));
    }
    return out;
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("axis weights");
  }
}

}  // namespace tq
