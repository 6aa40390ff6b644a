#include "util/rng.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <tuple>

namespace tq {
namespace {

// Independent few-line references, written from the published algorithms.
uint64_t ref_splitmix_next(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

struct RefPcg {
  u128 state, inc;
  static constexpr u128 kMul = (u128{0x2360ED051FC65DA4ULL} << 64) + 0x4385DF649FCCF645ULL;
  void step() { state = state * kMul + inc; }
  uint64_t next() {
    step();
    const uint64_t x = uint64_t(state >> 64) ^ uint64_t(state);
    const unsigned rot = unsigned(state >> 122);
    return (x >> rot) | (x << ((64 - rot) & 63));
  }
};

// Seeding of the derived generator: a SplitMix mix of the purpose numbers,
// eight PCG-32 style output words as a little-endian seed, then one step.
RefPcg ref_derive(uint64_t seed, uint64_t a, uint8_t b, uint32_t c) {
  uint64_t s = seed ^ (a * 0x9E3779B97F4A7C15ULL) ^ (uint64_t{b} * 0xBF58476D1CE4E5B9ULL) ^
               (uint64_t{c} * 0x94D049BB133111EBULL);
  uint64_t mixed = s - 0x9E3779B97F4A7C15ULL;
  s = ref_splitmix_next(mixed);
  uint32_t words[8];
  for (uint32_t& w : words) {
    s = s * 0x5851F42D4C957F2DULL + 0xA17654E46FBE17F3ULL;
    const uint32_t xs = uint32_t(((s >> 45) ^ (s >> 27)) & 0xFFFFFFFFu);
    const unsigned r = unsigned(s >> 59);
    w = (xs >> r) | (xs << ((32 - r) & 31));
  }
  u128 lo = 0, hi = 0;
  for (int i = 3; i >= 0; --i) lo = (lo << 32) | words[i];
  for (int i = 7; i >= 4; --i) hi = (hi << 32) | words[i];
  RefPcg g{lo, hi | 1};
  g.state += g.inc;
  g.step();
  return g;
}

TEST(Rng, SplitMixFinaliserMatchesPublishedOutputs) {
  // SplitMix64 seeded with 0 and with 1234567: each output is mix64 of the
  // state after adding the golden-ratio increment.
  EXPECT_EQ(mix64(0x9E3779B97F4A7C15ULL), 0xE220A8397B1DCDAFULL);
  const uint64_t want[] = {6457827717110365317ULL, 3203168211198807973ULL, 9817491932198370423ULL,
                           4593380528125082431ULL, 16408922859458223821ULL};
  uint64_t state = 1234567;
  for (uint64_t w : want) {
    state += 0x9E3779B97F4A7C15ULL;
    EXPECT_EQ(mix64(state), w);
  }
  uint64_t ref_state = 1234567;
  EXPECT_EQ(ref_splitmix_next(ref_state), want[0]);
  EXPECT_EQ(mix64(0), 0u);
}

TEST(Rng, GeneratorStepMatchesPublishedCheckVector) {
  // The 128/64 XSL-RR demo stream: init state 42, sequence 54.
  Pcg128Generator g;
  g.state = 0;
  g.increment = (u128{54} << 1) | 1;
  g.next_u64();
  g.state += 42;
  g.next_u64();
  const uint64_t want[] = {0x86b1da1d72062b68ULL, 0x1304aa46c9853d39ULL, 0xa3670e9e0dd50358ULL,
                           0xf9090e529a7dae00ULL, 0xc85b9fd837996f2cULL, 0x606121f8e3919196ULL};
  for (uint64_t w : want) EXPECT_EQ(g.next_u64(), w);
}

TEST(Rng, DeriveRngMatchesReferenceAndIsPure) {
  const std::tuple<uint64_t, uint64_t, uint8_t, uint32_t> args[] = {
      {0, 0, 0, 0}, {0, 0, 1, 0}, {42, 0, 1, 7}, {42, 3, 2, 0}, {~0ULL, 0xFFFFFFFFu, 255, 0xFFFFFFFFu}, {7, 1, 2, 0}};
  for (const auto& [seed, a, b, c] : args) {
    Pcg128Generator g = derive_rng(seed, a, b, c);
    RefPcg r = ref_derive(seed, a, b, c);
    EXPECT_TRUE(g.state == r.state && g.increment == r.inc);
    EXPECT_EQ(g.increment & 1, 1u);
    Pcg128Generator again = derive_rng(seed, a, b, c);
    Pcg128Generator copy = g;
    for (int i = 0; i < 16; ++i) {
      const uint64_t v = g.next_u64();
      ASSERT_EQ(v, r.next());
      ASSERT_EQ(v, again.next_u64());
      ASSERT_EQ(v, copy.next_u64());  // a copy replays the stream
    }
  }
  // Seed 0 with all purpose numbers 0 mixes to 0, yet the seed words are not
  // zero because the seeding increment is added before the first word.
  const Pcg128Generator z = derive_rng(0, 0, 0, 0);
  EXPECT_NE(z.state, 0u);
  EXPECT_NE(z.increment, 1u);
  // Pinned first outputs (the binning and bagging purposes): any change to
  // the derivation shows here.
  Pcg128Generator binning = derive_rng(0, 0, 1, 0);
  EXPECT_EQ(binning.next_u64(), 0x08058f633af569f3ULL);
  EXPECT_EQ(binning.next_u64(), 0xad14aecdad1c7d57ULL);
  Pcg128Generator bag = derive_rng(42, 3, 2, 0);
  EXPECT_EQ(bag.next_u64(), 0x57ededce562e9eadULL);
  EXPECT_EQ(bag.next_u64(), 0xbc8521d448b6ba15ULL);
  EXPECT_NE(derive_rng(0, 0, 1, 0).next_u64(), derive_rng(0, 0, 1, 1).next_u64());
  EXPECT_NE(derive_rng(0, 1, 2, 0).next_u64(), derive_rng(0, 2, 2, 0).next_u64());
}

TEST(Rng, PerItemDrawsAndTheirForms) {
  for (uint64_t k2 : {0ULL, 1ULL, 99ULL}) {
    const uint64_t x = 5 ^ kPurposeMvs ^ (3 * 0x9E3779B97F4A7C15ULL) ^ (k2 * 0x94D049BB133111EBULL);
    uint64_t st = x - 0x9E3779B97F4A7C15ULL;
    EXPECT_EQ(item_hash(5, kPurposeMvs, 3, k2), ref_splitmix_next(st));
  }
  // The uniform in (0, 1] never returns 0; [0, 1) never returns 1.
  EXPECT_EQ(unit_open0(0), 0x1p-53);
  EXPECT_EQ(unit_open0(~0ULL), 1.0);
  EXPECT_EQ(unit_closed0(0), 0.0);
  EXPECT_EQ(unit_closed0(~0ULL), 1.0 - 0x1p-53);
  Pcg128Generator g = derive_rng(3, 0, 1, 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(g.below(1), 0u);
}

TEST(Rng, PartialShuffleTakesKDrawsInOrder) {
  std::vector<uint32_t> items(10);
  std::iota(items.begin(), items.end(), 0u);
  Pcg128Generator g = derive_rng(11, 4, 2, 0);
  Pcg128Generator r = g;
  partial_shuffle(g, items, 10);
  // By hand: j = i + next mod (n - i), then swap; the last swap is a no-op.
  std::vector<uint32_t> want(10);
  std::iota(want.begin(), want.end(), 0u);
  for (size_t i = 0; i < 10; ++i) std::swap(want[i], want[i + r.next_u64() % (10 - i)]);
  EXPECT_EQ(items, want);
  EXPECT_EQ(g.next_u64(), r.next_u64());  // exactly k draws consumed
  std::vector<uint32_t> sorted = items;
  std::sort(sorted.begin(), sorted.end());
  std::vector<uint32_t> all(10);
  std::iota(all.begin(), all.end(), 0u);
  EXPECT_EQ(sorted, all);
}

}  // namespace
}  // namespace tq
