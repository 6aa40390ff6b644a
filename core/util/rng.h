#pragma once
// Derived random streams. Every random choice of a fit comes from the seed
// combined with fixed purpose numbers and the indices of the thing decided;
// there is no shared or clock-seeded generator.
//
// Two forms:
//  - derive_rng: a PCG XSL-RR 128/64 generator seeded from (seed, a, b, c),
//    for purposes that consume a sequence of draws (partial shuffles);
//  - per-item draws: item_hash(seed, C, k1, k2) through the SplitMix64
//    finaliser, for values that must not depend on visiting order.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace tq {

__extension__ typedef unsigned __int128 u128;

// SplitMix64 finaliser.
constexpr uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x;
}

// Odd multipliers that spread an outer and an inner index over 64 bits
// before mix64.
inline constexpr uint64_t kMixGolden = 0x9E3779B97F4A7C15ULL;
inline constexpr uint64_t kMixDraw = 0x94D049BB133111EBULL;

// Per-item draw for purpose constant C, outer index k1 (0 when unused) and
// inner index k2.
constexpr uint64_t item_hash(uint64_t seed, uint64_t purpose, uint64_t k1, uint64_t k2) {
  return mix64(seed ^ purpose ^ (k1 * kMixGolden) ^ (k2 * kMixDraw));
}

// Uniform in (0, 1]: ((z >> 11) + 1) * 2^-53.
constexpr double unit_open0(uint64_t z) { return static_cast<double>((z >> 11) + 1) * 0x1p-53; }
// Uniform in [0, 1): (z >> 11) * 2^-53.
constexpr double unit_closed0(uint64_t z) { return static_cast<double>(z >> 11) * 0x1p-53; }

// Purpose constants of the per-item draws.
inline constexpr uint64_t kPurposeCatTs = 0xBCB9652190787C9DULL;       // k-fold fold / ordered permutation
inline constexpr uint64_t kPurposeQuantCoin = 0x3E08D64756AEB12BULL;   // quantization half coin
inline constexpr uint64_t kPurposeSplitNoise = 0x7C11AC8EAD5D6256ULL;  // random-strength noise
inline constexpr uint64_t kPurposeMvs = 0x7EB08EDA39C9CB72ULL;         // minimal-variance sampling
inline constexpr uint64_t kPurposeAxisSample = 0xFAC23B68E7272DC8ULL;  // axis sampling per tree
inline constexpr uint64_t kPurposeDart = 0x3B69F3FBCA42480FULL;        // DART drop mask
inline constexpr uint64_t kPurposeHoldout = 0xBA1A82D6040C1381ULL;     // early-stopping holdout
inline constexpr uint64_t kPurposeBags = 0x7EB08EDA39C9CB72ULL;        // outer bags and selection bags

// Row k of bootstrap draw `draw` over n rows (n > 0), drawn with replacement:
// mix64(k * kMixDraw ^ draw * kMixGolden ^ kPurposeBags ^ seed) mod n.
constexpr uint64_t bootstrap_row(uint64_t seed, uint64_t draw, uint64_t k, uint64_t n) {
  return mix64((k * kMixDraw) ^ ((draw * kMixGolden) ^ kPurposeBags ^ seed)) % n;
}

// PCG XSL-RR 128/64. A plain value: copying it copies the stream.
struct Pcg128Generator {
  u128 state = 0;
  u128 increment = 1;

  uint64_t next_u64();
  // next_u64() mod n (n >= 1); the small modulo bias is accepted.
  uint64_t below(uint64_t n) { return next_u64() % n; }
};

// Generator for purpose numbers (a, b, c) of the given seed. Never fails.
Pcg128Generator derive_rng(uint64_t seed, uint64_t a, uint8_t b, uint32_t c);

// Partial Fisher-Yates shuffle: for i = 0..k-1, j = i + next mod (n - i),
// then items i and j swap; the first k items are the sample. Consumes exactly
// k draws (k is capped at the number of items).
inline void partial_shuffle(Pcg128Generator& g, std::span<uint32_t> items, size_t k) {
  const size_t n = items.size();
  if (k > n) k = n;
  for (size_t i = 0; i < k; ++i) {
    const size_t j = i + static_cast<size_t>(g.below(n - i));
    std::swap(items[i], items[j]);
  }
}

}  // namespace tq
