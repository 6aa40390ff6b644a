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
    zero_cells_.assign(CheckPointBlock::kCapacity, 0);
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
  // Trees four at a time, each point's running sum taking them in model
  // order; a missing level reads a row of zero cells through a row of zero
  // bits, which leaves the leaf index as it is.
  struct Lane {
    std::array<const uint8_t*, 3> x;
    std::array<const uint8_t*, 3> b;
    const double* terms;
  };
  auto lane_of = [&](const Tree& t) {
    Lane l{};
    for (size_t d = 0; d < 3; ++d) {
      if (d < t.n_levels) {
        l.x[d] = block.cells_of(t.levels[d].raw);
        l.b[d] = bits_.data() + t.levels[d].offset;
      } else {
        l.x[d] = zero_cells_.data();
        l.b[d] = zero_cells_.data();
      }
    }
    l.terms = t.terms.data();
    return l;
  };
  auto leaf = [](const Lane& l, size_t k) { return l.b[0][l.x[0][k]] | l.b[1][l.x[1][k]] | l.b[2][l.x[2][k]]; };
  size_t i = 0;
  for (; i + 4 <= trees_.size(); i += 4) {
    const Lane l0 = lane_of(trees_[i]), l1 = lane_of(trees_[i + 1]), l2 = lane_of(trees_[i + 2]),
               l3 = lane_of(trees_[i + 3]);
    for (size_t k = 0; k < n; ++k) {
      double s = out[k];
      s += l0.terms[leaf(l0, k)];
      s += l1.terms[leaf(l1, k)];
      s += l2.terms[leaf(l2, k)];
      s += l3.terms[leaf(l3, k)];
      out[k] = s;
    }
  }
  for (; i < trees_.size(); ++i) {
    const Lane l0 = lane_of(trees_[i]);
    for (size_t k = 0; k < n; ++k) out[k] += l0.terms[leaf(l0, k)];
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
