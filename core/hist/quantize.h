#pragma once
// Gradient quantization: the round's f32 gradients and hessians as 32-bit
// integers on one scale for all gradients and one for all hessians, so that
// histogram cells sum them exactly. A row's value in gradient units is
// q * (1 / scale), computed in f64.
#include <cstdint>
#include <vector>

#include "loss/grad_hess.h"

namespace tq {

struct QuantGradHess {
  std::vector<int32_t> qg;  // one quantized gradient per row
  std::vector<int32_t> qh;  // one quantized hessian per row
  float scale_g = 1.0f;     // factor that took gradients to integers
  float scale_h = 1.0f;     // factor that took hessians to integers
};

// The largest input magnitude maps to about 2^30, so every value is at most
// 2^30 + 64 in magnitude and an i64 sum of up to 2^31 values cannot overflow.
// A scaled value exactly halfway between two integers goes up or down by a
// coin drawn from (seed, round, coordinate), coordinate 2r for row r's
// gradient and 2r + 1 for its hessian, so the result never depends on threads.
QuantGradHess quantize_grad_hess(const GradHess& gh, uint64_t seed, uint32_t round);

}  // namespace tq
