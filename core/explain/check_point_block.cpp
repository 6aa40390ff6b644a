/*
 * Builds and fills blocks of check points as byte cells per position of feats. The points either
 * enumerate every tuple in mixed-radix order or are sampled tuples drawn by hashing each point's
 * index. The constructor settles fits, sampling and the point count, and points each raw id's row
 * at its position's cells or at a shared zero row. fill writes one block, and next walks the
 * blocks in order.
 */
#include "explain/check_point_block.h"

#include <new>

#include "util/core_error.h"

namespace tq {

CheckPointBlock::CheckPointBlock(std::span<const FeatureId> feats, std::span<const uint64_t> extents, size_t n_raw) {
  try {
    feats_.assign(feats.begin(), feats.end());
    extents_.assign(extents.begin(), extents.end());
    if (feats_.size() != extents_.size()) throw_internal("check tuple shorter than feats");
    bool empty = false;
    for (uint64_t e : extents_) {
      // Cells are stored as bytes, so an extent above 256 or a raw id past n_raw leaves fits
      // false, zero points and no buffers.
      if (e > 256) fits_ = false;
      if (e == 0) empty = true;  // no points
    }
    for (FeatureId r : feats_) {
      if (r >= n_raw) fits_ = false;
    }
    if (!fits_) return;
    const uint64_t count = saturating_point_count(extents_);
    sampled_ = count > kCheckPointLimit;
    // An extent of 0 gives no points even when the count saturates. No extents give one empty
    // point.
    n_points_ = empty ? 0 : sampled_ ? kCheckPointLimit : count;
    odometer_.assign(extents_.size(), 0);
    cells_.assign(extents_.size() * kCapacity, 0);
    zeros_.assign(kCapacity, 0);
    // Raw ids outside feats read the shared zero row, and their largest cell is 0.
    rows_.assign(n_raw, zeros_.data());
    max_cell_.assign(n_raw, 0);
    for (size_t i = 0; i < feats_.size(); ++i) {
      rows_[feats_[i]] = cells_.data() + i * kCapacity;
      max_cell_[feats_[i]] = extents_[i] - 1;
    }
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("check point block");
  }
}

bool CheckPointBlock::next() {
  size_ = 0;
  if (next_block_ >= block_count()) return false;
  fill(next_block_++);
  return true;
}

void CheckPointBlock::fill(size_t b) {
  size_ = 0;
  if (b >= block_count()) return;
  const uint64_t first = uint64_t{b} * kCapacity;
  const uint64_t end = first + kCapacity < n_points_ ? first + kCapacity : n_points_;
  size_ = static_cast<size_t>(end - first);
  const size_t n = extents_.size();
  if (sampled_) {
    for (size_t j = 0; j < n; ++j) {
      uint8_t* out = cells_.data() + j * kCapacity;
      const uint64_t e = extents_[j];
      // Each draw depends only on the point's index and position, so blocks can be filled in any
      // order and match sampled_check_point at the same index.
      const uint64_t hj = j * 0xBF58476D1CE4E5B9ull;
      for (size_t k = 0; k < size_; ++k) {
        uint64_t x = (first + k) * 0x9E3779B97F4A7C15ull + hj;
        x ^= x >> 30;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 27;
        out[k] = static_cast<uint8_t>(x % e);
      }
    }
    return;
  }
  if (n == 0) return;  // the empty point
  // The odometer at point `first`: its digits in mixed radix, the last
  // position least significant.
  uint64_t rest = first;
  // Example: extents {3,4} with first 7 give digits (1,3), and the loop below then steps to (2,0).
  for (size_t j = n; j-- > 0;) {
    odometer_[j] = rest % extents_[j];
    rest /= extents_[j];
  }
  for (size_t k = 0; k < size_; ++k) {
    for (size_t j = 0; j < n; ++j) cells_[j * kCapacity + k] = static_cast<uint8_t>(odometer_[j]);
    size_t i = n;
    while (i > 0) {
      --i;
      if (++odometer_[i] < extents_[i]) break;
      odometer_[i] = 0;
    }
  }
}

void CheckPointBlock::point(size_t k, std::vector<uint64_t>& out) const {
  out.resize(extents_.size());
  for (size_t j = 0; j < extents_.size(); ++j) out[j] = cells_[j * kCapacity + k];
}

}  // namespace tq
