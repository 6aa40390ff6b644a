#pragma once
// Factored order-3 tables. An order-3 support too large for a raw table keeps
// one box per tree: 8 octant values, one per combination of the tree's three
// split sides, and per axis a low mask over the merged cells. Axis i is the
// i-th smallest raw id of the support, whatever the tree level that splits on
// it; the low side is the side that sets the split's leaf-index bit (cell 0
// when missing_left is set, a finite cell when its representative code is at
// most bin_le). Octant bit i (1 << i) is set on the low side of axis i.
//
// Each box is centred under the reference weights, so that it has weighted
// mean zero along each axis; the parts the centring removes are order-2
// effects, shed into the raw tables of the three axis pairs, where
// purification carries them further down. A factored table therefore needs no
// purification, and the value of the table at a point is the sum over its
// boxes of the selected octant. All values are f64; no fused multiply-add.
#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "explain/axis_weights.h"
#include "explain/feature_set.h"
#include "explain/merged_grid.h"
#include "explain/table_bank.h"
#include "model/model.h"

namespace tq {

// One box as the rating export shows it: per axis the upper border of the
// last low finite cell and the side of the missing cell, and the centred
// octants.
struct RatingBox {
  std::array<float, 3> thresholds{};
  std::array<bool, 3> missing_left{};
  std::array<double, 8> octants{};
};

// part[i][slot]: the mean removed along axis i, a 2 x 2 table over the two
// other axes indexed 2 * (lower other axis low) + (higher other axis low).
using BoxParts = std::array<std::array<double, 4>, 3>;

struct BoxMasses {
  std::array<double, 3> low{};
  std::array<double, 3> high{};
};

// Per axis, over the cells below the shorter of the weight vector and the
// mask, ascending: low = sum of the weights of mask-1 cells, high = of mask-0
// cells, both from 0.
BoxMasses box_low_high_masses(const FactoredBox& box, std::span<const std::vector<double>> axis_weights);

// Centres the octants in place along axes 0, 1, 2 in turn, each on the octants
// as the previous axes left them. For axis i (bit b) and each rest position r
// of the other two bits, in slot order none, higher, lower, both:
//   m = low[i] * oct[r + b] + high[i] * oct[r];  oct[r] -= m;  oct[r + b] -= m;
// and part[i][slot] = m. The masses are used as given, not normalised.
BoxParts center_box(std::array<double, 8>& octants, const std::array<double, 3>& low_masses,
                    const std::array<double, 3>& high_masses);

// E[A * B] under the product of the three axis weight vectors: per axis a
// 2 x 2 joint mass table over (A's mask, B's mask), then the 64 octant pairs,
// A bit 0 outermost and the bit-2 pair innermost, each term
// (J2 * (J1 * J0) * A.oct) * B.oct, terms of joint weight exactly 0 skipped.
// InternalBug "factored inner expects exactly 3 axes" unless three weight
// vectors are given.
double box_inner_product(std::span<const std::vector<double>> axis_weights, const FactoredBox& a, const FactoredBox& b);

// The table's variance: sum over a of <a, a> and, for b > a, of (p + p) with
// p = <a, b>, in that order, from 0. Joint mass tables are computed once per
// pair of distinct masks of an axis with the same arithmetic, so the result is
// that of calling box_inner_product for every pair. A sum below 0, rounding
// residue, is reported as 0.0; when a term or the sum is infinite the
// variance overflowed and is +inf (never the NaN of inf - inf).
double factored_table_variance(const FactoredTable& table);

// Sum over the boxes of the octant that x_cells (one merged cell per raw id)
// selects. ShapeMismatch "x_cells missing raw {} for factored eval" when
// x_cells ends before an axis's raw id.
double factored_table_value_at(const FactoredTable& table, std::span<const uint32_t> x_cells);

// The rating records of the boxes, in box order. InternalBug "factored box has
// no low finite cell" / "factored box threshold escaped borders".
std::vector<RatingBox> export_factored_boxes(const FactoredTable& table);

// Builds the factored table of an order-3 support from the model's trees on
// exactly that support, in model order: each becomes a box, centred under the
// weights, whose removed parts are added into the raw tables of the support's
// three axis pairs (created dense when absent). A raw table keyed by the
// support itself is removed afterwards. The variance is set.
FactoredTable factored_shed_into_raw(const Model& model, const FeatureSet& support,
                                     const std::vector<MergedGrid>& grids, const AxisWeights& weights,
                                     std::map<FeatureSet, AccumulatedTable>& raw_tables);

// factored_shed_into_raw for each support in turn, with the same tables, the
// same bits in every raw table and the same error: the boxes of a support are
// built on one task, and each pair table takes its parts, in the order of the
// supports and then of the trees, on one task.
std::vector<FactoredTable> factored_shed_all_into_raw(const Model& model, std::span<const FeatureSet> supports,
                                                      const std::vector<MergedGrid>& grids,
                                                      const AxisWeights& weights,
                                                      std::map<FeatureSet, AccumulatedTable>& raw_tables);

}  // namespace tq
