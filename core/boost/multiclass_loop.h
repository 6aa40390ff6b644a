#pragma once
// The native softmax multiclass loop: one raw score per class and row, one
// intercept per class from the weighted class frequencies, and every round
// one softmax pass over the start-of-round raw scores followed by one tree
// per class grown on that class's gradients and hessians (each through the
// round step of the single-output loop). Every class grows on all training
// rows; early stopping counts rounds and cuts every class back to its own
// tree count at the best round. The loop computes its own gradients,
// hessians and deviance: the loss object of the fit spec is never read, and
// nothing is profiled.
//
// Raw scores are class-major (one vector of n_rows per class); probability
// buffers are row-major n_rows x K (entry r * K + k).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "boost/boost_params.h"
#include "loss/grad_hess.h"
#include "model/model.h"

namespace tq {

// The K intercepts ln(max(W_k / W, 1e-12)), with W_k the weight of the rows
// labelled k and W the total, both summed in f64 in row order (a class no
// row carries gets ln(1e-12)). InvalidInput when there are no rows or W <= 0.
std::vector<double> init_multiclass_f0(std::span<const uint32_t> labels, std::span<const float> weights,
                                       size_t n_classes);

// Resizes `probs` to n_rows * n_classes and fills row r with the softmax of
// raw[0][r] .. raw[K-1][r] in f32 (max-shifted, exponent clamped to
// [-30, 30]); a row whose exponential sum is not finite and positive (a NaN
// score) gets 1/K everywhere. `raw` holds n_classes vectors of n_rows.
void softmax_rows(std::span<const std::vector<float>> raw, size_t n_classes, size_t n_rows, std::vector<float>& probs);

// Gradients (p - [label == k]) * w and hessians max((1 - p) * (w * p), 1e-16)
// of class k for every row, in f32, into `out` (resized to the label count).
void multiclass_grad_hess(std::span<const float> probs, std::span<const uint32_t> labels,
                          std::span<const float> weights, uint32_t k, size_t n_classes, GradHess& out);

// The weighted mean negative log-likelihood over `rows` (f64), summed in
// row order. InvalidInput when `rows`
// is empty or its weight sum is not positive.
double multiclass_deviance(std::span<const std::vector<float>> raw, std::span<const uint32_t> labels,
                           std::span<const float> weights, std::span<const size_t> rows);

// One training run. y holds each row's class index as a float; K =
// n_classes >= 2 and class_labels holds K labels. Of params, the fit mode,
// MVS, DART, acceleration, leaf refinement, ridge refit and re-anchoring are
// ignored; max_delta_step comes from params alone. Every class model gets a
// copy of the encoders. The result is validated.
MultiClassModel boost_multiclass(const BoostParams& params, const BinnedMatrix& matrix, std::span<const float> y,
                                 size_t n_classes, std::span<const std::string> class_labels, const FitSpec& spec,
                                 const CatEncoderStore& cat_encoders);

// boost_multiclass without categorical encoders.
MultiClassModel fit_multiclass_unchecked(const BoostParams& params, const BinnedMatrix& matrix,
                                         std::span<const float> y, size_t n_classes,
                                         std::span<const std::string> class_labels, const FitSpec& spec);

// boost_multiclass with the encoders (taken over), then
// validate_multiclass_model once more on the result; the result is complete:
// class 0's encoders, which serve every class, have their label lookups
// built (keep_fitted_level_lookups, model/level_lookup.h).
MultiClassModel fit_multiclass_model(const BoostParams& params, const BinnedMatrix& matrix, std::span<const float> y,
                                     size_t n_classes, std::span<const std::string> class_labels, const FitSpec& spec,
                                     CatEncoderStore cat_encoders);

}  // namespace tq
