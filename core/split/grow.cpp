#include "split/grow.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "hist/histogram.h"
#include "hist/level_hist.h"
#include "hist/quantize.h"
#include "model/validate.h"
#include "split/grow_config.h"
#include "split/leaf_values.h"
#include "split/split_find.h"
#include "util/core_error.h"
#include "util/parallel.h"
#include "util/profile.h"

namespace tq {

namespace {

constexpr size_t kMaxLevels = 3;

// Up to three small values, one per level of the tree.
template <class T>
struct LevelList {
  std::array<T, kMaxLevels> v{};
  size_t n = 0;
  void push(T x) { v[n++] = x; }
  std::span<const T> view() const { return {v.data(), n}; }
};

bool group_admits(std::span<const uint32_t> group, uint32_t raw, std::span<const uint32_t> tree_raw) {
  auto has = [&](uint32_t f) { return std::find(group.begin(), group.end(), f) != group.end(); };
  if (!has(raw)) return false;
  return std::all_of(tree_raw.begin(), tree_raw.end(), has);
}

// Bit k of the result is set when bytes[k] == want, for 64 bytes.
uint64_t match_mask_64(const uint8_t* bytes, uint8_t want) {
  uint64_t mask = 0;
#if defined(__SSE2__)
  const __m128i w = _mm_set1_epi8(static_cast<char>(want));
  for (size_t q = 0; q < 4; ++q) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * q));
    mask |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, w)))} << (16 * q);
  }
#else
  for (size_t k = 0; k < 64; ++k) mask |= uint64_t{bytes[k] == want} << k;
#endif
  return mask;
}

// How many of the n bytes equal `want`.
uint64_t count_byte(const uint8_t* bytes, size_t n, uint8_t want) {
  uint64_t count = 0;
  size_t i = 0;
  for (; i + 64 <= n; i += 64) count += static_cast<uint64_t>(std::popcount(match_mask_64(bytes + i, want)));
  for (; i < n; ++i) count += bytes[i] == want ? 1 : 0;
  return count;
}

// The gradient, hessian and row sums of every leaf over the sample, each
// leaf's terms added in list order. One task per leaf walks the whole list
// and adds only its own rows, so every leaf receives exactly the additions
// an ordered pass over the list would give it, in the same order; the walk
// compares 64 leaf bytes at a time and visits only the matches.
LeafAggregates leaf_sums_parallel(std::span<const uint32_t> rows, bool contiguous, const uint8_t* leaf_of_row,
                                  const float* g, const float* h, size_t n_leaves) {
  LeafAggregates sums;
  constexpr size_t kBlock = 64;
  parallel_tasks(n_leaves, [&](size_t leaf) {
    const uint8_t want = static_cast<uint8_t>(leaf);
    double sg = 0.0;
    double sh = 0.0;
    uint64_t count = 0;
    const size_t n = rows.size();
    const uint32_t r0 = n == 0 ? 0 : rows[0];
    alignas(16) uint8_t gathered[kBlock];
    size_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
      const uint8_t* bytes = leaf_of_row + r0 + i;
      if (!contiguous) {
        for (size_t k = 0; k < kBlock; ++k) gathered[k] = leaf_of_row[rows[i + k]];
        bytes = gathered;
      }
      // Bit k set: entry i + k is in the leaf.
      uint64_t mask = match_mask_64(bytes, want);
      count += static_cast<uint64_t>(std::popcount(mask));
      while (mask != 0) {
        const uint32_t r = rows[i + static_cast<size_t>(std::countr_zero(mask))];
        mask &= mask - 1;
        sg += static_cast<double>(g[r]);
        sh += static_cast<double>(h[r]);
      }
    }
    for (; i < n; ++i) {
      const uint32_t r = rows[i];
      if (leaf_of_row[r] != want) continue;
      sg += static_cast<double>(g[r]);
      sh += static_cast<double>(h[r]);
      ++count;
    }
    sums.g[leaf] = sg;
    sums.h[leaf] = sh;
    sums.count[leaf] = count;
  });
  return sums;
}

// Sets split bit `level` of every sample row's leaf, in parallel chunks of
// kLevelCountChunk rows: a row's leaf depends only on its own codes. With
// `counts` (n_leaves per chunk), also counts every chunk's rows per new leaf
// for the next level. A row listed twice gets the same leaf from either
// write, and relaxed atomic accesses keep those writes free of a data race;
// a contiguous list has no repeats and is routed with plain accesses.
void route_rows_parallel(std::span<const uint32_t> rows, bool contiguous, const uint8_t* col, uint8_t bin_le,
                         bool missing_left, uint32_t level, uint8_t* leaf_of_row, std::span<uint64_t> counts,
                         size_t n_leaves) {
  const uint8_t miss_bit = static_cast<uint8_t>(static_cast<unsigned>(missing_left) << level);
  parallel_chunks(
      rows.size(), kLevelCountChunk,
      [&](ChunkRange ch) {
    if (contiguous) {
      const size_t r0 = size_t{rows[0]} + ch.begin;
      const uint8_t* c = col + r0;
      uint8_t* leaf = leaf_of_row + r0;
      for (size_t i = 0; i < ch.end - ch.begin; ++i) {
        const uint8_t bit = c[i] != 0 ? static_cast<uint8_t>(static_cast<unsigned>(c[i] <= bin_le) << level) : miss_bit;
        leaf[i] = static_cast<uint8_t>(leaf[i] | bit);
      }
    } else {
      for (size_t i = ch.begin; i < ch.end; ++i) {
        const uint32_t r = rows[i];
        const uint8_t c = col[r];
        const uint8_t bit = c != 0 ? static_cast<uint8_t>(static_cast<unsigned>(c <= bin_le) << level) : miss_bit;
        std::atomic_ref<uint8_t> leaf(leaf_of_row[r]);
        leaf.store(static_cast<uint8_t>(leaf.load(std::memory_order_relaxed) | bit), std::memory_order_relaxed);
      }
    }
    if (counts.empty()) return;
    uint64_t* out = counts.data() + ch.index * n_leaves;
    if (contiguous) {
      const uint8_t* leaf = leaf_of_row + size_t{rows[0]} + ch.begin;
      for (size_t l = 0; l < n_leaves; ++l) out[l] = count_byte(leaf, ch.end - ch.begin, static_cast<uint8_t>(l));
      return;
    }
    // Four interleaved tallies, so that runs of rows in one leaf do not wait
    // on each other's increments.
    uint32_t tally[4][8] = {};
    for (size_t i = ch.begin; i < ch.end; ++i) ++tally[i & 3][leaf_of_row[rows[i]] & 7];
    for (size_t leaf = 0; leaf < n_leaves; ++leaf) {
      out[leaf] = uint64_t{tally[0][leaf]} + tally[1][leaf] + tally[2][leaf] + tally[3][leaf];
    }
      },
      kLevelCountChunk);
}

}  // namespace

bool axis_admissible(uint32_t a, const BinnedMatrix& matrix, std::span<const uint32_t> tree_raw,
                     const GrowConfig& config) {
  if (a >= matrix.provenance.size() || a >= matrix.grids.size()) return false;
  if (matrix.grids[a].n_bins <= 2) return false;
  const uint32_t raw = matrix.provenance[a].raw;
  if (std::find(tree_raw.begin(), tree_raw.end(), raw) != tree_raw.end()) return false;
  if (!config.groups) return true;
  for (const auto& group : *config.groups) {
    if (group_admits(group, raw, tree_raw)) return true;
  }
  return false;
}

std::vector<uint32_t> admissible_axes(std::span<const uint32_t> candidates, const BinnedMatrix& matrix,
                                      std::span<const uint32_t> tree_raw, const GrowConfig& config) {
  std::vector<uint32_t> out;
  out.reserve(candidates.size());
  for (const uint32_t a : candidates) {
    if (axis_admissible(a, matrix, tree_raw, config)) out.push_back(a);
  }
  return out;
}

double budget_prior_penalty(uint32_t c, std::span<const uint32_t> tree_axes, const BinnedMatrix& matrix, double beta,
                            uint64_t budget_cells) {
  uint64_t cells = 1;
  auto times = [&](uint32_t axis) {
    if (axis >= matrix.grids.size()) throw_internal("budget-prior axis grid");
    if (__builtin_mul_overflow(cells, uint64_t{matrix.grids[axis].n_bins}, &cells)) {
      throw_internal("budget-prior projected cell count overflowed u64");
    }
  };
  for (const uint32_t a : tree_axes) times(a);
  times(c);
  if (cells <= budget_cells) return 1.0;
  return std::pow(static_cast<double>(budget_cells) / static_cast<double>(cells), beta);
}

std::optional<GrownTree> grow(const BinnedMatrix& matrix, const GradHess& gh, std::span<const uint32_t> rows,
                              std::span<const uint32_t> axes, const GrowConfig& config,
                              std::span<const float> weights) {
  std::vector<uint8_t> leaf_of_row;
  try {
    leaf_of_row.assign(matrix.n_rows, 0);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("leaf assignment");
  }
  const LeafSettings settings = leaf_settings(config);
  const size_t max_levels = std::min<size_t>(config.depth, kMaxLevels);

  std::optional<QuantGradHess> quant;
  if (config.quantized) quant = quantize_grad_hess(gh, config.seed, config.round);

  // Every row index is checked once here against the per-row lists that
  // routing and the leaf sums read.
  uint32_t max_row = 0;
  bool contiguous = true;  // rows[i] == rows[0] + i for every i
  {
    std::vector<uint32_t> chunk_max(chunk_count(rows.size(), kLevelCountChunk), 0);
    std::vector<uint8_t> chunk_contiguous(chunk_max.size(), 0);
    const uint32_t r0 = rows.empty() ? 0 : rows[0];
    run_isolated([&] {
      parallel_chunks(
          rows.size(), kLevelCountChunk,
          [&](ChunkRange ch) {
        uint32_t mx = 0;
        bool run = true;
        for (size_t i = ch.begin; i < ch.end; ++i) {
          mx = std::max(mx, rows[i]);
          run = run && rows[i] == r0 + i;
        }
        chunk_max[ch.index] = mx;
        chunk_contiguous[ch.index] = run ? 1 : 0;
          },
          kLevelCountChunk);
    });
    for (const uint32_t mx : chunk_max) max_row = std::max(max_row, mx);
    for (const uint8_t c : chunk_contiguous) contiguous = contiguous && c != 0;
  }
  const bool any_rows = !rows.empty();

  std::vector<Split> splits;
  splits.reserve(kMaxLevels);
  LevelList<uint32_t> tree_raw;
  LevelList<uint32_t> tree_axes;
  LevelList<uint8_t> level_signs;
  NodeHistogram parent;  // the previous level's histogram, when has_parent
  bool has_parent = false;
  std::vector<uint32_t> parent_axes;
  // Rows per chunk and leaf of the next level, counted by the routing.
  std::vector<uint64_t> child_counts;

  for (size_t d = 0; d < max_levels; ++d) {
    std::vector<uint32_t> level_axes = admissible_axes(axes, matrix, tree_raw.view(), config);
    if (level_axes.empty()) break;

    std::vector<uint64_t> n_data_bins(level_axes.size());
    for (size_t i = 0; i < level_axes.size(); ++i) {
      const uint32_t a = level_axes[i];
      const uint16_t nb = a < matrix.grids.size() ? matrix.grids[a].n_bins : 0;
      n_data_bins[i] = nb == 0 ? 0 : nb - 1u;
    }

    std::vector<double> penalty;
    if (config.budget_prior) {
      penalty.resize(level_axes.size());
      for (size_t i = 0; i < level_axes.size(); ++i) {
        penalty[i] = budget_prior_penalty(level_axes[i], tree_axes.view(), matrix, config.table_budget_beta,
                                          config.table_budget_cells);
      }
    }

    std::optional<NodeHistogram> hist;
    {
      ProfileSpan span("grow.hist_build");
      // The histogram tasks must not pick up unrelated work (another bag's
      // growth) while this thread waits for them: that work would run inside
      // this thread's profile and stack.
      run_isolated([&] {
        LevelParent lp;
        if (has_parent) {
          lp.hist = &parent;
          lp.axes = std::span<const uint32_t>(parent_axes);
          lp.chunk_counts = child_counts;
        }
        hist.emplace(level_histograms(level_build(config), static_cast<uint32_t>(d), lp, matrix, gh,
                                      quant ? &*quant : nullptr, rows, leaf_of_row, level_axes, weights));
      });
    }

    std::optional<MonotoneInputs> mono;
    std::vector<uint8_t> candidate_signs;
    if (config.monotone) {
      const auto& dirs = *config.monotone;
      candidate_signs.resize(level_axes.size());
      for (size_t i = 0; i < level_axes.size(); ++i) {
        const uint32_t a = level_axes[i];
        candidate_signs[i] = a < dirs.size() ? dirs[a] : kMonotoneNone;
      }
      mono = MonotoneInputs{config.max_delta_step, level_signs.view(), candidate_signs, d,
                            config.learning_rate,  config.l1_leaf};
    }

    std::optional<BestSplit> best;
    {
      ProfileSpan span("grow.split_find");
      best = split_find(*hist, level_axes, n_data_bins, config, mono, d,
                        config.budget_prior ? std::optional<std::span<const double>>(penalty) : std::nullopt);
    }
    if (!best) break;

    const uint32_t a = best->axis;
    splits.push_back(Split{a, best->bin_le, best->missing_left});
    level_signs.push(config.monotone && a < config.monotone->size() ? (*config.monotone)[a] : kMonotoneNone);
    if (a >= matrix.provenance.size()) throw_internal("split axis provenance");
    tree_raw.push(matrix.provenance[a].raw);
    tree_axes.push(a);
    if (a >= matrix.data.size()) throw_internal("split col");
    if (any_rows) {
      if (max_row >= matrix.data[a].size()) throw_internal("split bin");
      if (max_row >= leaf_of_row.size()) throw_internal("leaf set");
    }
    // The routing of a level below which another is built also counts the
    // next level's rows.
    const bool last = d + 1 == max_levels;
    const uint8_t* col = matrix.data[a].data();
    run_isolated([&] {
      const size_t n_child = size_t{2} << d;
      if (!last) child_counts.assign(chunk_count(rows.size(), kLevelCountChunk) * n_child, 0);
      route_rows_parallel(rows, contiguous, col, best->bin_le, best->missing_left, static_cast<uint32_t>(d),
                          leaf_of_row.data(), last ? std::span<uint64_t>() : std::span<uint64_t>(child_counts),
                          n_child);
    });

    // Histograms no level reads any more go back to the run.
    if (has_parent) recycle_node_histogram(config.hist_scratch, std::move(parent));
    has_parent = d < 2;
    if (has_parent) {
      parent = std::move(*hist);
      parent_axes = std::move(level_axes);
    } else {
      recycle_node_histogram(config.hist_scratch, std::move(*hist));
    }
  }
  if (has_parent) recycle_node_histogram(config.hist_scratch, std::move(parent));
  quant.reset();

  if (splits.empty()) return std::nullopt;
  const uint32_t depth = static_cast<uint32_t>(splits.size());
  if (any_rows && max_row >= gh.g.size()) throw_internal("gh.g");
  if (any_rows && max_row >= gh.h.size()) throw_internal("gh.h");
  const LeafAggregates sums = run_isolated([&] {
    return leaf_sums_parallel(rows, contiguous, leaf_of_row.data(), gh.g.data(), gh.h.data(), size_t{1} << depth);
  });
  std::array<float, 8> leaves = leaf_values_from_sums(sums, depth, settings.newton, settings.learning_rate);
  finish_leaves(leaves, sums, splits, depth, settings);
  ObliviousTree tree = new_oblivious_tree(std::move(splits), leaves, matrix.provenance);
  return GrownTree{std::move(tree), std::move(leaf_of_row)};
}

}  // namespace tq
