#pragma once
// The single-output boosting loop and the fit entries behind it. A run
// computes gradients at the current raw scores, samples rows and axes, grows
// one oblivious tree, refits and refines its leaves, adds it to the raw
// scores and tests early stopping; DART, acceleration, the ridge refit and
// re-anchoring change the round or the finished model when their options ask.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "boost/boost_params.h"
#include "boost/round_step.h"
#include "model/model.h"

namespace tq {

// One training run. Inputs are borrowed and left unchanged; the profile
// phase table of the calling thread is reset at the start and reported at
// the end of a successful run.
Model boost_model(const BoostParams& params, const BinnedMatrix& matrix, std::span<const float> y, const FitSpec& spec,
                  const CatEncoderStore& cat_encoders);

// Runs the fit mode of params: Single boosts once, OuterBag runs
// fit_outer_bagged, Selection runs fit_selection.
Model fit_by_mode(const BoostParams& params, const BinnedMatrix& matrix, std::span<const float> y, const FitSpec& spec,
                  const CatEncoderStore& cat_encoders);

// fit_by_mode without categorical encoders; the model is not validated.
Model fit_model_unchecked(const BoostParams& params, const BinnedMatrix& matrix, std::span<const float> y,
                          const FitSpec& spec);

// fit_by_mode with the encoders, then validate_model on the result; the
// result is complete: its encoders' label lookups are built
// (keep_fitted_level_lookups, model/level_lookup.h).
Model fit_model(const BoostParams& params, const BinnedMatrix& matrix, std::span<const float> y, const FitSpec& spec,
                CatEncoderStore cat_encoders);

// offset + f0 + sum alpha * leaf for every row, in f64, narrowed to f32.
std::vector<float> recompute_raw_scores(float f0, std::optional<std::span<const float>> offset,
                                        const BinnedMatrix& matrix,
                                        const std::vector<std::pair<float, ObliviousTree>>& trees);

// "f{first}" .. "f{end - 1}".
std::vector<std::string> default_feature_names(size_t first, size_t end);

}  // namespace tq
