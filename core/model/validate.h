#pragma once
// Validation of models and binned matrices, and assembly of one oblivious
// tree. Each check throws the first failing condition as a CoreError and
// leaves its input unchanged.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/model.h"

namespace tq {

// Full structural check of a single-output model: schema version, intercept,
// axis lists and schema, grids, trees (feature budget, axes, bin_le, leaves)
// and correction tables, in that order.
void validate_model(const Model& model);

// Column count against grids and provenance, then column by column: length,
// grid shape, borders and codes.
void validate_binned_matrix(const BinnedMatrix& matrix);

// Assembles a grown tree: 1 to 3 splits on pairwise distinct raw features
// (taken through `provenance`, the axes of the matrix the tree was grown on).
// Leaf values and bin_le are not examined.
ObliviousTree new_oblivious_tree(std::vector<Split> splits, std::array<float, 8> leaves,
                                 const std::vector<AxisProvenance>& provenance);

// Index of the first code >= n_bins in `codes`, or codes.size() when every
// code is below n_bins.
size_t first_code_at_or_above(std::span<const uint8_t> codes, unsigned n_bins);

}  // namespace tq
