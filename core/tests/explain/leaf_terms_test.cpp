#include "explain/leaf_terms.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <utility>
#include <vector>

#include "util/cpu_features.h"
#include "util/rng.h"

namespace tq {
namespace {

uint64_t bits_of(double v) { return std::bit_cast<uint64_t>(v); }

// Both forms of the kernels against the definition written out: leaf
// indices by three comparisons, and every point's sum taking the tables of a
// group in order, for full and part groups and point counts that leave a
// remainder after the vector steps. Terms of mixed magnitude and sign make
// any other order of the additions round differently.
TEST(LeafTerms, BothFormsGiveTheDefinitionsBits) {
  constexpr size_t kRow = kLeafRowLength;
  uint64_t counter = 26;
  auto next = [&counter] { return mix64(++counter); };
  std::vector<uint8_t> keys(3 * kRow);
  for (uint8_t& k : keys) k = static_cast<uint8_t>(next());
  const uint8_t lim[3] = {17, 128, 255};
  std::vector<uint8_t> expected_leaf(kRow);
  for (size_t k = 0; k < kRow; ++k) {
    expected_leaf[k] = static_cast<uint8_t>((keys[k] < lim[0]) | (keys[kRow + k] < lim[1]) << 1 |
                                            (keys[2 * kRow + k] < lim[2]) << 2);
  }
  std::vector<std::array<double, 8>> tables(kTermGroup);
  for (auto& t : tables) {
    for (double& v : t) {
      const double scale = (next() % 3 == 0) ? 1e12 : 1e-3;
      v = (static_cast<double>(next() >> 11) * 0x1p-53 - 0.5) * scale;
    }
  }
  std::vector<uint8_t> leaves(kTermGroup * kRow);
  for (uint8_t& l : leaves) l = static_cast<uint8_t>(next() & 7u);
  std::array<const double*, kTermGroup> tm{};
  for (size_t g = 0; g < kTermGroup; ++g) tm[g] = tables[g].data();
  std::vector<double> start(kRow);
  for (double& v : start) v = static_cast<double>(next() >> 11) * 0x1p-40;

  // Every form this processor can run: the widest, the four-lane ones and
  // the plain ones.
  const std::array<std::pair<bool, bool>, 3> forms{{{true, true}, {true, false}, {false, false}}};
  for (const auto& [wide, avx512] : forms) {
    SCOPED_TRACE(wide ? (avx512 ? "widest" : "four-lane") : "plain");
    allow_wide_vectors(wide);
    allow_avx512(avx512);
    std::vector<uint8_t> leaf(kRow);
    leaf_row_kernel()(keys.data(), keys.data() + kRow, keys.data() + 2 * kRow, lim[0], lim[1], lim[2], leaf.data());
    EXPECT_EQ(leaf, expected_leaf);
    for (size_t m : {size_t{8}, size_t{5}, size_t{1}}) {
      for (size_t n : {kRow, kRow - 3, size_t{13}, size_t{0}}) {
        SCOPED_TRACE(::testing::Message() << m << " tables, " << n << " points");
        std::vector<double> out = start;
        term_group_kernel()(out.data(), leaves.data(), tm, m, n);
        uint64_t mismatches = 0;
        for (size_t k = 0; k < kRow; ++k) {
          double s = start[k];
          if (k < n) {
            for (size_t g = 0; g < m; ++g) s += tables[g][leaves[g * kRow + k]];
          }
          if (bits_of(out[k]) != bits_of(s)) ++mismatches;
        }
        EXPECT_EQ(mismatches, 0u);
      }
    }
  }
  allow_wide_vectors(true);
  allow_avx512(true);
}

}  // namespace
}  // namespace tq
