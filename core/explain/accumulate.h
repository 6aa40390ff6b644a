#pragma once
// Accumulation: the trees of an exact model become unpurified effect tables,
// one per support (the raw features a tree splits on). Every tree is
// evaluated once per merged cell of its support through representative codes
// and adds f64(leaf) * f64(alpha) into that cell, trees in model order; the
// cost does not depend on any rows. The first tree of a support decides its
// table's form under the overflow policy.
#include <cstdint>
#include <span>
#include <vector>

#include "explain/feature_set.h"
#include "explain/merged_grid.h"
#include "explain/overflow_policy.h"
#include "explain/table_bank.h"
#include "model/model.h"

namespace tq {

// The ascending distinct raw ids of the split axes. InternalBug "split axis {}
// absent from provenance".
FeatureSet tree_support(const std::vector<AxisProvenance>& provenance, std::span<const Split> splits);

// The oblivious leaf index of the block of codes that `cells` (one merged
// cell per id of `ids`, same order) stands for, read at representative codes.
// A tree without splits has leaf 0.
uint64_t tree_leaf_at_cells(const std::vector<AxisProvenance>& provenance, std::span<const Split> splits,
                            const std::vector<MergedGrid>& grids, std::span<const uint32_t> ids,
                            std::span<const uint32_t> cells);

// The raw tables of every tree and the order-3 supports left to the factored
// form. Dense and sparse tables both count towards max_bank_cells at their
// full cell count (centring writes every cell of a sparse table). Under
// Factored an order-3 support is factored when its table is over
// max_table_cells, or when its dense table would take the bank over
// max_bank_cells once the tables that cannot be factored (orders 1 and 2, and
// supports a correction table is folded into) are counted; order-3 tables
// claim what is left in the order their supports first appear. Budget
// refusals are TableBudgetExceeded:
//   "bank" (running total including the refused table, max_bank_cells),
//   "table {}" and "only order-3 effects can be factored; {}" (cells,
//   max_table_cells), "sparse table {} density {} exceeds threshold {}"
//   (cells, max_table_cells).
// Under SparseFallback the density test runs after every tree that adds into a
// sparse table as well as at the end, so a table over its threshold is refused
// before later trees grow it or any other table further.
AccumulatedTables accumulate_table_bank(const Model& model, const std::vector<MergedGrid>& grids,
                                        const OverflowPolicy& overflow);

// Adds every serving row (1.0 per row, unweighted) into the `support` tensor
// of every raw table of the bank, at the row's merged cells.
void fill_support_counts(TableBank& bank, const std::vector<MergedGrid>& grids, const BinnedMatrix& serve);

}  // namespace tq
