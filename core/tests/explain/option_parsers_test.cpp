/*
 * Checks the text parsers for the overflow policy and the reference measure: which spellings each
 * accepts, what defaults it fills in, and the exact InvalidConfig message for any other text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "explain/overflow_policy.h"
#include "explain/ref_measure.h"
#include "model_fixtures.h"

namespace tq {
namespace {

using testing::expect_core_error;
using Mode = OverflowPolicy::Mode;

TEST(ParseOverflowPolicy, AcceptedSpellings) {
  const std::pair<const char*, Mode> cases[] = {
      {"error", Mode::Error},           {"HARD", Mode::Error},
      {"sparse", Mode::SparseFallback}, {"Sparse_Fallback", Mode::SparseFallback},
      {"factored", Mode::Factored},     {"FACTOR", Mode::Factored},
  };
  // Matching ignores ASCII case and accepts short aliases. Every mode gets the same default
  // density threshold and cell caps.
  for (const auto& [text, mode] : cases) {
    const OverflowPolicy p = parse_overflow_policy(std::string_view(text));
    EXPECT_EQ(p.mode, mode) << text;
    EXPECT_EQ(p.density_threshold, 0.05);
    EXPECT_EQ(p.max_table_cells, 2000000u);
    EXPECT_EQ(p.max_bank_cells, 32000000u);
  }
  EXPECT_EQ(parse_overflow_policy(std::nullopt).mode, Mode::Factored);
}

// The text is neither trimmed nor hyphen-mapped. The message shows it lowered with only ASCII
// letters changed, so the multi-byte prefix stays as it was.
TEST(ParseOverflowPolicy, RefusesOtherTextsLowerCased) {
  const std::pair<const char*, const char*> cases[] = {
      {"Sparse-Fallback", "sparse-fallback"}, {" error", " error"}, {"", ""}, {"\xC3\x89RROR", "\xC3\x89rror"}};
  for (const auto& [text, shown] : cases) {
    expect_core_error(
        [&] { parse_overflow_policy(std::string_view(text)); }, ErrorKind::InvalidConfig,
        std::string("invalid config: overflow must be 'factored', 'error', or 'sparse', got `") + shown + "`", text);
  }
}

TEST(ParseRefMeasure, AcceptedSpellings) {
  // No text means product marginals with the given laplace. Without a laplace argument it is 1.0f,
  // and hyphens are read as underscores.
  EXPECT_EQ(parse_ref_measure(std::nullopt, 2.5f), RefMeasure::product_marginals(2.5f));
  EXPECT_EQ(parse_ref_measure(std::string_view("Product-Marginals")), RefMeasure::product_marginals(1.0f));
  EXPECT_EQ(parse_ref_measure(std::string_view("product"), 0.5f), RefMeasure::product_marginals(0.5f));
  EXPECT_EQ(parse_ref_measure(std::string_view("UNIFORM")), RefMeasure::uniform());
  // laplace is passed on unchecked.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(parse_ref_measure(std::string_view("product_marginals"), -1.0f).laplace, -1.0f);
  EXPECT_TRUE(std::isnan(parse_ref_measure(std::nullopt, nan).laplace));
  // Equality compares the laplace value as well as the kind.
  EXPECT_FALSE(RefMeasure::product_marginals(1.0f) == RefMeasure::product_marginals(2.0f));
  EXPECT_FALSE(RefMeasure::product_marginals(1.0f) == RefMeasure::uniform());
}

TEST(ParseRefMeasure, RefusesJointAndUnknownNormalised) {
  // The message shows the text lowered with hyphens turned into underscores but spaces kept. joint
  // is refused like any unknown name.
  const std::pair<const char*, const char*> cases[] = {
      {"joint", "joint"}, {"Joint", "joint"}, {"Product-Marginal", "product_marginal"}, {"uniform ", "uniform "}};
  for (const auto& [text, shown] : cases) {
    expect_core_error([&] { parse_ref_measure(std::string_view(text)); }, ErrorKind::InvalidConfig,
                      std::string("invalid config: unknown reference measure `") + shown + "`", text);
  }
}

}  // namespace
}  // namespace tq
