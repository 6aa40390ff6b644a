/*
 * Steps the 128-bit PCG generator and seeds it: derive_rng folds its inputs into one value,
 * stretches that into 32 bytes, and reads them as state and increment.
 */
#include "util/rng.h"

namespace tq {
namespace {

constexpr u128 kPcgMultiplier = (static_cast<u128>(0x2360ED051FC65DA4ULL) << 64) | 0x4385DF649FCCF645ULL;

// The r == 0 case avoids shifting by the full width, which C++ leaves undefined.
constexpr uint32_t rotr32(uint32_t v, unsigned r) { return r == 0 ? v : (v >> r) | (v << (32 - r)); }
constexpr uint64_t rotr64(uint64_t v, unsigned r) { return r == 0 ? v : (v >> r) | (v << (64 - r)); }

}  // namespace

uint64_t Pcg128Generator::next_u64() {
  state = state * kPcgMultiplier + increment;
  const uint64_t hi = static_cast<uint64_t>(state >> 64);
  const uint64_t lo = static_cast<uint64_t>(state);
  // Rotates the xor of the two halves right by the top six bits of the high half, 0 to 63.
  return rotr64(hi ^ lo, static_cast<unsigned>(hi >> 58));
}

Pcg128Generator derive_rng(uint64_t seed, uint64_t a, uint8_t b, uint32_t c) {
  const uint64_t x = seed ^ (a * 0x9E3779B97F4A7C15ULL) ^ (static_cast<uint64_t>(b) * 0xBF58476D1CE4E5B9ULL) ^
                     (static_cast<uint64_t>(c) * 0x94D049BB133111EBULL);
  uint64_t s = mix64(x);
  uint8_t bytes[32];
  for (int w = 0; w < 8; ++w) {
    s = s * 0x5851F42D4C957F2DULL + 0xA17654E46FBE17F3ULL;
    const uint32_t t = static_cast<uint32_t>((s >> 45) ^ (s >> 27));
    const uint32_t word = rotr32(t, static_cast<unsigned>(s >> 59));
    for (int k = 0; k < 4; ++k) bytes[w * 4 + k] = static_cast<uint8_t>(word >> (8 * k));
  }
  auto read_u128 = [&](int off) {
    u128 v = 0;
    for (int k = 15; k >= 0; --k) v = (v << 8) | bytes[off + k];
    return v;
  };
  Pcg128Generator g;
  g.state = read_u128(0);
  g.increment = read_u128(16) | 1;
  g.state = g.state + g.increment;
  // The same as stepping from zero, adding the state read, then stepping once more.
  g.state = g.state * kPcgMultiplier + g.increment;
  return g;
}

}  // namespace tq
