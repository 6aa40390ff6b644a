#pragma once
// Best split of one oblivious-tree level. One candidate (axis, bin_le,
// missing_left) splits every parent leaf of the level at once, so it is
// scored by the sum over parent leaves of its two children's Newton scores.
#include <cstdint>
#include <optional>
#include <span>

namespace tq {

struct GrowConfig;
struct NodeHistogram;

struct BestSplit {
  double gain = 0.0;
  uint32_t axis = 0;  // the axis index, not its position in the level
  uint8_t bin_le = 0;
  bool missing_left = false;
};

// What the monotone check of a candidate needs. Signs: 0 non-decreasing,
// 1 non-increasing, anything else unconstrained.
struct MonotoneInputs {
  std::optional<double> max_delta_step;
  std::span<const uint8_t> level_signs;      // one per level already in the tree
  std::span<const uint8_t> candidate_signs;  // one per admissible axis
  uint64_t level = 0;
  double learning_rate = 1.0;
  double l1_leaf = 0.0;
};

// Scans every admissible axis (position p of `axes` is position p of the
// histogram), every border and both missing sides; returns the candidate of
// highest rank max(gain, 0) * penalty + noise among those that gain more than
// min_split_gain, respect the leaf minima in every parent leaf and keep every
// constrained level monotone. Ties keep the earlier candidate in scan order.
std::optional<BestSplit> split_find(const NodeHistogram& hist, std::span<const uint32_t> axes,
                                    std::span<const uint64_t> n_data_bins, const GrowConfig& config,
                                    const std::optional<MonotoneInputs>& monotone, uint64_t level,
                                    std::optional<std::span<const double>> penalty);

// Seeded ranking noise in [-rs, rs) / sqrt(round + 1).
double random_strength_noise(uint64_t seed, uint64_t level, double random_strength, uint32_t round, uint32_t axis,
                             uint64_t bin_le, uint8_t missing_left);

// Whether `values` (2^levels leaf values) are monotone along every level of
// sign 0 or 1; the split-bit side of a level holds the lower codes.
bool monotone_ok(std::span<const double> values, uint64_t levels, std::span<const uint8_t> signs);

}  // namespace tq
