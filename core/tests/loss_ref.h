/*
 * Restates the per-row formulas of the five losses next to the production classes, so tests can
 * compare results bit for bit. ref_row returns a row's gradient and hessian in f32 and its
 * deviance term in f64. build constructs the production object for a tag, and loss_name gives the
 * label the losses put into their error messages. c30, e32 and ref_sigmoid set the clamp and
 * evaluation order that the reference depends on, and bits turns a float into its bit pattern for
 * exact comparison.
 */
#pragma once
// Test-side reference of the per-row loss formulas, written out directly with
// the documented precision and operation order: f32 for g and h, f64 for the
// deviance terms after the exponential.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "loss/gamma_loss.h"
#include "loss/logistic_loss.h"
#include "loss/poisson_loss.h"
#include "loss/squared_error_loss.h"
#include "loss/tweedie_loss.h"

namespace tq::test {

// Test-side tag for the five losses; it drives loss_name, build and ref_row.
enum class L { SE, Logistic, Poisson, Gamma, Tweedie };

inline const char* loss_name(L l) {
  switch (l) {
    case L::SE: return "squared-error";
    case L::Logistic: return "logistic";
    case L::Poisson: return "poisson";
    case L::Gamma: return "gamma";
    case L::Tweedie: return "tweedie";
  }
  return "";
}

// Default Tweedie power, used by build and ref_row when no rho is passed; the other losses ignore
// it.
inline constexpr float kRho = 1.5f;

inline std::unique_ptr<Loss> build(L l, float rho = kRho) {
  switch (l) {
    case L::SE: return std::make_unique<SquaredErrorLoss>();
    case L::Logistic: return std::make_unique<LogisticLoss>();
    case L::Poisson: return std::make_unique<PoissonLoss>();
    case L::Gamma: return std::make_unique<GammaLoss>();
    // Rho goes through validate_tweedie_rho, so build throws CoreError for any rho outside the
    // open interval (1, 2).
    case L::Tweedie: return std::make_unique<TweedieLoss>(validate_tweedie_rho(rho));
  }
  return nullptr;
}

// Clamps to [-30, 30]; a NaN passes through unchanged because both comparisons are false.
inline float c30(float x) { return x < -30.0f ? -30.0f : (x > 30.0f ? 30.0f : x); }
inline float e32(float x) { return expf(x); }

// Keeps the exponential's argument at or below zero in both branches, so it cannot overflow: raw
// >= 0 uses exp(-raw) and raw < 0 uses exp(raw) over 1 + exp(raw). The clamp at -30 keeps the
// result above zero at raw -40.
inline float ref_sigmoid(float raw) {
  if (raw >= 0.0f) {
    float t = e32(c30(-raw));
    return 1.0f / (1.0f + t);
  }
  float t = e32(raw < -30.0f ? -30.0f : raw);
  return t / (1.0f + t);
}

struct RefRow {
  float g;
  float h;      // floored
  double term;  // deviance term (squared error: before the final halving)
};

inline RefRow ref_row(L l, float y, float raw, float w, float rho = kRho) {
  float g = 0, h = 0;
  double t = 0;
  const double yd = y, wd = w;
  switch (l) {
    case L::SE: {
      // g and h are rounded in f32, while the term squares the residual in f64; the halving
      // happens in the caller.
      g = (raw - y) * w;
      h = w;
      const double r = double(raw) - yd;
      t = wd * r * r;
      break;
    }
    case L::Logistic: {
      const float p = ref_sigmoid(raw);
      g = (p - y) * w;
      // Multiplies w by p first, then by 1 - p, to match the production rounding order.
      h = (1.0f - p) * (w * p);
      double q = double(p);
      // Clamps q into [1e-12, 1 - 1e-12] so both logs stay finite when p rounds to 0 or 1. A side
      // whose factor (y or 1 - y) is zero is dropped to avoid 0·log 0.
      q = q < 1e-12 ? 1e-12 : (q > 0.999999999999 ? 0.999999999999 : q);
      const double s1 = yd > 0 ? yd * std::log(yd / q) : 0.0;
      const double s2 = (1.0 - yd) > 0 ? (1.0 - yd) * std::log((1.0 - yd) / (1.0 - q)) : 0.0;
      t = 2.0 * wd * (s1 + s2);
      break;
    }
    case L::Poisson: {
      const float m = e32(c30(raw));
      g = (m - y) * w;
      h = w * m;
      // For y = 0 the y·log(y/m) part is taken as 0, so the term becomes 2·w·m.
      const double s = yd > 0 ? yd * std::log(yd / double(m)) : 0.0;
      t = 2.0 * wd * (s - (yd - double(m)));
      break;
    }
    case L::Gamma: {
      // The gradient uses exp(-raw) and the deviance uses the mean exp(raw), each clamped and
      // computed separately.
      const float e = e32(c30(-raw));
      g = (1.0f - y * e) * w;
      h = (y * e) * w;
      const float m = e32(c30(raw));
      const double r = yd / double(m);
      t = 2.0 * wd * ((r - 1.0) - std::log(r));
      break;
    }
    case L::Tweedie: {
      // a and b feed g and h in f32, and A and B feed the term in f64. Y is y to the power B, and
      // it is 0 when y is 0.
      const float a = 1.0f - rho, b = 2.0f - rho;
      const double A = 1.0 - double(rho), B = 2.0 - double(rho);
      const float U = e32(c30(a * raw)), V = e32(c30(b * raw));
      g = (V - y * U) * w;
      h = (b * V - (a * y) * U) * w;
      const double Y = yd > 0 ? std::exp(std::log(yd) * B) : 0.0;
      t = 2.0 * wd * (double(V) / B + (Y / (B * A) - (double(U) * yd) / A));
      break;
    }
  }
  // The negated comparison also sends a NaN hessian to the floor; a plain h < 1e-16f would keep
  // it.
  if (!(h >= 1e-16f)) h = 1e-16f;
  return {g, h, t};
}

// Copies the float's bit pattern, so an equality check tells -0 from +0 and compares NaNs by
// pattern.
inline uint32_t bits(float v) {
  uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

}  // namespace tq::test
