#pragma once
// Poisson deviance with the log link; targets >= 0.
#include "loss/loss.h"

namespace tq {

class PoissonLoss final : public Loss {
 public:
  void grad_hess(FloatView y, FloatView raw, FloatView weight, GradHess& out) const override;
  double init_score(FloatView y, FloatView weight, std::optional<FloatView> offset) const override;
  Link link() const override;
  float inverse_link(float x) const override;
  float deviance(FloatView y, FloatView raw, FloatView weight) const override;
  float grad_hess_and_deviance(FloatView y, FloatView raw, FloatView weight, GradHess& out) const override;
  LossKindRho kind() const override;
  ObjectiveTag objective_tag() const override;
  // 0.7 (as f32).
  std::optional<float> default_max_delta_step() const override;
};

}  // namespace tq
