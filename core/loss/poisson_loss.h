/*
 * Poisson loss as a kernel for KernelLoss. LogLinkKernel supplies the inverse link and the initial
 * score, which reads the offset as an exposure.
 */
#pragma once
// Poisson deviance with the log link; targets >= 0.
#include "loss/kernel_loss.h"
#include "loss/row_kernel.h"

namespace tq {

struct PoissonKernel : loss_detail::LogLinkKernel<PoissonKernel> {
  // The max delta step of 0.7 applies only when the user sets none. init_reads_offset keeps its
  // default, so offsets enter the initial score.
  static constexpr loss_detail::KernelTraits kTraits{
      .name = "poisson",
      .link = Link::Log,
      .kind = LossKind::Poisson,
      .range_msg = "poisson: y[{}] must be >= 0, got {}",
      .max_delta_step = 0.7f,
  };
  using Mid = float;  // m, the mean

  bool y_in_range(float y) const { return y >= 0.0f; }
  Mid mid(float raw) const { return loss_detail::log_link_inverse(raw); }
  RowGH gh(float y, float w, Mid m) const { return {(m - y) * w, w * m}; }
  double term_mid(float y, float w, Mid m) const {
    const double yd = static_cast<double>(y);
    const double md = static_cast<double>(m);
    const double s = yd > 0.0 ? yd * std::log(yd / md) : 0.0;
    return 2.0 * static_cast<double>(w) * (s - (yd - md));
  }
  double term(float y, float raw, float w) const { return term_mid(y, w, mid(raw)); }
};

using PoissonLoss = KernelLoss<PoissonKernel>;
extern template class KernelLoss<PoissonKernel>;

}  // namespace tq
