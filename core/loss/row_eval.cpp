/*
 * Out-of-line failure and bookkeeping helpers for the row loops. Each fail_ function throws and
 * never returns, naming the loss, the row and the bad value. The length checks, the GradHess
 * resize and the deviance finish turn bad shapes, allocation failures and unusable sums into
 * CoreErrors.
 */
#include "loss/row_eval.h"

#include <new>

namespace tq::loss_detail {

void fail_finite_named(std::string_view loss, std::string_view what, size_t row, float v) {
  throw_invalid_input("{} {}[{}] must be finite, got {}", loss, what, row, v);
}

void fail_row_inputs(std::string_view loss, size_t row, float y, float raw, float w) {
  // Reports the first bad value in the order y, raw, weight; the weight message is thrown only
  // when y and raw are both finite.
  if (!std::isfinite(y)) fail_finite_named(loss, "y", row, y);
  if (!std::isfinite(raw)) fail_finite_named(loss, "raw", row, raw);
  throw_invalid_input("{} weight[{}] must be finite and >= 0, got {}", loss, row, w);
}

void fail_init_row(std::string_view loss, size_t row, float y, float w, const float* offset) {
  if (!std::isfinite(y)) fail_finite_named(loss, "y", row, y);
  if (!weight_ok(w)) throw_invalid_input("{} weight[{}] must be finite and >= 0, got {}", loss, row, w);
  if (offset != nullptr && !std::isfinite(*offset)) fail_finite_named(loss, "offset", row, *offset);
  // Reached only when the caller flagged a row that none of the checks above fails, and that
  // mismatch is reported as an internal fault.
  throw_internal("{} init_score row {} failed no check", loss, row);
}

void fail_non_finite_gh(std::string_view loss, size_t row, float g, float h) {
  throw_invalid_input("{} grad_hess row {} produced non-finite g/h: g={}, h={}", loss, row, g, h);
}

void fail_non_finite_g(std::string_view loss, size_t row, float g) {
  throw_invalid_input("{} grad row {} produced non-finite g: g={}", loss, row, g);
}

void fail_y_range(std::string_view msg, size_t row, float y) { throw_invalid_input(msg, row, y); }

void check_lengths(std::string_view loss, std::string_view op, size_t ny, size_t nraw, size_t nw) {
  if (ny != nraw) throw_shape("{} {}: y={}, {}={}", loss, op, ny, "raw", nraw);
  if (nraw != nw) throw_shape("{} {}: y={}, {}={}", loss, op, ny, "weight", nw);
}

void check_init_lengths(std::string_view loss, size_t ny, size_t nw, std::optional<size_t> noff) {
  if (ny != nw) throw_shape("{} {}: y={}, {}={}", loss, "init_score", ny, "weight", nw);
  if (noff && *noff != nw) throw_shape("{} {}: y={}, {}={}", loss, "init_score", ny, "offset", *noff);
}

void resize_grad_hess(GradHess& out, size_t n) {
  // Separate tries name the list whose allocation failed; if h fails, g keeps its new size.
  try {
    out.g.resize(n);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("GradHess g");
  }
  try {
    out.h.resize(n);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("GradHess h");
  }
}

float finish_deviance(std::string_view loss, DevSums s) {
  if (s.w <= 0.0) throw_invalid_input("{} deviance: all-zero weights", loss);
  // The f64 test also rejects NaN and infinity. For example, a sum of 1e39 exceeds the largest f32
  // and is refused rather than converted.
  if (!rounds_to_finite_f32(s.d)) throw_invalid_input("{} deviance is not finite/representable as f32: {}", loss, s.d);
  return static_cast<float>(s.d);
}

}  // namespace tq::loss_detail
