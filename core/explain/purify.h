#pragma once
// Purification: one pass from order 3 down to order 1 that makes every raw
// table's weighted mean along each of its axes zero under the reference
// weights, moving each removed mean into the table one order lower (created
// dense when absent) and the order-1 means into the intercept, so that the
// bank's value at every tuple of merged cells is unchanged. Then every
// table's variance under the product weights, and the bank.
//
// Order: orders 3, 2, 1; within an order the keys present when the order
// begins, ascending; within a key positions 0 .. order - 1, each on the table
// as the previous one left it. For position a with weights w of raw id K[a]:
//   M[c'] = sum over c_a ascending, from 0, of w[c_a] * T[c]   (c' = c without a)
//   T[c] = T[c] + (-M[c'])                                      (every cell)
// The weights are used as given, not divided by their sum. A sparse table
// stays sparse: its pair list is rebuilt in one pass over the cells, cells
// that end at exactly 0.0 holding no pair, so the values equal those of the
// same table stored densely.
#include <cstdint>
#include <map>
#include <vector>

#include "explain/axis_weights.h"
#include "explain/feature_set.h"
#include "explain/merged_grid.h"
#include "explain/table_bank.h"

namespace tq {

enum class PurifyMode : uint8_t { SinglePass = 0 };

// The keys with exactly `order` raw ids, ascending.
std::vector<FeatureSet> tables_of_order(const std::map<FeatureSet, AccumulatedTable>& tables, size_t order);

// Purifies the raw tables (taken over) and assembles the bank: raw tables in
// ascending FeatureSet order with their variance S2 - S1 * S1 (S1 = sum of
// w * v, S2 = sum of (w * v) * v over the cells row-major, w the product of
// the cell's axis weights left to right; a negative result, rounding residue
// of a table centred down to its last bits, is reported as 0.0, and sums of
// squares that overflowed as +inf: variance_from_moments), zero support
// counts (sparse for a sparse table), the merged grids as bank grids, the
// weights' reference measure, the intercept plus the order-1 means (and
// those means alone as effects_mean) and no factored tables. A mode other
// than SinglePass is InvalidConfig "v1 purify is SinglePass only
// (product/uniform w)".
TableBank center_and_cascade(double intercept, std::map<FeatureSet, AccumulatedTable> raw_tables,
                             const AxisWeights& weights, const std::vector<MergedGrid>& grids, PurifyMode mode);

}  // namespace tq
