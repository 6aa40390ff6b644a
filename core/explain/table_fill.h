#pragma once
// Trees added into dense effect tables on the worker pool. Accumulation hands
// over each tree of a dense table instead of adding it at once; the tables
// are then filled a tile of cells at a time, every tree of the table applied
// to the tile in model order while the tile stays in cache. Every cell still
// receives f64(leaf) * f64(alpha) of each of its trees, trees in model order
// after the value it held, so the tables hold the same bits as when the trees
// are added one after the other; every cell is written by one task. A table
// whose trees start from +0.0 in every cell is filled on the classes of cells
// its trees cannot tell apart, one coarse cell per class, each coarse value
// then copied into the cells of its class.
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
  // caller then adds the tree itself, after them. `created` says that the
  // table was made for tree t and nothing has written it since, so that
  // every cell holds +0.0.
  bool defer(AccumulatedTable& table, const FeatureSet& s, size_t t, bool created);

  // Adds every tree held back into its table.
  void run();

 private:
  struct Pending {
    FeatureSet support;
    std::vector<uint32_t> trees;
    bool from_zero = false;  // the table held +0.0 in every cell before these trees
  };

  void fill(AccumulatedTable& table, const Pending& pending) const;

  const Model& model_;
  const std::vector<MergedGrid>& grids_;
  std::map<AccumulatedTable*, Pending> pending_;
};

}  // namespace tq
