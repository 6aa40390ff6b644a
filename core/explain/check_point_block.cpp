#include "explain/check_point_block.h"

#include <new>

#include "util/core_error.h"

namespace tq {

CheckPointBlock::CheckPointBlock(std::span<const FeatureId> feats, std::span<const uint64_t> extents, size_t n_raw) {
  try {
    feats_.assign(feats.begin(), feats.end());
    extents_.assign(extents.begin(), extents.end());
    if (feats_.size() != extents_.size()) throw_internal("check tuple shorter than feats");
    for (uint64_t e : extents_) {
      if (e > 256) fits_ = false;
      if (e == 0) done_ = true;  // no points
    }
    for (FeatureId r : feats_) {
      if (r >= n_raw) fits_ = false;
    }
    if (!fits_) {
      done_ = true;
      return;
    }
    sampled_ = saturating_point_count(extents_) > kCheckPointLimit;
    odometer_.assign(extents_.size(), 0);
    cells_.assign(extents_.size() * kCapacity, 0);
    zeros_.assign(kCapacity, 0);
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
  if (done_) return false;
  const size_t n = extents_.size();
  if (sampled_) {
    const uint64_t end = next_draw_ + kCapacity < kCheckPointLimit ? next_draw_ + kCapacity : kCheckPointLimit;
    size_ = static_cast<size_t>(end - next_draw_);
    for (size_t j = 0; j < n; ++j) {
      uint8_t* out = cells_.data() + j * kCapacity;
      const uint64_t e = extents_[j];
      const uint64_t hj = j * 0xBF58476D1CE4E5B9ull;
      for (size_t k = 0; k < size_; ++k) {
        uint64_t x = (next_draw_ + k) * 0x9E3779B97F4A7C15ull + hj;
        x ^= x >> 30;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 27;
        out[k] = static_cast<uint8_t>(x % e);
      }
    }
    next_draw_ = end;
    if (next_draw_ >= kCheckPointLimit) done_ = true;
    return size_ > 0;
  }
  if (n == 0) {  // the empty point, once
    size_ = 1;
    done_ = true;
    return true;
  }
  while (size_ < kCapacity) {
    for (size_t j = 0; j < n; ++j) cells_[j * kCapacity + size_] = static_cast<uint8_t>(odometer_[j]);
    ++size_;
    size_t i = n;
    while (true) {
      --i;
      if (++odometer_[i] < extents_[i]) break;
      odometer_[i] = 0;
      if (i == 0) {
        done_ = true;
        return true;
      }
    }
  }
  return true;
}

void CheckPointBlock::point(size_t k, std::vector<uint64_t>& out) const {
  out.resize(extents_.size());
  for (size_t j = 0; j < extents_.size(); ++j) out[j] = cells_[j * kCapacity + k];
}

}  // namespace tq
