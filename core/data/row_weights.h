#pragma once
// The row weights of a training set, checked once, in row order, before any
// column is binned or encoded, so that every fit names the same row with the
// same text whichever columns it has and whichever of their values are
// missing.
#include <span>

namespace tq {

// Every weight must be finite and >= 0 (-0 passes, a negative subnormal does
// not), else InvalidInput "weight[{}] must be finite and >= 0, got {}" names
// the first row whose weight is not. One pass, looking at the stop request
// once per block of rows.
void check_row_weights(std::span<const float> weights);

}  // namespace tq
