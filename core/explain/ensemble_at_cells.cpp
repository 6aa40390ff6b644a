#include "explain/ensemble_at_cells.h"

#include <new>

#include "model/scoring.h"
#include "util/core_error.h"

namespace tq {

EnsembleAtCells::EnsembleAtCells(const Model& model, const std::vector<MergedGrid>& grids) : model_(&model) {
  try {
    trees_.reserve(model.trees.size());
    for (const auto& [alpha, tree] : model.trees) {
      if (tree.splits.size() > 3) {
        general_ = true;
        return;
      }
      Tree t;
      t.n_levels = tree.splits.size();
      for (size_t d = 0; d < tree.splits.size(); ++d) {
        const Split& s = tree.splits[d];
        if (s.axis >= model.provenance.size()) throw_internal("split axis {} absent from provenance", s.axis);
        const FeatureId r = model.provenance[s.axis].raw;
        if (r >= grids.size()) throw_internal("merged grid missing raw feature {}", r);
        const MergedGrid& g = grids[r];
        t.levels[d] = Level{r, bits_.size()};
        for (uint64_t x = 0; x < g.extent(); ++x) {
          const uint8_t code = representative_model_bin(g.border_indices, x);
          const bool low = code != 0 ? code <= s.bin_le : s.missing_left;
          bits_.push_back(low ? static_cast<uint8_t>(1u << d) : uint8_t{0});
        }
      }
      for (size_t leaf = 0; leaf < 8; ++leaf) {
        t.terms[leaf] = static_cast<double>(alpha) * static_cast<double>(tree.leaves[leaf]);
      }
      trees_.push_back(t);
    }
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("ensemble cell tables");
  }
}

double EnsembleAtCells::value(const PreparedPoint& point) const {
  if (general_) return score_row(*model_, point.rep_bins);
  const uint32_t* x = point.x_cells.data();
  const uint8_t* bits = bits_.data();
  double s = static_cast<double>(model_->f0);
  for (const Tree& t : trees_) {
    unsigned leaf = 0;
    for (size_t d = 0; d < t.n_levels; ++d) leaf |= bits[t.levels[d].offset + x[t.levels[d].raw]];
    s += t.terms[leaf];
  }
  s += correction_for_row(*model_, point.rep_bins);
  return s;
}

}  // namespace tq
