#pragma once
// What a loss kernel is made of: the per-row values, the shared f32 math and
// the default forms a kernel inherits (not for use outside core/loss/ except
// by the loss headers).
//
// A kernel K is a small struct with inline row formulas; KernelLoss<K>
// (kernel_loss.h) builds the whole Loss interface from it. K supplies:
//   static constexpr KernelTraits kTraits;           names, constants, forms
//   bool y_in_range(float y) const;                  checked by init_score and
//                                                    the deviance operations
//   using Mid;                                       the row's exponential(s)
//   Mid mid(float raw) const;
//   RowGH gh(float y, float w, Mid m) const;         g and h before the floor
//   double term(float y, float raw, float w) const;  deviance term
//   double term_mid(float y, float w, Mid m) const;  the same term from m (only
//                                                    with kTraits.one_pass)
//   float inverse_link(float x) const;
//   void init_row(InitSums& s, float y, float w, const float* offset) const;
//   double init_finish(InitSums s) const;            the initial score
// and inherits from KernelDefaults<K> (or LogLinkKernel<K>) what it does not
// declare itself: rho(), and the length checks and the deviance finish with
// the loss name in their texts.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>

#include "loss/loss.h"
#include "util/clamp.h"
#include "util/core_error.h"

namespace tq::loss_detail {

struct RowGH {
  float g;
  float h;
};

// Weight sum and deviance-term sum of a run of rows.
struct DevSums {
  double w = 0.0;
  double d = 0.0;
};

// The two sums of an initial score, in row order.
struct InitSums {
  double s1 = 0.0;
  double s0 = 0.0;
};

inline float clamp30(float x) { return clamp_keep_nan(x, -30.0f, 30.0f); }
// Single-precision exponential.
inline float exp32(float x) { return std::exp(x); }
// exp32(clamp30(x)): the inverse of the log link.
inline float log_link_inverse(float x) { return exp32(clamp30(x)); }

// +0, -0 or a positive finite number (subnormals included).
inline bool weight_ok(float w) { return w >= 0.0f && w <= std::numeric_limits<float>::max(); }

// True when d is finite and rounds to a finite f32 (below 2^128 - 2^103 in
// magnitude; the midpoint above the largest f32 rounds up to infinity).
// Checked in f64 so no out-of-range value is ever converted.
inline bool rounds_to_finite_f32(double d) { return std::fabs(d) < 0x1p128 - 0x1p103; }

// What KernelLoss needs to know of a loss besides its row formulas.
struct KernelTraits {
  std::string_view name;  // the loss name in messages
  Link link = Link::Identity;
  LossKind kind = LossKind::SquaredError;
  std::string_view range_msg = "";  // "{name}: y[{}] must be ..., got {}"
  std::optional<float> max_delta_step = std::nullopt;
  bool one_pass = true;           // grad_hess_and_deviance in one pass over term_mid
  bool init_reads_offset = true;  // false: offsets are only checked, in a pass of their own
  bool hessian_varies = true;     // false: grad_reuse_hessian refreshes g only
  bool serial = false;            // the deviance is one serial sum
  bool direct_aggregate = false;  // grad_hess_aggregate per pair, without the buffer
};

// "{loss} {op}: y={}, raw={}" / "...weight={}" on the first mismatch.
void check_lengths(std::string_view loss, std::string_view op, size_t ny, size_t nraw, size_t nw);
// "{loss} init_score: y={}, weight={}" / "...offset={}".
void check_init_lengths(std::string_view loss, size_t ny, size_t nw, std::optional<size_t> noff);
// W <= 0: "{loss} deviance: all-zero weights"; D not finite as f64 or f32:
// "{loss} deviance is not finite/representable as f32: {D}"; else D as f32.
float finish_deviance(std::string_view loss, DevSums s);

// The forms a kernel takes unless it declares its own.
template <class K>
struct KernelDefaults {
  using RowGH = loss_detail::RowGH;
  using DevSums = loss_detail::DevSums;
  using InitSums = loss_detail::InitSums;

  std::optional<float> rho() const { return std::nullopt; }

  static void check_lengths(std::string_view op, size_t ny, size_t nraw, size_t nw) {
    loss_detail::check_lengths(K::kTraits.name, op, ny, nraw, nw);
  }
  static void check_init_lengths(size_t ny, size_t nw, std::optional<size_t> noff) {
    loss_detail::check_init_lengths(K::kTraits.name, ny, nw, noff);
  }
  static float finish_deviance(DevSums s) { return loss_detail::finish_deviance(K::kTraits.name, s); }
};

// The log link and its shared initial score: ln(max(S1 / S0, 1e-12)) with
// S1 = sum w*y and S0 = sum w*exp32(clamp30(offset)) (sum w without an offset).
template <class K>
struct LogLinkKernel : KernelDefaults<K> {
  float inverse_link(float x) const { return log_link_inverse(x); }
  void init_row(InitSums& s, float y, float w, const float* offset) const {
    s.s1 += static_cast<double>(w) * static_cast<double>(y);
    if (offset != nullptr) {
      s.s0 += static_cast<double>(w) * static_cast<double>(log_link_inverse(*offset));
    } else {
      s.s0 += static_cast<double>(w);
    }
  }
  double init_finish(InitSums s) const {
    if (s.s0 <= 0.0) {
      throw_invalid_input("{} init_score: non-positive Σ w·e (all-zero weights or non-positive exposure)",
                          K::kTraits.name);
    }
    return std::log(std::max(s.s1 / s.s0, 1e-12));
  }
};

}  // namespace tq::loss_detail
