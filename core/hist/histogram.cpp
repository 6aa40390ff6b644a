#include "hist/histogram.h"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <new>

#include "util/core_error.h"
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
// Least work of one histogram task, in (row, axis) cell updates: a level
// with less than two tasks' worth is built on the calling thread, and a
// chunk is only split across axes while each part keeps this much.
constexpr size_t kMinTaskUpdates = size_t{1} << 12;

using V2d = double __attribute__((vector_size(16)));
using V2i64 = int64_t __attribute__((vector_size(16)));

// Error texts of the two precisions.
struct HistTexts {
  const char* leaf_map;
  const char* column;
  const char* range;
  const char* g;
  const char* h;
  const char* weight;
};
constexpr HistTexts kFullTexts{
    "row out of leaf map", "row out of column", "leaf or bin id out of histogram range", "gh.g", "gh.h", "weight"};
constexpr HistTexts kQuantTexts{"quant row out of leaf map",
                                "quant row out of column",
                                "leaf or bin id out of quant histogram range",
                                "qgh.g",
                                "qgh.h",
                                "quant weight"};

// Full precision sums f64 pairs in chunk order; quantized sums exact i64 pairs.
struct FullMode {
  using Value = float;
  using Cell = V2d;
  static constexpr bool kExact = false;
  static Cell widen(float g, float h) { return Cell{static_cast<double>(g), static_cast<double>(h)}; }
};
struct QuantMode {
  using Value = int32_t;
  using Cell = V2i64;
  static constexpr bool kExact = true;
  static Cell widen(int32_t g, int32_t h) { return Cell{static_cast<int64_t>(g), static_cast<int64_t>(h)}; }
};

template <class T>
void alloc_zeroed(std::vector<T>& v, size_t n, const char* what) {
  try {
    v.assign(n, T{});
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed(what);
  }
}

// n elements, those already there keeping their values.
template <class T>
void alloc_sized(std::vector<T>& v, size_t n, const char* what) {
  try {
    v.resize(n);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed(what);
  }
}

size_t checked_mul(size_t a, size_t b) {
  size_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) throw_internal("histogram shape overflows usize");
  return r;
}

// The rows of a level after one read-only pass that checks every index a
// cell update will use.
template <class Mode>
struct LevelRows {
  using Value = typename Mode::Value;
  std::span<const uint32_t> rows;
  const uint8_t* leaf_of_row = nullptr;
  const Value* g = nullptr;
  const Value* h = nullptr;
  const float* w = nullptr;  // null when unweighted
  bool contiguous = false;   // rows[i] == rows[0] + i for every i
  bool one_leaf = false;     // every leaf is 0
  uint32_t max_row = 0;
  // Leaves, gradients and weights of every entry gathered in list order
  // (null unless the level gathered them once for all its tasks).
  const uint8_t* list_leaf = nullptr;
  const Value* list_g = nullptr;
  const Value* list_h = nullptr;
  const float* list_w = nullptr;
};

template <class Mode>
LevelRows<Mode> check_rows(const HistRows& in, std::span<const typename Mode::Value> g,
                           std::span<const typename Mode::Value> h, const HistTexts& tx) {
  LevelRows<Mode> out;
  out.rows = in.rows;
  out.leaf_of_row = in.leaf_of_row.data();
  out.g = g.data();
  out.h = h.data();
  out.w = in.unweighted ? nullptr : in.weights.data();
  out.one_leaf = in.n_leaves == 1;
  const size_t n = in.rows.size();
  if (n == 0) return out;
  constexpr size_t kCheckChunk = 2048;
  const size_t n_chunks = chunk_count(n, kCheckChunk);
  std::vector<uint32_t> chunk_max(n_chunks, 0);
  std::vector<uint8_t> chunk_contiguous(n_chunks, 0);
  const uint32_t r0 = in.rows[0];
  parallel_chunks(
      n, kCheckChunk,
      [&](ChunkRange c) {
    uint32_t mx = 0;
    bool contiguous = true;
    for (size_t i = c.begin; i < c.end; ++i) {
      const uint32_t r = in.rows[i];
      if (r >= in.leaf_of_row.size()) throw_internal(tx.leaf_map);
      if (in.leaf_of_row[r] >= in.n_leaves) throw_internal(tx.range);
      if (r >= g.size()) throw_internal(tx.g);
      if (r >= h.size()) throw_internal(tx.h);
      if (!in.unweighted && r >= in.weights.size()) throw_internal(tx.weight);
      mx = std::max(mx, r);
      contiguous = contiguous && r == r0 + i;
    }
    chunk_max[c.index] = mx;
    chunk_contiguous[c.index] = contiguous ? 1 : 0;
      },
      kCheckChunk);
  out.contiguous = true;
  for (size_t c = 0; c < n_chunks; ++c) {
    out.max_row = std::max(out.max_row, chunk_max[c]);
    out.contiguous = out.contiguous && chunk_contiguous[c] != 0;
  }
  return out;
}

// One chunk of the row list, entries [b, e), indexed from 0. With contiguous
// rows everything is read in place; otherwise the chunk's leaves, gradients
// and weights are first gathered into a task-owned buffer, once for all the
// axes of the task, and `rows` gives the code positions.
template <class Mode>
struct ChunkRows {
  using Value = typename Mode::Value;
  size_t n = 0;
  size_t first_row = 0;            // contiguous: matrix row of entry 0
  const uint32_t* rows = nullptr;  // gathered: matrix row of every entry
  const uint8_t* leaf = nullptr;
  const Value* g = nullptr;
  const Value* h = nullptr;
  const float* w = nullptr;
};

template <class Mode>
struct ChunkBuffer {
  using Value = typename Mode::Value;
  std::vector<uint8_t> leaf;
  std::vector<Value> g;
  std::vector<Value> h;
  std::vector<float> w;
};

template <class Mode>
ChunkRows<Mode> load_chunk(const LevelRows<Mode>& lr, size_t b, size_t e, ChunkBuffer<Mode>& buf) {
  ChunkRows<Mode> cr;
  cr.n = e - b;
  if (lr.contiguous) {
    const size_t r0 = lr.rows[b];
    cr.first_row = r0;
    cr.leaf = lr.leaf_of_row + r0;
    cr.g = lr.g + r0;
    cr.h = lr.h + r0;
    cr.w = lr.w ? lr.w + r0 : nullptr;
    return cr;
  }
  if (lr.list_leaf != nullptr) {
    cr.rows = lr.rows.data() + b;
    cr.leaf = lr.list_leaf + b;
    cr.g = lr.list_g + b;
    cr.h = lr.list_h + b;
    cr.w = lr.w ? lr.list_w + b : nullptr;
    return cr;
  }
  if (buf.g.size() < cr.n) {
    try {
      buf.leaf.resize(cr.n);
      buf.g.resize(cr.n);
      buf.h.resize(cr.n);
      if (lr.w) buf.w.resize(cr.n);
    } catch (const std::bad_alloc&) {
      throw CoreError::allocation_failed("histogram chunk rows");
    }
  }
  const uint32_t* rows = lr.rows.data() + b;
  for (size_t i = 0; i < cr.n; ++i) {
    const uint32_t r = rows[i];
    buf.leaf[i] = lr.leaf_of_row[r];
    buf.g[i] = lr.g[r];
    buf.h[i] = lr.h[r];
  }
  if (lr.w) {
    for (size_t i = 0; i < cr.n; ++i) buf.w[i] = lr.w[rows[i]];
  }
  cr.rows = rows;
  cr.leaf = buf.leaf.data();
  cr.g = buf.g.data();
  cr.h = buf.h.data();
  cr.w = lr.w ? buf.w.data() : nullptr;
  return cr;
}

// Accumulators of a group of axes: cell (k, leaf, code) at
// (k * n_leaves + leaf) * 256 + code. Unweighted builds count in `count`;
// weighted builds keep {weight sum, row count} side by side in `wc` (counts
// are exact in f64), so one update touches two cells instead of three.
template <class Mode>
struct GroupCells {
  std::vector<typename Mode::Cell> gh;
  std::vector<uint32_t> count;
  std::vector<V2d> wc;

  // n zeroed cells of the lists the build uses; the others are emptied. A
  // list that already has the capacity keeps its memory.
  void alloc(size_t n, bool weighted, bool with_sums) {
    size_lists(n, weighted, with_sums, [](auto& v, size_t m, const char* what) { alloc_zeroed(v, m, what); });
  }
  // As alloc, with the cells left as they were: the caller zeroes them.
  void size_cells(size_t n, bool weighted) {
    size_lists(n, weighted, true, [](auto& v, size_t m, const char* what) { alloc_sized(v, m, what); });
  }
  template <class Size>
  void size_lists(size_t n, bool weighted, bool with_sums, Size&& size) {
    if (with_sums) {
      size(gh, n, "histogram block sums");
    } else {
      gh.clear();
    }
    if (weighted) {
      size(wc, n, "histogram block weights");
      count.clear();
    } else {
      size(count, n, "histogram block counts");
      wc.clear();
    }
  }
  // Zeroes cells [b, e) of the lists in use.
  void zero(size_t b, size_t e) {
    std::fill(gh.begin() + static_cast<std::ptrdiff_t>(b), gh.begin() + static_cast<std::ptrdiff_t>(e),
              typename Mode::Cell{});
    if (!count.empty()) {
      std::fill(count.begin() + static_cast<std::ptrdiff_t>(b), count.begin() + static_cast<std::ptrdiff_t>(e), 0u);
    }
    if (!wc.empty()) {
      std::fill(wc.begin() + static_cast<std::ptrdiff_t>(b), wc.begin() + static_cast<std::ptrdiff_t>(e),
                V2d{0.0, 0.0});
    }
  }
  void clear() {
    std::fill(gh.begin(), gh.end(), typename Mode::Cell{});
    std::fill(count.begin(), count.end(), 0u);
    std::fill(wc.begin(), wc.end(), V2d{0.0, 0.0});
  }
  uint32_t count_at(size_t i) const { return wc.empty() ? count[i] : static_cast<uint32_t>(wc[i][1]); }
  double wsum_at(size_t i) const { return wc.empty() ? static_cast<double>(count[i]) : wc[i][0]; }
};

// Adds the rows of a chunk into K axes whose cells start at tgh / tcnt /
// twc, one axis every axis_stride cells.
template <class Mode, size_t K, bool kWeighted, bool kContiguous, bool kOneLeaf>
void fill_rows(const uint8_t* const* sub_cols, const ChunkRows<Mode>& cr, size_t axis_stride, typename Mode::Cell* tgh,
               uint32_t* tcnt, V2d* twc) {
  const uint8_t* cols[K];
  for (size_t k = 0; k < K; ++k) cols[k] = sub_cols[k] + (kContiguous ? cr.first_row : 0);
  const uint32_t* rows = cr.rows;
  const uint8_t* leaf = cr.leaf;
  const auto* g = cr.g;
  const auto* h = cr.h;
  const float* w = cr.w;
  for (size_t i = 0; i < cr.n; ++i) {
    const size_t r = kContiguous ? i : rows[i];
    const size_t base = kOneLeaf ? 0 : size_t{leaf[i]} * kCodeSpan;
    const typename Mode::Cell v = Mode::widen(g[i], h[i]);
    V2d wv{0.0, 1.0};
    if constexpr (kWeighted) wv[0] = static_cast<double>(w[i]);
#pragma GCC unroll 8
    for (size_t k = 0; k < K; ++k) {
      const size_t c = k * axis_stride + base + cols[k][r];
      tgh[c] += v;
      if constexpr (kWeighted) {
        twc[c] += wv;
      } else {
        tcnt[c] += 1;
      }
    }
  }
}

template <class Mode, bool kWeighted, bool kContiguous, bool kOneLeaf>
void fill_axes(size_t k, const uint8_t* const* cols, const ChunkRows<Mode>& cr, size_t axis_stride,
               typename Mode::Cell* tgh, uint32_t* tcnt, V2d* twc) {
  switch (k) {
    case 1: return fill_rows<Mode, 1, kWeighted, kContiguous, kOneLeaf>(cols, cr, axis_stride, tgh, tcnt, twc);
    case 2: return fill_rows<Mode, 2, kWeighted, kContiguous, kOneLeaf>(cols, cr, axis_stride, tgh, tcnt, twc);
    case 3: return fill_rows<Mode, 3, kWeighted, kContiguous, kOneLeaf>(cols, cr, axis_stride, tgh, tcnt, twc);
    case 4: return fill_rows<Mode, 4, kWeighted, kContiguous, kOneLeaf>(cols, cr, axis_stride, tgh, tcnt, twc);
    default: throw_internal("histogram block width");
  }
}

// Cells of a level small enough to be built in a thread's kept buffers
// (at most 512 KiB each for the widest cells).
constexpr size_t kKeptCells = size_t{1} << 14;

// Cells of the chunk sums of a parallel level that a thread keeps between
// levels (at most 8 MiB for the widest cells).
constexpr size_t kKeptSlotCells = size_t{1} << 18;

// Cells of a parallel level's sums that the building thread keeps between
// levels (at most 32 MiB for the widest cells).
constexpr size_t kKeptAccCells = size_t{1} << 20;

// What one thread keeps between the levels of a run, per precision.
template <class Mode>
struct KeptBuffers {
  std::array<GroupCells<Mode>, 2> cells;
  std::vector<GroupCells<Mode>> slots;
  GroupCells<Mode> acc;     // a parallel level's sums, up to kKeptAccCells cells
  ChunkBuffer<Mode> list;   // a level's rows gathered once for all its tasks
  ChunkBuffer<Mode> chunk;  // one task's gathered chunk
};
struct ThreadBuffers {
  KeptBuffers<FullMode> full;
  KeptBuffers<QuantMode> quant;
};

}  // namespace

// Every thread's kept buffers, made empty on the thread's first build of the
// run and freed with the run.
struct HistScratch::Buffers {
  PerThread<ThreadBuffers> per_thread;
  std::mutex spare_mutex;
  std::vector<NodeHistogram> spare;  // level histograms handed back, at most kMaxSpare
};

HistScratch::HistScratch() : buffers_(std::make_unique<Buffers>()) {}
HistScratch::~HistScratch() = default;

namespace {

// The calling thread's kept buffers of the run.
template <class Mode>
KeptBuffers<Mode>& kept_buffers(HistScratch& scratch) {
  ThreadBuffers& t = scratch.buffers().per_thread.local();
  if constexpr (Mode::kExact) {
    return t.quant;
  } else {
    return t.full;
  }
}

// Picks the kernel for the row layout: weighted or not, contiguous rows or
// gathered, one leaf or several.
template <class Mode>
void fill_chunk(size_t k, bool weighted, bool contiguous, bool one_leaf, const uint8_t* const* cols,
                const ChunkRows<Mode>& cr, size_t axis_stride, typename Mode::Cell* tgh, uint32_t* tcnt, V2d* twc) {
  const unsigned variant = (weighted ? 4u : 0u) | (contiguous ? 2u : 0u) | (one_leaf ? 1u : 0u);
  switch (variant) {
    case 0: return fill_axes<Mode, false, false, false>(k, cols, cr, axis_stride, tgh, tcnt, twc);
    case 1: return fill_axes<Mode, false, false, true>(k, cols, cr, axis_stride, tgh, tcnt, twc);
    case 2: return fill_axes<Mode, false, true, false>(k, cols, cr, axis_stride, tgh, tcnt, twc);
    case 3: return fill_axes<Mode, false, true, true>(k, cols, cr, axis_stride, tgh, tcnt, twc);
    case 4: return fill_axes<Mode, true, false, false>(k, cols, cr, axis_stride, tgh, tcnt, twc);
    case 5: return fill_axes<Mode, true, false, true>(k, cols, cr, axis_stride, tgh, tcnt, twc);
    case 6: return fill_axes<Mode, true, true, false>(k, cols, cr, axis_stride, tgh, tcnt, twc);
    default: return fill_axes<Mode, true, true, true>(k, cols, cr, axis_stride, tgh, tcnt, twc);
  }
}

// The fixed cut of a row list: one serial run below kHistSerialRows entries,
// else chunks of kHistChunkRows.
struct ChunkPlan {
  size_t n = 0;
  size_t len = 0;
  size_t count = 0;
  std::pair<size_t, size_t> at(size_t c) const { return {c * len, std::min(n, (c + 1) * len)}; }
};
ChunkPlan plan_chunks(size_t n) {
  if (n == 0) return {0, 1, 0};
  if (n < kHistSerialRows) return {n, n, 1};
  return {n, kHistChunkRows, chunk_count(n, kHistChunkRows)};
}

// Where one chunk's sums go: gradient pairs, counts and weight/count pairs
// each into the accumulator or into the chunk's own cells.
template <class Mode>
struct FillTargets {
  typename Mode::Cell* gh;
  uint32_t* count;
  V2d* wc;
};

// One level's build, shared by every entry point.
template <class Mode>
struct LevelBuild {
  const BinnedMatrix& m;
  const LevelRows<Mode>& lr;
  std::span<const uint32_t> axes;
  std::vector<size_t> n_bins;  // per axis position
  size_t n_leaves;             // leaves of the working buffers (<= 256)
  bool weighted;
  ChunkPlan plan;
  HistScratch* scratch;  // the run's kept buffers; none when null

  size_t axis_stride() const { return n_leaves * kCodeSpan; }

  // Fills one chunk into the group of axis positions [first, first + g),
  // kMaxBlockAxes axes per pass over the rows.
  void fill_group(size_t first, size_t g, const ChunkRows<Mode>& cr, const FillTargets<Mode>& t) const {
    const size_t n_sub = chunk_count(g, kMaxBlockAxes);
    for (size_t s = 0; s < n_sub; ++s) {
      const size_t k0 = s * g / n_sub;
      const size_t k1 = (s + 1) * g / n_sub;
      const uint8_t* cols[kMaxBlockAxes];
      for (size_t k = k0; k < k1; ++k) cols[k - k0] = m.data[axes[first + k]].data();
      const size_t off = k0 * axis_stride();
      fill_chunk<Mode>(k1 - k0, weighted, lr.contiguous, lr.one_leaf, cols, cr, axis_stride(), t.gh + off,
                       t.count ? t.count + off : nullptr, t.wc ? t.wc + off : nullptr);
    }
  }

  // dst += src over the codes below each axis's n_bins (the order-dependent
  // f64 parts; and everything when `all`), then src is cleared.
  void fold(size_t first, size_t g, GroupCells<Mode>& src, GroupCells<Mode>& dst, bool all) const {
    const bool do_gh = all || !Mode::kExact;
    for (size_t k = 0; k < g; ++k) {
      const size_t nb = std::min(n_bins[first + k], kCodeSpan);
      // Weighted counts travel with the weight sums: every code, so that
      // codes out of range stay visible.
      const size_t n_wc = kCodeSpan;
      for (size_t leaf = 0; leaf < n_leaves; ++leaf) {
        const size_t o = k * axis_stride() + leaf * kCodeSpan;
        if (do_gh) {
          for (size_t c = o; c < o + nb; ++c) dst.gh[c] += src.gh[c];
        }
        if (weighted) {
          for (size_t c = o; c < o + n_wc; ++c) dst.wc[c] += src.wc[c];
        }
      }
    }
    if (all && !weighted) {
      for (size_t c = 0; c < src.count.size(); ++c) dst.count[c] += src.count[c];
    }
    src.clear();
  }

  // acc += src for axis position p, whose cells start at src_off in src:
  // every code for the counts and weight/count pairs, the codes below the
  // axis's n_bins for the gradient pairs. Then clears those cells of src.
  void fold_axis(size_t p, GroupCells<Mode>& src, size_t src_off, GroupCells<Mode>& acc) const {
    const size_t nb = std::min(n_bins[p], kCodeSpan);
    const size_t stride = axis_stride();
    const size_t dst_off = p * stride;
    for (size_t leaf = 0; leaf < n_leaves; ++leaf) {
      const size_t o = leaf * kCodeSpan;
      for (size_t c = 0; c < nb; ++c) acc.gh[dst_off + o + c] += src.gh[src_off + o + c];
    }
    if (weighted) {
      for (size_t c = 0; c < stride; ++c) acc.wc[dst_off + c] += src.wc[src_off + c];
      std::fill_n(src.wc.begin() + static_cast<std::ptrdiff_t>(src_off), stride, V2d{0.0, 0.0});
    } else {
      for (size_t c = 0; c < stride; ++c) acc.count[dst_off + c] += src.count[src_off + c];
      std::fill_n(src.count.begin() + static_cast<std::ptrdiff_t>(src_off), stride, 0u);
    }
    std::fill_n(src.gh.begin() + static_cast<std::ptrdiff_t>(src_off), stride, typename Mode::Cell{});
  }

  // Every axis of the level on the calling thread, chunk after chunk, each
  // chunk filled into all axes while its rows are still in cache.
  // acc receives the sums; part is scratch.
  void run_serial(GroupCells<Mode>& acc, GroupCells<Mode>& part) const {
    const size_t cells = axes.size() * axis_stride();
    acc.alloc(cells, weighted, true);
    if (plan.count == 0) return;
    // Chunk 0 goes straight into the zero accumulator: a sum that starts at
    // +0 is never -0, so 0 + x == x bit for bit. Later chunks are summed from
    // zero apart and then added. Exact integer sums and counts need no
    // separate chunk sums.
    if (plan.count > 1) part.alloc(cells, weighted, !Mode::kExact);
    ChunkBuffer<Mode> buf;
    for (size_t c = 0; c < plan.count; ++c) {
      const auto [b, e] = plan.at(c);
      const ChunkRows<Mode> cr = load_chunk(lr, b, e, buf);
      if (c == 0) {
        fill_group(0, axes.size(), cr, {acc.gh.data(), acc.count.data(), acc.wc.data()});
        continue;
      }
      fill_group(0, axes.size(), cr, {Mode::kExact ? acc.gh.data() : part.gh.data(), acc.count.data(), part.wc.data()});
      fold(0, axes.size(), part, acc, false);
    }
  }

  // Chunks in parallel: a task fills one chunk into one group of axes
  // (all of them unless there are fewer chunks than threads), `window`
  // chunks at a time; then the window's chunk sums are added to the
  // accumulator in chunk order, in parallel over the axes.
  // With one chunk only, each group's task also checks and hands over its
  // axes (finish(first, g, acc)) once they are filled: nothing else adds to
  // them. Returns whether it did.
  template <class Finish>
  bool run_parallel(const LevelRows<Mode>& view, size_t n_groups, size_t window, size_t n_fold, GroupCells<Mode>& acc,
                    Finish&& finish) const {
    const size_t n_axes = axes.size();
    const size_t stride = axis_stride();
    // Chunk 0 is in the first window: its task for each group of axes zeroes
    // that group's cells before filling them.
    acc.size_cells(n_axes * stride, weighted);
    auto group_first = [&](size_t j) { return j * n_axes / n_groups; };
    std::vector<size_t> group_of(n_axes);
    for (size_t j = 0; j < n_groups; ++j) {
      for (size_t p = group_first(j); p < group_first(j + 1); ++p) group_of[p] = j;
    }
    const size_t n_slots = std::min(window, plan.count) * n_groups;
    // Chunk sums of a level up to kKeptSlotCells cells go to the calling
    // thread's kept slots of the run, which keep their memory from level to
    // level.
    std::vector<GroupCells<Mode>> own_slots;
    const bool keep = scratch != nullptr && n_slots * ((n_axes + n_groups - 1) / n_groups) * stride <= kKeptSlotCells;
    std::vector<GroupCells<Mode>>& slots = keep ? kept_buffers<Mode>(*scratch).slots : own_slots;
    if (slots.size() < n_slots) slots.resize(n_slots);
    std::vector<uint8_t> ready(n_slots, 0);
    // Gathered chunks go to the running thread's kept buffer of the run (a
    // thread runs one task at a time), else to one per task.
    std::vector<ChunkBuffer<Mode>> bufs(scratch != nullptr ? 0 : n_slots);
    for (size_t start = 0; start < plan.count; start += window) {
      const size_t cnt = std::min(window, plan.count - start);
      parallel_tasks(cnt * n_groups, [&](size_t t) {
        const size_t s = t / n_groups;
        const size_t j = t % n_groups;
        const size_t first = group_first(j);
        const size_t g = group_first(j + 1) - first;
        const auto [b, e] = plan.at(start + s);
        ChunkBuffer<Mode>& buf = scratch != nullptr ? kept_buffers<Mode>(*scratch).chunk : bufs[t];
        const ChunkRows<Mode> cr = load_chunk(view, b, e, buf);
        if (start + s == 0) {
          // Chunk 0 straight into the zero accumulator, as above.
          const size_t off = first * stride;
          acc.zero(off, off + g * stride);
          fill_group(first, g, cr,
                     {acc.gh.data() + off, acc.count.empty() ? nullptr : acc.count.data() + off,
                      acc.wc.empty() ? nullptr : acc.wc.data() + off});
          if (plan.count == 1) finish(first, g, acc);
          return;
        }
        GroupCells<Mode>& slot = slots[t];
        if (ready[t] == 0) {
          slot.alloc(g * stride, weighted, true);
          ready[t] = 1;
        }
        fill_group(first, g, cr, {slot.gh.data(), slot.count.data(), slot.wc.data()});
      });
      // A window of chunk 0 alone went straight into the accumulator.
      if (start == 0 && cnt == 1) continue;
      parallel_tasks(n_fold, [&](size_t k) {
        const size_t p0 = k * n_axes / n_fold;
        const size_t p1 = (k + 1) * n_axes / n_fold;
        for (size_t s = 0; s < cnt; ++s) {
          if (start + s == 0) continue;
          for (size_t p = p0; p < p1; ++p) {
            const size_t j = group_of[p];
            fold_axis(p, slots[s * n_groups + j], (p - group_first(j)) * stride, acc);
          }
        }
      });
    }
    return plan.count == 1;
  }

  // Gathers every entry's leaf, gradients and weight in list order into
  // `list`, in parallel chunks, and points `view` at them.
  void gather_list(ChunkBuffer<Mode>& list, LevelRows<Mode>& view) const {
    const size_t n = plan.n;
    try {
      list.leaf.resize(n);
      list.g.resize(n);
      list.h.resize(n);
      if (lr.w) list.w.resize(n);
    } catch (const std::bad_alloc&) {
      throw CoreError::allocation_failed("histogram level rows");
    }
    parallel_chunks(
        n, kHistChunkRows,
        [&](ChunkRange c) {
      const uint32_t* rows = lr.rows.data();
      for (size_t i = c.begin; i < c.end; ++i) {
        const uint32_t r = rows[i];
        list.leaf[i] = lr.leaf_of_row[r];
        list.g[i] = lr.g[r];
        list.h[i] = lr.h[r];
      }
      if (lr.w) {
        for (size_t i = c.begin; i < c.end; ++i) list.w[i] = lr.w[rows[i]];
      }
        },
        kHistChunkRows);
    view.list_leaf = list.leaf.data();
    view.list_g = list.g.data();
    view.list_h = list.h.data();
    view.list_w = lr.w ? list.w.data() : nullptr;
  }

  // Builds the level and hands its accumulators to sink(first, g, acc),
  // once per group of axis positions [first, first + g), after the range
  // check. acc holds every axis, position p at p * axis_stride().
  template <class Sink>
  void run(Sink&& sink) const {
    const size_t n_axes = axes.size();
    if (n_axes == 0) return;
    const size_t conc = static_cast<size_t>(pool_concurrency());
    size_t updates = 0;
    if (__builtin_mul_overflow(plan.n, n_axes, &updates)) updates = std::numeric_limits<size_t>::max();
    const size_t max_tasks = updates / kMinTaskUpdates;
    // Split chunks across axes until there are about four tasks per thread,
    // for as long as every part keeps its share of work. Split chunks read
    // rows gathered once for the level.
    size_t n_groups = 1;
    if (plan.count < 4 * conc) {
      n_groups = std::min(n_axes, chunk_count(4 * conc, plan.count));
      while (n_groups > 1 && plan.len * (n_axes / n_groups) < kMinTaskUpdates) --n_groups;
    }
    const bool serial = conc == 1 || max_tasks < 2 || (plan.count <= 1 && n_groups == 1);
    const size_t n_out = serial ? 1 : std::min({n_axes, conc, std::max<size_t>(1, max_tasks)});
    GroupCells<Mode> own;
    GroupCells<Mode>* acc_ptr = &own;
    bool finished = false;  // every axis already checked and handed to the sink
    auto hand_over = [&](size_t first, size_t g, const GroupCells<Mode>& acc) {
      check_codes(first, g, acc);
      sink(first, g, acc);
    };
    if (serial) {
      // A small level takes the calling thread's kept cells of the run: a
      // fresh zeroed allocation would cost more than filling them. Nothing
      // else runs on this thread while they are in use.
      if (scratch != nullptr && n_axes * axis_stride() <= kKeptCells) {
        auto& kept = kept_buffers<Mode>(*scratch).cells;
        acc_ptr = &kept[0];
        run_serial(kept[0], kept[1]);
      } else {
        GroupCells<Mode> part;
        run_serial(own, part);
      }
    } else {
      // Every chunk in one window when their sums fit the kept slots.
      size_t window = std::max<size_t>(1, chunk_count(2 * conc, n_groups));
      if (plan.count * n_axes * axis_stride() <= kKeptSlotCells) window = std::max(window, plan.count);
      // The level's sums go to the calling thread's kept cells of the run
      // when they fit.
      if (scratch != nullptr && n_axes * axis_stride() <= kKeptAccCells) acc_ptr = &kept_buffers<Mode>(*scratch).acc;
      // Isolated: while this thread waits for the chunk tasks it must not
      // pick up another build that would use the same kept slots.
      run_isolated([&] {
        LevelRows<Mode> view = lr;
        ChunkBuffer<Mode> own_list;
        if (!lr.contiguous && n_groups > 1) {
          gather_list(scratch != nullptr ? kept_buffers<Mode>(*scratch).list : own_list, view);
        }
        finished = run_parallel(view, n_groups, window, n_out, *acc_ptr, hand_over);
      });
    }
    if (finished) return;
    const GroupCells<Mode>& acc = *acc_ptr;
    parallel_tasks(n_out, [&](size_t k) {
      const size_t first = k * n_axes / n_out;
      hand_over(first, (k + 1) * n_axes / n_out - first, acc);
    });
  }

  void check_codes(size_t first, size_t g, const GroupCells<Mode>& acc) const {
    const HistTexts& tx = Mode::kExact ? kQuantTexts : kFullTexts;
    for (size_t p = first; p < first + g; ++p) {
      const size_t nb = std::min(n_bins[p], kCodeSpan);
      for (size_t leaf = 0; leaf < n_leaves; ++leaf) {
        const size_t o = p * axis_stride() + leaf * kCodeSpan;
        for (size_t c = o + nb; c < o + kCodeSpan; ++c) {
          if (acc.count_at(c) != 0) throw_internal(tx.range);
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
    if (any_rows && max_row >= m.data[axes[p]].size()) throw_internal(tx.column);
  }
  return nb;
}

void check_row_count(size_t n) {
  if (n > std::numeric_limits<uint32_t>::max()) throw_internal("bin count overflow");
}

template <class Mode, class Sink>
void build_level(const BinnedMatrix& m, const LevelRows<Mode>& lr, const HistRows& in, std::span<const uint32_t> axes,
                 std::vector<size_t> nb, Sink&& sink) {
  LevelBuild<Mode> lb{m,
                      lr,
                      axes,
                      std::move(nb),
                      std::min<size_t>(in.n_leaves, kCodeSpan),
                      !in.unweighted,
                      plan_chunks(in.rows.size()),
                      in.scratch};
  lb.run(sink);
}

}  // namespace

namespace {

// Gives every list of `out` n_leaves * n_axes * max_bins cells with size(list, n, what).
template <class Size>
void shape_histogram(NodeHistogram& out, size_t n_leaves, size_t n_axes, size_t max_bins, Size&& size) {
  const size_t n = checked_mul(checked_mul(n_leaves, n_axes), max_bins);
  size(out.g, n, "histogram g");
  size(out.h, n, "histogram h");
  size(out.wsum, n, "histogram wsum");
  size(out.count, n, "histogram count");
  out.n_leaves = n_leaves;
  out.n_axes = n_axes;
  out.max_bins = max_bins;
}

}  // namespace

void recycle_node_histogram(HistScratch* scratch, NodeHistogram&& h) {
  constexpr size_t kMaxSpare = 4;
  if (scratch == nullptr) return;
  HistScratch::Buffers& b = scratch->buffers();
  NodeHistogram spare = std::move(h);
  const std::lock_guard<std::mutex> lock(b.spare_mutex);
  if (b.spare.size() < kMaxSpare) b.spare.push_back(std::move(spare));
}

namespace {

// A histogram of n_leaves * n_axes * max_bins cells on the memory of one the
// run handed back, when there is one. Its cells are left as they were: the
// caller writes every one.
NodeHistogram take_node_histogram(HistScratch* scratch, size_t n_leaves, size_t n_axes, size_t max_bins) {
  NodeHistogram out;
  if (scratch != nullptr) {
    HistScratch::Buffers& b = scratch->buffers();
    const std::lock_guard<std::mutex> lock(b.spare_mutex);
    if (!b.spare.empty()) {
      out = std::move(b.spare.back());
      b.spare.pop_back();
    }
  }
  shape_histogram(out, n_leaves, n_axes, max_bins,
                  [](auto& v, size_t n, const char* what) { alloc_sized(v, n, what); });
  return out;
}

}  // namespace

NodeHistogram new_node_histogram(size_t n_leaves, size_t n_axes, size_t max_bins) {
  NodeHistogram out;
  shape_histogram(out, n_leaves, n_axes, max_bins,
                  [](auto& v, size_t n, const char* what) { alloc_zeroed(v, n, what); });
  return out;
}

NodeHistogram assemble_node_histogram(const BinnedMatrix& m, const GradHess& gh, const HistRows& in,
                                      std::span<const uint32_t> axes) {
  check_row_count(in.rows.size());
  std::vector<size_t> nb = axis_bins(m, axes, kFullTexts, 0, false);
  const size_t max_bins = nb.empty() ? 0 : *std::max_element(nb.begin(), nb.end());
  NodeHistogram out = take_node_histogram(in.scratch, in.n_leaves, axes.size(), max_bins);
  if (axes.empty()) return out;
  const auto lr = check_rows<FullMode>(in, gh.g, gh.h, kFullTexts);
  axis_bins(m, axes, kFullTexts, lr.max_row, !in.rows.empty());
  const size_t n_axes = axes.size();
  build_level<FullMode>(m, lr, in, axes, std::move(nb), [&](size_t first, size_t kb, const GroupCells<FullMode>& acc) {
    const size_t lw = std::min<size_t>(in.n_leaves, kCodeSpan);
    for (size_t k = 0; k < kb; ++k) {
      const size_t p = first + k;
      const size_t nbk = std::min<size_t>(m.grids[axes[p]].n_bins, kCodeSpan);
      for (size_t leaf = 0; leaf < lw; ++leaf) {
        const size_t src = (p * lw + leaf) * kCodeSpan;
        const size_t dst = (leaf * n_axes + p) * max_bins;
        for (size_t c = 0; c < nbk; ++c) {
          const V2d v = acc.gh[src + c];
          out.g[dst + c] = v[0];
          out.h[dst + c] = v[1];
          out.count[dst + c] = acc.count_at(src + c);
          out.wsum[dst + c] = acc.wsum_at(src + c);
        }
        // Codes this axis cannot produce, up to the level's widest axis.
        for (size_t c = nbk; c < max_bins; ++c) {
          out.g[dst + c] = 0.0;
          out.h[dst + c] = 0.0;
          out.count[dst + c] = 0;
          out.wsum[dst + c] = 0.0;
        }
      }
    }
  });
  return out;
}

NodeHistogram assemble_node_quant_histogram(const BinnedMatrix& m, const QuantGradHess& q, const HistRows& in,
                                            std::span<const uint32_t> axes) {
  check_row_count(in.rows.size());
  std::vector<size_t> nb = axis_bins(m, axes, kQuantTexts, 0, false);
  const size_t max_bins = nb.empty() ? 0 : *std::max_element(nb.begin(), nb.end());
  NodeHistogram out = take_node_histogram(in.scratch, in.n_leaves, axes.size(), max_bins);
  if (axes.empty()) return out;
  const auto lr = check_rows<QuantMode>(in, q.qg, q.qh, kQuantTexts);
  axis_bins(m, axes, kQuantTexts, lr.max_row, !in.rows.empty());
  // Codes the level's widest axis allows but this one cannot produce are
  // errors too: the level width is the quantized histogram's width.
  for (auto& b : nb) b = max_bins;
  const double inv_g = 1.0 / static_cast<double>(q.scale_g);
  const double inv_h = 1.0 / static_cast<double>(q.scale_h);
  const size_t n_axes = axes.size();
  build_level<QuantMode>(m, lr, in, axes, std::move(nb),
                         [&](size_t first, size_t kb, const GroupCells<QuantMode>& acc) {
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
            const size_t src = (p * lw + leaf) * kCodeSpan + c;
            v = acc.gh[src];
            cnt = acc.count_at(src);
            w = acc.wsum_at(src);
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

AxisHistogram build_axis_histogram(const BinnedMatrix& m, const GradHess& gh, const HistRows& in, uint32_t axis) {
  check_row_count(in.rows.size());
  const uint32_t axes[1] = {axis};
  std::vector<size_t> nb = axis_bins(m, axes, kFullTexts, 0, false);
  const size_t n_bins = nb[0];
  const size_t n = checked_mul(in.n_leaves, n_bins);
  AxisHistogram out;
  alloc_zeroed(out.ghc, n, "axis histogram ghc");
  alloc_zeroed(out.wsum, n, "axis histogram wsum");
  const auto lr = check_rows<FullMode>(in, gh.g, gh.h, kFullTexts);
  axis_bins(m, axes, kFullTexts, lr.max_row, !in.rows.empty());
  build_level<FullMode>(m, lr, in, axes, std::move(nb), [&](size_t, size_t, const GroupCells<FullMode>& acc) {
    const size_t lw = std::min<size_t>(in.n_leaves, kCodeSpan);
    const size_t nbk = std::min(n_bins, kCodeSpan);
    for (size_t leaf = 0; leaf < lw; ++leaf) {
      for (size_t c = 0; c < nbk; ++c) {
        const size_t src = leaf * kCodeSpan + c;
        const V2d v = acc.gh[src];
        out.ghc[leaf * n_bins + c] = {v[0], v[1], acc.count_at(src)};
        out.wsum[leaf * n_bins + c] = acc.wsum_at(src);
      }
    }
  });
  return out;
}

AxisQuantHistogram build_axis_quant_histogram(const BinnedMatrix& m, const QuantGradHess& q, const HistRows& in,
                                              uint32_t axis, size_t width) {
  check_row_count(in.rows.size());
  const uint32_t axes[1] = {axis};
  std::vector<size_t> nb = axis_bins(m, axes, kQuantTexts, 0, false);
  const size_t n = checked_mul(in.n_leaves, width);
  AxisQuantHistogram out;
  alloc_zeroed(out.g, n, "axis quant histogram g");
  alloc_zeroed(out.h, n, "axis quant histogram h");
  alloc_zeroed(out.wsum, n, "axis quant histogram wsum");
  alloc_zeroed(out.count, n, "axis quant histogram count");
  const auto lr = check_rows<QuantMode>(in, q.qg, q.qh, kQuantTexts);
  axis_bins(m, axes, kQuantTexts, lr.max_row, !in.rows.empty());
  nb[0] = width;
  build_level<QuantMode>(m, lr, in, axes, std::move(nb), [&](size_t, size_t, const GroupCells<QuantMode>& acc) {
    const size_t lw = std::min<size_t>(in.n_leaves, kCodeSpan);
    const size_t wk = std::min(width, kCodeSpan);
    for (size_t leaf = 0; leaf < lw; ++leaf) {
      for (size_t c = 0; c < wk; ++c) {
        const size_t src = leaf * kCodeSpan + c;
        const size_t dst = leaf * width + c;
        out.g[dst] = acc.gh[src][0];
        out.h[dst] = acc.gh[src][1];
        out.count[dst] = acc.count_at(src);
        out.wsum[dst] = acc.wsum_at(src);
      }
    }
  });
  return out;
}

// Least cells of one task when subtracting siblings.
constexpr size_t kMinSubtractCells = 1024;

void subtract_sibling_into(NodeHistogram& child, const NodeHistogram& parent, std::span<const SiblingTriple> triples,
                           std::span<const size_t> axis_map) {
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
  // One (triple, axis) pair after the other, as one serial pass would take
  // them; consecutive pairs share a task until it has enough cells, and the
  // lowest failing task holds the first failing pair.
  const size_t n_pairs = triples.size() * child.n_axes;
  const size_t per_task = std::max<size_t>(1, kMinSubtractCells / std::max<size_t>(1, nb));
  parallel_tasks(chunk_count(n_pairs, per_task), [&](size_t task) {
    for (size_t pair = task * per_task; pair < std::min(n_pairs, (task + 1) * per_task); ++pair) {
      const SiblingTriple& tr = triples[pair / child.n_axes];
      const size_t a = pair % child.n_axes;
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
        if (parent.count[P + b] < child.count[S + b]) throw_internal("subtract_sibling count underflow");
        child.count[L + b] = parent.count[P + b] - child.count[S + b];
      }
    }
  });
}

}  // namespace tq
