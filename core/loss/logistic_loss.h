#pragma once
// Logistic loss with the logit link; targets in [0, 1].
#include "loss/loss.h"

namespace tq {

class LogisticLoss final : public Loss {
 public:
  void grad_hess(FloatView y, FloatView raw, FloatView weight, GradHess& out) const override;
  double init_score(FloatView y, FloatView weight, std::optional<FloatView> offset) const override;
  Link link() const override;
  float inverse_link(float x) const override;
  float deviance(FloatView y, FloatView raw, FloatView weight) const override;
  float grad_hess_and_deviance(FloatView y, FloatView raw, FloatView weight, GradHess& out) const override;
  LossKindRho kind() const override;
  ObjectiveTag objective_tag() const override;
};

}  // namespace tq
