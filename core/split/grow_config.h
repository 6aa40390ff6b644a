#pragma once
// Per-tree settings handed by the boosting loops to tree growth. The record is
// the whole interface between the fit's options and the growth of one tree;
// the tree learner only reads it and never keeps it past the call.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "hist/level_hist.h"

namespace tq {

// Leaf minima and path smoothing. 0 switches each one off; the three f32
// fields are finite and >= 0 once the fit's options are validated.
struct CredibilityFloor {
  uint32_t min_data_in_leaf = 0;         // fewest sample rows in each child
  float min_sum_hessian_in_leaf = 0.0f;  // smallest hessian sum in each child
  float min_weight_sum_in_leaf = 0.0f;   // smallest weight sum in each child
  float path_smooth = 0.0f;              // strength of path smoothing
};

// Monotone direction codes of GrowConfig::monotone.
inline constexpr uint8_t kMonotoneIncreasing = 0;  // non-decreasing along the axis
inline constexpr uint8_t kMonotoneDecreasing = 1;  // non-increasing along the axis
inline constexpr uint8_t kMonotoneNone = 3;        // any other value: unconstrained

// Fields in order. The defaults are those of a plain fit; the training loops
// set every field for every tree.
struct GrowConfig {
  // Bound on every Newton step before the learning rate; positive and finite
  // when present.
  std::optional<double> max_delta_step;
  // Rank candidate axes with the table-budget penalty.
  bool budget_prior = false;
  double table_budget_beta = 0.0;
  uint64_t table_budget_cells = 2000000;
  // L2 term added to every hessian sum.
  double lambda = 1.0;
  // L1 soft threshold applied to every gradient sum.
  double l1_leaf = 0.0;
  // This round's learning rate; multiplies every leaf value.
  double learning_rate = 0.05;
  // A candidate's gain must exceed it.
  double min_split_gain = 0.0;
  // Seed of the ranking noise and of the quantization coin.
  uint64_t seed = 0;
  // Scale of the ranking noise; 0 switches it off.
  double random_strength = 0.0;
  // Interaction groups of raw feature ids: which raw features may share one
  // tree. A view of data the caller keeps alive for the whole fit.
  std::optional<std::span<const std::vector<uint32_t>>> groups;
  // One direction code per axis (kMonotone*). A view like `groups`; absent
  // when no axis is constrained.
  std::optional<std::span<const uint8_t>> monotone;
  CredibilityFloor credibility;
  // Boosting round, counted from 0.
  uint32_t round = 0;
  // Build the histograms from quantized gradients.
  bool quantized = false;
  // The fit has no weight vector: weights are not read and every weight sum
  // equals its row count.
  bool unweighted = false;
  // Levels below the root may be completed by sibling subtraction.
  bool subtraction = true;
  // Requested number of levels; at most 3 are grown.
  uint8_t depth = 3;
  // The run's histogram working cells (kept alive by the caller for the
  // whole fit); fresh cells for every level when absent.
  HistScratch* hist_scratch = nullptr;
};

// The settings of `config` that decide how a level's histograms are built.
inline LevelBuild level_build(const GrowConfig& config) {
  return LevelBuild{config.quantized, config.unweighted, config.subtraction, config.hist_scratch};
}

}  // namespace tq
