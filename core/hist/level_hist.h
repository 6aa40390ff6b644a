#pragma once
// The histogram of one tree level. The root, and any level without a usable
// parent, is built from all sample rows. Below the root each parent leaf has
// just been split in two; only the child with fewer sample rows is built from
// its rows and the other child is the parent minus that one, so about half of
// the rows are visited per level.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "hist/histogram.h"
#include "hist/quantize.h"
#include "loss/grad_hess.h"
#include "model/model.h"

namespace tq {

// The tree's settings that decide how a level is built; the defaults are
// those of a plain fit.
struct LevelBuild {
  // Build from the quantized gradients.
  bool quantized = false;
  // The fit has no weight vector: every weight sum equals its row count.
  bool unweighted = false;
  // Levels below the root may be completed by sibling subtraction.
  bool subtraction = true;
  // Working cells kept from level to level; fresh ones for every level
  // when absent.
  HistScratch* scratch = nullptr;
};

// Sample rows per chunk when a level counts its children's rows.
inline constexpr size_t kLevelCountChunk = 2048;

// The previous level of the same tree, built over the same sample rows.
// `chunk_counts`, when not empty, holds the rows of every leaf of the new
// level per chunk of kLevelCountChunk sample rows (chunk c, leaf l at
// c * 2^depth + l), as the routing that made the leaves counted them; the
// level then does not count them again.
struct LevelParent {
  const NodeHistogram* hist = nullptr;
  std::optional<std::span<const uint32_t>> axes;
  std::span<const uint64_t> chunk_counts{};
};

// Builds the level-`depth` histogram (2^depth leaves) over `axes`.
// `rows` are the sample rows; leaf_of_row holds every sample row's leaf
// (below 2^depth); after the split of the previous level parent leaf i has
// the children i and i + 2^(depth-1). Follows `build`; `qgh` must be given when `quantized` is set
// and is read only then. The level's axes must be among the parent's. A
// subtracted level equals a direct build up to f64 rounding of g, h and
// wsum; counts are identical.
NodeHistogram level_histograms(const LevelBuild& build, uint32_t depth, const LevelParent& parent,
                               const BinnedMatrix& m, const GradHess& gh, const QuantGradHess* qgh,
                               std::span<const uint32_t> rows, std::span<const uint8_t> leaf_of_row,
                               std::span<const uint32_t> axes, std::span<const float> weights);

}  // namespace tq
