#pragma once
// Squared error with the identity link. Its hessian is the row weight, so
// after the first round only the gradients need refreshing. The deviance, half
// the weighted sum of squares, is one serial sum; grad_hess_aggregate works
// per pair, without the buffer; its length checks have texts of their own.
#include "loss/kernel_loss.h"
#include "loss/row_kernel.h"

namespace tq {

struct SquaredErrorKernel : loss_detail::KernelDefaults<SquaredErrorKernel> {
  static constexpr loss_detail::KernelTraits kTraits{
      .name = "squared-error",
      .link = Link::Identity,
      .kind = LossKind::SquaredError,
      .one_pass = false,
      .hessian_varies = false,
      .serial = true,
      .direct_aggregate = true,
  };
  using Mid = float;  // raw itself

  bool y_in_range(float) const { return true; }
  Mid mid(float raw) const { return raw; }
  RowGH gh(float y, float w, Mid raw) const { return {(raw - y) * w, w}; }
  double term(float y, float raw, float w) const {
    const double r = static_cast<double>(raw) - static_cast<double>(y);
    return static_cast<double>(w) * r * r;
  }
  float inverse_link(float x) const { return x; }
  void init_row(InitSums& s, float y, float w, const float* offset) const {
    const double wd = static_cast<double>(w);
    if (offset != nullptr) {
      s.s1 += wd * (static_cast<double>(y) - static_cast<double>(*offset));
    } else {
      s.s1 += wd * static_cast<double>(y);
    }
    s.s0 += wd;
  }
  double init_finish(InitSums s) const {
    if (s.s0 <= 0.0) throw_invalid_input("squared-error init_score: all-zero (or non-positive) weights");
    return s.s1 / s.s0;
  }

  static void check_lengths(std::string_view op, size_t ny, size_t nraw, size_t nw) {
    if (ny != nraw || ny != nw) throw_shape("{}: y={}, raw={}, weight={}", op, ny, nraw, nw);
  }
  static void check_init_lengths(size_t ny, size_t nw, std::optional<size_t> noff) {
    if (ny != nw) throw_shape("init_score: y={}, weight={}", ny, nw);
    if (noff && *noff != nw) throw_shape("init_score: y={}, offset={}", ny, *noff);
  }
  static float finish_deviance(DevSums s) {
    if (s.w <= 0.0) throw_invalid_input("squared-error deviance: all-zero (or non-positive) weights");
    const double half = 0.5 * s.d;
    if (!loss_detail::rounds_to_finite_f32(half))
      throw_invalid_input("{} deviance is not finite/representable as f32: {}", kTraits.name, half);
    return static_cast<float>(half);
  }
};

using SquaredErrorLoss = KernelLoss<SquaredErrorKernel>;
extern template class KernelLoss<SquaredErrorKernel>;

}  // namespace tq
