#include "hist/quantize.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>
#include <vector>

#include "util/core_error.h"
#include "util/parallel.h"
#include "util/rng.h"

namespace tq {
namespace {

constexpr double kQuantTarget = 1073741823.5;  // 2^30 - 0.5
constexpr size_t kQuantChunk = 65536;

// The smallest f64 that rounds to an infinite f32: halfway between the
// largest f32 and 2^128 (the tie goes to the even 2^128).
constexpr double kF32Overflow = 0x1.ffffffp+127;

float quant_scale(double max_abs) {
  const double s = max_abs > 0.0 ? kQuantTarget / max_abs : 1.0;
  // Judged in f64 before narrowing: narrowing a value beyond the f32 range is
  // undefined.
  if (!(s > 0x1p-150) || !(s < kF32Overflow)) throw_invalid_input("quantization scale is not finite: {}", s);
  return static_cast<float>(s);
}

// Rounds v to the nearest integer; an exact half goes up when the coin of
// coordinate k falls below one half.
int32_t round_with_coin(double v, uint32_t k, uint64_t mixed) {
  const double w = std::floor(v);
  const double f = v - w;
  double r = w;
  if (f > 0.5) {
    r = w + 1.0;
  } else if (f == 0.5) {
    const uint64_t x = mix64((static_cast<uint64_t>(k) * 0x94D049BB133111EBULL) ^ mixed);
    if (unit_open0(x) < 0.5) r = w + 1.0;
  }
  if (!(r >= -2147483648.0 && r <= 2147483647.0)) throw_invalid_input("quantized value {} escaped i32", r);
  return static_cast<int32_t>(r);
}

}  // namespace

QuantGradHess quantize_grad_hess(const GradHess& gh, uint64_t seed, uint32_t round) {
  const size_t n = gh.g.size();
  if (gh.h.size() != n) throw_shape("GradHess g len {} != h len {}", n, gh.h.size());

  // The largest magnitudes are exact maxima, so chunk partials combine in
  // any order; within a chunk rows run in order and the lowest failing chunk
  // names the first non-finite row, as a serial pass would.
  const size_t n_chunks = chunk_count(n, kQuantChunk);
  std::vector<std::pair<double, double>> chunk_max(n_chunks);
  parallel_chunks(n, kQuantChunk, [&](ChunkRange c) {
    double mg = 0.0;
    double mh = 0.0;
    for (size_t r = c.begin; r < c.end; ++r) {
      const float g = gh.g[r];
      const float h = gh.h[r];
      if (!std::isfinite(g) || !std::isfinite(h)) {
        throw_invalid_input("GradHess row {} must be finite before quantization", r);
      }
      mg = std::max(mg, std::fabs(static_cast<double>(g)));
      mh = std::max(mh, std::fabs(static_cast<double>(h)));
    }
    chunk_max[c.index] = {mg, mh};
  });
  double max_g = 0.0;
  double max_h = 0.0;
  for (const auto& [mg, mh] : chunk_max) {
    max_g = std::max(max_g, mg);
    max_h = std::max(max_h, mh);
  }

  QuantGradHess out;
  out.scale_g = quant_scale(max_g);
  out.scale_h = quant_scale(max_h);
  const double sg = out.scale_g;
  const double sh = out.scale_h;
  const uint64_t mixed = seed ^ kPurposeQuantCoin ^ (static_cast<uint64_t>(round) * 0x9E3779B97F4A7C15ULL);

  try {
    out.qg.resize(n);
    out.qh.resize(n);
  } catch (const std::bad_alloc&) {
    throw CoreError::allocation_failed("quantized gradients");
  }
  // Each row's integers depend only on its own values and coordinate.
  parallel_chunks(n, kQuantChunk, [&](ChunkRange c) {
    for (size_t r = c.begin; r < c.end; ++r) {
      if (r >= (size_t{1} << 31)) throw_invalid_input("quantization row coordinate overflowed");
      const auto k = static_cast<uint32_t>(2 * r);
      out.qg[r] = round_with_coin(static_cast<double>(gh.g[r]) * sg, k, mixed);
      out.qh[r] = round_with_coin(static_cast<double>(gh.h[r]) * sh, k + 1, mixed);
    }
  });
  return out;
}

}  // namespace tq
