/*
 * Computes the constant added to every raw score so that, under the link, the weighted predicted
 * total equals the weighted observed total sum of y times w. Identity and Log have closed forms;
 * Logit is solved by bisection using the local logistic.
 */
#include "boost/reanchor.h"

#include <algorithm>
#include <cmath>

#include "util/core_error.h"

namespace tq {

namespace {

// Branching on the sign keeps exp's argument non-positive, so 1 + e never overflows; the clamp
// bounds the tails, e.g. logistic(50) is computed as 1 / (1 + exp(-30)).
double logistic(double x) {
  if (x >= 0.0) return 1.0 / (1.0 + std::exp(std::clamp(-x, -30.0, 30.0)));
  const double e = std::exp(std::clamp(x, -30.0, 30.0));
  return e / (1.0 + e);
}

}  // namespace

double reanchor_intercept(Link link, std::span<const float> y, std::span<const float> weights,
                          std::span<const float> raw) {
  double total_w = 0.0;
  for (const float w : weights) total_w += static_cast<double>(w);
  // An empty weight list, or a total that is zero, negative or non-finite, is refused before
  // total_w is ever used as a divisor.
  if (weights.empty() || !(std::isfinite(total_w) && total_w > 0.0)) {
    throw_invalid_input("reanchor requires positive finite total weight");
  }
  // Each total runs only over the rows present in both spans it reads.
  const size_t n_obs = std::min(y.size(), weights.size());
  double observed = 0.0;
  for (size_t i = 0; i < n_obs; ++i) observed += static_cast<double>(y[i]) * static_cast<double>(weights[i]);
  if (!std::isfinite(observed)) throw_invalid_input("reanchor observed total is not finite");
  const size_t n_pred = std::min(weights.size(), raw.size());

  switch (link) {
    case Link::Identity: {
      double predicted = 0.0;
      for (size_t i = 0; i < n_pred; ++i) predicted += static_cast<double>(raw[i]) * static_cast<double>(weights[i]);
      return (observed - predicted) / total_w;
    }
    case Link::Log: {
      if (observed <= 0.0) throw_invalid_input("log-link reanchor requires positive observed total");
      double predicted = 0.0;
      for (size_t i = 0; i < n_pred; ++i) {
        predicted += static_cast<double>(weights[i]) * std::exp(std::clamp(static_cast<double>(raw[i]), -30.0, 30.0));
      }
      if (!(std::isfinite(predicted) && predicted > 0.0)) {
        throw_invalid_input("log-link reanchor predicted total must be positive and finite");
      }
      return std::log(observed / predicted);
    }
    case Link::Logit: {
      // Both ends are excluded because no finite shift can bring the mean probability to exactly 0
      // or 1.
      if (observed <= 0.0 || observed >= total_w) {
        throw_invalid_input("logit-link reanchor requires observed positives strictly inside (0, total_weight)");
      }
      double lo = -60.0;
      double hi = 60.0;
      // The predicted positive total rises with the shift, so the root is bracketed and halved 96
      // times; 120 / 2^96 is far below double resolution. When observed exceeds the total at mid,
      // the root lies above mid.
      for (int it = 0; it < 96; ++it) {
        const double mid = (hi + lo) * 0.5;
        double s = 0.0;
        for (size_t i = 0; i < n_pred; ++i) {
          s += logistic(static_cast<double>(raw[i]) + mid) * static_cast<double>(weights[i]);
        }
        if (observed > s) {
          lo = mid;
        } else {
          hi = mid;
        }
      }
      return (hi + lo) * 0.5;
    }
  }
  throw_internal("reanchor link escaped");
}

}  // namespace tq
