#pragma once
// Effect tables valued over a block of check points, one value per point,
// each exactly the value raw_table_value_at / factored_table_value_at give at
// that point. Tables are streamed once per block. Anything these cannot read
// safely (a coordinate beyond a shape, a raw id beyond the block, a box index
// beyond its octants) throws an InternalBug without reading it; callers then
// value the block point by point through the per-point functions, which
// report the failure with its own text at its own point.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "explain/check_point_block.h"
#include "explain/table_bank.h"

namespace tq {

// out[k] = the tensor's value at point k, its axes reading the raw ids of
// `axes`. With `flat` (kCapacity entries), a dense table of two or three axes
// finds every point's flat index first and then reads the values in a loop
// of nothing but reads, so that many of a large table's scattered reads are
// under way at once.
void tensor_block_values(const EffectTensor& t, std::span<const TableAxis> axes, const CheckPointBlock& block,
                         double* out, uint32_t* flat = nullptr);

// The rows tensor_block_read reads a table into; one per thread valuing
// blocks at once.
struct TensorBlockRows {
  std::vector<uint32_t> flat;
  std::vector<double> values;
};
TensorBlockRows tensor_block_rows();

// The tensor's values over the block, as tensor_block_values gives them,
// read through the rows' flat indices into the rows' values (returned).
const double* tensor_block_read(const EffectTensor& t, std::span<const TableAxis> axes, const CheckPointBlock& block,
                                TensorBlockRows& rows);

// out[k] = 0.0 plus every box's selected octant, boxes in order.
void factored_block_values(const FactoredTable& table, const CheckPointBlock& block, double* out);

// code[k] = the octants point k selects in the table's boxes, box b's
// octant in bits 3b .. 3b + 2: read and refused as factored_block_values
// reads and refuses them. For a table of at most three boxes.
void factored_block_codes(const FactoredTable& table, const CheckPointBlock& block, uint16_t* code);

// factored_block_values for a table of many boxes, with the same additions
// in the same order per point. Each box's low mask of an axis is "cell at
// most t" (the missing cell 0 on the low side) or "cell from 1 to t" (the
// missing cell on the high side): a box keeps per axis whether cell or cell
// - 1 (0 becoming 255) is compared and its limit, and over a block every box
// finds its octants by three comparisons per point. A table whose masks are
// not all of that form is valued by factored_block_values itself.
class FactoredAtBlock {
 public:
  explicit FactoredAtBlock(const FactoredTable& table);

  // Rows of one block's valuation; one per thread valuing blocks at once.
  struct Scratch {
    std::vector<uint8_t> keys;    // per axis: the cells, then the cells less one
    std::vector<uint8_t> leaves;  // kGroup rows of octant indices
  };
  static Scratch scratch();

  // out[k] = factored_block_values(table)[k]; throws as it throws.
  void values(const CheckPointBlock& block, double* out, Scratch& s) const;

 private:
  static constexpr size_t kGroup = 8;
  struct Box {
    std::array<uint8_t, 3> row{};  // per axis: 0 compares the cell, 1 the cell less one
    std::array<uint8_t, 3> lim{};
    const double* octants = nullptr;
  };
  const FactoredTable* table_;
  bool compares_ = true;
  std::array<size_t, 3> mask_len_{};  // per axis, the shortest mask
  std::vector<Box> boxes_;
};

[[noreturn]] void block_table_unreadable();

}  // namespace tq
