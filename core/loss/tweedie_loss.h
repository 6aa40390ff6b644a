#pragma once
// Tweedie deviance with power rho in (1, 2) and the log link; targets >= 0.
// Made only through validate_tweedie_rho. The initial score is the shared
// log-link form; rho plays no part in it.
#include "loss/kernel_loss.h"
#include "loss/row_kernel.h"

namespace tq {

class TweedieKernel;
using TweedieLoss = KernelLoss<TweedieKernel>;

// A TweedieLoss for a finite rho strictly between 1 and 2, else InvalidConfig
// "Tweedie rho must be in (1, 2) exclusive, got {rho}".
TweedieLoss validate_tweedie_rho(float rho);

class TweedieKernel : public loss_detail::LogLinkKernel<TweedieKernel> {
 public:
  static constexpr loss_detail::KernelTraits kTraits{
      .name = "tweedie",
      .link = Link::Log,
      .kind = LossKind::Tweedie,
      .range_msg = "tweedie: y[{}] must be >= 0, got {}",
  };
  struct Mid {
    float u;  // exp32(clamp30(a * raw))
    float v;  // exp32(clamp30(b * raw))
  };

  std::optional<float> rho() const { return rho_; }
  bool y_in_range(float y) const { return y >= 0.0f; }
  Mid mid(float raw) const {
    using loss_detail::clamp30, loss_detail::exp32;
    return {exp32(clamp30(a_ * raw)), exp32(clamp30(b_ * raw))};
  }
  RowGH gh(float y, float w, Mid m) const { return {(m.v - y * m.u) * w, (b_ * m.v - (a_ * y) * m.u) * w}; }
  double term_mid(float y, float w, Mid m) const {
    const double yd = static_cast<double>(y);
    const double yb = yd > 0.0 ? std::exp(std::log(yd) * B_) : 0.0;
    const double u = static_cast<double>(m.u);
    const double v = static_cast<double>(m.v);
    return 2.0 * static_cast<double>(w) * (v / B_ + (yb / (B_ * A_) - (u * yd) / A_));
  }
  double term(float y, float raw, float w) const { return term_mid(y, w, mid(raw)); }

 private:
  explicit TweedieKernel(float rho)
      : rho_(rho),
        a_(1.0f - rho),
        b_(2.0f - rho),
        A_(1.0 - static_cast<double>(rho)),
        B_(2.0 - static_cast<double>(rho)) {}
  friend TweedieLoss validate_tweedie_rho(float rho);

  float rho_;
  float a_, b_;   // exponents and hessian, f32
  double A_, B_;  // deviance, f64
};

extern template class KernelLoss<TweedieKernel>;

}  // namespace tq
