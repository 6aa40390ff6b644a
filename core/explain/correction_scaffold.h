#pragma once
// Empty correction tables laid out on the merged grids of a model's trees,
// for cell refit to fill: every correction cell is a block of model codes on
// which all trees are constant.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/model.h"

namespace tq {

// One table per support, in the order given; each support is a list of axis
// indices taken as given (not sorted, not checked for length or repeats).
// Table k has axes = supports[k], shape[j] = the merged extent of the raw
// feature of axes[j], bin_to_cell[j] = the merged cell of every model code
// 0 .. n_bins - 1 of that axis's grid, and values all zero (one per cell).
// The model's own correction is ignored. A cell count that overflows u64 is
// InternalBug "correction scaffold cell count overflowed u64".
std::vector<CorrectionTable> correction_scaffold(const Model& model,
                                                 const std::vector<std::vector<uint32_t>>& supports);

// The same numbers as machine-size integers, in the same order.
std::vector<size_t> widen_u32_to_usize(std::span<const uint32_t> values);

}  // namespace tq
