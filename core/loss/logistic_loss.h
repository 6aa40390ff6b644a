/*
 * Logistic loss as a kernel. KernelLoss builds the whole Loss interface from these row formulas
 * and traits. The traits mark offsets as checked only, so init_score returns the weighted log-odds
 * of the targets.
 */
#pragma once
// Logistic loss with the logit link; targets in [0, 1]. An offset given to
// init_score is checked and otherwise not used.
#include "loss/kernel_loss.h"
#include "loss/row_kernel.h"

namespace tq {

struct LogisticKernel : loss_detail::KernelDefaults<LogisticKernel> {
  static constexpr loss_detail::KernelTraits kTraits{
      .name = "logistic",
      .link = Link::Logit,
      .kind = LossKind::Logistic,
      .range_msg = "logistic: y[{}] must be in [0, 1], got {}",
      .init_reads_offset = false,
  };
  using Mid = float;  // p

  // No exponential of a positive argument is taken.
  static float sigmoid(float raw) {
    using loss_detail::clamp30, loss_detail::exp32;
    // Branching on the sign keeps every exponent at or below zero, so t stays in (0, 1].
    if (raw >= 0.0f) {
      const float t = exp32(clamp30(-raw));
      return 1.0f / (1.0f + t);
    }
    const float t = exp32(std::max(raw, -30.0f));
    return t / (1.0f + t);
  }

  bool y_in_range(float y) const { return y >= 0.0f && y <= 1.0f; }
  Mid mid(float raw) const { return sigmoid(raw); }
  RowGH gh(float y, float w, Mid p) const { return {(p - y) * w, (1.0f - p) * (w * p)}; }
  double term_mid(float y, float w, Mid p) const {
    // The clamp keeps both logarithms finite when p rounds to exactly 0 or 1 in f32, and y = 0 or
    // y = 1 drops the matching term.
    const double q = std::clamp(static_cast<double>(p), 1e-12, 0.999999999999);
    const double yd = static_cast<double>(y);
    const double s1 = yd > 0.0 ? yd * std::log(yd / q) : 0.0;
    const double ny = 1.0 - yd;
    const double s2 = ny > 0.0 ? ny * std::log(ny / (1.0 - q)) : 0.0;
    return 2.0 * static_cast<double>(w) * (s1 + s2);
  }
  double term(float y, float raw, float w) const { return term_mid(y, w, mid(raw)); }
  float inverse_link(float x) const { return sigmoid(x); }
  void init_row(InitSums& s, float y, float w, const float*) const {
    s.s1 += static_cast<double>(w) * static_cast<double>(y);
    s.s0 += static_cast<double>(w);
  }
  double init_finish(InitSums s) const {
    if (s.s0 <= 0.0) throw_invalid_input("logistic init_score: all-zero weights");
    // A weighted target sum of 0, or one equal to the weight sum, means only one class carries
    // weight, and the log-odds would be infinite.
    if (s.s1 <= 0.0 || s.s1 >= s.s0) throw_invalid_input("logistic: no positive (or no negative) class under w");
    const double q = std::clamp(s.s1 / s.s0, 1e-12, 0.999999999999);
    return std::log(q / (1.0 - q));
  }
};

using LogisticLoss = KernelLoss<LogisticKernel>;
extern template class KernelLoss<LogisticKernel>;

}  // namespace tq
