#include "loss/tweedie_loss.h"

#include "loss/row_eval.h"

namespace tq {

using namespace loss_detail;

namespace {

struct TweedieKernel {
  static constexpr std::string_view kName = "tweedie";
  static constexpr std::string_view kRangeMsg = "tweedie: y[{}] must be >= 0, got {}";
  struct Mid {
    float u;  // exp32(clamp30(a * raw))
    float v;  // exp32(clamp30(b * raw))
  };

  explicit TweedieKernel(float rho)
      : a(1.0f - rho),
        b(2.0f - rho),
        A(1.0 - static_cast<double>(rho)),
        B(2.0 - static_cast<double>(rho)) {}

  float a, b;   // exponents and hessian, f32
  double A, B;  // deviance, f64

  bool y_in_range(float y) const { return y >= 0.0f; }
  Mid mid(float raw) const { return {exp32(clamp30(a * raw)), exp32(clamp30(b * raw))}; }
  RowGH gh(float y, float w, Mid m) const { return {(m.v - y * m.u) * w, (b * m.v - (a * y) * m.u) * w}; }
  double term_mid(float y, float w, Mid m) const {
    const double yd = static_cast<double>(y);
    const double yb = yd > 0.0 ? std::exp(std::log(yd) * B) : 0.0;
    const double u = static_cast<double>(m.u);
    const double v = static_cast<double>(m.v);
    return 2.0 * static_cast<double>(w) * (v / B + (yb / (B * A) - (u * yd) / A));
  }
  double term(float y, float raw, float w) const { return term_mid(y, w, mid(raw)); }
};

}  // namespace

TweedieLoss validate_tweedie_rho(float rho) {
  if (!(std::isfinite(rho) && rho > 1.0f && rho < 2.0f))
    throw_config("Tweedie rho must be in (1, 2) exclusive, got {}", rho);
  return TweedieLoss(rho);
}

void TweedieLoss::grad_hess(FloatView y, FloatView raw, FloatView weight, GradHess& out) const {
  chunked_grad_hess(TweedieKernel(rho_), y, raw, weight, out);
}

double TweedieLoss::init_score(FloatView y, FloatView weight, std::optional<FloatView> offset) const {
  return log_link_init_score(TweedieKernel(rho_), y, weight, offset);
}

Link TweedieLoss::link() const { return Link::Log; }

float TweedieLoss::inverse_link(float x) const { return log_link_inverse(x); }

float TweedieLoss::deviance(FloatView y, FloatView raw, FloatView weight) const {
  return chunked_deviance(TweedieKernel(rho_), y, raw, weight);
}

float TweedieLoss::grad_hess_and_deviance(FloatView y, FloatView raw, FloatView weight, GradHess& out) const {
  return chunked_grad_hess_and_deviance(TweedieKernel(rho_), y, raw, weight, out);
}

LossKindRho TweedieLoss::kind() const { return {LossKind::Tweedie, rho_}; }

ObjectiveTag TweedieLoss::objective_tag() const { return {Link::Log, LossKind::Tweedie, rho_}; }

}  // namespace tq
