/*
 * Default forms of the optional Loss methods. The combined and aggregate ones are built from the
 * pure virtual grad_hess and deviance.
 */
#include "loss/loss.h"

#include <algorithm>

#include "util/core_error.h"

namespace tq {

float Loss::grad_hess_and_deviance(FloatView y, FloatView raw, FloatView weight, GradHess& out) const {
  grad_hess(y, raw, weight, out);
  return deviance(y, raw, weight);
}

LeafSums Loss::grad_hess_aggregate(FloatView y, FloatView raw, FloatView weight, std::span<const uint32_t> rows,
                                   std::span<const uint8_t> leaves, GradHess& scratch) const {
  // Fills scratch for every row, not just the listed ones, then sums in pair order in f64. A row
  // past the stored gradients, or a leaf above 7 (LeafSums has eight slots), is an internal fault.
  grad_hess(y, raw, weight, scratch);
  LeafSums s;
  const size_t pairs = std::min(rows.size(), leaves.size());
  for (size_t i = 0; i < pairs; ++i) {
    const size_t r = rows[i];
    const uint8_t l = leaves[i];
    if (r >= scratch.g.size()) throw_internal("grad_hess_aggregate gradient row escaped");
    if (l > 7) throw_internal("grad_hess_aggregate leaf id escaped");
    s.g[l] += static_cast<double>(scratch.g[r]);
    if (r >= scratch.h.size()) throw_internal("grad_hess_aggregate hessian row escaped");
    s.h[l] += static_cast<double>(scratch.h[r]);
  }
  return s;
}

bool Loss::hessian_varies() const { return true; }

void Loss::grad_reuse_hessian(FloatView y, FloatView raw, FloatView weight, GradHess& out) const {
  grad_hess(y, raw, weight, out);
}

float Loss::hess_floor() const { return kHessFloor; }

std::optional<float> Loss::default_max_delta_step() const { return std::nullopt; }

}  // namespace tq
