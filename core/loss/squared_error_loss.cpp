/*
 * Computes squared-error gradients, hessians, initial score and deviance under the identity link,
 * where a row's gradient is (raw - y) * w and its hessian is w. grad_hess and grad_reuse_hessian
 * fill per-row buffers in parallel row chunks. grad_hess_aggregate instead adds listed rows into
 * per-leaf totals. Because hessian_varies reports false, a caller can run grad_hess once and later
 * call grad_reuse_hessian, which refreshes only g and falls back to grad_hess when h has the wrong
 * length. init_score and deviance accumulate serially in double.
 */
#include "loss/squared_error_loss.h"

#include <new>

#include "loss/row_eval.h"

namespace tq {

using namespace loss_detail;

namespace {

constexpr std::string_view kName = "squared-error";

// Example: y=3, raw=5, w=2 gives g=(5-3)*2=4; the paired hessian in se_gh is just w=2, independent
// of raw.
inline float se_grad(float y, float raw, float w) { return (raw - y) * w; }
inline RowGH se_gh(float y, float raw, float w) { return {se_grad(y, raw, w), w}; }

// All three lengths must match; otherwise the shape error names the operation and all three sizes.
void check_se_lengths(std::string_view op, size_t ny, size_t nraw, size_t nw) {
  if (ny != nraw || ny != nw) throw_shape("{}: y={}, raw={}, weight={}", op, ny, nraw, nw);
}

}  // namespace

// Rows are independent: filling them in parallel chunks gives the values of a
// serial pass, and the lowest failing chunk's error names the first bad row.
void SquaredErrorLoss::grad_hess(FloatView y, FloatView raw, FloatView weight, GradHess& out) const {
  check_se_lengths("grad_hess", y.size(), raw.size(), weight.size());
  const size_t n = y.size();
  // Sizing happens before the raw pointers are taken, so g and h stay valid while the chunks write
  // through them.
  resize_grad_hess(out, n);
  float* g = out.g.data();
  float* h = out.h.data();
  for_row_chunks(n, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const float yi = y[i], ri = raw[i], wi = weight[i];
      // Inputs are checked before the pair is formed; store_gh also gets the loss name and row
      // index.
      check_row(kName, i, yi, ri, wi);
      store_gh(kName, i, se_gh(yi, ri, wi), g, h);
    }
  });
}

// Weighted mean of y minus offset. Example: y={1,3}, w={1,3}, no offset: s1=1+9=10, s0=4, result
// 2.5.
double SquaredErrorLoss::init_score(FloatView y, FloatView weight, std::optional<FloatView> offset) const {
  if (y.size() != weight.size()) throw_shape("init_score: y={}, weight={}", y.size(), weight.size());
  // y and weight already match here, so printing y.size() reports the same length the offset is
  // compared against.
  if (offset && offset->size() != weight.size()) throw_shape("init_score: y={}, offset={}", y.size(), offset->size());
  const float* off = offset ? offset->data() : nullptr;
  double s1 = 0.0, s0 = 0.0;
  for (size_t i = 0; i < y.size(); ++i) {
    const float yi = y[i], wi = weight[i];
    // A row needs finite y, a weight passing weight_ok and, when present, a finite offset;
    // fail_init_row reports row i with its values.
    if (!(std::isfinite(yi) && weight_ok(wi) && (off == nullptr || std::isfinite(off[i])))) [[unlikely]]
      fail_init_row(kName, i, yi, wi, off ? off + i : nullptr);
    const double wd = static_cast<double>(wi);
    if (off != nullptr) {
      s1 += wd * (static_cast<double>(yi) - static_cast<double>(off[i]));
    } else {
      s1 += wd * static_cast<double>(yi);
    }
    s0 += wd;
  }
  // Catches empty input (s0 stays 0) as well as weights summing to zero or less.
  if (s0 <= 0.0) throw_invalid_input("squared-error init_score: all-zero (or non-positive) weights");
  return s1 / s0;
}

Link SquaredErrorLoss::link() const { return Link::Identity; }

float SquaredErrorLoss::inverse_link(float x) const { return x; }

// Half the weighted sum of squared residuals. Example: y=1, raw=3, w=2 gives r=2, sd=8, result 4.
// sw serves only the positive-weight guard.
float SquaredErrorLoss::deviance(FloatView y, FloatView raw, FloatView weight) const {
  check_se_lengths("deviance", y.size(), raw.size(), weight.size());
  double sw = 0.0, sd = 0.0;
  for (size_t i = 0; i < y.size(); ++i) {
    const float yi = y[i], ri = raw[i], wi = weight[i];
    check_row(kName, i, yi, ri, wi);
    const double r = static_cast<double>(ri) - static_cast<double>(yi);
    sw += static_cast<double>(wi);
    sd += static_cast<double>(wi) * r * r;
  }
  if (sw <= 0.0) throw_invalid_input("squared-error deviance: all-zero (or non-positive) weights");
  const double half = 0.5 * sd;
  // The double sum must round to a finite f32, so a total beyond float range raises an error
  // rather than returning infinity.
  if (!rounds_to_finite_f32(half))
    throw_invalid_input("{} deviance is not finite/representable as f32: {}", kName, half);
  return static_cast<float>(half);
}

LeafSums SquaredErrorLoss::grad_hess_aggregate(FloatView y, FloatView raw, FloatView weight,
                                               std::span<const uint32_t> rows, std::span<const uint8_t> leaves,
                                               GradHess& /*scratch*/) const {
  LeafSums s;
  // Unpaired trailing entries in the longer span are ignored.
  const size_t pairs = std::min(rows.size(), leaves.size());
  for (size_t i = 0; i < pairs; ++i) {
    const size_t r = rows[i];
    const uint8_t l = leaves[i];
    // Each view is bounds-checked separately before row r is read, so an out-of-range row id
    // raises an internal error instead of being read.
    if (r >= y.size()) throw_internal("se grad_hess_aggregate y row escaped");
    if (r >= raw.size()) throw_internal("se grad_hess_aggregate raw row escaped");
    if (r >= weight.size()) throw_internal("se grad_hess_aggregate weight row escaped");
    const float yi = y[r], ri = raw[r], wi = weight[r];
    check_row(kName, r, yi, ri, wi);
    const RowGH v = se_gh(yi, ri, wi);
    // floor_hess is applied before the finite check, and only the floored value enters the leaf
    // sums.
    const float h = floor_hess(v.h);
    if (!(std::isfinite(v.g) && std::isfinite(h))) [[unlikely]]
      fail_non_finite_gh(kName, r, v.g, h);
    // Only leaf indices 0 to 7 are accepted into the sums.
    if (l > 7) throw_internal("se grad_hess_aggregate g leaf escaped");
    s.g[l] += static_cast<double>(v.g);
    s.h[l] += static_cast<double>(h);
  }
  return s;
}

// The hessian is the weight alone, so raw never changes it.
bool SquaredErrorLoss::hessian_varies() const { return false; }

void SquaredErrorLoss::grad_reuse_hessian(FloatView y, FloatView raw, FloatView weight, GradHess& out) const {
  check_se_lengths("grad(reuse-h)", y.size(), raw.size(), weight.size());
  const size_t n = y.size();
  // Reuse needs an h already sized for these rows; otherwise both buffers are recomputed.
  if (out.h.size() != n) {
    grad_hess(y, raw, weight, out);
    return;
  }
  // Allocation failure becomes a CoreError naming the g buffer.
  try {
    out.g.resize(n);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("GradHess g");
  }
  float* g = out.g.data();
  for_row_chunks(n, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const float yi = y[i], ri = raw[i], wi = weight[i];
      check_row(kName, i, yi, ri, wi);
      const float gi = se_grad(yi, ri, wi);
      // A non-finite gradient is refused with its row index before anything is stored for that
      // row.
      if (!std::isfinite(gi)) [[unlikely]]
        throw_invalid_input("squared-error grad row {} produced non-finite g: g={}", i, gi);
      g[i] = gi;
    }
  });
}

// Squared error has no power parameter, so rho is 0.
LossKindRho SquaredErrorLoss::kind() const { return {LossKind::SquaredError, 0.0f}; }

// No tweedie_rho is attached to the tag.
ObjectiveTag SquaredErrorLoss::objective_tag() const { return {Link::Identity, LossKind::SquaredError, std::nullopt}; }

}  // namespace tq
