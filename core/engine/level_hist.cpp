/*
 * Builds the gradient histograms of every leaf at one tree level. Either every leaf is built
 * directly from its rows, or, by subtraction, the rows are counted per child leaf and only the
 * smaller child of each sibling pair is built. The sibling pairs and the map from level axes to
 * parent axes are then passed with the parent histogram to subtract_sibling_into.
 */
#include "engine/level_hist.h"

#include <limits>
#include <new>
#include <vector>

#include "engine/core_error.h"

namespace tq {
namespace {

NodeHistogram build_rows(const BinnedMatrix& m, const GradHess& gh, const QuantGradHess* qgh, const HistRows& in,
                         std::span<const uint32_t> axes) {
  // Chooses the quantized form by whether qgh is given, not by config.quantized.
  return qgh != nullptr ? assemble_node_quant_histogram(m, *qgh, in, axes) : assemble_node_histogram(m, gh, in, axes);
}

}  // namespace

NodeHistogram level_histograms(const GrowConfig& config, uint32_t depth, const LevelParent& parent,
                               const BinnedMatrix& m, const GradHess& gh, const QuantGradHess* qgh,
                               std::span<const uint32_t> rows, std::span<const uint8_t> leaf_of_row,
                               std::span<const uint32_t> axes, std::span<const float> weights) {
  // Keeps n_leaves at 128 or fewer, so every leaf index fits in leaf_of_row's uint8_t.
  if (depth >= 8) throw_internal("level depth escaped");
  const size_t n_leaves = size_t{1} << depth;
  HistRows in{rows, leaf_of_row, n_leaves, weights, config.unweighted};

  // The root, a disabled setting, or a parent without a histogram or axis list falls back to
  // building every leaf directly.
  if (!config.subtraction || depth == 0 || parent.hist == nullptr || !parent.axes.has_value()) {
    if (config.quantized) {
      if (qgh == nullptr) throw_internal("QHIST qgh missing");
      return assemble_node_quant_histogram(m, *qgh, in, axes);
    }
    return assemble_node_histogram(m, gh, in, axes);
  }

  // Rows per child leaf.
  std::vector<uint64_t> child_count(n_leaves, 0);
  for (uint32_t r : rows) {
    if (r >= leaf_of_row.size()) throw_internal("subtraction leaf_of_row row");
    const uint8_t leaf = leaf_of_row[r];
    if (leaf >= n_leaves) throw_internal("subtraction child_count leaf");
    if (child_count[leaf] == std::numeric_limits<uint64_t>::max()) throw_internal("subtraction count overflow");
    ++child_count[leaf];
  }

  // Pair the two children of every parent leaf; a tie builds the child
  // without the split bit.
  const size_t half = n_leaves / 2;
  std::vector<SiblingTriple> triples;
  triples.reserve(half);
  std::vector<uint8_t> is_smaller(n_leaves, 0);
  for (size_t i = 0; i < half; ++i) {
    const size_t j = i + half;
    // Children i and i+half form a pair; with depth 2 and counts {5,3,5,7}, pairs (0,2) and (1,3)
    // pick 0 on the tie and 1.
    const size_t smaller = child_count[i] <= child_count[j] ? i : j;
    triples.push_back({i, smaller, smaller == i ? j : i});
    is_smaller[smaller] = 1;
  }

  // The rows of the smaller children, in sample order.
  std::vector<uint32_t> small_rows;
  try {
    small_rows.reserve(rows.size());
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("subtraction small_rows");
  }
  for (uint32_t r : rows) {
    // Row bounds and leaf values were already checked in the counting loop.
    if (is_smaller[leaf_of_row[r]] != 0) small_rows.push_back(r);
  }

  // in now refers to small_rows, so small_rows must outlive the build below.
  in.rows = small_rows;
  NodeHistogram child = build_rows(m, gh, qgh, in, axes);

  // Position of each level axis in the parent's axis list.
  const std::span<const uint32_t> parent_axes = *parent.axes;
  std::vector<size_t> axis_map(axes.size());
  for (size_t p = 0; p < axes.size(); ++p) {
    size_t q = 0;
    while (q < parent_axes.size() && parent_axes[q] != axes[p]) ++q;
    if (q == parent_axes.size()) throw_internal("subtraction axis absent from parent admissible");
    axis_map[p] = q;
  }

  subtract_sibling_into(child, *parent.hist, triples, axis_map);
  return child;
}

}  // namespace tq
