/*
 * Checks rho before a Tweedie kernel is built: NaN, infinities, and the values 1 and 2 themselves
 * all raise a config error.
 */
#include "loss/tweedie_loss.h"

namespace tq {

TweedieLoss validate_tweedie_rho(float rho) {
  if (!(std::isfinite(rho) && rho > 1.0f && rho < 2.0f))
    throw_config("Tweedie rho must be in (1, 2) exclusive, got {}", rho);
  return TweedieLoss(TweedieKernel(rho));
}

}  // namespace tq
