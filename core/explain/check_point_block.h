#pragma once
// Check points taken a block at a time, in the order of for_each_check_point,
// so that a check can stream each tree and each table once over a block of
// points instead of reading every table once per point. A block holds, per
// position of `feats`, one merged cell per point; per raw id the cells are
// read through cells_of (a row of zeros for raw ids outside `feats`, as
// prepare_check_point leaves them).
//
// Block b holds the points b * kCapacity .. (b + 1) * kCapacity - 1 of the
// enumeration (the last block fewer), so blocks can be filled in any order,
// each by its own CheckPointBlock, and the checks run them on the worker
// pool.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "explain/check_points.h"
#include "explain/merged_grid.h"

namespace tq {

class CheckPointBlock {
 public:
  static constexpr size_t kCapacity = 4096;

  // `feats` and `extents` as for for_each_check_point; n_raw the number of
  // merged grids. Cells are kept as bytes: fits() is false when an extent
  // exceeds 256, and then next() yields nothing.
  CheckPointBlock(std::span<const FeatureId> feats, std::span<const uint64_t> extents, size_t n_raw);
  // Moves keep the rows' buffers, so cells_of stays valid; copies would not.
  CheckPointBlock(CheckPointBlock&&) = default;
  CheckPointBlock& operator=(CheckPointBlock&&) = default;
  CheckPointBlock(const CheckPointBlock&) = delete;
  CheckPointBlock& operator=(const CheckPointBlock&) = delete;

  bool fits() const { return fits_; }

  // Fills the next block of points; false once every point has been given.
  bool next();

  // The number of points of the enumeration (no extents: the empty point;
  // an extent of 0: none; above 2^20: the 2^20 draws), and of blocks.
  uint64_t point_count() const { return n_points_; }
  size_t block_count() const { return static_cast<size_t>((n_points_ + kCapacity - 1) / kCapacity); }

  // Fills block b (below block_count()); its first point is b * kCapacity.
  void fill(size_t b);

  size_t size() const { return size_; }

  // The cells of raw id `raw` over the block (kCapacity entries).
  const uint8_t* cells_of(FeatureId raw) const { return rows_[raw]; }

  // For a caller that draws its own points instead of calling next(): the
  // cells of position i, to be written for the n points set by set_size.
  uint8_t* position_cells(size_t i) { return cells_.data() + i * kCapacity; }
  void set_size(size_t n) { size_ = n; }

  // Point k of the block as a tuple over the positions of `feats`.
  void point(size_t k, std::vector<uint64_t>& out) const;

  // The largest cell raw id `raw` takes: 0 outside `feats`.
  uint64_t max_cell(FeatureId raw) const { return max_cell_[raw]; }

  size_t n_raw() const { return rows_.size(); }
  std::span<const FeatureId> feats() const { return feats_; }

 private:
  std::vector<FeatureId> feats_;
  std::vector<uint64_t> extents_;
  bool fits_ = true;
  bool sampled_ = false;
  uint64_t n_points_ = 0;
  size_t next_block_ = 0;
  std::vector<uint64_t> odometer_;
  std::vector<uint8_t> cells_;  // per position, kCapacity entries
  std::vector<uint8_t> zeros_;
  std::vector<const uint8_t*> rows_;  // per raw id
  std::vector<uint64_t> max_cell_;    // per raw id
  size_t size_ = 0;
};

}  // namespace tq
