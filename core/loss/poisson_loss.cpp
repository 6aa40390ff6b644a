/*
 * Poisson loss on the log link. A local kernel gives the mean, gradient, hessian and deviance term
 * per row, and the public methods pass it to the shared chunked drivers and the log-link initial
 * score. With no user setting, the max delta step is 0.7.
 */
#include "loss/poisson_loss.h"

#include "loss/row_eval.h"

namespace tq {

using namespace loss_detail;

namespace {

struct PoissonKernel {
  static constexpr std::string_view kName = "poisson";
  static constexpr std::string_view kRangeMsg = "poisson: y[{}] must be >= 0, got {}";
  using Mid = float;  // m, the mean

  bool y_in_range(float y) const { return y >= 0.0f; }
  Mid mid(float raw) const { return log_link_inverse(raw); }
  // g = (m - y)·w and h = m·w, so raw = 0, y = 3, w = 1 gives m = 1, g = -2 and h = 1.
  RowGH gh(float y, float w, Mid m) const { return {(m - y) * w, w * m}; }
  double term_mid(float y, float w, Mid m) const {
    const double yd = static_cast<double>(y);
    const double md = static_cast<double>(m);
    // After the clamp, m is at least e^-30, so y / m stays finite, and y = 0 leaves only 2w·m. For
    // example, y = 3 and m = 1 give 2·(3 ln 3 - 2) ≈ 2.59.
    const double s = yd > 0.0 ? yd * std::log(yd / md) : 0.0;
    return 2.0 * static_cast<double>(w) * (s - (yd - md));
  }
  double term(float y, float raw, float w) const { return term_mid(y, w, mid(raw)); }
};

}  // namespace

void PoissonLoss::grad_hess(FloatView y, FloatView raw, FloatView weight, GradHess& out) const {
  chunked_grad_hess(PoissonKernel{}, y, raw, weight, out);
}

double PoissonLoss::init_score(FloatView y, FloatView weight, std::optional<FloatView> offset) const {
  return log_link_init_score(PoissonKernel{}, y, weight, offset);
}

Link PoissonLoss::link() const { return Link::Log; }

float PoissonLoss::inverse_link(float x) const { return log_link_inverse(x); }

float PoissonLoss::deviance(FloatView y, FloatView raw, FloatView weight) const {
  return chunked_deviance(PoissonKernel{}, y, raw, weight);
}

float PoissonLoss::grad_hess_and_deviance(FloatView y, FloatView raw, FloatView weight, GradHess& out) const {
  return chunked_grad_hess_and_deviance(PoissonKernel{}, y, raw, weight, out);
}

LossKindRho PoissonLoss::kind() const { return {LossKind::Poisson, 0.0f}; }

ObjectiveTag PoissonLoss::objective_tag() const { return {Link::Log, LossKind::Poisson, std::nullopt}; }

std::optional<float> PoissonLoss::default_max_delta_step() const { return 0.7f; }

}  // namespace tq
