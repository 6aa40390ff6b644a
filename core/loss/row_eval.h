#pragma once
// The row loops and chunk drivers of KernelLoss (not for use outside
// core/loss/): per-row input checks, the hessian floor, and the chunked runs
// over a kernel's row formulas (row_kernel.h). The loops are templates
// instantiated per kernel, so they hold no virtual call. Every path computes a
// row through the same inline functions, which keeps the separate, one-pass
// and aggregate results bit-identical.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "loss/grad_hess.h"
#include "loss/loss.h"
#include "loss/row_kernel.h"
#include "util/core_error.h"
#include "util/parallel.h"

namespace tq::loss_detail {

// Larger of h and the floor; a NaN h becomes the floor.
inline float floor_hess(float h) { return std::max(kHessFloor, h); }

// Cold failure paths.
[[noreturn]] void fail_row_inputs(std::string_view loss, size_t row, float y, float raw, float w);
[[noreturn]] void fail_init_row(std::string_view loss, size_t row, float y, float w, const float* offset);
[[noreturn]] void fail_non_finite_gh(std::string_view loss, size_t row, float g, float h);
[[noreturn]] void fail_non_finite_g(std::string_view loss, size_t row, float g);
[[noreturn]] void fail_y_range(std::string_view msg, size_t row, float y);
[[noreturn]] void fail_finite_named(std::string_view loss, std::string_view what, size_t row, float v);

// Resizes both lists to n (new entries 0, surplus dropped).
void resize_grad_hess(GradHess& out, size_t n);

inline void check_row(std::string_view loss, size_t i, float y, float raw, float w) {
  if (!(std::isfinite(y) && std::isfinite(raw) && weight_ok(w))) [[unlikely]]
    fail_row_inputs(loss, i, y, raw, w);
}

template <class K>
inline void check_range(const K& k, size_t i, float y) {
  if (!k.y_in_range(y)) [[unlikely]]
    fail_y_range(K::kTraits.range_msg, i, y);
}

// Floors h, checks both values and stores them at row i.
inline void store_gh(std::string_view loss, size_t i, RowGH r, float* g, float* h) {
  const float hf = floor_hess(r.h);
  if (!(std::isfinite(r.g) && std::isfinite(hf))) [[unlikely]]
    fail_non_finite_gh(loss, i, r.g, hf);
  g[i] = r.g;
  h[i] = hf;
}

// Rows per chunk of the row-wise operations, which combine nothing across
// rows: their chunks only spread the work, so they can be finer than the
// folds' chunks.
inline constexpr size_t kRowWiseChunkRows = 2048;

// Runs body(begin, end) over [0, n) in chunks of kRowWiseChunkRows rows (one
// chunk on the calling thread below that).
// A body checks its rows in order, so the lowest failing chunk holds the
// lowest failing row. After a failure, chunks above the lowest failed one
// that have not begun are skipped; the lowest failing chunk's error is
// rethrown.
template <class Body>
void for_row_chunks(size_t n, Body&& body) {
  std::atomic<size_t> first_failed{std::numeric_limits<size_t>::max()};
  parallel_chunks(
      n, kRowWiseChunkRows,
      [&](const ChunkRange& c) {
    if (c.index > first_failed.load(std::memory_order_relaxed)) return;
    try {
      body(c.begin, c.end);
    } catch (...) {
      note_lowest(first_failed, c.index);
      throw;
    }
      },
      kRowWiseChunkRows);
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
          note_lowest(first_failed, c.index);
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
    check_row(K::kTraits.name, i, yi, ri, wi);
    store_gh(K::kTraits.name, i, k.gh(yi, wi, k.mid(ri)), g, h);
  }
}

// g only, for a kernel whose h does not depend on raw.
template <class K>
void g_rows(const K& k, const float* y, const float* raw, const float* w, float* g, size_t b, size_t e) {
  for (size_t i = b; i < e; ++i) {
    const float yi = y[i], ri = raw[i], wi = w[i];
    check_row(K::kTraits.name, i, yi, ri, wi);
    const float gi = k.gh(yi, wi, k.mid(ri)).g;
    if (!std::isfinite(gi)) [[unlikely]]
      fail_non_finite_g(K::kTraits.name, i, gi);
    g[i] = gi;
  }
}

template <class K>
DevSums dev_rows(const K& k, const float* y, const float* raw, const float* w, size_t b, size_t e) {
  DevSums s;
  for (size_t i = b; i < e; ++i) {
    const float yi = y[i], ri = raw[i], wi = w[i];
    check_row(K::kTraits.name, i, yi, ri, wi);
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
    check_row(K::kTraits.name, i, yi, ri, wi);
    check_range(k, i, yi);
    const auto m = k.mid(ri);
    store_gh(K::kTraits.name, i, k.gh(yi, wi, m), g, h);
    s.w += static_cast<double>(wi);
    s.d += k.term_mid(yi, wi, m);
  }
  return s;
}

// Leaf sums straight from the rows of the pairs, without a buffer; serial, in
// pair order. The bound checks are internal faults (the "se" texts are those
// of squared error, the one kernel that sums this way).
template <class K>
LeafSums direct_aggregate(const K& k, FloatView y, FloatView raw, FloatView w, std::span<const uint32_t> rows,
                          std::span<const uint8_t> leaves) {
  LeafSums s;
  const size_t pairs = std::min(rows.size(), leaves.size());
  for (size_t i = 0; i < pairs; ++i) {
    const size_t r = rows[i];
    const uint8_t l = leaves[i];
    if (r >= y.size()) throw_internal("se grad_hess_aggregate y row escaped");
    if (r >= raw.size()) throw_internal("se grad_hess_aggregate raw row escaped");
    if (r >= w.size()) throw_internal("se grad_hess_aggregate weight row escaped");
    const float yi = y[r], ri = raw[r], wi = w[r];
    check_row(K::kTraits.name, r, yi, ri, wi);
    const RowGH v = k.gh(yi, wi, k.mid(ri));
    const float h = floor_hess(v.h);
    if (!(std::isfinite(v.g) && std::isfinite(h))) [[unlikely]]
      fail_non_finite_gh(K::kTraits.name, r, v.g, h);
    if (l > 7) throw_internal("se grad_hess_aggregate g leaf escaped");
    s.g[l] += static_cast<double>(v.g);
    s.h[l] += static_cast<double>(h);
  }
  return s;
}

}  // namespace tq::loss_detail
