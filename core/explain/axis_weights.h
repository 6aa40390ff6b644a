#pragma once
// Reference-measure weights: per raw feature, one positive f64 weight per
// merged cell, each list summing to 1 up to rounding. The weight of a tuple
// of cells over several features is the product of its per-axis weights.
#include <vector>

#include "explain/merged_grid.h"
#include "explain/ref_measure.h"
#include "model/model.h"

namespace tq {

struct AxisWeights {
  std::vector<std::vector<double>> weights;  // per raw id, per merged cell
  RefMeasure reference_measure;              // as given
};

// ProductMarginals: w[c] = (count[c] * (1 / n_rows)) * f64(laplace) + 1 / K,
// Uniform: w[c] = 1 / K (K = the feature's merged extent); then every w[c] is
// divided by the left-to-right sum of the list. With no serving rows every
// measure gives uniform weights. The measure is checked before any column is
// read: laplace must be finite and > 0, Joint is refused (both InvalidConfig).
// `serve` must already be checked against the model.
AxisWeights reference_measure_weights(const BinnedMatrix& serve, const std::vector<MergedGrid>& grids,
                                      const RefMeasure& reference_measure);

}  // namespace tq
