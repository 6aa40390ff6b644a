#pragma once
// Builds the loss object of a single-output objective.
#include <memory>

#include "loss/loss.h"

namespace tq {

// Squared error, logistic, Poisson and gamma ignore tweedie_rho; Tweedie
// checks it with validate_tweedie_rho. Softmax has no single-output loss
// object and is an InternalBug.
std::unique_ptr<Loss> make_loss(LossKind kind, float tweedie_rho);

}  // namespace tq
