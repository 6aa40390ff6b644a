#pragma once
// The records the decomposition shares: raw and factored effect tables, the
// working state between accumulation and purification, and the table bank an
// explanation returns. Every record owns its data; a TableBank shares nothing
// with the model or matrix it came from and may be read by many threads.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "explain/effect_tensor.h"
#include "explain/feature_set.h"
#include "explain/merged_grid.h"
#include "explain/ref_measure.h"
#include "model/model.h"

namespace tq {

// One effect table stored cell by cell.
struct RawTable {
  FeatureSet feature_set;
  std::vector<TableAxis> axes;          // one per id of feature_set, same order
  EffectTensor values;                  // shape = the axes' cells
  EffectTensor support;                 // same shape: serving rows per cell (sparse for a sparse table)
  std::optional<EffectTensor> se_band;  // absent in every explained bank
  double variance = 0.0;                // of the purified values under the reference measure
};

// One tree of a factored order-3 support. Octant index of merged cells
// (x0, x1, x2): low_masks[0][x0] + 2 * low_masks[1][x1] + 4 * low_masks[2][x2].
struct FactoredBox {
  std::array<std::vector<uint8_t>, 3> low_masks;  // per axis, 1 where the cell is on the low side
  std::array<double, 8> octants{};                // centred values per side combination
};

// The factored effect of one order-3 support: at a point, the sum over its
// boxes of the selected octant.
struct FactoredTable {
  std::array<TableAxis, 3> axes;                    // support ids ascending
  std::array<std::vector<double>, 3> axis_weights;  // reference weights of the three ids
  std::vector<FactoredBox> boxes;                   // one per tree, model order
  FeatureSet feature_set;                           // exactly three ids
  double variance = 0.0;
};

struct TableBank {
  std::vector<RawTable> raw_tables;            // ascending FeatureSet, at most one per set
  std::vector<BorderGrid> grids;               // per raw id: its merged grid as a BorderGrid
  std::vector<FactoredTable> factored_tables;  // ascending FeatureSet
  RefMeasure reference_measure;
  double intercept = 0.0;
  // The part of the intercept that purification carried down from the
  // tables: their order-1 means summed from 0.0, in the order the intercept
  // took them. The intercept adds them to f0 one by one and so rounds them to
  // f0's units; the checks compare the tables with the trees through this
  // sum, never through f0, so that a large f0 blurs nothing.
  double effects_mean = 0.0;

  size_t n_tables() const { return raw_tables.size() + factored_tables.size(); }

  // The variances of the raw tables summed from 0.0 in bank order, plus
  // those of the factored tables summed likewise: what the Sobol shares
  // divide by and the VarianceSum invariant compares.
  double total_variance() const {
    double raw = 0.0;
    for (const RawTable& t : raw_tables) raw += t.variance;
    double factored = 0.0;
    for (const FactoredTable& t : factored_tables) factored += t.variance;
    return raw + factored;
  }
};

// An unpurified raw table.
struct AccumulatedTable {
  EffectTensor values;
  std::vector<TableAxis> axes;
};

// The state between accumulation and purification; never returned to a caller.
struct AccumulatedTables {
  double intercept = 0.0;  // the model's f0
  std::map<FeatureSet, AccumulatedTable> raw_tables;
  std::set<FeatureSet> factored_supports;  // order-3 supports too large for a raw table or the bank
};

}  // namespace tq
