/*
 * Maps a loss kind to a newly allocated single-output loss object.
 */
#include "loss/make_loss.h"

#include "loss/gamma_loss.h"
#include "loss/logistic_loss.h"
#include "loss/poisson_loss.h"
#include "loss/squared_error_loss.h"
#include "loss/tweedie_loss.h"
#include "util/core_error.h"

namespace tq {

std::unique_ptr<Loss> make_loss(LossKind kind, float tweedie_rho) {
  switch (kind) {
    case LossKind::SquaredError: return std::make_unique<SquaredErrorLoss>();
    case LossKind::Logistic: return std::make_unique<LogisticLoss>();
    case LossKind::Poisson: return std::make_unique<PoissonLoss>();
    case LossKind::Gamma: return std::make_unique<GammaLoss>();
    case LossKind::Tweedie: return std::make_unique<TweedieLoss>(validate_tweedie_rho(tweedie_rho));
    case LossKind::Softmax: break;
  }
  // Reached for Softmax and for any value outside the listed kinds, both reported as internal
  // faults with the kind's numeric value.
  throw_internal("no single-output loss for loss kind {}", static_cast<unsigned>(kind));
}

}  // namespace tq
