#pragma once
// Leaf values of an oblivious tree whose splits are fixed: a regularised
// Newton step per leaf times the learning rate, then monotone repair and
// optional path smoothing toward the ancestors' values.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "loss/grad_hess.h"
#include "model/model.h"
#include "split/newton.h"

namespace tq {

struct GrowConfig;

// Per-leaf sums over a list of rows: gradients and hessians widened from f32,
// and row counts.
struct LeafAggregates {
  std::array<double, 8> g{};
  std::array<double, 8> h{};
  std::array<uint64_t, 8> count{};
};

// The settings of the leaf pipeline, as taken from a GrowConfig.
struct LeafSettings {
  NewtonParams newton;
  double learning_rate = 1.0;
  std::optional<std::span<const uint8_t>> monotone;
  double path_smooth = 0.0;
};
LeafSettings leaf_settings(const GrowConfig& config);

// Newton value * learning rate of every leaf below 2^depth, rounded to f32;
// the other leaves are 0. Throws InvalidInput when a value cannot be stored
// as a finite f32.
std::array<float, 8> leaf_values(const GradHess& gh, std::span<const uint32_t> rows,
                                 std::span<const uint8_t> leaf_of_row, uint32_t depth, double lambda, double l1,
                                 double learning_rate, std::optional<double> max_delta_step);

// The per-leaf sums that leaf_values takes (same order, same checks).
LeafAggregates leaf_sums(const GradHess& gh, std::span<const uint32_t> rows, std::span<const uint8_t> leaf_of_row,
                         uint32_t depth);

// The values of leaf_values from sums already taken (the first 2^depth leaves).
std::array<float, 8> leaf_values_from_sums(const LeafAggregates& sums, uint32_t depth, const NewtonParams& newton,
                                           double learning_rate);

// Averages every pair of leaves that breaks the monotone direction of its
// level (0 non-decreasing, 1 non-increasing, other values unconstrained),
// repeating passes until none changes anything, at most 64 passes.
void enforce_monotone_leaves(std::array<float, 8>& leaves, std::span<const Split> splits, uint32_t depth,
                             std::optional<std::span<const uint8_t>> monotone);

LeafAggregates leaf_aggregates(const GradHess& gh, std::span<const uint32_t> rows, std::span<const uint8_t> leaf_of_row,
                               uint32_t depth);

// Pulls every leaf toward its ancestors' smoothed values with weight
// path_smooth / (path_smooth + rows in the node). Nothing happens unless
// path_smooth is positive and finite.
void path_smooth_leaf_values(std::array<float, 8>& leaves, const LeafAggregates& agg, uint32_t depth, double lambda,
                             double l1, double learning_rate, std::optional<double> max_delta_step, double path_smooth);

// Monotone repair, then (with path smoothing on) smoothing and repair again,
// over leaf values already computed from `sums`.
void finish_leaves(std::array<float, 8>& leaves, const LeafAggregates& sums, std::span<const Split> splits,
                   uint32_t depth, const LeafSettings& s);

// Recomputes the tree's leaves from `rows`, routed through its splits, exactly
// as growth computes them; the splits are kept.
void refit_leaves(const BinnedMatrix& matrix, const GradHess& gh, std::span<const uint32_t> rows, ObliviousTree& tree,
                  const GrowConfig& config);

}  // namespace tq
