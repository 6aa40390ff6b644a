#include "hist/level_hist.h"

#include <new>
#include <vector>

#include "util/core_error.h"
#include "util/parallel.h"

namespace tq {
namespace {

// Leaf indices are u8 and a level of 2^d leaves keeps them below 256.
constexpr uint32_t kMaxLevelDepth = 7;
constexpr size_t kMaxLevelLeaves = size_t{1} << kMaxLevelDepth;

NodeHistogram build_rows(const BinnedMatrix& m, const GradHess& gh, const QuantGradHess* qgh, const HistRows& in,
                         std::span<const uint32_t> axes) {
  return qgh != nullptr ? assemble_node_quant_histogram(m, *qgh, in, axes) : assemble_node_histogram(m, gh, in, axes);
}

}  // namespace

NodeHistogram level_histograms(const LevelBuild& build, uint32_t depth, const LevelParent& parent,
                               const BinnedMatrix& m, const GradHess& gh, const QuantGradHess* qgh,
                               std::span<const uint32_t> rows, std::span<const uint8_t> leaf_of_row,
                               std::span<const uint32_t> axes, std::span<const float> weights) {
  if (depth > kMaxLevelDepth) throw_internal("level depth escaped");
  const size_t n_leaves = size_t{1} << depth;
  HistRows in{rows, leaf_of_row, n_leaves, weights, build.unweighted, build.scratch};

  // A quantized round builds every level, and the smaller children, from
  // the quantized gradients.
  if (build.quantized && qgh == nullptr) throw_internal("QHIST qgh missing");
  const QuantGradHess* q = build.quantized ? qgh : nullptr;

  if (!build.subtraction || depth == 0 || parent.hist == nullptr || !parent.axes.has_value()) {
    return build_rows(m, gh, q, in, axes);
  }

  // Rows per child leaf, counted per fixed chunk of the sample rows (or as
  // the routing counted them). The counts are exact, so the chunking only
  // spreads the work.
  const size_t n_chunks = chunk_count(rows.size(), kLevelCountChunk);
  const bool counted = !parent.chunk_counts.empty();
  if (counted && parent.chunk_counts.size() != n_chunks * n_leaves) throw_internal("subtraction chunk counts");
  std::vector<uint64_t> own_counts;
  if (!counted) {
    own_counts.assign(n_chunks * n_leaves, 0);
    parallel_chunks(
        rows.size(), kLevelCountChunk,
        [&](ChunkRange c) {
      // Four interleaved tallies, so that runs of rows in one leaf do not wait
      // on each other's increments.
      uint32_t tally[4][kMaxLevelLeaves] = {};
      for (size_t i = c.begin; i < c.end; ++i) {
        const uint32_t r = rows[i];
        if (r >= leaf_of_row.size()) throw_internal("subtraction leaf_of_row row");
        const uint8_t leaf = leaf_of_row[r];
        if (leaf >= n_leaves) throw_internal("subtraction child_count leaf");
        ++tally[i & 3][leaf];
      }
      uint64_t* cnt = own_counts.data() + c.index * n_leaves;
      for (size_t leaf = 0; leaf < n_leaves; ++leaf) {
        cnt[leaf] = uint64_t{tally[0][leaf]} + tally[1][leaf] + tally[2][leaf] + tally[3][leaf];
      }
        },
        kLevelCountChunk);
  }
  const std::span<const uint64_t> chunk_counts = counted ? parent.chunk_counts : std::span<const uint64_t>(own_counts);
  std::vector<uint64_t> child_count(n_leaves, 0);
  for (size_t c = 0; c < n_chunks; ++c) {
    for (size_t leaf = 0; leaf < n_leaves; ++leaf) child_count[leaf] += chunk_counts[c * n_leaves + leaf];
  }

  // Pair the two children of every parent leaf; a tie builds the child
  // without the split bit.
  const size_t half = n_leaves / 2;
  std::vector<SiblingTriple> triples;
  triples.reserve(half);
  std::vector<uint8_t> is_smaller(n_leaves, 0);
  for (size_t i = 0; i < half; ++i) {
    const size_t j = i + half;
    const size_t smaller = child_count[i] <= child_count[j] ? i : j;
    triples.push_back({i, smaller, smaller == i ? j : i});
    is_smaller[smaller] = 1;
  }

  // The rows of the smaller children, in sample order: every chunk writes
  // its rows from the offset that the chunks before it fill.
  std::vector<size_t> offset(n_chunks + 1, 0);
  for (size_t c = 0; c < n_chunks; ++c) {
    size_t n_small = 0;
    for (size_t leaf = 0; leaf < n_leaves; ++leaf) {
      if (is_smaller[leaf] != 0) n_small += chunk_counts[c * n_leaves + leaf];
    }
    offset[c + 1] = offset[c] + n_small;
  }
  std::vector<uint32_t> small_rows;
  try {
    small_rows.resize(offset[n_chunks]);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("subtraction small_rows");
  }
  parallel_chunks(
      rows.size(), kLevelCountChunk,
      [&](ChunkRange c) {
    // Without a branch per row: every row is written at the next free slot,
    // which only a smaller child's row claims; once the chunk's slots are
    // all claimed, the remaining rows go to a scratch word. Counts taken by
    // the routing were not checked against the rows: this pass checks them.
    uint32_t* out = small_rows.data() + offset[c.index];
    const size_t n_out = offset[c.index + 1] - offset[c.index];
    uint32_t scratch = 0;
    size_t k = 0;
    for (size_t i = c.begin; i < c.end; ++i) {
      const uint32_t r = rows[i];
      if (counted) {
        if (r >= leaf_of_row.size()) throw_internal("subtraction leaf_of_row row");
        if (leaf_of_row[r] >= n_leaves) throw_internal("subtraction child_count leaf");
      }
      *(k < n_out ? out + k : &scratch) = r;
      k += is_smaller[leaf_of_row[r]];
    }
    if (counted && k != n_out) throw_internal("subtraction chunk counts");
      },
      kLevelCountChunk);

  in.rows = small_rows;
  NodeHistogram child = build_rows(m, gh, q, in, axes);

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
