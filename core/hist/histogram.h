#pragma once
// Histograms of one tree level: for every leaf of the level, every axis of
// the level's axis list and every bin code, the sums of the gradients,
// hessians and weights and the number of the given rows in that cell.
//
// Summation order (the contract that makes results independent of threads):
// within one axis, a row list of fewer than 32768 entries is summed serially
// in list order; a longer list is cut into chunks of 8192 consecutive entries,
// each chunk is summed from zero in list order, and the chunk sums are added
// to a zero accumulator strictly in chunk order. Quantized gradient and
// hessian sums are exact i64 sums, so only their weight sums depend on that
// order. All errors are internal (InternalBug) unless the caller breaks the
// shapes tree growth guarantees; only an exhausted allocation can occur.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "hist/quantize.h"
#include "loss/grad_hess.h"
#include "model/model.h"

namespace tq {

// Row lists shorter than this are summed serially in list order.
inline constexpr size_t kHistSerialRows = 32768;
// Longer lists are summed in chunks of this many consecutive entries.
inline constexpr size_t kHistChunkRows = 8192;

// The histogram of a whole level, read by split search. Cell (leaf, axis
// position p, code) is cell(leaf, p, code) = (leaf * n_axes + p) * max_bins +
// code in each of the four lists. Cells at codes at or above an axis's own
// n_bins are zero. In a quantized build g and h are the integer sums times
// 1 / scale, so readers always see gradient units.
struct NodeHistogram {
  std::vector<double> g;
  std::vector<double> h;
  std::vector<double> wsum;
  std::vector<uint32_t> count;
  size_t n_leaves = 0;
  size_t n_axes = 0;
  size_t max_bins = 0;  // largest n_bins among the level's axes (0 for none)

  size_t cell(size_t leaf, size_t pos, size_t code) const { return (leaf * n_axes + pos) * max_bins + code; }
};

// A zeroed histogram of n_leaves * n_axes * max_bins cells.
NodeHistogram new_node_histogram(size_t n_leaves, size_t n_axes, size_t max_bins);

// Working cells that the level builds of one fit reuse from level to level,
// so that a level does not page in fresh cells: each thread that builds keeps
// up to 8.5 MiB here. The owner (a training run) keeps it for the run; the
// memory goes back when it is destroyed. The cells are zeroed before every
// use, so sums never depend on what a build left in them.
class HistScratch {
 public:
  HistScratch();
  ~HistScratch();
  HistScratch(const HistScratch&) = delete;
  HistScratch& operator=(const HistScratch&) = delete;

  struct Buffers;
  Buffers& buffers() { return *buffers_; }

 private:
  std::unique_ptr<Buffers> buffers_;
};

// Hands a level histogram that nothing reads any more back to the run that
// built it: later levels of the run reuse its memory instead of asking the
// allocator again. Without scratch it is freed.
void recycle_node_histogram(HistScratch* scratch, NodeHistogram&& h);

// What a level is built from. `rows` are row indices of the matrix, summed in
// list order; leaf_of_row has one leaf index (below n_leaves) per matrix row.
// With `unweighted` the weights are not read (they may be empty) and every
// weight sum equals its row count exactly. Without `scratch` every level
// takes fresh working cells.
struct HistRows {
  std::span<const uint32_t> rows;
  std::span<const uint8_t> leaf_of_row;
  size_t n_leaves = 1;
  std::span<const float> weights;
  bool unweighted = false;
  HistScratch* scratch = nullptr;
};

// The level histogram over the axis list (axis position = index in `axes`),
// full precision: f32 gradients and hessians widened to f64 and summed.
NodeHistogram assemble_node_histogram(const BinnedMatrix& m, const GradHess& gh, const HistRows& in,
                                      std::span<const uint32_t> axes);

// The same from quantized gradients: exact i64 sums converted once per cell by
// multiplying with the f64 reciprocal of each scale.
NodeHistogram assemble_node_quant_histogram(const BinnedMatrix& m, const QuantGradHess& q, const HistRows& in,
                                            std::span<const uint32_t> axes);

// One axis on its own, full precision: n_leaves * n_bins cells (the axis
// grid's n_bins), cell leaf * n_bins + code.
struct GhcCell {
  double g = 0.0;
  double h = 0.0;
  uint32_t count = 0;
};
struct AxisHistogram {
  std::vector<GhcCell> ghc;
  std::vector<double> wsum;
};
AxisHistogram build_axis_histogram(const BinnedMatrix& m, const GradHess& gh, const HistRows& in, uint32_t axis);

// One axis on its own, quantized, with the raw integer sums: n_leaves * width
// cells, cell leaf * width + code. A level uses its max_bins as the width of
// every axis; cells at codes the axis cannot produce stay zero.
struct AxisQuantHistogram {
  std::vector<int64_t> g;
  std::vector<int64_t> h;
  std::vector<double> wsum;
  std::vector<uint32_t> count;
};
AxisQuantHistogram build_axis_quant_histogram(const BinnedMatrix& m, const QuantGradHess& q, const HistRows& in,
                                              uint32_t axis, size_t width);

// One parent leaf of the previous level and its two children in the level
// histogram: the smaller child is complete, the larger one is derived.
struct SiblingTriple {
  size_t parent = 0;
  size_t smaller = 0;
  size_t larger = 0;
};

// Writes every larger child's cells as parent minus smaller child (f64 for
// g, h and wsum, exact for counts). axis_map[p] is the position in the
// parent's axis list of the child's axis position p. Codes at or above the
// child's max_bins are not touched.
void subtract_sibling_into(NodeHistogram& child, const NodeHistogram& parent, std::span<const SiblingTriple> triples,
                           std::span<const size_t> axis_map);

}  // namespace tq
