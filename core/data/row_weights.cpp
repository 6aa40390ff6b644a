/*
 * Rejects a weight column that holds any NaN, infinite or negative value with InvalidInput naming
 * the row. It scans the column in blocks so that a stop request is noticed between blocks.
 */
#include "data/row_weights.h"

#include <cstddef>
#include <limits>

#include "util/core_error.h"
#include "util/stop_blocks.h"

namespace tq {
namespace {

// False for NaN, infinities and negative values, -0 aside.
bool weight_in_range(float w) { return w >= 0.0f && w <= std::numeric_limits<float>::max(); }

}  // namespace

void check_row_weights(std::span<const float> weights) {
  for_stop_blocks(weights.size(), [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (!weight_in_range(weights[i])) [[unlikely]]
        throw_invalid_input("weight[{}] must be finite and >= 0, got {}", i, weights[i]);
    }
  });
}

}  // namespace tq
