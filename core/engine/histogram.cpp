/*
 * Sums per-row gradient pairs, counts and weights into per-leaf, per-axis bin histograms for one
 * tree level, either in full precision (f32 pairs added as f64) or quantized (i32 pairs added as
 * exact i64). Each builder checks its axes with axis_bins, then gathers the level's rows into
 * packed leaf, pair and weight arrays with gather_rows, then hands them to LevelBuild. LevelBuild
 * splits the axes into blocks of at most four and runs the blocks as parallel tasks over a
 * row-chunk cut fixed by the row count. It folds chunk sums in chunk order and rejects codes at or
 * above an axis's n_bins before a sink copies each block into the caller's layout.
 * subtract_sibling_into derives a larger child's histogram as the parent minus the smaller
 * sibling.
 */
#include "engine/histogram.h"

#include <algorithm>
#include <limits>
#include <new>

#include <tbb/task_arena.h>

#include "engine/core_error.h"
#include "util/parallel.h"

namespace tq {
namespace {

// Working buffers give every (axis, leaf) 256 cells, so any u8 code lands
// inside them; codes at or above an axis's n_bins are detected once at the
// end from their counts instead of being tested per row.
constexpr size_t kCodeSpan = 256;
// Axes filled together per row: their cells are independent, so the
// read-modify-write chains of consecutive rows overlap instead of queueing.
constexpr size_t kMaxBlockAxes = 4;

using V2d = double __attribute__((vector_size(16)));
using V2i64 = int64_t __attribute__((vector_size(16)));

// A row's gradient and hessian kept side by side, so the gather stores them and the fill loop
// loads them as one pair.
struct F32Pair {
  float g;
  float h;
};
struct I32Pair {
  int32_t g;
  int32_t h;
};

// Error texts of the two precisions.
struct HistTexts {
  const char* leaf_map;
  const char* column;
  const char* range;
  const char* g;
  const char* h;
  const char* weight;
};
// Texts given to throw_internal, so a failure shows which precision's build found it.
constexpr HistTexts kFullTexts{"row out of leaf map", "row out of column", "leaf or bin id out of histogram range",
                               "gh.g", "gh.h", "weight"};
constexpr HistTexts kQuantTexts{"quant row out of leaf map", "quant row out of column",
                                "leaf or bin id out of quant histogram range", "qgh.g", "qgh.h", "quant weight"};

// Full precision sums f64 pairs in chunk order; quantized sums exact i64 pairs.
struct FullMode {
  using Pair = F32Pair;
  using Cell = V2d;
  // False: f64 addition depends on order, so chunk sums are kept apart and folded in a fixed
  // order.
  static constexpr bool kExact = false;
  // Packs the pair into one two-lane vector, so a single add updates g and h together.
  static Cell widen(Pair p) { return Cell{static_cast<double>(p.g), static_cast<double>(p.h)}; }
};
struct QuantMode {
  using Pair = I32Pair;
  using Cell = V2i64;
  // True: i64 addition gives the same total in any order, so chunks may add straight into one
  // accumulator.
  static constexpr bool kExact = true;
  static Cell widen(Pair p) { return Cell{static_cast<int64_t>(p.g), static_cast<int64_t>(p.h)}; }
};

// Resizes v to n zero elements and turns an allocation failure into CoreError::allocation_failed
// naming the buffer.
template <class T>
void alloc_zeroed(std::vector<T>& v, size_t n, const char* what) {
  try {
    v.assign(n, T{});
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed(what);
  }
}

// Product of a and b, raised as an internal error when it does not fit in size_t; used to size new
// histograms.
size_t checked_mul(size_t a, size_t b) {
  size_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) throw_internal("histogram shape overflows usize");
  return r;
}

// The level's rows in list order with everything a cell update needs next to
// each other: leaf, gradient pair and (weighted) weight.
template <class Mode>
struct GatheredRows {
  // Borrowed from the caller's HistRows; fill_block_rows uses it to read each row's code in every
  // axis column.
  std::span<const uint32_t> rows;
  std::vector<uint8_t> leaf;
  std::vector<typename Mode::Pair> gh;
  std::vector<float> w;
  // Largest listed row index, so axis_bins can check each column's length once instead of per row.
  // It stays 0 for an empty list.
  uint32_t max_row = 0;
};

// Checks every listed row against the leaf map, gradients and weights, and checks that its leaf is
// below n_leaves, so the fill loops index without checks. Chunks of 65536 entries run in parallel,
// each writing only its own positions and its own chunk_max slot. The overall maximum is taken
// after all chunks finish.
template <class Mode, class Src>
GatheredRows<Mode> gather_rows(const HistRows& in, const Src& g, const Src& h, const HistTexts& tx) {
  GatheredRows<Mode> out;
  out.rows = in.rows;
  const size_t n = in.rows.size();
  alloc_zeroed(out.leaf, n, "histogram row leaves");
  alloc_zeroed(out.gh, n, "histogram row gradients");
  if (!in.unweighted) alloc_zeroed(out.w, n, "histogram row weights");
  constexpr size_t kGatherChunk = 65536;
  std::vector<uint32_t> chunk_max(chunk_count(n, kGatherChunk), 0);
  parallel_chunks(n, kGatherChunk, [&](ChunkRange c) {
    uint32_t mx = 0;
    for (size_t i = c.begin; i < c.end; ++i) {
      const uint32_t r = in.rows[i];
      if (r >= in.leaf_of_row.size()) throw_internal(tx.leaf_map);
      const uint8_t leaf = in.leaf_of_row[r];
      // A u8 leaf below in.n_leaves is also below LevelBuild's n_leaves = min(in.n_leaves, 256),
      // so cell offsets stay inside the working buffers.
      if (leaf >= in.n_leaves) throw_internal(tx.range);
      if (r >= g.size()) throw_internal(tx.g);
      if (r >= h.size()) throw_internal(tx.h);
      out.leaf[i] = leaf;
      out.gh[i] = {g[r], h[r]};
      if (!in.unweighted) {
        if (r >= in.weights.size()) throw_internal(tx.weight);
        out.w[i] = in.weights[r];
      }
      mx = std::max(mx, r);
    }
    chunk_max[c.index] = mx;
  });
  for (uint32_t mx : chunk_max) out.max_row = std::max(out.max_row, mx);
  return out;
}

// Accumulators of a block of K axes: cell (k, leaf, code) at
// (k * n_leaves + leaf) * 256 + code.
template <class Mode>
struct BlockCells {
  std::vector<typename Mode::Cell> gh;
  std::vector<uint32_t> count;
  std::vector<double> w;

  // Sets each buffer to n zero cells. Counts are skipped for chunk scratch that adds its counts
  // straight into the accumulator, and sums are skipped for exact scratch, which also adds into
  // the accumulator. w exists only when weighted.
  void alloc(size_t n, bool weighted, bool with_count, bool with_sums = true) {
    if (with_sums) alloc_zeroed(gh, n, "histogram block sums");
    if (with_count) alloc_zeroed(count, n, "histogram block counts");
    if (weighted) alloc_zeroed(w, n, "histogram block weights");
  }
};

// Adds rows [b, e) of the gathered list into the K axes of a block.
template <class Mode, size_t K, bool kWeighted>
void fill_block_rows(const uint8_t* const* block_cols, const GatheredRows<Mode>& gr, size_t b, size_t e,
                     size_t axis_stride, typename Mode::Cell* tgh, uint32_t* tcnt, double* tw) {
  // K is a template constant, so the axis loop below has a fixed trip count and can be unrolled.
  const uint8_t* cols[K];
  for (size_t k = 0; k < K; ++k) cols[k] = block_cols[k];
  const uint32_t* rows = gr.rows.data();
  const uint8_t* leaf = gr.leaf.data();
  const typename Mode::Pair* gh = gr.gh.data();
  const float* w = gr.w.data();
  for (size_t i = b; i < e; ++i) {
    const uint32_t r = rows[i];
    // Offset of this row's leaf inside one axis's run. Example: with n_leaves 4 (stride 1024),
    // axis k = 1, leaf 3 and code 17, c = 1024 + 768 + 17 = 1809.
    const size_t base = size_t{leaf[i]} * kCodeSpan;
    const typename Mode::Cell v = Mode::widen(gh[i]);
    double wi = 0.0;
    if constexpr (kWeighted) wi = static_cast<double>(w[i]);
#pragma GCC unroll 8
    for (size_t k = 0; k < K; ++k) {
      const size_t c = k * axis_stride + base + cols[k][r];
      tgh[c] += v;
      // Every code is counted, in range or not, so check_codes can find stray codes later.
      tcnt[c] += 1;
      if constexpr (kWeighted) tw[c] += wi;
    }
  }
}

// Maps the runtime block width onto one of four instantiations. run never builds a block wider
// than kMaxBlockAxes, so any other width is an internal error.
template <class Mode, bool kWeighted>
void fill_block_dispatch(size_t n_block_axes, const uint8_t* const* cols, const GatheredRows<Mode>& gr, size_t b,
                         size_t e, size_t axis_stride, typename Mode::Cell* tgh, uint32_t* tcnt, double* tw) {
  switch (n_block_axes) {
    case 1: return fill_block_rows<Mode, 1, kWeighted>(cols, gr, b, e, axis_stride, tgh, tcnt, tw);
    case 2: return fill_block_rows<Mode, 2, kWeighted>(cols, gr, b, e, axis_stride, tgh, tcnt, tw);
    case 3: return fill_block_rows<Mode, 3, kWeighted>(cols, gr, b, e, axis_stride, tgh, tcnt, tw);
    case 4: return fill_block_rows<Mode, 4, kWeighted>(cols, gr, b, e, axis_stride, tgh, tcnt, tw);
    default: throw_internal("histogram block width");
  }
}

// Chooses the weighted or unweighted loop once per chunk, so the per-row loop carries no weight
// branch.
template <class Mode>
void fill_block(size_t n_block_axes, bool weighted, const uint8_t* const* cols, const GatheredRows<Mode>& gr,
                size_t b, size_t e, size_t axis_stride, typename Mode::Cell* tgh, uint32_t* tcnt, double* tw) {
  if (weighted) {
    fill_block_dispatch<Mode, true>(n_block_axes, cols, gr, b, e, axis_stride, tgh, tcnt, tw);
  } else {
    fill_block_dispatch<Mode, false>(n_block_axes, cols, gr, b, e, axis_stride, tgh, tcnt, tw);
  }
}

// The fixed cut of a row list: one serial run below kHistSerialRows entries,
// else chunks of kHistChunkRows.
struct ChunkPlan {
  size_t n = 0;
  size_t len = 0;
  size_t count = 0;
  // Half-open row range of chunk c, cut short at n for the last chunk: n = 10 and len = 4 give
  // chunk 2 = [8, 10).
  std::pair<size_t, size_t> at(size_t c) const { return {c * len, std::min(n, (c + 1) * len)}; }
};
ChunkPlan plan_chunks(size_t n) {
  // No rows means no chunks. len 1 keeps the plan well-formed, though run_block returns before
  // calling at().
  if (n == 0) return {0, 1, 0};
  if (n < kHistSerialRows) return {n, n, 1};
  // The cut depends only on n and not on the thread count, so the order of chunk folds is fixed.
  return {n, kHistChunkRows, chunk_count(n, kHistChunkRows)};
}

// One level's build, shared by every entry point.
template <class Mode>
struct LevelBuild {
  const BinnedMatrix& m;
  const GatheredRows<Mode>& gr;
  std::span<const uint32_t> axes;
  std::vector<size_t> n_bins;  // per axis position
  size_t n_leaves;             // leaves of the working buffers (<= 256)
  bool weighted;
  ChunkPlan plan;

  // Cells per axis in a block: 256 codes for each leaf.
  size_t axis_stride() const { return n_leaves * kCodeSpan; }

  // Adds src (a chunk's sums) into dst, code by code below each axis's
  // n_bins, and clears src for the next chunk.
  void fold_codes(size_t n_block_axes, size_t first, const std::vector<typename Mode::Cell>& src_gh,
                  std::vector<typename Mode::Cell>& dst_gh, bool do_gh, const std::vector<double>& src_w,
                  std::vector<double>& dst_w) const {
    for (size_t k = 0; k < n_block_axes; ++k) {
      // Codes at or above n_bins are left out. Their sums are never read, while their counts reach
      // acc.count directly.
      const size_t nb = std::min(n_bins[first + k], kCodeSpan);
      for (size_t leaf = 0; leaf < n_leaves; ++leaf) {
        const size_t o = k * axis_stride() + leaf * kCodeSpan;
        if (do_gh) {
          for (size_t c = 0; c < nb; ++c) dst_gh[o + c] += src_gh[o + c];
        }
        if (weighted) {
          for (size_t c = 0; c < nb; ++c) dst_w[o + c] += src_w[o + c];
        }
      }
    }
  }

  // Runs one block of axis positions [first, first + nb) and returns its
  // accumulators. `window` > 0 fills that many chunks at a time in parallel
  // and folds them in chunk order; 0 fills the chunks one after another.
  BlockCells<Mode> run_block(size_t first, size_t n_block_axes, size_t window) const {
    const uint8_t* cols[kMaxBlockAxes];
    // Columns of the block's axes; axis_bins has already checked their lengths against max_row.
    for (size_t k = 0; k < n_block_axes; ++k) cols[k] = m.data[axes[first + k]].data();
    const size_t cells = n_block_axes * axis_stride();
    BlockCells<Mode> acc;
    acc.alloc(cells, weighted, true);
    // With no rows the zeroed accumulator is the result, and check_codes finds nothing.
    if (plan.count == 0) return acc;
    if (window == 0) {
      // Chunk 0 goes straight into the zero accumulator (0 + x == x); later
      // chunks are summed from zero apart and then added. Exact sums need no
      // separate chunk sums.
      BlockCells<Mode> part;
      // part needs no counts because chunk counts add straight into acc.count, and it needs no
      // sums in exact mode. With a single chunk it is never used.
      if (plan.count > 1) part.alloc(cells, weighted, false, !Mode::kExact);
      for (size_t c = 0; c < plan.count; ++c) {
        const auto [b, e] = plan.at(c);
        if (c == 0) {
          fill_block(n_block_axes, weighted, cols, gr, b, e, axis_stride(), acc.gh.data(), acc.count.data(),
                     acc.w.data());
          continue;
        }
        // Exact sums go straight into acc. f64 sums go into part and are folded below, so each
        // chunk's total is formed alone before being added.
        auto* tgh = Mode::kExact ? acc.gh.data() : part.gh.data();
        fill_block(n_block_axes, weighted, cols, gr, b, e, axis_stride(), tgh, acc.count.data(), part.w.data());
        fold_codes(n_block_axes, first, part.gh, acc.gh, !Mode::kExact, part.w, acc.w);
        // Resets the whole scratch, stray codes included, so the next chunk starts from zero.
        if (!Mode::kExact) std::fill(part.gh.begin(), part.gh.end(), typename Mode::Cell{});
        if (weighted) std::fill(part.w.begin(), part.w.end(), 0.0);
      }
      return acc;
    }
    // Chunks in parallel, a bounded window at a time, folded in chunk order.
    std::vector<BlockCells<Mode>> slots(std::min(window, plan.count));
    for (size_t start = 0; start < plan.count; start += window) {
      const size_t cnt = std::min(window, plan.count - start);
      parallel_tasks(cnt, [&](size_t s) {
        BlockCells<Mode>& slot = slots[s];
        // Allocated on first use inside its task, then cleared in place on later waves.
        if (slot.gh.empty()) {
          slot.alloc(cells, weighted, true);
        } else {
          std::fill(slot.gh.begin(), slot.gh.end(), typename Mode::Cell{});
          std::fill(slot.count.begin(), slot.count.end(), 0u);
          std::fill(slot.w.begin(), slot.w.end(), 0.0);
        }
        const auto [b, e] = plan.at(start + s);
        fill_block(n_block_axes, weighted, cols, gr, b, e, axis_stride(), slot.gh.data(), slot.count.data(),
                   slot.w.data());
      });
      for (size_t s = 0; s < cnt; ++s) {
        // Folding after the wave, in slot order, adds the f64 sums in chunk order as the serial
        // path does.
        fold_codes(n_block_axes, first, slots[s].gh, acc.gh, true, slots[s].w, acc.w);
        // Every code's count, so that out-of-range codes stay visible.
        for (size_t i = 0; i < cells; ++i) acc.count[i] += slots[s].count[i];
      }
    }
    return acc;
  }

  // Cuts the axis list into blocks and runs them in parallel; sink(first,
  // n_block_axes, acc) receives each block's accumulators after the range
  // check, on the task that built it.
  template <class Sink>
  void run(Sink&& sink) const {
    const size_t n_axes = axes.size();
    if (n_axes == 0) return;
    // At least one, whatever the arena reports.
    const size_t conc = static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    // At most kMaxBlockAxes axes per block; enough blocks to keep every
    // thread busy, in whole waves where the axis count allows.
    size_t n_blocks = chunk_count(n_axes, kMaxBlockAxes);
    // n_blocks never drops below ceil(n_axes / 4), so no block exceeds four axes. Example: 10 axes
    // on 8 threads gives 3 < 8, so 8 blocks of 1 or 2 axes. 100 axes on 8 threads gives 25,
    // rounded up to 32 blocks of 3 or 4 axes.
    if (n_blocks < conc) {
      n_blocks = std::min(n_axes, conc);
    } else {
      n_blocks = std::min(n_axes, chunk_count(n_blocks, conc) * conc);
    }
    // Too few blocks for the threads: let chunks run in parallel too.
    size_t window = 0;
    // Reached only when there are fewer axes than threads. Example: 3 blocks on 8 threads run
    // ceil(16 / 3) = 6 chunks of a block at a time.
    if (plan.count > 1 && n_blocks < conc) window = std::max<size_t>(2, chunk_count(2 * conc, n_blocks));
    parallel_tasks(n_blocks, [&](size_t blk) {
      // Integer split into contiguous runs: 10 axes in 8 blocks give [0,1), [1,2), [2,3), [3,5),
      // [5,6), [6,7), [7,8), [8,10).
      const size_t first = blk * n_axes / n_blocks;
      const size_t last = (blk + 1) * n_axes / n_blocks;
      // isolate keeps this thread from taking up an unrelated task, such as another block, while
      // it waits on this block's chunk tasks.
      BlockCells<Mode> acc = window == 0 ? run_block(first, last - first, 0)
                                         : tbb::this_task_arena::isolate([&] { return run_block(first, last - first, window); });
      // The range check runs before the sink, so nothing from a block with stray codes is copied
      // out.
      check_codes(first, last - first, acc);
      // Blocks cover disjoint axis positions, so sinks on different tasks write disjoint output
      // cells.
      sink(first, last - first, acc);
    });
  }

  void check_codes(size_t first, size_t n_block_axes, const BlockCells<Mode>& acc) const {
    const HistTexts& tx = Mode::kExact ? kQuantTexts : kFullTexts;
    for (size_t k = 0; k < n_block_axes; ++k) {
      // An axis of 256 or more bins checks no codes, since a u8 code cannot exceed 255.
      const size_t nb = std::min(n_bins[first + k], kCodeSpan);
      for (size_t leaf = 0; leaf < n_leaves; ++leaf) {
        const size_t o = k * axis_stride() + leaf * kCodeSpan;
        for (size_t c = nb; c < kCodeSpan; ++c) {
          if (acc.count[o + c] != 0) throw_internal(tx.range);
        }
      }
    }
  }
};

// Every axis's n_bins, after checking that it has a grid and a column that
// holds every row up to max_row.
std::vector<size_t> axis_bins(const BinnedMatrix& m, std::span<const uint32_t> axes, const HistTexts& tx,
                              uint32_t max_row, bool any_rows) {
  std::vector<size_t> nb(axes.size());
  for (size_t p = 0; p < axes.size(); ++p) {
    if (axes[p] >= m.grids.size()) throw_internal("axis has no grid");
    nb[p] = m.grids[axes[p]].n_bins;
  }
  for (size_t p = 0; p < axes.size(); ++p) {
    if (axes[p] >= m.data.size()) throw_internal("axis has no column");
    // Skipped when there are no rows, where a max_row of 0 would wrongly demand a non-empty
    // column.
    if (any_rows && max_row >= m.data[axes[p]].size()) throw_internal(tx.column);
  }
  return nb;
}

// Caps the row list at the u32 maximum, so no u32 cell count can wrap even if every row lands in
// one cell.
void check_row_count(size_t n) {
  if (n > std::numeric_limits<uint32_t>::max()) throw_internal("bin count overflow");
}

template <class Mode, class Sink>
void build_level(const BinnedMatrix& m, const GatheredRows<Mode>& gr, const HistRows& in,
                 std::span<const uint32_t> axes, std::vector<size_t> nb, Sink&& sink) {
  // n_leaves is capped at 256, the reach of a u8 leaf id.
  LevelBuild<Mode> lb{m,     gr, axes, std::move(nb), std::min<size_t>(in.n_leaves, kCodeSpan), !in.unweighted,
                      plan_chunks(in.rows.size())};
  lb.run(sink);
}

}  // namespace

// Four zeroed arrays of n_leaves × n_axes × max_bins cells, raising an error if the product
// overflows. Bins an axis lacks stay zero.
NodeHistogram new_node_histogram(size_t n_leaves, size_t n_axes, size_t max_bins) {
  const size_t n = checked_mul(checked_mul(n_leaves, n_axes), max_bins);
  NodeHistogram out;
  alloc_zeroed(out.g, n, "histogram g");
  alloc_zeroed(out.h, n, "histogram h");
  alloc_zeroed(out.wsum, n, "histogram wsum");
  alloc_zeroed(out.count, n, "histogram count");
  out.n_leaves = n_leaves;
  out.n_axes = n_axes;
  out.max_bins = max_bins;
  return out;
}

// Full-precision histogram of every listed axis and leaf. axis_bins runs first without rows to
// size the output from the widest axis, then again after gathering to check column lengths. Cell
// (leaf, position p, bin c) lies at (leaf × n_axes + p) × max_bins + c.
NodeHistogram assemble_node_histogram(const BinnedMatrix& m, const GradHess& gh, const HistRows& in,
                                      std::span<const uint32_t> axes) {
  check_row_count(in.rows.size());
  std::vector<size_t> nb = axis_bins(m, axes, kFullTexts, 0, false);
  const size_t max_bins = nb.empty() ? 0 : *std::max_element(nb.begin(), nb.end());
  NodeHistogram out = new_node_histogram(in.n_leaves, axes.size(), max_bins);
  // With no axes the output is empty and rows are neither gathered nor checked.
  if (axes.empty()) return out;
  const auto gr = gather_rows<FullMode>(in, gh.g, gh.h, kFullTexts);
  axis_bins(m, axes, kFullTexts, gr.max_row, !in.rows.empty());
  const size_t n_axes = axes.size();
  build_level<FullMode>(m, gr, in, axes, std::move(nb), [&](size_t first, size_t kb, const BlockCells<FullMode>& acc) {
    const size_t lw = std::min<size_t>(in.n_leaves, kCodeSpan);
    for (size_t k = 0; k < kb; ++k) {
      const size_t p = first + k;
      // Bins from an axis's own n_bins up to max_bins keep their zeros from allocation.
      const size_t nbk = std::min<size_t>(m.grids[axes[p]].n_bins, kCodeSpan);
      for (size_t leaf = 0; leaf < lw; ++leaf) {
        const size_t src = (k * lw + leaf) * kCodeSpan;
        const size_t dst = (leaf * n_axes + p) * max_bins;
        for (size_t c = 0; c < nbk; ++c) {
          const V2d v = acc.gh[src + c];
          const uint32_t cnt = acc.count[src + c];
          out.g[dst + c] = v[0];
          out.h[dst + c] = v[1];
          out.count[dst + c] = cnt;
          // Unweighted rows weigh 1 each, so the weight sum equals the count.
          out.wsum[dst + c] = in.unweighted ? static_cast<double>(cnt) : acc.w[src + c];
        }
      }
    }
  });
  return out;
}

// Same layout as assemble_node_histogram, built from i32 quantized pairs. The exact i64 sums are
// brought back to gradient units at copy time.
NodeHistogram assemble_node_quant_histogram(const BinnedMatrix& m, const QuantGradHess& q, const HistRows& in,
                                            std::span<const uint32_t> axes) {
  check_row_count(in.rows.size());
  std::vector<size_t> nb = axis_bins(m, axes, kQuantTexts, 0, false);
  const size_t max_bins = nb.empty() ? 0 : *std::max_element(nb.begin(), nb.end());
  NodeHistogram out = new_node_histogram(in.n_leaves, axes.size(), max_bins);
  if (axes.empty()) return out;
  const auto gr = gather_rows<QuantMode>(in, q.qg, q.qh, kQuantTexts);
  axis_bins(m, axes, kQuantTexts, gr.max_row, !in.rows.empty());
  // Codes the level's widest axis allows but this one cannot produce are
  // errors too: the level width is the quantized histogram's width.
  for (auto& b : nb) b = max_bins;
  // Multiplying by the inverse scale: with scale_g 1024, a g sum of 3072 becomes 3.0.
  const double inv_g = 1.0 / static_cast<double>(q.scale_g);
  const double inv_h = 1.0 / static_cast<double>(q.scale_h);
  const size_t n_axes = axes.size();
  // Every axis writes max_bins codes per leaf. Leaves or codes at or past 256 lie outside the
  // working buffers and are written as zero.
  build_level<QuantMode>(m, gr, in, axes, std::move(nb), [&](size_t first, size_t kb, const BlockCells<QuantMode>& acc) {
    const size_t lw = std::min<size_t>(in.n_leaves, kCodeSpan);
    for (size_t k = 0; k < kb; ++k) {
      const size_t p = first + k;
      for (size_t leaf = 0; leaf < in.n_leaves; ++leaf) {
        const size_t dst = (leaf * n_axes + p) * max_bins;
        for (size_t c = 0; c < max_bins; ++c) {
          V2i64 v{0, 0};
          uint32_t cnt = 0;
          double w = 0.0;
          if (leaf < lw && c < kCodeSpan) {
            const size_t src = (k * lw + leaf) * kCodeSpan + c;
            v = acc.gh[src];
            cnt = acc.count[src];
            w = in.unweighted ? static_cast<double>(cnt) : acc.w[src];
          }
          out.g[dst + c] = static_cast<double>(v[0]) * inv_g;
          out.h[dst + c] = static_cast<double>(v[1]) * inv_h;
          out.count[dst + c] = cnt;
          out.wsum[dst + c] = w;
        }
      }
    }
  });
  return out;
}

// One axis in full precision, stored as {g, h, count} entries at leaf × n_bins + c. A single axis
// makes one block, so the sink's first and width are unused.
AxisHistogram build_axis_histogram(const BinnedMatrix& m, const GradHess& gh, const HistRows& in, uint32_t axis) {
  check_row_count(in.rows.size());
  const uint32_t axes[1] = {axis};
  std::vector<size_t> nb = axis_bins(m, axes, kFullTexts, 0, false);
  const size_t n_bins = nb[0];
  const size_t n = checked_mul(in.n_leaves, n_bins);
  AxisHistogram out;
  alloc_zeroed(out.ghc, n, "axis histogram ghc");
  alloc_zeroed(out.wsum, n, "axis histogram wsum");
  const auto gr = gather_rows<FullMode>(in, gh.g, gh.h, kFullTexts);
  axis_bins(m, axes, kFullTexts, gr.max_row, !in.rows.empty());
  build_level<FullMode>(m, gr, in, axes, std::move(nb), [&](size_t, size_t, const BlockCells<FullMode>& acc) {
    const size_t lw = std::min<size_t>(in.n_leaves, kCodeSpan);
    const size_t nbk = std::min(n_bins, kCodeSpan);
    for (size_t leaf = 0; leaf < lw; ++leaf) {
      for (size_t c = 0; c < nbk; ++c) {
        const size_t src = leaf * kCodeSpan + c;
        const V2d v = acc.gh[src];
        out.ghc[leaf * n_bins + c] = {v[0], v[1], acc.count[src]};
        out.wsum[leaf * n_bins + c] = in.unweighted ? static_cast<double>(acc.count[src]) : acc.w[src];
      }
    }
  });
  return out;
}

// One axis from quantized pairs at a caller-chosen width. width replaces the axis's n_bins in the
// range check and sizes the output, so codes below width are kept and codes at or above it fail.
// Sums are copied as integer totals, unscaled.
AxisQuantHistogram build_axis_quant_histogram(const BinnedMatrix& m, const QuantGradHess& q, const HistRows& in,
                                              uint32_t axis, size_t width) {
  check_row_count(in.rows.size());
  const uint32_t axes[1] = {axis};
  // Runs before allocation, so a missing axis fails before anything is sized.
  std::vector<size_t> nb = axis_bins(m, axes, kQuantTexts, 0, false);
  const size_t n = checked_mul(in.n_leaves, width);
  AxisQuantHistogram out;
  alloc_zeroed(out.g, n, "axis quant histogram g");
  alloc_zeroed(out.h, n, "axis quant histogram h");
  alloc_zeroed(out.wsum, n, "axis quant histogram wsum");
  alloc_zeroed(out.count, n, "axis quant histogram count");
  const auto gr = gather_rows<QuantMode>(in, q.qg, q.qh, kQuantTexts);
  axis_bins(m, axes, kQuantTexts, gr.max_row, !in.rows.empty());
  nb[0] = width;
  build_level<QuantMode>(m, gr, in, axes, std::move(nb), [&](size_t, size_t, const BlockCells<QuantMode>& acc) {
    const size_t lw = std::min<size_t>(in.n_leaves, kCodeSpan);
    const size_t wk = std::min(width, kCodeSpan);
    for (size_t leaf = 0; leaf < lw; ++leaf) {
      for (size_t c = 0; c < wk; ++c) {
        const size_t src = leaf * kCodeSpan + c;
        const size_t dst = leaf * width + c;
        out.g[dst] = acc.gh[src][0];
        out.h[dst] = acc.gh[src][1];
        out.count[dst] = acc.count[src];
        out.wsum[dst] = in.unweighted ? static_cast<double>(acc.count[src]) : acc.w[src];
      }
    }
  });
  return out;
}

// For each triple and each child axis a, writes the larger child's run of child.max_bins cells in
// g, h, wsum and count. Each cell is the parent's cell at position axis_map[a] minus the smaller
// child's cell. The parent may hold more bins, and only its leading child.max_bins codes are read.
// Offsets are computed with overflow checks, and each run is bounds-checked before it is written.
void subtract_sibling_into(NodeHistogram& child, const NodeHistogram& parent, std::span<const SiblingTriple> triples,
                           std::span<const size_t> axis_map) {
  // Each parent leaf splits into two child leaves, so the child level must have exactly twice the
  // leaves.
  if (child.n_leaves != 2 * parent.n_leaves) {
    throw_shape("subtract_sibling_into: child n_leaves {} != 2\u00b7parent {}", child.n_leaves, parent.n_leaves);
  }
  if (child.n_axes != axis_map.size()) {
    throw_shape("subtract_sibling_into: child n_axes {} != axis_map len {}", child.n_axes, axis_map.size());
  }
  if (child.max_bins > parent.max_bins) {
    throw_shape("subtract_sibling_into: child n_bins {} > parent n_bins {}", child.max_bins, parent.max_bins);
  }
  const size_t nb = child.max_bins;
  // Index of the first cell of a (leaf, axis position) run of nb codes, or
  // false when it overflows.
  auto run_start = [](size_t leaf, size_t n_axes, size_t pos, size_t width, size_t& out) {
    size_t t = 0;
    return !__builtin_mul_overflow(leaf, n_axes, &t) && !__builtin_add_overflow(t, pos, &t) &&
           !__builtin_mul_overflow(t, width, &out);
  };
  // Whole runs [start, start + nb) must lie inside a list.
  auto run_fits = [nb](size_t start, size_t len) { return start <= len && nb <= len - start; };
  for (const SiblingTriple& tr : triples) {
    for (size_t a = 0; a < child.n_axes; ++a) {
      size_t P = 0, S = 0, L = 0;
      if (tr.parent >= parent.n_leaves || axis_map[a] >= parent.n_axes ||
          !run_start(tr.parent, parent.n_axes, axis_map[a], parent.max_bins, P)) {
        throw_internal("subtract_sibling parent offset");
      }
      if (tr.smaller >= child.n_leaves || !run_start(tr.smaller, child.n_axes, a, nb, S)) {
        throw_internal("subtract_sibling smaller offset");
      }
      if (tr.larger >= child.n_leaves || !run_start(tr.larger, child.n_axes, a, nb, L)) {
        throw_internal("subtract_sibling larger offset");
      }
      if (!run_fits(P, parent.g.size())) throw_internal("subtract_sibling parent g");
      if (!run_fits(P, parent.h.size())) throw_internal("subtract_sibling parent h");
      if (!run_fits(P, parent.wsum.size())) throw_internal("subtract_sibling parent wsum");
      if (!run_fits(P, parent.count.size())) throw_internal("subtract_sibling parent count");
      if (!run_fits(S, child.g.size())) throw_internal("subtract_sibling small g");
      if (!run_fits(S, child.h.size())) throw_internal("subtract_sibling small h");
      if (!run_fits(S, child.wsum.size())) throw_internal("subtract_sibling small wsum");
      if (!run_fits(S, child.count.size())) throw_internal("subtract_sibling small count");
      if (!run_fits(L, child.g.size())) throw_internal("subtract_sibling g cell");
      if (!run_fits(L, child.h.size())) throw_internal("subtract_sibling h cell");
      if (!run_fits(L, child.wsum.size())) throw_internal("subtract_sibling wsum cell");
      if (!run_fits(L, child.count.size())) throw_internal("subtract_sibling count cell");
      for (size_t b = 0; b < nb; ++b) {
        child.g[L + b] = parent.g[P + b] - child.g[S + b];
        child.h[L + b] = parent.h[P + b] - child.h[S + b];
        child.wsum[L + b] = parent.wsum[P + b] - child.wsum[S + b];
        // Counts are unsigned, so a smaller child with more rows than its parent would wrap; it
        // fails instead. Example: a parent count of 10 and a smaller count of 4 give a larger
        // count of 6.
        if (parent.count[P + b] < child.count[S + b]) throw_internal("subtract_sibling count underflow");
        child.count[L + b] = parent.count[P + b] - child.count[S + b];
      }
    }
  }
}

}  // namespace tq
