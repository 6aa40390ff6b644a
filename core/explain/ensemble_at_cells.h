#pragma once
// The ensemble's f64 value at a check point less f0, as score_row_terms
// computes it from the point's representative codes, bit for bit: from 0.0,
// f64(alpha) * f64(leaf) tree by tree in model order, then the correction.
// The checks compare the tables with this value; f0 takes no part, so its
// size cannot round the trees' sum away. Instead of reading codes,
// each tree level keeps one leaf-index bit per merged cell of its raw feature,
// so a tree costs one table read per level. Over a block the point's codes
// are found once per raw feature and every level compares them with its
// threshold, so a tree costs a comparison per level and one read of its leaf
// term.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "explain/check_point_block.h"
#include "explain/check_points.h"
#include "explain/merged_grid.h"
#include "model/model.h"

namespace tq {

// The ensemble's values at every check point of one enumeration, in visiting
// order, kept by one point check for a later one over the same points (the
// same function, so the same bits). At most kCheckPointLimit values: a fixed
// 8 MB at most, against the ensemble pass over 2^20 points it saves. Usable
// only when `complete` and the later check's feats and extents are these.
struct EnsembleAtPoints {
  std::vector<FeatureId> feats;
  std::vector<uint64_t> extents;
  std::vector<double> values;
  bool complete = false;

  bool covers(std::span<const FeatureId> f, std::span<const uint64_t> e) const {
    return complete && std::equal(f.begin(), f.end(), feats.begin(), feats.end()) &&
           std::equal(e.begin(), e.end(), extents.begin(), extents.end());
  }
};

class EnsembleAtCells {
 public:
  // `model` must outlive this object. A model with a tree of more than three
  // levels is valued through score_row_terms itself.
  EnsembleAtCells(const Model& model, const std::vector<MergedGrid>& grids);

  // score_row_terms(model, point.rep_bins); point must come from prepare_check_point
  // over the same merged grids, with every raw feature of the trees in feats.
  double value(const PreparedPoint& point) const;

  // The working rows of one block's valuation; one per thread that values
  // blocks at the same time.
  struct Scratch {
    std::vector<uint8_t> rep_bins;  // one point's codes, for corrections and deep trees
    std::vector<uint8_t> keys;      // see key_raws_ below
    std::vector<uint8_t> leaves;    // kGroup rows of leaf indices
  };
  Scratch scratch() const;

  // out[k] = value(point k of the block) for every point of the block, with
  // the same additions in the same order per point: every point starts at 0.0
  // and takes the trees in model order, the trees streamed over the block a
  // few at a time, then the correction. A cell without a representative code
  // or a failing score_row_terms throws; the caller then values the block point by
  // point. `s` comes from scratch().
  void values(const CheckPointBlock& block, double* out, Scratch& s) const;

  // The same with this object's own scratch.
  void values(const CheckPointBlock& block, double* out) { values(block, out, own_); }

 private:
  struct Level {
    uint32_t raw = 0;
    size_t offset = 0;  // into bits_
  };
  struct Tree {
    std::array<Level, 3> levels{};
    size_t n_levels = 0;
    std::array<double, 8> terms{};  // f64(leaf) * f64(alpha) per leaf index
    // Over a block, level d is low exactly when keys[key[d] + k] < lim[d];
    // a missing level, or one that is never low, reads the zero row with a
    // limit of 0, one that is always low the zero row with a limit of 1.
    std::array<size_t, 3> key{};
    std::array<uint8_t, 3> lim{};
  };

  const Model* model_;
  const std::vector<MergedGrid>* grids_;
  bool general_ = false;
  std::vector<Tree> trees_;
  std::vector<uint8_t> bits_;
  // Per raw feature a level reads (key_raws_), the code of every merged cell
  // (reps_ from rep_offset_) and its extent; per block two rows of a
  // scratch's keys per such feature: the codes, and the codes less one
  // modulo 256; then a row of zeros (at zero_key_).
  std::vector<FeatureId> key_raws_;
  std::vector<size_t> rep_offset_;
  std::vector<uint64_t> rep_extent_;
  std::vector<uint8_t> reps_;
  size_t zero_key_ = 0;
  static constexpr size_t kGroup = 8;
  Scratch own_;
};

}  // namespace tq
