#pragma once
// The regularised Newton step of one leaf and the second-order score it
// earns, shared by split search, leaf values and path smoothing. All f64.
//
// With H' = H + lambda: nothing is learned unless H' > 0. The gradient sum is
// soft-thresholded by l1 (G' = sign(G) * max(|G| - l1, 0)), the step is
// v = -G' / H', optionally clamped to [-M, M], and the score is
// -2 G' v - H' v^2 (= G'^2 / H' without the clamp), floored at 0.
#include <algorithm>
#include <cmath>
#include <optional>

namespace tq {

struct NewtonParams {
  double lambda = 0.0;
  double l1 = 0.0;
  bool has_max_delta = false;
  double max_delta = 0.0;  // positive and finite when has_max_delta

  NewtonParams() = default;
  NewtonParams(double lambda_, double l1_, std::optional<double> max_delta_step)
      : lambda(lambda_), l1(l1_), has_max_delta(max_delta_step.has_value()), max_delta(max_delta_step.value_or(0.0)) {}
};

struct NewtonStep {
  double value;  // the step v (0 when H' is not positive)
  double score;  // its score, >= 0 (0 for NaN)
};

inline double soft_threshold(double g, double l1) {
  if (!(l1 > 0.0)) return g;
  // std::max keeps a NaN first argument, and copysign keeps it NaN.
  return std::copysign(std::max(std::fabs(g) - l1, 0.0), g);
}

inline NewtonStep newton_step(double g, double h, const NewtonParams& p) {
  const double hp = h + p.lambda;
  if (!(hp > 0.0)) return {0.0, 0.0};
  const double gp = soft_threshold(g, p.l1);
  double v = -gp / hp;
  // NaN-keeping clamp: a NaN step must surface, not turn into a bound.
  if (p.has_max_delta) v = std::clamp(v, -p.max_delta, p.max_delta);
  const double s = -2.0 * gp * v - hp * v * v;
  return {v, s > 0.0 ? s : 0.0};
}

// newton_step(g, h, p).score for l1 = 0 and no max-delta clamp: the same
// operations in the same order.
inline double plain_newton_score(double g, double h, double lambda) {
  const double hp = h + lambda;
  if (!(hp > 0.0)) return 0.0;
  const double v = -g / hp;
  const double s = -2.0 * g * v - hp * v * v;
  return s > 0.0 ? s : 0.0;
}

inline double newton_value(double g, double h, const NewtonParams& p) { return newton_step(g, h, p).value; }
inline double newton_score(double g, double h, const NewtonParams& p) { return newton_step(g, h, p).score; }

}  // namespace tq
