/*
 * Defines the gamma deviance and its per-row gradient, hessian and range rule for the log link as
 * a kernel value, and routes each GammaLoss member to a shared loss_detail helper (chunked
 * gradients, log-link initial score, chunked deviance) that applies that kernel to every row.
 */
#include "loss/gamma_loss.h"

#include "loss/row_eval.h"

namespace tq {

using namespace loss_detail;

namespace {

struct GammaKernel {
  static constexpr std::string_view kName = "gamma";
  static constexpr std::string_view kRangeMsg = "gamma: y[{}] must be > 0, got {}";
  using Mid = float;  // e = exp32(clamp30(-raw)), the inverse mean

  // Targets must be strictly positive, since the deviance term takes log(y / mean).
  bool y_in_range(float y) const { return y > 0.0f; }
  Mid mid(float raw) const { return exp32(clamp30(-raw)); }
  // With e = 1 / mean, g = (1 - y e) w and h = y e w; for y = 2, raw = 0: e = 1, g = -w, h = 2w.
  RowGH gh(float y, float w, Mid e) const { return {(1.0f - y * e) * w, (y * e) * w}; }
  double term(float y, float raw, float w) const {
    const float m = log_link_inverse(raw);
    const double r = static_cast<double>(y) / static_cast<double>(m);
    // The term is zero when y equals the mean; for y = 2, mean 1 it is 2w(1 - ln 2), about 0.61w.
    return 2.0 * static_cast<double>(w) * ((r - 1.0) - std::log(r));
  }
};

}  // namespace

void GammaLoss::grad_hess(FloatView y, FloatView raw, FloatView weight, GradHess& out) const {
  chunked_grad_hess(GammaKernel{}, y, raw, weight, out);
}

double GammaLoss::init_score(FloatView y, FloatView weight, std::optional<FloatView> offset) const {
  return log_link_init_score(GammaKernel{}, y, weight, offset);
}

Link GammaLoss::link() const { return Link::Log; }

float GammaLoss::inverse_link(float x) const { return log_link_inverse(x); }

float GammaLoss::deviance(FloatView y, FloatView raw, FloatView weight) const {
  return chunked_deviance(GammaKernel{}, y, raw, weight);
}

LossKindRho GammaLoss::kind() const { return {LossKind::Gamma, 0.0f}; }

ObjectiveTag GammaLoss::objective_tag() const { return {Link::Log, LossKind::Gamma, std::nullopt}; }

}  // namespace tq
