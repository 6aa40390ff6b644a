#pragma once
// A finished bank valued at a point, without the model: the point is x_cells,
// one merged cell per raw feature indexed by raw id (cell 0 the missing
// cell); entries beyond the ids the tables need are ignored. All sums are f64
// in bank order: raw tables, then factored tables. Nothing here changes the
// bank, so any number of calls may read one bank at once.
#include <cstdint>
#include <span>
#include <vector>

#include "explain/table_bank.h"

namespace tq {

// The table's value at the point: its coordinates are x_cells at the raw id of
// each axis, in axis order; an absent sparse cell reads 0.0.
// ShapeMismatch "x_cells missing raw feature {} for table eval" (the raw id)
// when x_cells ends before an axis's raw id (checked for every axis first);
// InternalBug "effect-table coordinate out of range" for a cell not below its
// extent, a coordinate count unlike the tensor's or a dense index beyond the
// stored values.
double raw_table_value_at(const RawTable& table, std::span<const uint32_t> x_cells);

// A caller's point checked against the tables it will read, in bank order
// (raw tables, then factored tables), each table's axes in order: x_cells
// ending before an axis's raw id is ShapeMismatch "x_cells missing raw
// feature {} for table eval" (for a factored table "x_cells missing raw {}
// for factored eval"), as score_point reports it; a cell not below its axis's
// cells is ShapeMismatch "cell of raw feature {} must be < {} (its cell
// count), got {}". Entries that no table reads are not looked at. After it
// passes, score_point and shapley_values read every table within its extents.
void check_point_cells(const TableBank& bank, std::span<const uint32_t> x_cells);

// intercept + every raw table's value + every factored table's value, in that
// order; the first failing table ends the call.
double score_point(const TableBank& bank, std::span<const uint32_t> x_cells);

// The same sum started from `start` instead of the intercept; the checks start
// it from effects_mean.
double score_point_from(double start, const TableBank& bank, std::span<const uint32_t> x_cells);

// One value per raw feature (the length of the bank's grids): each table's
// value at the point divided equally among the ids of its FeatureSet (3 for a
// factored table). The intercept is not included, so intercept + sum equals
// score_point up to rounding. InternalBug "shap raw index escaped phi" for an
// id beyond the list.
std::vector<double> shapley_values(const TableBank& bank, std::span<const uint32_t> x_cells);

// shapley_values into a caller's buffer, resized to the bank's grids and
// zeroed first, so that a caller valuing many points allocates once.
void shapley_values(const TableBank& bank, std::span<const uint32_t> x_cells, std::vector<double>& phi);

}  // namespace tq
