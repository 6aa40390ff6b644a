#pragma once
// Squared error with the identity link. Its hessian is the row weight, so
// after the first round only the gradients need refreshing. Every operation
// runs serially.
#include "loss/loss.h"

namespace tq {

class SquaredErrorLoss final : public Loss {
 public:
  void grad_hess(FloatView y, FloatView raw, FloatView weight, GradHess& out) const override;
  double init_score(FloatView y, FloatView weight, std::optional<FloatView> offset) const override;
  Link link() const override;
  float inverse_link(float x) const override;
  // Half the weighted sum of squares.
  float deviance(FloatView y, FloatView raw, FloatView weight) const override;
  // Direct per pair, without the buffer.
  LeafSums grad_hess_aggregate(FloatView y, FloatView raw, FloatView weight, std::span<const uint32_t> rows,
                               std::span<const uint8_t> leaves, GradHess& scratch) const override;
  bool hessian_varies() const override;
  // Keeps h when it already holds n entries; otherwise grad_hess.
  void grad_reuse_hessian(FloatView y, FloatView raw, FloatView weight, GradHess& out) const override;
  LossKindRho kind() const override;
  ObjectiveTag objective_tag() const override;
};

}  // namespace tq
