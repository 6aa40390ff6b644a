#pragma once
// Trees added into dense effect tables on the worker pool. Accumulation hands
// over each tree of a dense table instead of adding it at once; the tables
// are then filled a tile of cells at a time, every tree of the table applied
// to the tile in model order while the tile stays in cache. Every cell still
// receives f64(leaf) * f64(alpha) of each of its trees, trees in model order
// after the value it held, so the tables hold the same bits as when the trees
// are added one after the other; every cell is written by one task.
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "explain/feature_set.h"
#include "explain/merged_grid.h"
#include "explain/table_bank.h"
#include "model/model.h"

namespace tq {

class DenseTableFills {
 public:
  // `model` and `grids` must outlive this object.
  DenseTableFills(const Model& model, const std::vector<MergedGrid>& grids);

  // Takes tree t (an index into model.trees, rising from call to call) for
  // `table`, the table of support s, and returns true when the table is dense
  // and the tree one of at most three splits over exactly the table's axes.
  // Otherwise fills the trees the table holds back and returns false; the
  // caller then adds the tree itself, after them.
  bool defer(AccumulatedTable& table, const FeatureSet& s, size_t t);

  // Adds every tree held back into its table.
  void run();

 private:
  void fill(AccumulatedTable& table, const FeatureSet& s, const std::vector<uint32_t>& trees) const;

  const Model& model_;
  const std::vector<MergedGrid>& grids_;
  struct Pending {
    FeatureSet support;
    std::vector<uint32_t> trees;
  };
  std::map<AccumulatedTable*, Pending> pending_;
};

}  // namespace tq
