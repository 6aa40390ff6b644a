#pragma once
// Re-anchoring of the intercept: the constant shift of the raw scores that
// makes the weighted predicted total equal the weighted observed total under
// the model's link.
#include <span>

#include "model/model.h"

namespace tq {

// Identity: the weighted mean residual. Log: ln(observed / predicted total).
// Logit: the shift that matches the weighted mean probability to the weighted
// share of positives, by 96 bisections of [-60, 60].
double reanchor_intercept(Link link, std::span<const float> y, std::span<const float> weights,
                          std::span<const float> raw);

}  // namespace tq
