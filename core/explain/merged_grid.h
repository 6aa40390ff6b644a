#pragma once
// Merged grids: per raw feature, only the model borders that some split of
// the model uses, merged over all trees. With merged border indices
// i0 < .. < i(q-1) the q + 2 merged cells hold the model codes
//   cell 0: code 0 (missing); cell 1: codes 1 .. i0 + 1 (all of 1 .. n_bins - 1
//   when q = 0); cell k (2 <= k <= q): i(k-2) + 2 .. i(k-1) + 1; cell q + 1:
//   i(q-1) + 2 .. n_bins - 1.
// Every split on the feature sends a whole cell to one side, so every tree is
// constant on the block of codes a tuple of merged cells stands for, and the
// lowest code of each cell represents it. A split with bin_le t contributes
// border index t - 1.
//
// Explain requires raw features and axes one to one: raw ids 0 .. n - 1, one
// axis each, no standalone Missing axis; merged grids are indexed by raw id.
#include <cstdint>
#include <span>
#include <vector>

#include "model/model.h"

namespace tq {

struct MergedGrid {
  std::vector<float> borders;            // used model borders, ascending
  std::vector<uint64_t> border_indices;  // their positions in the model grid, ascending, distinct
  uint64_t axis = 0;                     // the model axis of this raw feature
  uint16_t n_bins = 0;                   // the model grid's n_bins

  // Number of merged cells: borders + 2.
  uint64_t extent() const { return borders.size() + 2; }
};

// One axis of a raw effect table.
struct TableAxis {
  std::vector<float> borders;  // copy of the merged grid's borders
  uint32_t raw = 0;
  uint32_t cells = 0;  // borders + 2
};

// One merged grid per raw id, in raw-id order. Unsupported axis layouts are
// InvalidConfig; a grid with n_bins 0 is InvalidInput; broken split
// bookkeeping is InternalBug.
std::vector<MergedGrid> build_merged_grids(const Model& model);

// The merged cell of model code `code`: InvalidInput "model bin {} outside grid
// n_bins {} for axis {}" for a code not below n_bins.
uint32_t model_bin_to_merged_cell(const MergedGrid& grid, uint8_t code);

// The lowest model code of merged cell `cell`: 0, 1, then border_indices[cell
// - 2] + 2. InternalBug for a cell beyond the indices or a code above u8.
uint8_t representative_model_bin(std::span<const uint64_t> border_indices, uint64_t cell);

// InternalBug "merged grid missing raw feature {}" for a raw id without grid.
TableAxis table_axis_for_raw(const std::vector<MergedGrid>& grids, uint32_t raw);
// table_axis_for_raw for each id in order; the first failure ends it.
std::vector<TableAxis> table_axes_for_support(const std::vector<MergedGrid>& grids, std::span<const uint32_t> raw_ids);

// The bank grids: per raw id {merged borders, n_bins = borders + 2,
// missing_bin 0}.
std::vector<BorderGrid> merged_border_grids(const std::vector<MergedGrid>& grids);

// code -> merged cell for codes below the grid's n_bins; entries at or above
// n_bins hold kNoCell.
inline constexpr uint32_t kNoCell = 0xFFFFFFFFu;
std::vector<uint32_t> merged_cell_lookup(const MergedGrid& grid);

}  // namespace tq
