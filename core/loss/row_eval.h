#pragma once
// Shared machinery of the loss implementations (not for use outside
// core/loss/): per-row input checks, the hessian floor, and the chunk drivers.
//
// A chunked loss supplies a small kernel type K with inline row formulas:
//   static constexpr std::string_view kName;        loss name in messages
//   static constexpr std::string_view kRangeMsg;    "...y[{}]...got {}"
//   bool y_in_range(float y) const;
//   Mid mid(float raw) const;                        the row's exponential(s)
//   RowGH gh(float y, float w, Mid m) const;         g and h before the floor
//   double term(float y, float raw, float w) const;  deviance term
// and, for a one-pass grad_hess_and_deviance,
//   double term_mid(float y, float w, Mid m) const;  the same term from m
// The drivers are templates instantiated per kernel, so the row loops hold no
// virtual call. Every path computes a row through the same inline functions,
// which keeps the separate, one-pass and aggregate results bit-identical.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "util/core_error.h"
#include "loss/grad_hess.h"
#include "loss/loss.h"
#include "util/clamp.h"
#include "util/parallel.h"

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

inline float clamp30(float x) { return clamp_keep_nan(x, -30.0f, 30.0f); }
// Single-precision exponential.
inline float exp32(float x) { return std::exp(x); }

// +0, -0 or a positive finite number (subnormals included).
inline bool weight_ok(float w) { return w >= 0.0f && w <= std::numeric_limits<float>::max(); }

// True when d is finite and rounds to a finite f32 (below 2^128 - 2^103 in
// magnitude; the midpoint above the largest f32 rounds up to infinity).
// Checked in f64 so no out-of-range value is ever converted.
inline bool rounds_to_finite_f32(double d) { return std::fabs(d) < 0x1p128 - 0x1p103; }

// Larger of h and the floor; a NaN h becomes the floor.
inline float floor_hess(float h) { return std::max(kHessFloor, h); }

// Cold failure paths.
[[noreturn]] void fail_row_inputs(std::string_view loss, size_t row, float y, float raw, float w);
[[noreturn]] void fail_init_row(std::string_view loss, size_t row, float y, float w, const float* offset);
[[noreturn]] void fail_non_finite_gh(std::string_view loss, size_t row, float g, float h);
[[noreturn]] void fail_y_range(std::string_view msg, size_t row, float y);
[[noreturn]] void fail_finite_named(std::string_view loss, std::string_view what, size_t row, float v);

// "{loss} {op}: y={}, raw={}" / "...weight={}" on the first mismatch.
void check_lengths(std::string_view loss, std::string_view op, size_t ny, size_t nraw, size_t nw);
// "{loss} init_score: y={}, weight={}" / "...offset={}".
void check_init_lengths(std::string_view loss, size_t ny, size_t nw, std::optional<size_t> noff);
// Resizes both lists to n (new entries 0, surplus dropped).
void resize_grad_hess(GradHess& out, size_t n);
// W <= 0: "{loss} deviance: all-zero weights"; D not finite as f64 or f32:
// "{loss} deviance is not finite/representable as f32: {D}"; else D as f32.
float finish_deviance(std::string_view loss, DevSums s);

inline void check_row(std::string_view loss, size_t i, float y, float raw, float w) {
  if (!(std::isfinite(y) && std::isfinite(raw) && weight_ok(w))) [[unlikely]]
    fail_row_inputs(loss, i, y, raw, w);
}

template <class K>
inline void check_range(const K& k, size_t i, float y) {
  if (!k.y_in_range(y)) [[unlikely]]
    fail_y_range(K::kRangeMsg, i, y);
}

// Floors h, checks both values and stores them at row i.
inline void store_gh(std::string_view loss, size_t i, RowGH r, float* g, float* h) {
  const float hf = floor_hess(r.h);
  if (!(std::isfinite(r.g) && std::isfinite(hf))) [[unlikely]]
    fail_non_finite_gh(loss, i, r.g, hf);
  g[i] = r.g;
  h[i] = hf;
}

inline void note_failed_chunk(std::atomic<size_t>& first, size_t idx) {
  size_t cur = first.load(std::memory_order_relaxed);
  while (idx < cur && !first.compare_exchange_weak(cur, idx, std::memory_order_relaxed)) {
  }
}

// Runs body(begin, end) over [0, n) in chunks of kLossChunkRows rows (one
// chunk on the calling thread below that). After a failure, chunks above the
// lowest failed one that have not begun are skipped; the lowest failing
// chunk's error is rethrown.
template <class Body>
void for_row_chunks(size_t n, Body&& body) {
  std::atomic<size_t> first_failed{std::numeric_limits<size_t>::max()};
  parallel_chunks(n, kLossChunkRows, [&](const ChunkRange& c) {
    if (c.index > first_failed.load(std::memory_order_relaxed)) return;
    try {
      body(c.begin, c.end);
    } catch (...) {
      note_failed_chunk(first_failed, c.index);
      throw;
    }
  });
}

// As for_row_chunks, with body(begin, end) -> DevSums; the partials are added
// componentwise in chunk order starting from (0, 0).
template <class Body>
DevSums fold_row_chunks(size_t n, Body&& body) {
  DevSums total;
  std::atomic<size_t> first_failed{std::numeric_limits<size_t>::max()};
  fold_chunks_in_order<DevSums>(
      n, kLossChunkRows,
      [&](const ChunkRange& c) -> DevSums {
        // A skipped chunk's partial is never folded: a lower chunk of the
        // same window failed, so the window's error is rethrown first.
        if (c.index > first_failed.load(std::memory_order_relaxed)) return {};
        try {
          return body(c.begin, c.end);
        } catch (...) {
          note_failed_chunk(first_failed, c.index);
          throw;
        }
      },
      [&](DevSums&& p) {
        total.w += p.w;
        total.d += p.d;
      });
  return total;
}

template <class K>
void gh_rows(const K& k, const float* y, const float* raw, const float* w, float* g, float* h, size_t b, size_t e) {
  for (size_t i = b; i < e; ++i) {
    const float yi = y[i], ri = raw[i], wi = w[i];
    check_row(K::kName, i, yi, ri, wi);
    store_gh(K::kName, i, k.gh(yi, wi, k.mid(ri)), g, h);
  }
}

template <class K>
DevSums dev_rows(const K& k, const float* y, const float* raw, const float* w, size_t b, size_t e) {
  DevSums s;
  for (size_t i = b; i < e; ++i) {
    const float yi = y[i], ri = raw[i], wi = w[i];
    check_row(K::kName, i, yi, ri, wi);
    check_range(k, i, yi);
    s.w += static_cast<double>(wi);
    s.d += k.term(yi, ri, wi);
  }
  return s;
}

template <class K>
DevSums gh_dev_rows(const K& k, const float* y, const float* raw, const float* w, float* g, float* h, size_t b,
                    size_t e) {
  DevSums s;
  for (size_t i = b; i < e; ++i) {
    const float yi = y[i], ri = raw[i], wi = w[i];
    check_row(K::kName, i, yi, ri, wi);
    check_range(k, i, yi);
    const auto m = k.mid(ri);
    store_gh(K::kName, i, k.gh(yi, wi, m), g, h);
    s.w += static_cast<double>(wi);
    s.d += k.term_mid(yi, wi, m);
  }
  return s;
}

template <class K>
void chunked_grad_hess(const K& k, FloatView y, FloatView raw, FloatView w, GradHess& out) {
  check_lengths(K::kName, "grad_hess", y.size(), raw.size(), w.size());
  const size_t n = y.size();
  resize_grad_hess(out, n);
  float* g = out.g.data();
  float* h = out.h.data();
  for_row_chunks(n, [&](size_t b, size_t e) { gh_rows(k, y.data(), raw.data(), w.data(), g, h, b, e); });
}

template <class K>
float chunked_deviance(const K& k, FloatView y, FloatView raw, FloatView w) {
  check_lengths(K::kName, "deviance", y.size(), raw.size(), w.size());
  const DevSums s =
      fold_row_chunks(y.size(), [&](size_t b, size_t e) { return dev_rows(k, y.data(), raw.data(), w.data(), b, e); });
  return finish_deviance(K::kName, s);
}

template <class K>
float chunked_grad_hess_and_deviance(const K& k, FloatView y, FloatView raw, FloatView w, GradHess& out) {
  check_lengths(K::kName, "grad_hess_and_deviance", y.size(), raw.size(), w.size());
  const size_t n = y.size();
  resize_grad_hess(out, n);
  float* g = out.g.data();
  float* h = out.h.data();
  const DevSums s = fold_row_chunks(
      n, [&](size_t b, size_t e) { return gh_dev_rows(k, y.data(), raw.data(), w.data(), g, h, b, e); });
  return finish_deviance(K::kName, s);
}

// exp32(clamp30(x)): the inverse of the log link.
inline float log_link_inverse(float x) { return exp32(clamp30(x)); }

// The initial score shared by the log-link losses: ln(max(S1 / S0, 1e-12))
// with S1 = sum w*y and S0 = sum w*exp32(clamp30(offset)) (sum w without an
// offset). Serial, rows read once.
template <class K>
double log_link_init_score(const K& k, FloatView y, FloatView w, std::optional<FloatView> offset) {
  check_init_lengths(K::kName, y.size(), w.size(),
                     offset ? std::optional<size_t>(offset->size()) : std::nullopt);
  const float* off = offset ? offset->data() : nullptr;
  double s1 = 0.0, s0 = 0.0;
  for (size_t i = 0; i < y.size(); ++i) {
    const float yi = y[i], wi = w[i];
    if (!(std::isfinite(yi) && weight_ok(wi) && (off == nullptr || std::isfinite(off[i])))) [[unlikely]]
      fail_init_row(K::kName, i, yi, wi, off ? off + i : nullptr);
    check_range(k, i, yi);
    s1 += static_cast<double>(wi) * static_cast<double>(yi);
    if (off != nullptr) {
      s0 += static_cast<double>(wi) * static_cast<double>(log_link_inverse(off[i]));
    } else {
      s0 += static_cast<double>(wi);
    }
  }
  if (s0 <= 0.0)
    throw_invalid_input("{} init_score: non-positive Σ w·e (all-zero weights or non-positive exposure)", K::kName);
  return std::log(std::max(s1 / s0, 1e-12));
}

}  // namespace tq::loss_detail
