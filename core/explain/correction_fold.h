#pragma once
// Folding a model's correction tables into the raw effect tables of the same
// support, so that the accumulated tables decompose trees and corrections
// together.
#include <vector>

#include "explain/merged_grid.h"
#include "explain/table_bank.h"
#include "model/model.h"

namespace tq {

// Adds every correction table of the model, in order, into
// accumulated.raw_tables[support] (support = the sorted raw ids of its axes),
// creating a dense table outside every budget when none exists. A table is
// refused unless
//   - its shape equals the merged extents of its axes' raw features:
//     InvalidInput "correction shape {} != merged extents {} for {}" (the shape
//     as given, the extents in support order), the caller's input: a
//     document whose trees were edited after cell refit reads but fails here;
//   - its support is not one left to the factored form: InvalidInput
//     "correction table over {} cannot be folded: its support is factored";
//   - bin_to_cell maps every model code of each axis to its merged cell:
//     InvalidInput "correction axis {} maps model bin {} to cell {}, merged
//     cell {}" (or "correction axis {} has no cell for model bin {}").
// Axes whose raw ids do not ascend with the axes are permuted into raw-id
// order cell by cell. Without a correction bank nothing changes.
void fold_corrections(const Model& model, const std::vector<MergedGrid>& merged, AccumulatedTables& accumulated);

}  // namespace tq
