/*
 * Scores check points on merged cells from tables built once per model, for models whose trees
 * have at most three levels. The constructor records a bit table per level and, per raw feature
 * any level reads, the representative code of every cell. value() ORs bits into a leaf index point
 * by point, while values() turns a block's cells into code rows once and hands per-tree row
 * offsets and limits to add_leaf_tables. A deeper tree sends both to score_row_terms; corrections
 * are added per point through correction_for_row.
 */
#include "explain/ensemble_at_cells.h"

#include <new>

#include "explain/leaf_terms.h"
#include "model/scoring.h"
#include "util/core_error.h"

namespace tq {

EnsembleAtCells::EnsembleAtCells(const Model& model, const std::vector<MergedGrid>& grids)
    : model_(&model), grids_(&grids) {
  constexpr size_t kNoSlot = ~size_t{0};
  struct LevelPlan {
    size_t row = 0;  // of the keys, kNoSlot for the zero row
    uint8_t lim = 0;
  };
  try {
    // slot_of gives each raw feature at most one slot, so levels that read the same feature share
    // one pair of key rows.
    std::vector<size_t> slot_of(grids.size(), kNoSlot);
    std::vector<LevelPlan> plans;
    trees_.reserve(model.trees.size());
    for (const auto& [alpha, tree] : model.trees) {
      // Building stops at the first deeper tree, leaving trees_ with only the trees before it;
      // general_ then routes every score past these tables.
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
          // Bit d of the leaf index is set when the point goes low at level d, so the ORed bits
          // name one of the eight leaves.
          bits_.push_back(low ? static_cast<uint8_t>(1u << d) : uint8_t{0});
        }
        if (slot_of[r] == kNoSlot) {
          slot_of[r] = key_raws_.size();
          key_raws_.push_back(r);
          rep_offset_.push_back(reps_.size());
          rep_extent_.push_back(g.extent());
          for (uint64_t x = 0; x < g.extent(); ++x) reps_.push_back(representative_model_bin(g.border_indices, x));
        }
        // Low when code != 0 ? code <= bin_le : missing_left, that is: with
        // missing_left, code < bin_le + 1; without, code - 1 (0 becoming
        // 255) < bin_le.
        if (s.missing_left) {
          // With missing_left and bin_le 255 every code goes low, so the level reads the zero row
          // against a limit of 1.
          if (s.bin_le == 255) {
            plans.push_back(LevelPlan{kNoSlot, 1});
          } else {
            plans.push_back(LevelPlan{2 * slot_of[r], static_cast<uint8_t>(s.bin_le + 1)});
          }
        } else {
          // Example: bin_le 5 without missing_left reads code - 1: code 3 gives 2, below 5, low;
          // code 0 wraps to 255, high; code 6 gives 5, high.
          plans.push_back(LevelPlan{2 * slot_of[r] + 1, s.bin_le});
        }
      }
      // Unused levels read the zero row against a limit of 0, which no key is below, so their bit
      // is never set.
      for (size_t d = tree.splits.size(); d < 3; ++d) plans.push_back(LevelPlan{kNoSlot, 0});
      for (size_t leaf = 0; leaf < 8; ++leaf) {
        t.terms[leaf] = static_cast<double>(alpha) * static_cast<double>(tree.leaves[leaf]);
      }
      trees_.push_back(t);
    }
    constexpr size_t kCap = CheckPointBlock::kCapacity;
    // The zero row sits past the 2 x key_raws_.size() rows of kCap keys; its offset is known only
    // after the last slot exists, so the offsets are resolved in this second pass.
    zero_key_ = 2 * key_raws_.size() * kCap;
    for (size_t i = 0; i < trees_.size(); ++i) {
      for (size_t d = 0; d < 3; ++d) {
        const LevelPlan& lp = plans[3 * i + d];
        trees_[i].key[d] = lp.row == kNoSlot ? zero_key_ : lp.row * kCap;
        trees_[i].lim[d] = lp.lim;
      }
    }
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("ensemble cell tables");
  }
  own_ = scratch();
}

EnsembleAtCells::Scratch EnsembleAtCells::scratch() const {
  Scratch s;
  try {
    s.rep_bins.assign(grids_->size(), 0);
    if (!general_) {
      // The zero row is allocated as zeros, and values() never writes it.
      s.keys.assign(zero_key_ + CheckPointBlock::kCapacity, 0);
      s.leaves.assign(kGroup * CheckPointBlock::kCapacity, 0);
    }
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("ensemble cell tables");
  }
  return s;
}

double EnsembleAtCells::value(const PreparedPoint& point) const {
  if (general_) return score_row_terms(*model_, point.rep_bins);
  const uint32_t* x = point.x_cells.data();
  const uint8_t* bits = bits_.data();
  double s = 0.0;
  for (const Tree& t : trees_) {
    unsigned leaf = 0;
    for (size_t d = 0; d < t.n_levels; ++d) leaf |= bits[t.levels[d].offset + x[t.levels[d].raw]];
    s += t.terms[leaf];
  }
  s += correction_for_row(*model_, point.rep_bins);
  return s;
}

void EnsembleAtCells::values(const CheckPointBlock& block, double* out, Scratch& scratch) const {
  const size_t n = block.size();
  std::vector<uint8_t>& rep_bins = scratch.rep_bins;
  // The point's codes, as prepare_check_point gives them.
  auto fill_rep_bins = [&](size_t k) {
    for (FeatureId raw : block.feats()) {
      const MergedGrid& g = (*grids_)[raw];
      if (g.axis >= rep_bins.size()) throw_internal("rep_bins axis index escaped");
      rep_bins[g.axis] = representative_model_bin(g.border_indices, block.cells_of(raw)[k]);
    }
  };
  // Axes outside the block's features keep code 0, as prepare_check_point leaves them.
  rep_bins.assign(grids_->size(), 0);
  if (general_) {
    for (size_t k = 0; k < n; ++k) {
      fill_rep_bins(k);
      out[k] = score_row_terms(*model_, rep_bins);
    }
    return;
  }
  uint8_t* keys = scratch.keys.data();
  for (size_t k = 0; k < n; ++k) out[k] = 0.0;
  // The codes of every merged cell the levels read, once per block.
  constexpr size_t kCap = CheckPointBlock::kCapacity;
  for (size_t j = 0; j < key_raws_.size(); ++j) {
    const FeatureId raw = key_raws_[j];
    // Cells are checked against the grid once per block because rep is indexed by them below
    // without further checks.
    if (raw >= block.n_raw() || block.max_cell(raw) >= rep_extent_[j]) throw_internal("ensemble cell escaped its grid");
    const uint8_t* x = block.cells_of(raw);
    const uint8_t* rep = reps_.data() + rep_offset_[j];
    uint8_t* k0 = keys + 2 * j * kCap;
    uint8_t* k1 = k0 + kCap;
    for (size_t k = 0; k < n; ++k) {
      const uint8_t c = rep[x[k]];
      k0[k] = c;
      // Row 2j holds each point's code and row 2j + 1 the code minus one, with 0 wrapping to 255:
      // the two forms the level limits were set for.
      k1[k] = static_cast<uint8_t>(c - 1u);
    }
  }
  // Trees kGroup at a time, in model order; the keys past n are stale or
  // zero and their leaves unread.
  static_assert(kGroup == kTermGroup && kCap == kLeafRowLength);
  add_leaf_tables(
      trees_.size(),
      [&](size_t i) {
        const Tree& t = trees_[i];
        return LeafTableRows{keys + t.key[0], keys + t.key[1], keys + t.key[2], t.lim[0], t.lim[1], t.lim[2],
                             t.terms.data()};
      },
      scratch.leaves.data(), out, n);
  if (!model_->correction) {
    for (size_t k = 0; k < n; ++k) out[k] += 0.0;  // as correction_for_row adds (a -0.0 becomes +0.0)
    return;
  }
  for (size_t k = 0; k < n; ++k) {
    fill_rep_bins(k);
    out[k] += correction_for_row(*model_, rep_bins);
  }
}

}  // namespace tq
