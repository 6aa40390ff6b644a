#pragma once
// The loss interface: everything the training engine knows of an objective.
//
// Row inputs are three f32 views of one length n: y (targets), raw (current
// raw scores on the link scale) and weight (never absent; the engine passes
// 1.0 per row when the user gave none). Every fallible operation throws a
// CoreError. Loss objects are immutable after construction and are used from
// several threads at once, each call with its own GradHess.
//
// Sums over rows of the chunked losses run serially below kLossChunkRows
// rows and otherwise in fixed chunks of kLossChunkRows rows on the thread
// pool, with chunk partials combined in chunk order, so results never depend
// on the thread count; row-wise work (gradients and hessians) uses finer
// chunks. When several chunks fail, the lowest failing chunk's error is
// reported, which names the lowest failing row.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "loss/grad_hess.h"
#include "model/model.h"

namespace tq {

using FloatView = std::span<const float>;

// Rows per chunk of the chunked loss operations.
inline constexpr size_t kLossChunkRows = 8192;
// Every stored hessian is at least this (the f32 nearest to 1e-16).
inline constexpr float kHessFloor = 1e-16f;

// Gradient and hessian sums by leaf id 0..7.
struct LeafSums {
  std::array<double, 8> g{};
  std::array<double, 8> h{};
};

// The loss kind; rho is meaningful for Tweedie only (0 for the others).
struct LossKindRho {
  LossKind kind = LossKind::SquaredError;
  float rho = 0.0f;
};

class Loss {
 public:
  virtual ~Loss() = default;

  // Fills out.g and out.h (resized to n) with one gradient and one floored
  // hessian per row. Checks lengths, then every row's inputs.
  virtual void grad_hess(FloatView y, FloatView raw, FloatView weight, GradHess& out) const = 0;
  // The constant raw score that best fits the weighted targets, taking the
  // per-row offset into account where the loss uses it.
  virtual double init_score(FloatView y, FloatView weight, std::optional<FloatView> offset) const = 0;
  virtual Link link() const = 0;
  // Raw score to mean.
  virtual float inverse_link(float x) const = 0;
  // Total weighted deviance of the rows (not divided by the weight sum).
  virtual float deviance(FloatView y, FloatView raw, FloatView weight) const = 0;
  // grad_hess and deviance in one call, with the same results as the two
  // separate calls. The default makes the two calls.
  virtual float grad_hess_and_deviance(FloatView y, FloatView raw, FloatView weight, GradHess& out) const;
  // Sums of g and h by leaf over the pairs (rows[i], leaves[i]); surplus
  // entries of the longer list are ignored. The default runs grad_hess over
  // all rows into `scratch` and sums from there.
  virtual LeafSums grad_hess_aggregate(FloatView y, FloatView raw, FloatView weight, std::span<const uint32_t> rows,
                                       std::span<const uint8_t> leaves, GradHess& scratch) const;
  // False when h does not depend on raw.
  virtual bool hessian_varies() const;
  // Refreshes g; where the loss allows it, h is kept from an earlier call on
  // the same rows. The default is grad_hess.
  virtual void grad_reuse_hessian(FloatView y, FloatView raw, FloatView weight, GradHess& out) const;
  virtual LossKindRho kind() const = 0;
  virtual ObjectiveTag objective_tag() const = 0;
  virtual float hess_floor() const;
  // The max delta step used when the user sets none.
  virtual std::optional<float> default_max_delta_step() const;

 protected:
  Loss() = default;
  Loss(const Loss&) = default;
  Loss& operator=(const Loss&) = default;
};

}  // namespace tq
