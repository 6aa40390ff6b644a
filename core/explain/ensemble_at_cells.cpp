#include "explain/ensemble_at_cells.h"

#include <new>

#include "model/scoring.h"
#include "util/core_error.h"

namespace tq {

EnsembleAtCells::EnsembleAtCells(const Model& model, const std::vector<MergedGrid>& grids) : model_(&model), grids_(&grids) {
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

void EnsembleAtCells::values(const CheckPointBlock& block, double* out) {
  const size_t n = block.size();
  // The point's codes, as prepare_check_point gives them.
  auto fill_rep_bins = [&](size_t k) {
    for (FeatureId raw : block.feats()) {
      const MergedGrid& g = (*grids_)[raw];
      if (g.axis >= rep_bins_.size()) throw_internal("rep_bins axis index escaped");
      rep_bins_[g.axis] = representative_model_bin(g.border_indices, block.cells_of(raw)[k]);
    }
  };
  rep_bins_.assign(grids_->size(), 0);
  if (general_) {
    for (size_t k = 0; k < n; ++k) {
      fill_rep_bins(k);
      out[k] = score_row(*model_, rep_bins_);
    }
    return;
  }
  const double f0 = static_cast<double>(model_->f0);
  for (size_t k = 0; k < n; ++k) out[k] = f0;
  const uint8_t* bits = bits_.data();
  for (const Tree& t : trees_) {
    const double* terms = t.terms.data();
    switch (t.n_levels) {
      case 0:
        for (size_t k = 0; k < n; ++k) out[k] += terms[0];
        break;
      case 1: {
        const uint8_t* x0 = block.cells_of(t.levels[0].raw);
        const uint8_t* b0 = bits + t.levels[0].offset;
        for (size_t k = 0; k < n; ++k) out[k] += terms[b0[x0[k]]];
        break;
      }
      case 2: {
        const uint8_t* x0 = block.cells_of(t.levels[0].raw);
        const uint8_t* x1 = block.cells_of(t.levels[1].raw);
        const uint8_t* b0 = bits + t.levels[0].offset;
        const uint8_t* b1 = bits + t.levels[1].offset;
        for (size_t k = 0; k < n; ++k) out[k] += terms[b0[x0[k]] | b1[x1[k]]];
        break;
      }
      default: {
        const uint8_t* x0 = block.cells_of(t.levels[0].raw);
        const uint8_t* x1 = block.cells_of(t.levels[1].raw);
        const uint8_t* x2 = block.cells_of(t.levels[2].raw);
        const uint8_t* b0 = bits + t.levels[0].offset;
        const uint8_t* b1 = bits + t.levels[1].offset;
        const uint8_t* b2 = bits + t.levels[2].offset;
        for (size_t k = 0; k < n; ++k) out[k] += terms[b0[x0[k]] | b1[x1[k]] | b2[x2[k]]];
        break;
      }
    }
  }
  if (!model_->correction) {
    for (size_t k = 0; k < n; ++k) out[k] += 0.0;  // as correction_for_row adds (a -0.0 becomes +0.0)
    return;
  }
  for (size_t k = 0; k < n; ++k) {
    fill_rep_bins(k);
    out[k] += correction_for_row(*model_, rep_bins_);
  }
}

}  // namespace tq
