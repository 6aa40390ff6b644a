/*
 * Logistic loss for the Loss interface. A local kernel holds the per-row formulas, and the
 * gradient, deviance and combined methods hand that kernel to the shared chunked row drivers.
 * init_score runs its own serial pass that checks the inputs and returns the weighted log-odds of
 * the targets.
 */
#include "loss/logistic_loss.h"

#include "loss/row_eval.h"

namespace tq {

using namespace loss_detail;

namespace {

// No exponential of a positive argument is taken.
inline float sigmoid(float raw) {
  // Branching on the sign keeps every exponent at or below zero, so t stays in (0, 1] and nothing
  // overflows. For example, raw = 2 and raw = -2 both give t = e^-2 ≈ 0.135, which returns 0.881
  // and 0.119.
  if (raw >= 0.0f) {
    const float t = exp32(clamp30(-raw));
    return 1.0f / (1.0f + t);
  }
  const float t = exp32(std::max(raw, -30.0f));
  return t / (1.0f + t);
}

struct LogisticKernel {
  static constexpr std::string_view kName = "logistic";
  static constexpr std::string_view kRangeMsg = "logistic: y[{}] must be in [0, 1], got {}";
  using Mid = float;  // p

  bool y_in_range(float y) const { return y >= 0.0f && y <= 1.0f; }
  Mid mid(float raw) const { return sigmoid(raw); }
  // g = (p - y)·w and h = p·(1 - p)·w, so raw = 0 (p = 0.5), y = 1, w = 1 gives g = -0.5 and h =
  // 0.25.
  RowGH gh(float y, float w, Mid p) const { return {(p - y) * w, (1.0f - p) * (w * p)}; }
  double term_mid(float y, float w, Mid p) const {
    // Clamping p away from 0 and 1 keeps both logarithms finite when f32 rounding yields exactly 0
    // or 1, and a zero y or 1 - y drops its term. For example, y = 1 and p = 0.5 give 2·ln 2 ≈
    // 1.386.
    const double q = std::clamp(static_cast<double>(p), 1e-12, 0.999999999999);
    const double yd = static_cast<double>(y);
    const double s1 = yd > 0.0 ? yd * std::log(yd / q) : 0.0;
    const double ny = 1.0 - yd;
    const double s2 = ny > 0.0 ? ny * std::log(ny / (1.0 - q)) : 0.0;
    return 2.0 * static_cast<double>(w) * (s1 + s2);
  }
  double term(float y, float raw, float w) const { return term_mid(y, w, mid(raw)); }
};

}  // namespace

void LogisticLoss::grad_hess(FloatView y, FloatView raw, FloatView weight, GradHess& out) const {
  chunked_grad_hess(LogisticKernel{}, y, raw, weight, out);
}

double LogisticLoss::init_score(FloatView y, FloatView weight, std::optional<FloatView> offset) const {
  constexpr std::string_view kName = LogisticKernel::kName;
  check_init_lengths(kName, y.size(), weight.size(), offset ? std::optional<size_t>(offset->size()) : std::nullopt);
  // The offset does not move the logit's starting point; it is only checked.
  if (offset) {
    for (size_t i = 0; i < offset->size(); ++i) {
      if (!std::isfinite((*offset)[i])) [[unlikely]]
        fail_finite_named(kName, "offset", i, (*offset)[i]);
    }
  }
  const LogisticKernel k;
  double s1 = 0.0, s0 = 0.0;
  for (size_t i = 0; i < y.size(); ++i) {
    const float yi = y[i], wi = weight[i];
    if (!(std::isfinite(yi) && weight_ok(wi))) [[unlikely]]
      fail_init_row(kName, i, yi, wi, nullptr);
    check_range(k, i, yi);
    s1 += static_cast<double>(wi) * static_cast<double>(yi);
    s0 += static_cast<double>(wi);
  }
  if (s0 <= 0.0) throw_invalid_input("logistic init_score: all-zero weights");
  // Both classes must carry weight, or the log-odds would be infinite. For example, unit weights
  // with y = {1, 0, 0, 0} give q = 0.25 and a start of ln(1/3) ≈ -1.099.
  if (s1 <= 0.0 || s1 >= s0) throw_invalid_input("logistic: no positive (or no negative) class under w");
  const double q = std::clamp(s1 / s0, 1e-12, 0.999999999999);
  return std::log(q / (1.0 - q));
}

Link LogisticLoss::link() const { return Link::Logit; }

float LogisticLoss::inverse_link(float x) const { return sigmoid(x); }

float LogisticLoss::deviance(FloatView y, FloatView raw, FloatView weight) const {
  return chunked_deviance(LogisticKernel{}, y, raw, weight);
}

float LogisticLoss::grad_hess_and_deviance(FloatView y, FloatView raw, FloatView weight, GradHess& out) const {
  return chunked_grad_hess_and_deviance(LogisticKernel{}, y, raw, weight, out);
}

LossKindRho LogisticLoss::kind() const { return {LossKind::Logistic, 0.0f}; }

ObjectiveTag LogisticLoss::objective_tag() const { return {Link::Logit, LossKind::Logistic, std::nullopt}; }

}  // namespace tq
