#pragma once
// A loss that hands its required operations to another loss, for tests that
// script or watch a few of them: derive, override what the test needs, and
// leave the rest forwarded. The optional operations (hessian_varies,
// hess_floor, default_max_delta_step and the fused ones) keep the
// interface's defaults unless the derived loss forwards them too.
#include <optional>

#include "loss/loss.h"
#include "loss/squared_error_loss.h"

namespace tq::testing {

inline const Loss& squared_error_loss() {
  static const SquaredErrorLoss loss;
  return loss;
}

class ForwardingLoss : public Loss {
 public:
  explicit ForwardingLoss(const Loss& inner = squared_error_loss()) : inner_(inner) {}

  void grad_hess(FloatView y, FloatView raw, FloatView w, GradHess& out) const override {
    inner_.grad_hess(y, raw, w, out);
  }
  double init_score(FloatView y, FloatView w, std::optional<FloatView> o) const override {
    return inner_.init_score(y, w, o);
  }
  Link link() const override { return inner_.link(); }
  float inverse_link(float x) const override { return inner_.inverse_link(x); }
  float deviance(FloatView y, FloatView raw, FloatView w) const override { return inner_.deviance(y, raw, w); }
  LossKindRho kind() const override { return inner_.kind(); }
  ObjectiveTag objective_tag() const override { return inner_.objective_tag(); }

 protected:
  const Loss& inner_;
};

}  // namespace tq::testing
