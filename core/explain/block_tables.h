#pragma once
// Effect tables valued over a block of check points, one value per point,
// each exactly the value raw_table_value_at / factored_table_value_at give at
// that point. Tables are streamed once per block. Anything these cannot read
// safely (a coordinate beyond a shape, a raw id beyond the block, a box index
// beyond its octants) throws an InternalBug without reading it; callers then
// value the block point by point through the per-point functions, which
// report the failure with its own text at its own point.
#include <span>

#include "explain/check_point_block.h"
#include "explain/table_bank.h"

namespace tq {

// out[k] = the tensor's value at point k, its axes reading the raw ids `raws`.
void tensor_block_values(const EffectTensor& t, std::span<const TableAxis> axes, const CheckPointBlock& block,
                         double* out);

// out[k] = 0.0 plus every box's selected octant, boxes in order.
void factored_block_values(const FactoredTable& table, const CheckPointBlock& block, double* out);

}  // namespace tq
