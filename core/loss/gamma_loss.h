#pragma once
// Gamma deviance with the log link; targets > 0 (checked by the deviance and
// the initial score only; gradients accept y = 0). grad_hess_and_deviance is
// grad_hess followed by deviance, so a bad target fails after g and h are
// written.
#include "loss/kernel_loss.h"
#include "loss/row_kernel.h"

namespace tq {

struct GammaKernel : loss_detail::LogLinkKernel<GammaKernel> {
  static constexpr loss_detail::KernelTraits kTraits{
      .name = "gamma",
      .link = Link::Log,
      .kind = LossKind::Gamma,
      .range_msg = "gamma: y[{}] must be > 0, got {}",
      .one_pass = false,
  };
  using Mid = float;  // e = exp32(clamp30(-raw)), the inverse mean

  bool y_in_range(float y) const { return y > 0.0f; }
  Mid mid(float raw) const { return loss_detail::exp32(loss_detail::clamp30(-raw)); }
  RowGH gh(float y, float w, Mid e) const { return {(1.0f - y * e) * w, (y * e) * w}; }
  double term(float y, float raw, float w) const {
    const float m = loss_detail::log_link_inverse(raw);
    const double r = static_cast<double>(y) / static_cast<double>(m);
    return 2.0 * static_cast<double>(w) * ((r - 1.0) - std::log(r));
  }
};

using GammaLoss = KernelLoss<GammaKernel>;
extern template class KernelLoss<GammaKernel>;

}  // namespace tq
