#pragma once
// Growing one oblivious tree: up to three levels, each splitting every leaf
// on the same (axis, bin_le, missing_left) of a raw feature the tree does not
// use yet, then Newton leaf values with monotone repair and path smoothing.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "loss/grad_hess.h"
#include "model/model.h"

namespace tq {

struct GrowConfig;

struct GrownTree {
  ObliviousTree tree;
  // One leaf index per matrix row: the leaf of every sample row, 0 elsewhere.
  std::vector<uint8_t> leaf_of_row;
};

// Grows one tree from the sample `rows` (their gradients, hessians and
// weights only) over the candidate `axes`. Nothing when the root cannot be
// split. `weights` holds one weight per matrix row and is not read when the
// config says the fit is unweighted.
std::optional<GrownTree> grow(const BinnedMatrix& matrix, const GradHess& gh, std::span<const uint32_t> rows,
                              std::span<const uint32_t> axes, const GrowConfig& config, std::span<const float> weights);

// Whether axis `a` may join a tree that already uses `tree_raw`: it has a
// grid with at least one border, its raw feature is new to the tree, and
// some interaction group (when groups are given) holds it together with
// every raw feature of the tree.
bool axis_admissible(uint32_t a, const BinnedMatrix& matrix, std::span<const uint32_t> tree_raw,
                     const GrowConfig& config);

// The candidate axes, in their order, that are admissible.
std::vector<uint32_t> admissible_axes(std::span<const uint32_t> candidates, const BinnedMatrix& matrix,
                                      std::span<const uint32_t> tree_raw, const GrowConfig& config);

// Ranking penalty of candidate axis `c` for a tree over `tree_axes`: 1 while
// the product of their bin counts stays within `budget_cells`, else
// (budget_cells / cells)^beta.
double budget_prior_penalty(uint32_t c, std::span<const uint32_t> tree_axes, const BinnedMatrix& matrix, double beta,
                            uint64_t budget_cells);

}  // namespace tq
