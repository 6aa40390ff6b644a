#pragma once
// Gamma deviance with the log link; targets > 0 (checked by the deviance and
// the initial score only; gradients accept y = 0).
#include "loss/loss.h"

namespace tq {

class GammaLoss final : public Loss {
 public:
  void grad_hess(FloatView y, FloatView raw, FloatView weight, GradHess& out) const override;
  double init_score(FloatView y, FloatView weight, std::optional<FloatView> offset) const override;
  Link link() const override;
  float inverse_link(float x) const override;
  float deviance(FloatView y, FloatView raw, FloatView weight) const override;
  LossKindRho kind() const override;
  ObjectiveTag objective_tag() const override;
};

}  // namespace tq
