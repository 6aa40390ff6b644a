#pragma once
// Ridge refit of all leaf values: the ensemble is a linear model in its
// 8 x n_trees leaf values; each iteration solves the ridge-penalised Newton
// system of the loss (dense normal equations, Cholesky with a jitter ladder)
// and moves toward its solution by a halving line search on the deviance.
// Splits and alphas are kept.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "boost/boost_params.h"
#include "model/model.h"

namespace tq {

// Refits the leaf values of `trees` over every row of the matrix and
// rewrites `raw` (f0 + offset + sum alpha * leaf). Nothing happens without a
// refit option or without trees. On failure the values written before it
// stay.
void ridge_refit_leaf_values(const std::optional<RidgeRefit>& refit, const FitSpec& spec, const BinnedMatrix& matrix,
                             std::span<const float> y, std::span<const float> weight,
                             std::optional<std::span<const float>> offset,
                             std::optional<std::span<const uint8_t>> monotone, float f0,
                             std::vector<std::pair<float, ObliviousTree>>& trees, std::span<float> raw);

// Per row: offset + f0 + sum over trees of alpha * theta[8 * tree + leaf],
// in f64, narrowed to f32. `membership` is row-major n_rows x n_trees.
std::vector<float> apply_refit_thetas(std::optional<std::span<const float>> offset, float f0,
                                      const std::vector<std::pair<float, ObliviousTree>>& trees,
                                      std::span<const uint8_t> membership, std::span<const double> theta);

// The 8 leaf values of every tree, widened to f64, tree-major.
std::vector<double> collect_refit_theta(const std::vector<std::pair<float, ObliviousTree>>& trees, size_t n_cols);

// The leaf id of (row, tree) in a row-major membership matrix.
uint8_t leaf_membership_lookup(std::span<const uint8_t> membership, size_t row, size_t tree, size_t n_trees);

// Cholesky factorisation of the n x n row-major matrix m in place (its lower
// triangle becomes L), then the forward and back solves of L L^T x = b into
// fwd and x (each of n entries). False on the first bad pivot: zero,
// negative, NaN or infinite. Row i of the factor costs about i^2 / 2
// products and a row of a solve about i, so the stop request is looked at
// per block of products, counted over the factor and both solves, between
// rows.
bool cholesky_solve(std::vector<double>& m, size_t n, std::span<const double> b, std::vector<double>& fwd,
                    std::vector<double>& x);

// Entry (row, column) of a dense row-major n x n matrix.
size_t matrix_offset(size_t n, size_t row, size_t column);
double matrix_get(std::span<const double> data, size_t n, size_t row, size_t column);
void matrix_set(std::span<double> data, size_t n, size_t row, size_t column, double value);
void matrix_add(std::span<double> data, size_t n, size_t row, size_t column, double value);

}  // namespace tq
