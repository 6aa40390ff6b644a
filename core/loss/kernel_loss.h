#pragma once
// The Loss interface written once over a kernel of per-row formulas
// (row_kernel.h describes the kernel). Each loss header defines its kernel
// and names KernelLoss<kernel> after the loss; the members are compiled once
// per kernel in kernel_loss.cpp, with the row formulas inline in the loops.
//
// grad_hess runs in chunks for every kernel; the deviance runs in chunks
// unless K::kTraits.serial. grad_hess_and_deviance is one chunked pass when
// K::kTraits.one_pass, else grad_hess followed by deviance. grad_hess_aggregate is
// per pair without the buffer when K::kTraits.direct_aggregate, else the interface's
// default. grad_reuse_hessian keeps h when !K::kTraits.hessian_varies and h already
// holds n entries, else it is grad_hess.
#include "loss/loss.h"

namespace tq {

template <class K>
class KernelLoss final : public Loss {
 public:
  KernelLoss() = default;
  explicit KernelLoss(const K& kernel) : k_(kernel) {}
  KernelLoss(const KernelLoss&) = default;
  KernelLoss& operator=(const KernelLoss&) = default;

  void grad_hess(FloatView y, FloatView raw, FloatView weight, GradHess& out) const override;
  double init_score(FloatView y, FloatView weight, std::optional<FloatView> offset) const override;
  Link link() const override { return K::kTraits.link; }
  float inverse_link(float x) const override { return k_.inverse_link(x); }
  float deviance(FloatView y, FloatView raw, FloatView weight) const override;
  float grad_hess_and_deviance(FloatView y, FloatView raw, FloatView weight, GradHess& out) const override;
  LeafSums grad_hess_aggregate(FloatView y, FloatView raw, FloatView weight, std::span<const uint32_t> rows,
                               std::span<const uint8_t> leaves, GradHess& scratch) const override;
  bool hessian_varies() const override { return K::kTraits.hessian_varies; }
  void grad_reuse_hessian(FloatView y, FloatView raw, FloatView weight, GradHess& out) const override;
  LossKindRho kind() const override { return {K::kTraits.kind, k_.rho().value_or(0.0f)}; }
  ObjectiveTag objective_tag() const override { return {K::kTraits.link, K::kTraits.kind, k_.rho()}; }
  float hess_floor() const override { return kHessFloor; }
  std::optional<float> default_max_delta_step() const override { return K::kTraits.max_delta_step; }

  // The Tweedie power.
  float rho() const requires(K::kTraits.kind == LossKind::Tweedie) { return *k_.rho(); }

 private:
  K k_{};
};

}  // namespace tq
