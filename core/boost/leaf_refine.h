#pragma once
// Leaf refinement: further Newton steps on the leaf values of a freshly grown
// tree, each guarded by a halving line search and accepted only when the loss
// over the training rows strictly drops. Squared error is scored in closed
// form from per-leaf sums; every other loss by its deviance over the rows
// gathered once into contiguous vectors. Splits never change.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/model.h"

namespace tq {

class Loss;
struct GrowConfig;

// Refines tree.leaves in place over `rows` (all training rows of the round).
// `base_raw` holds the raw scores of every matrix row before the tree;
// `leaf_ids`, when given, holds each row's leaf in this tree. On error the
// tree keeps its last accepted leaves.
void refine_leaves(uint8_t steps, uint8_t backtracks, const Loss& loss, std::span<const float> y,
                   std::span<const float> weight, std::span<const float> base_raw, const BinnedMatrix& matrix,
                   std::span<const uint32_t> rows, std::optional<std::span<const uint8_t>> monotone,
                   ObliviousTree& tree, const GrowConfig& config, std::optional<std::span<const uint8_t>> leaf_ids);

// The leaf of every listed row, in list order (each below n_leaves).
std::vector<uint8_t> gather_leaf_membership(std::optional<std::span<const uint8_t>> leaf_ids,
                                            std::span<const uint32_t> rows, const BinnedMatrix& matrix,
                                            const ObliviousTree& tree, uint32_t n_leaves);

// The Newton step of one leaf times the learning rate, as f32.
float refine_leaf_step(double g, double h, double lambda, double l1, std::optional<double> max_delta_step,
                       double learning_rate);

// Adds entry i's gradient and hessian into the sums of leaf membership[i].
void aggregate_leaf_grad_hess(std::span<const uint8_t> membership, std::span<const float> g, std::span<const float> h,
                              std::array<double, 8>& g_sum, std::array<double, 8>& h_sum);

// values[rows[i]] for every i.
std::vector<float> gather_refine_subset(std::span<const float> values, std::span<const uint32_t> rows);

// raw_sub[i] = base_sub[i] + leaves[membership[i]].
void fill_subset_raw(std::span<float> raw_sub, std::span<const float> base_sub, std::span<const uint8_t> membership,
                     const std::array<float, 8>& leaves);

// raw[rows[i]] = base_raw[rows[i]] + leaves[membership[i]].
void refined_raw_from_base(std::span<float> raw, std::span<const float> base_raw, std::span<const uint32_t> rows,
                           std::span<const uint8_t> membership, const std::array<float, 8>& leaves);

}  // namespace tq
