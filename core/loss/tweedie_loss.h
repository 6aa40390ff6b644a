#pragma once
// Tweedie deviance with power rho in (1, 2) and the log link; targets >= 0.
// Made only through validate_tweedie_rho.
#include "loss/loss.h"

namespace tq {

class TweedieLoss final : public Loss {
 public:
  float rho() const { return rho_; }

  void grad_hess(FloatView y, FloatView raw, FloatView weight, GradHess& out) const override;
  // The shared log-link form; rho plays no part.
  double init_score(FloatView y, FloatView weight, std::optional<FloatView> offset) const override;
  Link link() const override;
  float inverse_link(float x) const override;
  float deviance(FloatView y, FloatView raw, FloatView weight) const override;
  float grad_hess_and_deviance(FloatView y, FloatView raw, FloatView weight, GradHess& out) const override;
  LossKindRho kind() const override;
  ObjectiveTag objective_tag() const override;

 private:
  explicit TweedieLoss(float rho) : rho_(rho) {}
  friend TweedieLoss validate_tweedie_rho(float rho);

  float rho_;
};

// A TweedieLoss for a finite rho strictly between 1 and 2, else InvalidConfig
// "Tweedie rho must be in (1, 2) exclusive, got {rho}".
TweedieLoss validate_tweedie_rho(float rho);

}  // namespace tq
